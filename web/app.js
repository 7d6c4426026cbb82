// The page: the input, the conditions, the rows and the pictures. All
// processing is in the worker (worker.js); this only shows what it gives.
(function () {
    'use strict';
    const wav = talvernoWavModule();
    const checks = talvernoCoreModule(wav, talvernoSha256Module());
    const $ = (id) => document.getElementById(id);

    // The worker, from the sources of the scripts this page loaded.
    const workerSource = [talvernoWavModule, talvernoSha256Module, talvernoCoreModule,
        talvernoWorkerMain].map(String).join('\n') +
        '\nconst wav = talvernoWavModule();\n' +
        'talvernoWorkerMain(self, wav, talvernoCoreModule(wav, talvernoSha256Module()));\n';
    const worker = new Worker(URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' })));
    const wasm = Uint8Array.from(atob(TALVERNO_WASM_BASE64), (ch) => ch.charCodeAt(0));
    let nextId = 1;
    const pending = new Map();
    let resolveReady, rejectReady;
    const ready = new Promise((resolve, reject) => {
        resolveReady = resolve;
        rejectReady = reject;
    });
    worker.onmessage = (e) => {
        const m = e.data;
        if (m.type === 'ready') {
            $('version').textContent = `Processor ${m.version} (WebAssembly), 48000 Hz only: the page does not convert rates.`;
            resolveReady(m.version);
            return;
        }
        if (m.type === 'failed' && m.id === 0) {
            rejectReady(new Error(m.message));
            return;
        }
        const job = pending.get(m.id);
        if (!job) return;
        if (m.type === 'progress') {
            if (job.onProgress) job.onProgress(m.done, m.total);
        } else if (m.type === 'done') {
            pending.delete(m.id);
            job.resolve(m);
        } else if (m.type === 'failed') {
            pending.delete(m.id);
            job.reject(new Error(m.message));
        }
    };
    worker.postMessage({ type: 'init', wasm }, [wasm.buffer]);

    function runInWorker(payload, onProgress) {
        return new Promise((resolve, reject) => {
            const id = nextId++;
            pending.set(id, { resolve, reject, onProgress });
            worker.postMessage(Object.assign({ type: 'run', id }, payload));
        });
    }

    // For automation and tests: the exact bytes a download gives for an
    // input file's bytes and one condition.
    window.talvernoAudition = {
        ready,
        async degrade(bytes, { q, mode, seed = 0, name = 'input.wav' }) {
            await ready;
            const copy = new Uint8Array(bytes);
            const r = await runInWorker({
                bytes: copy, name, pictures: false,
                conditions: [{ q: String(q), mode: String(mode), seed: Number(seed) }],
            });
            return new Uint8Array(await r.results[0].blob.arrayBuffer());
        },
    };

    // The input.
    let input = null; // { file, name, info }
    let cleanUrl = null;
    const urls = [];

    function playable(blob, info) {
        // A headerless file plays through a 16-bit WAV header of its own.
        if (info.header) return blob;
        const frames = info.frames;
        return new Blob([wav.header({ header: true, encoding: 's16', channels: 1, rate: wav.RATE, wavex: false }, frames),
            blob.slice(0, frames * 2)], { type: 'audio/wav' });
    }

    async function takeFile(file) {
        $('error').textContent = '';
        $('run').disabled = true;
        try {
            const readAt = async (o, l) => new Uint8Array(await file.slice(o, o + l).arrayBuffer());
            const info = await wav.describeInput(readAt, file.size, file.name);
            checks.checkRate(info, file.name);
            input = { file, name: file.name, info };
            const seconds = (info.frames / info.rate).toFixed(3);
            $('input-info').textContent = `${file.name}: ${info.header ? 'WAV' : 'headerless'}, ` +
                `${wav.ENCODINGS[info.encoding].name}, ${info.rate} Hz, ${info.channels} channel` +
                `${info.channels === 1 ? '' : 's'}, ${seconds} s`;
            if (cleanUrl) URL.revokeObjectURL(cleanUrl);
            cleanUrl = URL.createObjectURL(playable(file, info));
            $('clean').src = cleanUrl;
            $('clean-player').hidden = false;
            $('run').disabled = false;
        } catch (err) {
            input = null;
            $('input-info').textContent = '';
            $('error').textContent = err.message;
        }
    }

    const drop = $('drop');
    drop.addEventListener('click', () => $('file').click());
    drop.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            $('file').click();
        }
    });
    drop.addEventListener('dragover', (e) => {
        e.preventDefault();
        drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (e) => {
        e.preventDefault();
        drop.classList.remove('over');
        if (e.dataTransfer.files.length > 0) takeFile(e.dataTransfer.files[0]);
    });
    $('file').addEventListener('change', () => {
        if ($('file').files.length > 0) takeFile($('file').files[0]);
    });

    // The conditions and their rows.
    let last = null; // the run shown: { clean, rows: [{ result, tr }] }

    function fmt(v, unit) {
        return v === null || v === undefined || !Number.isFinite(v) ? '–' : `${v.toFixed(2)} ${unit}`;
    }

    $('conditions').addEventListener('submit', async (e) => {
        e.preventDefault();
        $('error').textContent = '';
        if (!input) return;
        let qs;
        try {
            qs = wav.parseConditions($('qlist').value);
        } catch (err) {
            $('error').textContent = `--conditions: ${err.message}`;
            return;
        }
        const modes = [...document.querySelectorAll('input[name=mode]:checked')].map((m) => m.value);
        if (modes.length === 0) {
            $('error').textContent = 'choose a mode';
            return;
        }
        const seedText = $('seed').value.trim();
        if (!/^\d+$/.test(seedText) || Number(seedText) > 4294967295) {
            $('error').textContent = `seed is not a whole number from 0 to 4294967295: "${seedText}"`;
            return;
        }
        const seed = Number(seedText);
        const conditions = [];
        for (const mode of modes) {
            if (mode === 'R') {
                conditions.push({ q: 'ref', mode, seed });  // one reference, whatever the Qs
                continue;
            }
            for (const q of qs) conditions.push({ q, mode, seed });
        }
        $('run').disabled = true;
        const progress = $('progress');
        progress.hidden = false;
        progress.value = 0;
        $('status').textContent = `degrading ${conditions.length} condition${conditions.length === 1 ? '' : 's'} ...`;
        try {
            const r = await runInWorker({ file: input.file, name: input.name, conditions },
                (done, total) => { progress.value = Math.round(100 * done / Math.max(total, 1)); });
            showResults(r);
            $('status').textContent = `${r.results.length} condition${r.results.length === 1 ? '' : 's'} done`;
        } catch (err) {
            $('error').textContent = err.message;
            $('status').textContent = '';
        } finally {
            progress.hidden = true;
            $('run').disabled = false;
        }
    });

    function showResults(r) {
        for (const u of urls.splice(0)) URL.revokeObjectURL(u);
        const body = document.querySelector('#results tbody');
        body.textContent = '';
        last = { clean: r.clean, rows: [] };
        r.results.forEach((res, i) => {
            const tr = document.createElement('tr');
            tr.dataset.sha256 = res.sha256;
            tr.dataset.name = res.name;
            const fileUrl = URL.createObjectURL(res.blob);
            const playUrl = r.info.header ? fileUrl : URL.createObjectURL(playable(res.blob, r.info));
            urls.push(fileUrl);
            if (playUrl !== fileUrl) urls.push(playUrl);
            const cell = (content) => {
                const td = document.createElement('td');
                if (typeof content === 'string') td.textContent = content;
                else td.append(content);
                tr.append(td);
                return td;
            };
            const pick = document.createElement('input');
            pick.type = 'radio';
            pick.name = 'picture';
            pick.value = String(i);
            pick.checked = i === 0;
            pick.setAttribute('aria-label', `pictures of ${res.name}`);
            pick.addEventListener('change', () => draw(i));
            cell(pick);
            cell(res.name);
            cell(res.q);
            cell(res.mode);
            cell(fmt(res.snr, 'dB'));
            cell(res.level ? fmt(res.level.level, 'dBov') : '–');
            const audio = document.createElement('audio');
            audio.controls = true;
            audio.preload = 'metadata';
            audio.src = playUrl;
            audio.setAttribute('aria-label', `listen to ${res.name}`);
            cell(audio);
            const ab = document.createElement('button');
            ab.type = 'button';
            ab.textContent = 'A/B: condition';
            ab.setAttribute('aria-pressed', 'false');
            ab.setAttribute('aria-label', `switch ${res.name} and the clean input`);
            ab.addEventListener('click', () => {
                const clean = ab.getAttribute('aria-pressed') !== 'true';
                const at = audio.currentTime;
                const playing = !audio.paused;
                audio.src = clean ? cleanUrl : playUrl;
                audio.addEventListener('loadedmetadata', () => {
                    audio.currentTime = at;
                    if (playing) audio.play().catch(() => {});
                }, { once: true });
                ab.setAttribute('aria-pressed', String(clean));
                ab.textContent = clean ? 'A/B: clean' : 'A/B: condition';
            });
            cell(ab);
            const a = document.createElement('a');
            a.href = fileUrl;
            a.download = res.name;
            a.textContent = `${res.name} (${res.bytes} bytes)`;
            cell(a);
            body.append(tr);
            last.rows.push({ result: res, tr });
        });
        if (last.rows.length > 0) draw(0);
    }

    // The pictures.
    function draw(i) {
        const res = last.rows[i].result;
        drawLevel(last.clean.envelope, res.envelope);
        drawSpectrogram(res.spectrogram);
        $('spectrogram-caption').textContent = `Spectrogram of ${res.name}, 0 to 24 kHz`;
    }

    function drawLevel(clean, cond) {
        const canvas = $('level');
        const g = canvas.getContext('2d');
        const w = canvas.width, h = canvas.height;
        g.fillStyle = '#fff';
        g.fillRect(0, 0, w, h);
        const lo = -80, hi = 0;
        g.strokeStyle = '#ddd';
        g.fillStyle = '#666';
        g.font = '11px sans-serif';
        for (let db = lo; db <= hi; db += 20) {
            const y = h - (db - lo) / (hi - lo) * h;
            g.beginPath();
            g.moveTo(0, y);
            g.lineTo(w, y);
            g.stroke();
            g.fillText(`${db} dB`, 2, Math.max(10, y - 2));
        }
        const line = (values, colour) => {
            if (!values || values.length === 0) return;
            g.strokeStyle = colour;
            g.beginPath();
            values.forEach((v, k) => {
                const x = values.length === 1 ? 0 : k / (values.length - 1) * w;
                const y = h - (Math.max(lo, Math.min(hi, v)) - lo) / (hi - lo) * h;
                if (k === 0) g.moveTo(x, y);
                else g.lineTo(x, y);
            });
            g.stroke();
        };
        line(clean, '#999');
        line(cond, '#c0392b');
    }

    function drawSpectrogram(s) {
        const canvas = $('spectrogram');
        const g = canvas.getContext('2d');
        if (!s || s.columns === 0) {
            g.fillStyle = '#eee';
            g.fillRect(0, 0, canvas.width, canvas.height);
            return;
        }
        canvas.width = s.columns;
        canvas.height = s.bins;
        const img = g.createImageData(s.columns, s.bins);
        for (let k = 0; k < s.columns; k++) {
            for (let b = 0; b < s.bins; b++) {
                const t = Math.max(0, Math.min(1, (s.db[k * s.bins + b] + 110) / 110));
                const p = ((s.bins - 1 - b) * s.columns + k) * 4;
                img.data[p] = Math.round(255 * Math.min(1, 1.6 * t));
                img.data[p + 1] = Math.round(255 * Math.max(0, 1.6 * t - 0.6));
                img.data[p + 2] = Math.round(255 * Math.max(0, 0.5 - t) + 80 * t * t);
                img.data[p + 3] = 255;
            }
        }
        g.putImageData(img, 0, 0);
    }
})();
