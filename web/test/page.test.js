// The page in headless Chromium (playwright-core, /usr/bin/chromium): from
// a local static server and from file://, a synthetic drop and the file
// chooser load the sample, the conditions run in the worker, and every
// row's data-sha256, a real download and talvernoAudition.degrade() equal
// the native program's files; the pictures are drawn; a screenshot is kept.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const wav = require('../wav.js');
const S = require('./support.js');
const { waitFor, session } = require('./browser.js');

const webRoot = path.join(__dirname, '..');
const artefacts = process.env.TALVERNO_WEB_ARTEFACTS || path.join(S.root, 'build', 'web');
const sampleWav = path.join(S.root, 'samples', 'speech48k.wav');
const sampleRaw = path.join(S.root, 'samples', 'speech48k.raw');
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// The conditions the page runs, and the native program's files for them.
const QLIST = '20,12.3,-15';
const SEED = 4294967295;
function nativeConditions(input, modes) {
    const files = {};
    for (const mode of modes) {
        const out = path.join(S.work, 'page-native', path.basename(input), mode);
        execFileSync(S.program, ['--conditions', QLIST, input, '--out-dir', out, '--mode', mode,
            '--seed', String(SEED), '--quiet'], { stdio: 'pipe' });
        for (const name of fs.readdirSync(out)) files[name] = fs.readFileSync(path.join(out, name));
    }
    return files;
}

const env = session(test);

async function openPage(url) {
    const context = await env.browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(url);
    await page.evaluate(() => window.talvernoAudition.ready);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    return { context, page, errors, requests };
}

// Fills in the conditions, runs them and waits for the rows.
async function runConditions(page, modes, count) {
    await page.fill('#qlist', QLIST);
    for (const m of ['M', 'N', 'S']) {
        await page.setChecked(`input[name=mode][value=${m}]`, modes.includes(m));
    }
    await page.fill('#seed', String(SEED));
    await page.click('#run');
    await waitFor(page, (n) => document.querySelectorAll('#results tbody tr[data-sha256]').length === n, count);
    return page.$$eval('#results tbody tr', (rows) => rows.map((r) => ({ name: r.dataset.name, sha256: r.dataset.sha256 })));
}

// Whether a canvas has pixels of more than one colour.
function drawn(page, id) {
    return page.evaluate((id) => {
        const c = document.getElementById(id);
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const colours = new Set();
        for (let i = 0; i < d.length && colours.size < 3; i += 4 * 7) colours.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
        return colours.size >= 3;
    }, id);
}

async function checkRows(rows, expected) {
    assert.deepStrictEqual(rows.map((r) => r.name).sort(), Object.keys(expected).sort());
    for (const r of rows) assert.strictEqual(r.sha256, sha(expected[r.name]), r.name);
}

test('from a local server: a synthetic drop of the sample, rows, a download, pictures, degrade()', async () => {
    const expected = nativeConditions(sampleWav, ['M', 'N']);
    const { context, page, errors, requests } = await openPage(`http://127.0.0.1:${env.server.address().port}/`);
    const b64 = fs.readFileSync(sampleWav).toString('base64');
    await page.evaluate((b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'speech48k.wav', { type: 'audio/wav' }));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, b64);
    await waitFor(page, () => !document.getElementById('run').disabled);
    await checkRows(await runConditions(page, ['M', 'N'], 6), expected);

    // A real download of the second row.
    const [download] = await Promise.all([page.waitForEvent('download'),
        page.click('#results tbody tr:nth-child(2) a[download]')]);
    const saved = path.join(S.work, 'download.wav');
    await download.saveAs(saved);
    const name = download.suggestedFilename();
    assert.ok(expected[name], name);
    assert.strictEqual(S.firstDifference(fs.readFileSync(saved), expected[name]), -1);

    // The pictures of the row chosen, and a player that plays.
    await page.check('#results tbody tr:nth-child(2) input[type=radio]');
    assert.ok(await drawn(page, 'level'), 'level plot drawn');
    assert.ok(await drawn(page, 'spectrogram'), 'spectrogram drawn');
    const advanced = await page.evaluate(async () => {
        const a = document.querySelector('#results tbody tr audio');
        a.muted = true;
        await a.play();
        await new Promise((r) => setTimeout(r, 600));
        a.pause();
        return a.currentTime;
    });
    assert.ok(advanced > 0, `the player's time advanced (${advanced})`);
    // A/B keeps the position.
    await page.click('#results tbody tr:nth-child(1) button');
    assert.strictEqual(await page.getAttribute('#results tbody tr:nth-child(1) button', 'aria-pressed'), 'true');

    fs.mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: path.join(artefacts, 'page.png'), fullPage: true });

    // degrade() on a stereo file and the headerless sample, against the program.
    const stereo = S.put('page-stereo.wav', S.makeWav({ channels: 2, encoding: 's24', frames: 24001 }));
    for (const [input, q, mode] of [[stereo, '12.3', 'M'], [sampleRaw, '7.5', 'n']]) {
        const nat = S.native(input, q, mode, SEED);
        const got = await page.evaluate(async ([b64, q, mode, seed, name]) => {
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const out = await window.talvernoAudition.degrade(bytes, { q, mode, seed, name });
            let s = '';
            for (let i = 0; i < out.length; i += 0x8000) s += String.fromCharCode(...out.subarray(i, i + 0x8000));
            return btoa(s);
        }, [fs.readFileSync(input).toString('base64'), q, mode, SEED, `in${path.extname(input)}`]);
        assert.strictEqual(S.firstDifference(Buffer.from(got, 'base64'), nat), -1, `${path.basename(input)} ${q} ${mode}`);
    }
    const network = requests.filter((u) => /^https?:/.test(u));
    assert.deepStrictEqual(network, [], 'no network request after loading');
    assert.deepStrictEqual(errors, []);
    await context.close();
});

test('from file://: the file chooser loads the headerless sample, rows equal the program', async () => {
    const expected = nativeConditions(sampleRaw, ['M', 'S']);
    const { context, page, errors } = await openPage('file://' + path.join(webRoot, 'index.html'));
    await page.setInputFiles('#file', sampleRaw);
    await waitFor(page, () => !document.getElementById('run').disabled);
    await checkRows(await runConditions(page, ['M', 'S'], 6), expected);
    assert.ok(await drawn(page, 'spectrogram'));
    // Another rate is converted there and back, as the program's --resample does.
    const at16 = S.put('at16k.wav', S.makeWav({ channels: 1, encoding: 's16', frames: 16000, rate: 16000 }));
    await page.setInputFiles('#file', at16);
    await waitFor(page, () => !document.getElementById('run').disabled);
    assert.match(await page.textContent('#input-info'), /^at16k\.wav: WAV, PCM_16, 16000 Hz, 1 channel, 1\.000 s/);
    const out = path.join(S.work, 'at16k-out');
    execFileSync(S.program, ['--conditions', QLIST, at16, '--out-dir', out, '--mode', 'M', '--seed', String(SEED),
        '--resample', '--quiet'], { stdio: 'pipe' });
    const converted = {};
    for (const name of fs.readdirSync(out)) converted[name] = fs.readFileSync(path.join(out, name));
    await checkRows(await runConditions(page, ['M'], 3), converted);
    assert.deepStrictEqual(errors, []);
    await context.close();
});

test('keyboard: Enter and Space on the drop zone open the file chooser; controls are labelled', async () => {
    const { context, page } = await openPage(`http://127.0.0.1:${env.server.address().port}/`);
    // The chooser's opening is seen as the click on the file input (its
    // dialog held back, which headless Chromium would not show anyway).
    await page.evaluate(() => {
        window.chooserOpened = 0;
        document.getElementById('file').addEventListener('click', (e) => {
            window.chooserOpened++;
            e.preventDefault();
        });
    });
    await page.focus('#drop');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    assert.strictEqual(await page.evaluate(() => window.chooserOpened), 2);
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, button, select')]
        .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && el.type !== 'submit')
        .map((el) => el.id || el.name));
    assert.deepStrictEqual(unlabelled, []);
    await page.setInputFiles('#file', sampleWav);
    await waitFor(page, () => !document.getElementById('run').disabled);
    assert.match(await page.textContent('#input-info'), /speech48k\.wav: WAV, PCM_16, 48000 Hz, 1 channel/);
    assert.strictEqual(wav.conditionName('speech48k.wav', '20', 'm'), 'speech48k_Q20_M.wav');
    await context.close();
});
