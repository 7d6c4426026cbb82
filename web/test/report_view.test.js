// The pictures of a test set under Node: a report and a condition list the
// native program writes for the same set read into the same entries, in
// test-plan order; the pictures' series, axes and units; points found at
// their pixels; the table's sorting; the drawing on a recording context.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const view = require('../report_view.js');
const S = require('./support.js');

// Two talkers (two stretches of the sample), the reference and Q 10 and 20 in M and N at -26 dBov.
function testSet() {
    const dir = path.join(S.work, 'report-view');
    fs.mkdirSync(dir, { recursive: true });
    const raw = fs.readFileSync(path.join(S.root, 'samples', 'speech48k.raw'));
    fs.writeFileSync(path.join(dir, 'anna.raw'), raw.subarray(0, 192000));
    fs.writeFileSync(path.join(dir, 'bert.raw'), raw.subarray(192000, 384000));
    execFileSync(S.program, ['--conditions', 'ref,10,20', '--mode', 'M,N', '--input-level', '-26',
        '--level', '-26', '--input-seeds', 'name', '--out-dir', path.join(dir, 'out'),
        '--report', path.join(dir, 'r.jsonl'), '--condition-list', path.join(dir, 'l.csv'),
        '--jobs', '2', '--quiet', path.join(dir, 'anna.raw'), path.join(dir, 'bert.raw')], { stdio: 'pipe' });
    return {
        report: fs.readFileSync(path.join(dir, 'r.jsonl'), 'utf8'),
        list: fs.readFileSync(path.join(dir, 'l.csv'), 'utf8'),
    };
}

const set = testSet();
const CONDITIONS = ['ref', 'M_Q10', 'M_Q20', 'N_Q10', 'N_Q20'];

test('a report and a condition list give the same entries in test-plan order', () => {
    const fromReport = view.parse(set.report, 'r.jsonl');
    const fromList = view.parse(set.list, 'l.csv');
    assert.strictEqual(fromReport.length, 10);
    const keys = ['condition', 'talker', 'output', 'mode', 'q', 'snr', 'outputLevel', 'outputGain', 'clipped', 'seed', 'status'];
    const pick = (e) => Object.fromEntries(keys.map((k) => [k, e[k]]));
    assert.deepStrictEqual(fromReport.map(pick), fromList.map(pick));
    // The report's lines come as the rows finish; the entries by condition, then talker.
    assert.deepStrictEqual(fromReport.map((e) => e.condition), CONDITIONS.flatMap((c) => [c, c]));
    assert.deepStrictEqual(fromReport.map((e) => e.talker), Array(5).fill(['anna.raw', 'bert.raw']).flat());
    const ref = fromReport[0];
    assert.strictEqual(ref.q, null);
    assert.strictEqual(ref.snr, null);
    assert.ok(Math.abs(ref.outputLevel + 26) < 0.05);
    // The lines of a report are its own, whatever order they come in.
    const shuffled = set.report.trim().split('\n').reverse().join('\n');
    assert.deepStrictEqual(view.parse(shuffled, 'r.jsonl').map(pick), fromReport.map(pick));
});

test('a file that is neither is refused with its name', () => {
    assert.throws(() => view.parse('a,b\n1,2\n', 'x.csv'), /x\.csv: neither a report/);
    assert.throws(() => view.parse('{"output": "a"}\n{oops\n', 'r.jsonl'), /r\.jsonl: line 2 is not JSON/);
    assert.deepStrictEqual(view.csvRecords('a,"b,c","d""e"\r\n"f\ng",h\n'), [['a', 'b,c', 'd"e'], ['f\ng', 'h']]);
});

test('the SNR picture: one series per talker, Q along x and the SNR up y, with units', () => {
    const entries = view.parse(set.list, 'l.csv');
    const p = view.snrPicture(entries);
    assert.strictEqual(p.xLabel, 'Q (dB)');
    assert.strictEqual(p.yLabel, 'measured SNR (dB)');
    assert.deepStrictEqual(p.series.map((s) => s.name), ['anna.raw', 'bert.raw']);
    for (const s of p.series) {
        assert.strictEqual(s.points.length, 4);  // M and N at two Q; the reference has none
        for (const a of s.points) {
            for (const b of s.points) {
                if (a.entry.q < b.entry.q) assert.ok(a.x < b.x);
                if (a.entry.snr < b.entry.snr) assert.ok(a.y > b.y);  // up is higher
            }
        }
    }
    // Ticks within the axes, at the pixels of their values.
    const xs = p.xTicks.map((t) => t.value);
    assert.ok(xs.includes(10) && xs.includes(20), String(xs));
    const any = p.series[0].points.find((pt) => pt.entry.q === 10);
    assert.ok(Math.abs(p.xTicks.find((t) => t.value === 10).at - any.x) < 1e-9);
    for (const t of p.yTicks) assert.ok(t.at >= view.PLOT.top - 1e-9 && t.at <= view.PLOT.height - view.PLOT.bottom + 1e-9);
    assert.deepStrictEqual(view.ticks(0, 1, 5), [0, 0.2, 0.4, 0.6, 0.8, 1]);
    assert.deepStrictEqual(view.ticks(3.7, 41.2, 8), [5, 10, 15, 20, 25, 30, 35, 40]);
});

test('the level picture: a column per condition, a point per talker', () => {
    const entries = view.parse(set.report, 'r.jsonl');
    const p = view.levelPicture(entries);
    assert.strictEqual(p.yLabel, 'output level (dBov)');
    assert.deepStrictEqual(p.xTicks.map((t) => t.text), CONDITIONS);
    for (const s of p.series) {
        assert.strictEqual(s.points.length, 5);
        const n20 = s.points.find((pt) => pt.entry.condition === 'N_Q20');
        const m20 = s.points.find((pt) => pt.entry.condition === 'M_Q20');
        assert.ok(n20.y > m20.y);  // N is the noise within M: below it
    }
});

test('a point is found at its pixel, and only there', () => {
    const entries = view.parse(set.list, 'l.csv');
    for (const picture of [view.snrPicture(entries), view.levelPicture(entries)]) {
        for (const s of picture.series) {
            for (const pt of s.points) {
                // This point, or one drawn at its very pixel (M and N of one Q have nearly one SNR).
                const found = view.pointAt(picture, pt.x + 2, pt.y - 2, 8);
                assert.ok(found.entry === pt.entry || Math.hypot(found.x - pt.x, found.y - pt.y) < 1);
                assert.strictEqual(view.pointAt(picture, pt.x, pt.y, 8).entry.talker, pt.entry.talker);
            }
        }
        assert.strictEqual(view.pointAt(picture, -50, -50, 8), null);
    }
});

test('the table sorts by any column, numbers as numbers, missing values last', () => {
    const entries = view.parse(set.list, 'l.csv');
    const up = view.sortBy(entries, 'snr', true);
    const snrs = up.map((e) => e.snr);
    assert.deepStrictEqual(snrs.slice(0, 8), snrs.slice(0, 8).slice().sort((a, b) => a - b));
    assert.deepStrictEqual(snrs.slice(8), [null, null]);  // the references
    const down = view.sortBy(entries, 'snr', false).map((e) => e.snr);
    assert.deepStrictEqual(down.slice(0, 8), snrs.slice(0, 8).reverse());
    const byCondition = view.sortBy([{ c: 'M_Q10' }, { c: 'M_Q5' }, { c: 'ref' }], 'c', true).map((e) => e.c);
    assert.deepStrictEqual(byCondition, ['M_Q5', 'M_Q10', 'ref']);
    assert.ok(view.COLUMNS.some((c) => c.title === 'Level (dBov)') && view.COLUMNS.some((c) => c.title === 'SNR (dB)'));
});

test('drawing puts the axes, their units, the ticks and every point on the context', () => {
    const calls = [];
    const ctx = new Proxy({}, {
        get: (target, name) => (name in target ? target[name] : (...args) => calls.push([name, ...args])),
        set: (target, name, value) => { target[name] = value; return true; },
    });
    const entries = view.parse(set.list, 'l.csv');
    const picture = view.snrPicture(entries);
    view.draw(ctx, picture, entries[2]);
    const texts = calls.filter((c) => c[0] === 'fillText').map((c) => c[1]);
    for (const t of ['Q (dB)', 'measured SNR (dB)', 'anna.raw', 'bert.raw', ...picture.xTicks.map((x) => x.text),
        ...picture.yTicks.map((y) => y.text)]) {
        assert.ok(texts.includes(t), `${t} is not drawn`);
    }
    const arcs = calls.filter((c) => c[0] === 'arc');
    assert.strictEqual(arcs.length, 8);
    assert.strictEqual(arcs.filter((a) => a[3] === 6).length, 1);  // the chosen point, larger
});
