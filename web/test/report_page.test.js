// The report's section of the page in headless Chromium: a condition list
// and some of its files opened with the file chooser give the table and the
// two pictures; a click on a point chooses its file's row, which plays the
// file when it was opened; a click on a heading sorts the table.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const S = require('./support.js');
const view = require('../report_view.js');
const { waitFor, session } = require('./browser.js');

const env = session(test);

test('a condition list with its files: pictures, a sortable table, points that open rows', async () => {
    const dir = path.join(S.work, 'report-page');
    fs.mkdirSync(dir, { recursive: true });
    const raw = fs.readFileSync(path.join(S.root, 'samples', 'speech48k.raw'));
    fs.writeFileSync(path.join(dir, 'anna.raw'), raw.subarray(0, 96000));
    fs.writeFileSync(path.join(dir, 'bert.raw'), raw.subarray(96000, 192000));
    const list = path.join(dir, 'list.csv');
    execFileSync(S.program, ['--conditions', 'ref,10,20,30', '--mode', 'M,N', '--input-level', '-26',
        '--level', '-26', '--out-dir', path.join(dir, 'out'), '--format', 'wav', '--condition-list', list,
        '--quiet', path.join(dir, 'anna.raw'), path.join(dir, 'bert.raw')], { stdio: 'pipe' });
    const entries = view.parse(fs.readFileSync(list, 'utf8'), 'list.csv');
    const opened = path.join(dir, 'out', 'bert_Q20_M.wav');

    const context = await env.browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`http://127.0.0.1:${env.server.address().port}/`);
    await page.setInputFiles('#report-file', [list, opened]);
    await waitFor(page, (n) => document.querySelectorAll('#report-table tbody tr').length === n, entries.length);
    assert.match(await page.textContent('#report-message'), /14 files, 2 talkers, 7 conditions; 1 to listen to/);
    const rows = await page.$$eval('#report-table tbody tr', (trs) => trs.map((tr) => ({
        output: tr.dataset.output, audio: tr.querySelector('audio') !== null })));
    assert.deepStrictEqual(rows.map((r) => r.output), entries.map((e) => e.output));
    assert.deepStrictEqual(rows.filter((r) => r.audio).map((r) => r.output), [entries.find((e) => e.name === 'bert_Q20_M.wav').output]);
    // Both pictures are drawn: pixels of the talkers' colours.
    for (const id of ['report-snr', 'report-levels']) {
        const coloured = await page.$eval('#' + id, (c) => {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0x0b) + Math.abs(d[i + 1] - 0x5c) + Math.abs(d[i + 2] - 0xad) < 60) n++;
            return n;
        });
        assert.ok(coloured > 40, `${id}: ${coloured} pixels of the first talker's colour`);
    }
    // A click on the point of the opened file chooses its row, which holds its player.
    const point = view.snrPicture(entries).series.find((s) => s.name === 'bert.raw').points
        .find((p) => p.entry.name === 'bert_Q20_M.wav');
    await (await page.$('#report-snr')).scrollIntoViewIfNeeded();
    const box = await page.$eval('#report-snr', (c) => { const b = c.getBoundingClientRect(); return { x: b.left, y: b.top, w: b.width, h: b.height, cw: c.width, ch: c.height }; });
    await page.mouse.click(box.x + point.x * box.w / box.cw, box.y + point.y * box.h / box.ch);
    await waitFor(page, () => document.querySelector('#report-table tr.chosen') !== null);
    const chosen = await page.$eval('#report-table tr.chosen', (tr) => ({ output: tr.dataset.output,
        focused: document.activeElement === tr, audio: tr.querySelector('audio') !== null }));
    // M and N at one Q lie almost on one pixel: either is the file of that point.
    assert.ok([point.entry.output, point.entry.output.replace('_M.wav', '_N.wav')].includes(chosen.output), chosen.output);
    assert.ok(chosen.focused);
    // Sorting by the SNR: numbers in order, the references last.
    await page.click('#report-table th button[data-key=snr]');
    const snrs = await page.$$eval('#report-table tbody tr td:nth-child(7)', (tds) => tds.map((td) => td.textContent));
    const numbers = snrs.filter((s) => s !== '').map(Number);
    assert.deepStrictEqual(numbers, numbers.slice().sort((a, b) => a - b));
    assert.deepStrictEqual(snrs.slice(-2), ['', '']);
    assert.strictEqual(await page.getAttribute('#report-table th:nth-child(7)', 'aria-sort'), 'ascending');
    // A file that is neither is refused with its name.
    const bad = path.join(dir, 'notes.csv');
    fs.writeFileSync(bad, 'a,b\n1,2\n');
    await page.setInputFiles('#report-file', [bad]);
    await waitFor(page, () => document.querySelector('#report-error').textContent !== '');
    assert.match(await page.textContent('#report-error'), /notes\.csv: neither a report/);
    assert.deepStrictEqual(errors, []);
    await context.close();
});
