// The page's speed on an hour of audio in headless Chromium: one condition,
// then eight, from Degrade to the last row's hash, printed as figures (not
// asserted: speed is measured, not tested), and the tab's memory, which must
// stay within 1.5 times the input and outputs it holds. The hour's single
// condition is checked against the program's file.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const S = require('./support.js');
const { waitFor, session } = require('./browser.js');

const env = session(test);

// The memory of the processes this test started (Linux /proc), in bytes: the
// browser, its renderers and helpers, each process's proportional share
// (memory shared between processes counted once in all), summed; null where
// the system does not give it.
function browserMemory() {
    const children = new Map();
    for (const p of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
            const parent = Number(fs.readFileSync(`/proc/${p}/stat`, 'latin1').replace(/^.*\) /s, '').split(' ')[1]);
            if (!children.has(parent)) children.set(parent, []);
            children.get(parent).push(Number(p));
        } catch (e) {
            // a process that ended meanwhile
        }
    }
    let total = 0;
    for (const todo = [...(children.get(process.pid) || [])]; todo.length > 0;) {
        const p = todo.pop();
        let text = null;
        try {
            text = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'latin1');
        } catch (e) {
            if (fs.existsSync(`/proc/${p}`)) return null;  // no smaps_rollup here; else it ended meanwhile
        }
        const m = text && /^Pss:\s+(\d+) kB/m.exec(text);
        if (m) total += Number(m[1]) * 1024;
        todo.push(...(children.get(p) || []));
    }
    return total;
}

// An hour of 48 kHz mono 16-bit WAV: the sample's speech over and over.
function hourFile() {
    const file = path.join(S.work, 'hour.wav');
    const raw = fs.readFileSync(path.join(S.root, 'samples', 'speech48k.raw'));
    const bytes = 48000 * 3600 * 2;
    const fd = fs.openSync(file, 'w');
    const header = S.makeWav({ channels: 1, encoding: 's16', frames: 0 });
    header.writeUInt32LE(36 + bytes, 4);
    header.writeUInt32LE(bytes, 40);
    fs.writeSync(fd, header);
    for (let left = bytes; left > 0;) {
        const n = Math.min(left, raw.length & ~1);
        fs.writeSync(fd, raw, 0, n);
        left -= n;
    }
    fs.closeSync(fd);
    return file;
}

test('an hour of audio: one condition and eight, timed, with the tab\'s memory', async (t) => {
    const hour = hourFile();
    // The browser alone, before the page: what the page adds is the tab's.
    const base = fs.existsSync('/proc/self/smaps_rollup') ? browserMemory() : null;
    const context = await env.browser.newContext();
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${env.server.address().port}/`);
    await page.evaluate(() => window.talvernoAudition.ready);
    await page.setInputFiles('#file', hour);
    await waitFor(page, () => !document.getElementById('run').disabled);
    const figures = [];
    for (const qlist of ['20', '5:40:5']) {
        await page.fill('#qlist', qlist);
        let peak = 0;
        const sample = () => {
            const m = base === null ? null : browserMemory();
            if (m !== null) peak = Math.max(peak, m);
        };
        const sampler = setInterval(sample, 200);
        const started = Date.now();
        await page.click('#run');
        await waitFor(page, () => !document.getElementById('run').disabled &&
            document.getElementById('progress').hidden, null, 1800000);
        const seconds = (Date.now() - started) / 1000;
        clearInterval(sampler);
        sample();
        const rows = await page.$$eval('#results tbody tr', (rs) => rs.map((r) => r.dataset.sha256));
        assert.strictEqual(await page.textContent('#error'), '');
        assert.strictEqual(rows.length, qlist === '20' ? 1 : 8);
        const held = fs.statSync(hour).size * (1 + rows.length);
        let figure = `${rows.length} condition${rows.length === 1 ? '' : 's'} of an hour: ${seconds.toFixed(1)} s`;
        if (base !== null) {
            const tab = peak - base;
            figure += `, the tab's memory at most ${(tab / 1e6).toFixed(0)} MB (the browser's processes ` +
                `${(peak / 1e6).toFixed(0)} MB, ${(base / 1e6).toFixed(0)} MB before the page), ` +
                `${(tab / held).toFixed(2)} times the input and outputs it holds (${(held / 1e6).toFixed(0)} MB)`;
            // Outputs held once, in their Blobs: a copy of a whole output
            // (the page's reading of a file to hash it, say) goes beyond this.
            assert.ok(tab <= 1.5 * held, figure);
        }
        figures.push(figure);
        if (qlist === '20') {
            const out = path.join(S.work, 'hour-out.wav');
            execFileSync(S.program, ['--quiet', hour, out, '20', 'M'], { stdio: 'pipe' });
            const want = crypto.createHash('sha256').update(fs.readFileSync(out)).digest('hex');
            fs.rmSync(out);
            assert.strictEqual(rows[0], want, 'the hour\'s file is the program\'s');
        }
    }
    const load = os.loadavg()[0].toFixed(1);
    const line = `page speed (${os.cpus().length} cores, load ${load}, ${await page.evaluate(() => navigator.hardwareConcurrency)} in the browser): ${figures.join('; ')}`;
    t.diagnostic(line);
    await context.close();
});
