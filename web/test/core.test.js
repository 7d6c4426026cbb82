// The page's core under Node against the native program: the same bytes for
// every case of the table, through the file reader and writer the page uses.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const core = require('../core.js');
const wav = require('../wav.js');
const { Sha256 } = require('../sha256.js');
const S = require('./support.js');

const sampleWav = path.join(S.root, 'samples', 'speech48k.wav');
const sampleRaw = path.join(S.root, 'samples', 'speech48k.raw');
let loaded;
const getCore = () => (loaded = loaded || core.load(fs.readFileSync(S.wasmPath)));

async function same(input, q, mode, seed, extra = {}) {
    const nat = S.native(input, q, mode, seed);
    const options = Object.assign({ peak: S.peakTimestamp(nat) }, extra);
    const mine = await core.degrade(await getCore(), fs.readFileSync(input),
        { q, mode, seed }, path.basename(input), options);
    assert.strictEqual(S.firstDifference(nat, Buffer.from(mine)), -1,
        `${path.basename(input)} Q ${q} mode ${mode} seed ${seed}: ${nat.length} native bytes, ${mine.length} page bytes`);
}

const inputs = {
    mono16: S.put('mono16.wav', S.makeWav({ channels: 1, encoding: 's16', frames: 30011 })),
    stereo16: S.put('stereo16.wav', S.makeWav({ channels: 2, encoding: 's16', frames: 20011 })),
    mono24: S.put('mono24.wav', S.makeWav({ channels: 1, encoding: 's24', frames: 20001 })),
    stereo32: S.put('stereo32.wav', S.makeWav({ channels: 2, encoding: 's32', frames: 9000 })),
    u8: S.put('u8.wav', S.makeWav({ channels: 1, encoding: 'u8', frames: 9001 })),
    float2: S.put('float2.wav', S.makeWav({ channels: 2, encoding: 'f32', frames: 12001 })),
    double1: S.put('double1.wav', S.makeWav({ channels: 1, encoding: 'f64', frames: 7000 })),
    three16: S.put('three16.wav', S.makeWav({ channels: 3, encoding: 's16', frames: 8000 })),
    six24: S.put('six24.wav', S.makeWav({ channels: 6, encoding: 's24', frames: 4000 })),
    ext24: S.put('ext24.wav', S.makeWav({ channels: 1, encoding: 's24', frames: 6000, mask: 0 })),
    extFloat: S.put('extfloat.wav', S.makeWav({ channels: 2, encoding: 'f32', frames: 6000, mask: 3 })),
    extMask5: S.put('extmask5.wav', S.makeWav({ channels: 2, encoding: 's16', frames: 6000, mask: 5 })),
    extBadMask: S.put('extbadmask.wav', S.makeWav({ channels: 2, encoding: 's16', frames: 6000, mask: 7 })),
    junk: S.put('junk.wav', S.makeWav({ channels: 1, encoding: 's16', frames: 5000,
        extra: [['junk', Buffer.from('odd')], ['cue ', Buffer.alloc(4)]] })),
};
// A data chunk that claims more than the file holds, and a headerless file
// with a trailing odd byte.
inputs.short = S.put('short.wav', fs.readFileSync(inputs.mono16).subarray(0, 30011 * 2 + 44 - 1001));
inputs.oddRaw = S.put('odd.raw', Buffer.concat([fs.readFileSync(sampleRaw).subarray(0, 40001)]));

test('the sample, WAV and headerless: Q 20, 0, -15, 12.3, 7.5 in modes M, N, S and lower case', async (t) => {
    const cases = [['20', 'M'], ['0', 'M'], ['-15', 'M'], ['12.3', 'M'], ['7.5', 'N'], ['12.3', 'n'],
        ['20', 'S'], ['-15', 's'], ['30', 'm']];
    for (const input of [sampleWav, sampleRaw]) {
        for (const [q, mode] of cases) {
            await t.test(`${path.basename(input)} ${q} ${mode}`, () => same(input, q, mode, 0));
        }
    }
});

test('seeds 0, 1 and 4294967295 on stereo (channel seeds wrap past 2^32)', async (t) => {
    for (const seed of [0, 1, 4294967295]) {
        for (const [q, mode] of [['20', 'M'], ['12.3', 'N'], ['-15', 'M']]) {
            await t.test(`seed ${seed} ${q} ${mode}`, () => same(inputs.stereo16, q, mode, seed));
        }
    }
});

test('every encoding and channel layout the page reads, as the program writes it', async (t) => {
    const table = [
        ['mono16', '20', 'M', 0], ['mono24', '12.3', 'M', 1], ['stereo32', '7.5', 'N', 0],
        ['u8', '0', 'M', 0], ['float2', '20', 'M', 4294967295], ['float2', '-15', 'N', 0],
        ['double1', '12.3', 'M', 0], ['three16', '20', 'M', 1], ['six24', '10', 'n', 0],
        ['ext24', '20', 'M', 0], ['extFloat', '15', 'S', 0], ['extMask5', '20', 'M', 0],
        ['extBadMask', '20', 'M', 0], ['junk', '20', 'M', 0], ['short', '20', 'M', 0],
        ['oddRaw', '20', 'M', 0],
    ];
    for (const [name, q, mode, seed] of table) {
        await t.test(`${name} ${q} ${mode} ${seed}`, () => same(inputs[name], q, mode, seed));
    }
});

test('calls of odd lengths give the same bytes as one pass', async (t) => {
    const cuts = {
        'one frame': () => 1,
        'primes': (done) => [7, 255, 4099, 1, 13, 65521][Math.floor(done / 7) % 6],
        'a block and one': () => 257,
    };
    for (const [label, slice] of Object.entries(cuts)) {
        await t.test(`${label}, sample headerless`, () => same(sampleRaw, '12.3', 'M', 0, { slice }));
        await t.test(`${label}, stereo`, () => same(inputs.stereo16, '20', 'N', 4294967295, { slice }));
    }
});

test('the C interface in wasm: talverno_process_s16 in calls of odd lengths', async () => {
    const c = await getCore();
    const x = c.x;
    const raw = fs.readFileSync(sampleRaw);
    const n = Math.floor(raw.length / 2);
    const expected = S.native(sampleRaw, '7.5', 'M', 1);
    const err = c.alloc(4);
    const st = x.talverno_create(wav.heldQ('7.5'), 'M'.charCodeAt(0), 1, err);
    assert.notStrictEqual(st, 0);
    const p = c.alloc(raw.length);
    new Uint8Array(x.memory.buffer, p, raw.length).set(raw);
    const lengths = [1, 2, 3, 255, 256, 257, 4095, 9, 48001];
    for (let at = 0, k = 0; at < n; k++) {
        const count = Math.min(lengths[k % lengths.length], n - at);
        assert.strictEqual(x.talverno_process_s16(st, p + 2 * at, p + 2 * at, count), 0);
        at += count;
    }
    const out = Buffer.from(new Uint8Array(x.memory.buffer, p, 2 * n));
    x.talverno_destroy(st);
    x.free(p);
    x.free(err);
    assert.strictEqual(S.firstDifference(expected, out), -1);
});

test('Q unrounded to single precision is not what the program writes (12.3 differs)', async () => {
    // The core is given Q as the program holds it; the double 12.3 gives other bytes.
    const c = await getCore();
    const x = c.x;
    const raw = fs.readFileSync(sampleRaw);
    const held = S.native(sampleRaw, '12.3', 'M', 0);
    const run = (q) => {
        const st = x.talverno_create(q, 'M'.charCodeAt(0), 0, 0);
        const p = c.alloc(raw.length);
        new Uint8Array(x.memory.buffer, p, raw.length).set(raw);
        x.talverno_process_s16(st, p, p, raw.length / 2);
        const out = Buffer.from(new Uint8Array(x.memory.buffer, p, raw.length));
        x.talverno_destroy(st);
        x.free(p);
        return out;
    };
    assert.strictEqual(S.firstDifference(held, run(Math.fround(12.3))), -1);
    assert.notStrictEqual(S.firstDifference(held, run(12.3)), -1);
});

test('Q lists and names as --conditions makes them, and the bytes of each file', async () => {
    const list = '5:10:2.5,12.30,-15,7.5,5';
    const out = path.join(S.work, 'conditions');
    for (const [input, mode] of [[sampleWav, 'n'], [inputs.stereo16, 'M']]) {
        fs.rmSync(out, { recursive: true, force: true });
        execFileSync(S.program, ['--conditions', list, input, '--out-dir', out, '--mode', mode,
            '--seed', '4294967295', '--quiet'], { stdio: 'pipe' });
        const qs = wav.parseConditions(list);
        assert.deepStrictEqual(qs, ['5', '7.5', '10', '12.3', '-15']);
        const names = qs.map((q) => wav.conditionName(path.basename(input), q, mode));
        assert.deepStrictEqual(names.slice().sort(), fs.readdirSync(out).sort());
        const c = await getCore();
        const parts = names.map(() => []);
        const r = await core.run(c, core.bytesSource(fs.readFileSync(input), path.basename(input)),
            qs.map((q) => ({ q, mode, seed: 4294967295 })), { onPart: (i, b) => parts[i].push(b) });
        r.results.forEach((res, i) => {
            const nat = fs.readFileSync(path.join(out, names[i]));
            assert.strictEqual(res.name, names[i]);
            assert.strictEqual(S.firstDifference(nat, Buffer.concat(parts[i])), -1, names[i]);
            assert.strictEqual(res.sha256, crypto.createHash('sha256').update(nat).digest('hex'));
        });
    }
});

test('the matched reference: the bytes of --conditions ref, one file named <stem>_ref', async () => {
    const out = path.join(S.work, 'reference');
    for (const input of [sampleWav, sampleRaw, inputs.stereo16]) {
        fs.rmSync(out, { recursive: true, force: true });
        execFileSync(S.program, ['--conditions', 'ref,20', input, '--out-dir', out, '--mode', 'M',
            '--quiet'],
            { stdio: 'pipe' });
        const name = wav.conditionName(path.basename(input), 'ref', 'R');
        assert.ok(fs.readdirSync(out).includes(name), `${name} in ${fs.readdirSync(out)}`);
        const c = await getCore();
        const parts = [];
        const r = await core.run(c, core.bytesSource(fs.readFileSync(input), path.basename(input)),
            [{ q: 'ref', mode: 'R', seed: 0 }], { onPart: (i, b) => parts.push(b) });
        assert.strictEqual(r.results[0].name, name);
        assert.strictEqual(S.firstDifference(fs.readFileSync(path.join(out, name)),
            Buffer.concat(parts)), -1, name);
    }
});

test('Q lists the program refuses, with its texts', () => {
    for (const [list, text] of [
        ['5,,10', 'not a Q value: ""'], ['5:1:1', 'range is empty: "5:1:1" (start:stop:step)'],
        ['1:2:0', 'range step is 0: "1:2:0"'], ['1:2', 'not a Q value or range: "1:2"'],
        ['0.0000000001', 'not a Q value: "0.0000000001"'], ['0:10000:1', 'range has more than 10000 values'],
        ['1e3', 'not a Q value: "1e3"'],
    ]) {
        assert.throws(() => wav.parseConditions(list), (e) => e.message.startsWith(text), list);
    }
});

test('inputs the page refuses: rates outside the program\'s range (with its text), other containers', async () => {
    const c = await getCore();
    const at500 = S.put('at500.wav', S.makeWav({ channels: 1, encoding: 's16', frames: 500, rate: 500 }));
    let said = '';
    try {
        execFileSync(S.program, ['--resample', at500, path.join(S.work, 'x.wav'), '20', 'M'], { stdio: 'pipe' });
    } catch (e) {
        said = e.stdout.toString() + e.stderr.toString();
    }
    assert.match(said, / can't process input file: .*at500\.wav \(its rate, 500 Hz, is outside 1000 to 768000 Hz\) /);
    await assert.rejects(core.degrade(c, fs.readFileSync(at500), { q: '20', mode: 'M' }, 'at500.wav'),
        /^Error: can't process input file: at500\.wav \(its rate, 500 Hz, is outside 1000 to 768000 Hz\)$/);
    await assert.rejects(core.degrade(c, Buffer.from('fLaC\0\0\0\0'), { q: '20', mode: 'M' }, 'a.flac'), /is FLAC/);
    await assert.rejects(core.degrade(c, fs.readFileSync(sampleRaw), { q: '20', mode: 'X' }, 'a.raw'), /mode/);
});

test('SHA-256 in pieces equals the one-shot digest', () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 1000, 70001]) {
        const bytes = crypto.randomBytes(n);
        const h = new Sha256();
        for (let at = 0; at < n; at += 37) h.update(bytes.subarray(at, Math.min(n, at + 37)));
        assert.strictEqual(h.hex(), crypto.createHash('sha256').update(bytes).digest('hex'), `${n} bytes`);
    }
});

test('seeds as the program reads --seed: the texts it takes give its bytes, the others its text', async () => {
    const input = S.put('seed.raw', fs.readFileSync(sampleRaw).subarray(0, 16000));
    const out = path.join(S.work, 'seed-out.raw');
    for (const text of ['0', '7', '+5', '05', '017', '0x10', '0X1f', ' 5', '\t5', '-0', '4294967295',
        '5 ', '1.5', '-1', '4294967296', '1e3', '08', '0x', '', 'abc', '0b101']) {
        let said = null;
        try {
            execFileSync(S.program, ['--seed', text, input, out, '12.3', 'M'], { stdio: 'pipe' });
        } catch (e) {
            said = e.stderr.toString() + e.stdout.toString();
        }
        if (said !== null) {
            assert.throws(() => wav.parseSeed(text), (e) => said.includes(` ${e.message} (see talverno --help)`),
                `${JSON.stringify(text)}: the program says ${said}`);
            continue;
        }
        const mine = await core.degrade(await getCore(), fs.readFileSync(input),
            { q: '12.3', mode: 'M', seed: wav.parseSeed(text) }, 'seed.raw');
        assert.strictEqual(S.firstDifference(fs.readFileSync(out), Buffer.from(mine)), -1, JSON.stringify(text));
    }
});

test('clipped counts as the program\'s report gives them, for each kind of output', async () => {
    const c = await getCore();
    const counts = [];
    for (const [input, q, mode, seed] of [[sampleWav, '-7.5', 'M', 5], [sampleRaw, '-7.5', 'N', 1],
        [inputs.float2, '-15', 'M', 0], [inputs.u8, '-5', 'M', 0], [inputs.mono24, '-10', 'N', 2],
        [sampleWav, '30', 'M', 0]]) {
        const args = ['--seed', String(seed), input, path.join(S.work, `clip${path.extname(input)}`), q, mode];
        const m = / Clipped \.* (\d+) sample/.exec(execFileSync(S.program, args).toString());
        const count = m ? m[1] : '0';
        counts.push(count);
        const r = await core.run(c, core.bytesSource(fs.readFileSync(input), path.basename(input)),
            [{ q, mode, seed }], { pictures: false });
        assert.strictEqual(String(r.results[0].clipped), count, `${path.basename(input)} ${q} ${mode}`);
    }
    assert.ok(counts.filter((n) => n !== '0').length >= 4, `counts ${counts}`);
});

test('the measurements of each row are those of the program\'s report: SNR, levels, activities (to twelve digits), clipped', async () => {
    const c = await getCore();
    for (const [input, q, mode, seed] of [[sampleWav, '20', 'M', 5], [sampleRaw, '-7.5', 'M', 0],
        [inputs.float2, '-15', 'N', 1], [inputs.u8, '5', 'M', 0], [inputs.mono24, '12.3', 'S', 0],
        [inputs.six24, '0', 'M', 2], [inputs.stereo16, '10', 'N', 4294967295]]) {
        const report = path.join(S.work, 'report.json');
        fs.rmSync(report, { force: true });
        execFileSync(S.program, ['--report', report, '--seed', String(seed), input,
            path.join(S.work, `measured${path.extname(input)}`), q, mode], { stdio: 'pipe' });
        const want = JSON.parse(fs.readFileSync(report));
        const r = await core.run(c, core.bytesSource(fs.readFileSync(input), path.basename(input)),
            [{ q, mode, seed }], { pictures: false });
        const got = r.results[0];
        const label = `${path.basename(input)} ${q} ${mode}`;
        // To twelve digits: the page shows two decimals, and the program's SNR can differ from
        // the page's in the last bits of the double.
        const digits = (v) => (v === null || v === undefined ? null : Number(v.toPrecision(12)));
        assert.strictEqual(digits(got.snr), digits(want.snr_db), `${label} SNR`);
        assert.strictEqual(got.clipped, want.clipped, `${label} clipped`);
        assert.deepStrictEqual(got.level ? [digits(got.level.level), digits(got.level.activity)] : null,
            want.output_level_dbov === null ? null : [digits(want.output_level_dbov), digits(want.output_activity)],
            `${label} output level`);
        assert.deepStrictEqual(r.clean.level ? [digits(r.clean.level.level), digits(r.clean.level.activity)] : null,
            want.input_level_dbov === null ? null : [digits(want.input_level_dbov), digits(want.input_activity)],
            `${label} input level`);
    }
});
