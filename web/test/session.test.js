// The page in headless Chromium as an engineer uses it over a session: a
// second input, a run stopped or overtaken, several players, the keyboard, a
// narrow window, the pictures' axes, the page's own messages, the clipped
// counts against the program's report.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const S = require('./support.js');
const { waitFor, session } = require('./browser.js');

const sampleWav = path.join(S.root, 'samples', 'speech48k.wav');
// A minute of audio: long enough that a run of several conditions is still
// going when the test acts on it, short enough to keep the test quick.
const minute = { name: 'minute.wav', mimeType: 'audio/wav',
    buffer: S.makeWav({ channels: 1, encoding: 's16', frames: 48000 * 60 }) };
const stereo = { name: 'stereo.wav', mimeType: 'audio/wav',
    buffer: S.makeWav({ channels: 2, encoding: 's16', frames: 24000 }) };

const env = session(test);

// The page from the local server; `problems` collects page errors, console
// errors and failed requests from the start.
async function openPage(viewport) {
    const context = await env.browser.newContext(viewport ? { viewport } : {});
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`error: ${e}`));
    page.on('console', (m) => {
        if (m.type() === 'error') problems.push(`console: ${m.text()}`);
    });
    page.on('response', (r) => {
        if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`);
    });
    // (A player that has read what it needs of a blob: URL drops the rest of it.)
    page.on('requestfailed', (r) => {
        if (!r.url().startsWith('blob:')) problems.push(`failed: ${r.url()}`);
    });
    await page.goto(`http://127.0.0.1:${env.server.address().port}/`);
    await page.evaluate(() => window.talvernoAudition.ready);
    return { context, page, problems };
}

async function load(page, file) {
    await page.setInputFiles('#file', file);
    await waitFor(page, () => !document.getElementById('run').disabled ||
        document.getElementById('error').textContent !== '');
}

async function setConditions(page, qlist, modes, seed = '0') {
    await page.fill('#qlist', qlist);
    for (const m of ['M', 'N', 'S', 'R']) {
        await page.setChecked(`input[name=mode][value=${m}]`, modes.includes(m));
    }
    await page.fill('#seed', seed);
}

const rowCount = (page) => page.evaluate(() => document.querySelectorAll('#results tbody tr').length);
const runEnded = () => !document.getElementById('run').disabled && document.getElementById('progress').hidden;

async function runAndWait(page, qlist, modes, seed) {
    await setConditions(page, qlist, modes, seed);
    await page.click('#run');
    await waitFor(page, runEnded);
}

test('a second input: the first one\'s rows go, and the new rows\' A/B plays the new input', async () => {
    const { context, page } = await openPage();
    await load(page, sampleWav);
    await runAndWait(page, '20', ['M']);
    assert.strictEqual(await rowCount(page), 1);
    await load(page, stereo);
    assert.strictEqual(await rowCount(page), 0, 'no row of the earlier input stays');
    await runAndWait(page, '20', ['M']);
    const names = await page.$$eval('#results tbody tr', (rows) => rows.map((r) => r.dataset.name));
    assert.deepStrictEqual(names, ['stereo_Q20_M.wav']);
    // A/B plays the clean input of the row's own run.
    await page.click('#results tbody tr button');
    const [playing, clean] = await page.evaluate(() => [document.querySelector('#results tbody tr audio').src,
        document.getElementById('clean').src]);
    assert.strictEqual(playing, clean);
    await context.close();
});

test('one run at a time: a file loaded during a run stops it and says so; Stop keeps the rows done', async () => {
    const { context, page, problems } = await openPage();
    await load(page, minute);
    await setConditions(page, '5:45:5', ['M']);
    await page.click('#run');
    assert.strictEqual(await page.isDisabled('#run'), true, 'Degrade is off while the run goes');
    await load(page, sampleWav);
    assert.match(await page.textContent('#status'), /^The run on minute\.wav was stopped: speech48k\.wav was loaded\.$/);
    assert.strictEqual(await page.isHidden('#stop'), true);
    assert.strictEqual(await page.isHidden('#progress'), true);
    await runAndWait(page, '20,30', ['M']);
    // Long enough for the stopped run to have ended had it gone on.
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepStrictEqual(await page.$$eval('#results tbody tr', (rows) => rows.map((r) => r.dataset.name)),
        ['speech48k_Q20_M.wav', 'speech48k_Q30_M.wav']);
    assert.strictEqual(await page.textContent('#status'), '2 conditions done');
    assert.match(await page.textContent('#input-info'), /^speech48k\.wav: /);

    // Stop, once the first of nine conditions is done (more than the workers, so one is left).
    await load(page, minute);
    await setConditions(page, '5:45:5', ['M']);
    await page.click('#run');
    await waitFor(page, () => document.querySelectorAll('#results tbody tr').length > 0);
    await page.click('#stop');
    const kept = await rowCount(page);
    assert.ok(kept >= 1 && kept < 9, `${kept} rows kept`);
    assert.strictEqual(await page.textContent('#status'), `Stopped: ${kept} of 9 conditions done.`);
    assert.strictEqual(await page.isDisabled('#run'), false);
    await new Promise((r) => setTimeout(r, 1500));
    assert.strictEqual(await rowCount(page), kept, 'no row comes after Stop');
    // The rows kept are whole: their downloads are the program's files.
    await waitFor(page, (n) => document.querySelectorAll('#results tbody tr[data-sha256]').length === n, kept);
    const input = S.put('minute.wav', minute.buffer);
    const rows = await page.$$eval('#results tbody tr', (rs) => rs.map((r) => ({ name: r.dataset.name, sha: r.dataset.sha256 })));
    for (const r of rows) {
        const q = /_Q([0-9.]+)_M\.wav$/.exec(r.name)[1];
        const nat = S.native(input, q, 'M', 0);
        assert.strictEqual(r.sha, require('crypto').createHash('sha256').update(nat).digest('hex'), r.name);
    }
    // A new run after a stop works as the first did.
    await runAndWait(page, '20', ['M']);
    assert.strictEqual(await rowCount(page), 1);
    assert.deepStrictEqual(problems, []);
    await context.close();
});

test('after a run from the keyboard the focus is on the first row', async () => {
    const { context, page } = await openPage();
    await load(page, sampleWav);
    await setConditions(page, '10,20', ['M']);
    await page.focus('#run');
    await page.keyboard.press('Enter');
    await waitFor(page, runEnded);
    assert.strictEqual(await page.evaluate(() => {
        const at = document.activeElement;
        return at === document.querySelector('#results tbody tr:first-child input[type=radio]');
    }), true, 'focus on the first row');
    await context.close();
});

test('players: starting one pauses the others', async () => {
    const { context, page } = await openPage();
    await load(page, sampleWav);
    await runAndWait(page, '10,20', ['M']);
    const paused = await page.evaluate(async () => {
        const players = [...document.querySelectorAll('audio')];
        for (const a of players) a.muted = true;
        const [clean, first, second] = players;
        await clean.play();
        await first.play();
        await second.play();
        await new Promise((r) => setTimeout(r, 100));
        return players.map((a) => a.paused);
    });
    assert.deepStrictEqual(paused, [true, true, false]);
    await context.close();
});

test('the page\'s own messages: a bad seed with the program\'s text, replacing an earlier one; the reference has no Q', async () => {
    const { context, page, problems } = await openPage();
    await load(page, sampleWav);
    await setConditions(page, '5,,10', ['M']);
    await page.click('#run');
    assert.match(await page.textContent('#error'), /^--conditions: not a Q value: ""/);
    for (const seed of ['1.5', '-1', '4294967296']) {
        await setConditions(page, '20', ['M'], seed);
        await page.click('#run');
        assert.strictEqual(await page.textContent('#error'), `bad value for --seed: ${seed} (0 to 4294967295)`);
    }
    await runAndWait(page, '20', ['R'], '0x10');
    assert.strictEqual(await page.textContent('#error'), '');
    assert.deepStrictEqual(await page.$$eval('#results tbody tr td', (tds) => tds.slice(1, 4).map((td) => td.textContent)),
        ['speech48k_ref.wav', '—', 'R']);
    assert.deepStrictEqual(problems, [], 'no error and no failed request, the icon included');
    await context.close();
});

test('clipped counts: each row shows the count of the program\'s report', async () => {
    const { context, page } = await openPage();
    await load(page, sampleWav);
    await runAndWait(page, '-7.5,20', ['M'], '5');
    const cells = await page.$$eval('#results tbody tr td[data-label=Clipped]', (tds) => tds.map((td) => td.textContent));
    const said = (q) => {
        const out = execFileSync(S.program, ['--seed', '5', sampleWav, path.join(S.work, 'clip.wav'), q, 'M'])
            .toString();
        const m = / Clipped \.* (\d+) sample/.exec(out);
        return m ? m[1] : '0';
    };
    assert.deepStrictEqual(cells, [said('-7.5'), said('20')]);
    assert.notStrictEqual(cells[0], '0');
    await context.close();
});

test('a narrow window: no sideways scrolling, rows as blocks, the two plots the same size', async () => {
    const { context, page } = await openPage({ width: 390, height: 800 });
    await load(page, sampleWav);
    await runAndWait(page, '20,30', ['M', 'N']);
    const layout = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        return {
            scroll: document.documentElement.scrollWidth,
            row: getComputedStyle(document.querySelector('#results tbody tr')).display,
            level: [box('level').width, box('level').height],
            spectrogram: [box('spectrogram').width, box('spectrogram').height],
        };
    });
    assert.ok(layout.scroll <= 390, `page width ${layout.scroll}`);
    assert.strictEqual(layout.row, 'block');
    assert.deepStrictEqual(layout.level, layout.spectrogram);
    assert.ok(layout.level[1] >= 150, `plot height ${layout.level[1]}`);
    fs.mkdirSync(path.join(S.root, 'build', 'web'), { recursive: true });
    await page.screenshot({ path: path.join(process.env.TALVERNO_WEB_ARTEFACTS || path.join(S.root, 'build', 'web'), 'page-390.png'), fullPage: true });
    await context.close();
});

test('the pictures: axes with units, a colour scale, every label clear of the curves and the image', async () => {
    const context = await env.browser.newContext();
    // Records, in canvas pixels, each text's box, the curves' points and the images' places.
    await context.addInitScript(() => {
        const P = CanvasRenderingContext2D.prototype;
        window.drawnOn = {};
        const of = (g) => (window.drawnOn[g.canvas.id] = window.drawnOn[g.canvas.id] || { texts: [], curve: [], images: [] });
        const map = (g, x, y) => {
            const m = g.getTransform();
            return [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f];
        };
        const fillText = P.fillText;
        P.fillText = function (text, x, y, ...rest) {
            const w = this.measureText(text).width;
            const h = 12;
            const left = this.textAlign === 'right' || this.textAlign === 'end' ? x - w
                : this.textAlign === 'center' ? x - w / 2 : x;
            const top = this.textBaseline === 'middle' ? y - h / 2 : this.textBaseline === 'top' ? y : y - h;
            const corners = [[left, top], [left + w, top], [left, top + h], [left + w, top + h]].map(([a, b]) => map(this, a, b));
            const xs = corners.map((c) => c[0]), ys = corners.map((c) => c[1]);
            of(this).texts.push({ text: String(text), box: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)] });
            return fillText.call(this, text, x, y, ...rest);
        };
        const lineTo = P.lineTo;
        P.lineTo = function (x, y) {
            if (this.strokeStyle === '#c0392b' || this.strokeStyle === '#999999') of(this).curve.push(map(this, x, y));
            return lineTo.call(this, x, y);
        };
        const drawImage = P.drawImage;
        P.drawImage = function (...a) {
            if (a.length >= 5) {
                const [x, y, w, h] = a.length === 5 ? a.slice(1) : a.slice(5);
                of(this).images.push([...map(this, x, y), ...map(this, x + w, y + h)]);
            }
            return drawImage.apply(this, a);
        };
        const putImageData = P.putImageData;
        P.putImageData = function (img, x, y, ...rest) {
            if (this.canvas.id) of(this).images.push([...map(this, x, y), ...map(this, x + img.width, y + img.height)]);
            return putImageData.call(this, img, x, y, ...rest);
        };
    });
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${env.server.address().port}/`);
    await page.evaluate(() => window.talvernoAudition.ready);
    await load(page, sampleWav);
    await page.evaluate(() => (window.drawnOn = {}));
    await runAndWait(page, '20', ['M']);
    const drawn = await page.evaluate(() => window.drawnOn);
    const level = drawn.level, spectrogram = drawn.spectrogram;
    const texts = (d) => d.texts.map((t) => t.text);
    assert.ok(texts(level).some((t) => /\(s\)/.test(t)) && texts(level).some((t) => /dB/.test(t)), texts(level).join('|'));
    assert.ok(texts(spectrogram).some((t) => /\(s\)/.test(t)) && texts(spectrogram).some((t) => /kHz/.test(t)), texts(spectrogram).join('|'));
    const bbox = (points) => [Math.min(...points.map((p) => p[0])), Math.min(...points.map((p) => p[1])),
        Math.max(...points.map((p) => p[0])), Math.max(...points.map((p) => p[1]))];
    const overlaps = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
    assert.ok(level.curve.length > 100, 'the curves are drawn');
    const curve = bbox(level.curve);
    for (const t of level.texts) assert.ok(!overlaps(t.box, curve), `level label "${t.text}" on the curves`);
    assert.strictEqual(spectrogram.images.length >= 1, true, 'the spectrogram is drawn');
    const image = spectrogram.images[spectrogram.images.length - 1];
    for (const t of spectrogram.texts) assert.ok(!overlaps(t.box, image), `spectrogram label "${t.text}" on the image`);
    // The colour scale: dB values right of the image, from 0 down.
    const right = spectrogram.texts.filter((t) => t.box[0] >= image[2] && /^-?\d+$/.test(t.text)).map((t) => Number(t.text));
    assert.ok(right.length >= 3 && right.includes(0) && Math.min(...right) <= -80, `colour scale ${right}`);
    assert.ok(texts(spectrogram).includes('dB'));
    await context.close();
});
