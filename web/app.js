// The page: the input, the conditions, the rows and the pictures. All
// processing is in the worker (worker.js); this only shows what it gives.
(function () {
    'use strict';
    const wav = talvernoWavModule();
    const $ = (id) => document.getElementById(id);

    // Workers, from the sources of the scripts this page loaded: a run gives
    // each of its conditions to one of a few workers at once (as many as the
    // browser has cores to spare, at most 8), so that they degrade side by
    // side and each row comes as its condition is done.
    const workerUrl = URL.createObjectURL(new Blob([[talvernoWavModule, talvernoSha256Module,
        talvernoCoreModule, talvernoWorkerMain].map(String).join('\n') +
        '\nconst wav = talvernoWavModule();\n' +
        'const sha = talvernoSha256Module();\n' +
        'talvernoWorkerMain(self, wav, talvernoCoreModule(wav, sha), sha);\n'],
    { type: 'text/javascript' }));
    const wasm = Uint8Array.from(atob(TALVERNO_WASM_BASE64), (ch) => ch.charCodeAt(0));
    const WORKERS = Math.max(1, Math.min(8, (navigator.hardwareConcurrency || 2) - 1));

    // A worker and its jobs: run(payload, onProgress, transfer) resolves to
    // the worker's answer; hash(port) makes it hash what comes to the port (a
    // hashing worker, made with withCore false, loads no core); stop() ends
    // it at once and rejects its jobs.
    function makeWorker(withCore = true) {
        const worker = new Worker(workerUrl);
        const pending = new Map();
        let nextId = 1;
        let resolveReady, rejectReady;
        const ready = new Promise((resolve, reject) => {
            resolveReady = resolve;
            rejectReady = reject;
        });
        worker.onmessage = (e) => {
            const m = e.data;
            if (m.type === 'ready') {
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
        if (withCore) {
            const bytes = wasm.slice();
            worker.postMessage({ type: 'init', wasm: bytes }, [bytes.buffer]);
        } else {
            resolveReady('');
        }
        return {
            ready,
            run(payload, onProgress, transfer = []) {
                return new Promise((resolve, reject) => {
                    const id = nextId++;
                    pending.set(id, { resolve, reject, onProgress });
                    worker.postMessage(Object.assign({ type: 'run', id }, payload), transfer);
                });
            },
            hash(port) {
                worker.postMessage({ type: 'hasher', port }, [port]);
            },
            stop() {
                worker.terminate();
                const stopped = new Error('stopped');
                stopped.stopped = true;
                for (const job of pending.values()) job.reject(stopped);
                pending.clear();
            },
        };
    }

    // The workers of runs: made when a run needs them, ended with a stopped
    // run; the hashing workers alike.
    let pool = [];
    function workers(count) {
        while (pool.length < count) pool.push(makeWorker());
        return pool.slice(0, count);
    }
    let hashPool = [];
    function hashers(count) {
        while (hashPool.length < count) hashPool.push(makeWorker(false));
        return hashPool.slice(0, count);
    }
    const first = workers(1)[0];
    const ready = first.ready;
    ready.then((version) => {
        $('version').textContent = `Processor ${version} (WebAssembly); other rates than 48000 Hz converted there and back with libsoxr, as the program's --resample does.`;
    }, (err) => {
        $('error').textContent = `the page's processor did not start: ${err.message}`;
    });

    // For automation and tests: the exact bytes a download gives for an
    // input file's bytes and one condition. A worker of its own, which also
    // reads the inputs loaded.
    let helper = null;
    window.talvernoAudition = {
        ready,
        async degrade(bytes, { q, mode, seed = 0, name = 'input.wav' }) {
            helper = helper || makeWorker();
            await helper.ready;
            const copy = new Uint8Array(bytes);
            const r = await helper.run({
                bytes: copy, name, pictures: false,
                conditions: [{ q: String(q), mode: String(mode), seed: Number(seed) }],
            });
            return new Uint8Array(await r.results[0].blob.arrayBuffer());
        },
    };

    // The input.
    let input = null; // { file, name, info }
    let cleanUrl = null;
    let loading = null; // the file being read, while it is

    // A headerless file plays through a 16-bit WAV header of its own.
    function playable(blob, header, channels, frames) {
        if (header) return blob;
        const layout = { header: true, encoding: 's16', channels, rate: wav.RATE, wavex: channels > 2, mask: 0 };
        return new Blob([wav.header(layout, frames), blob.slice(0, frames * channels * 2)], { type: 'audio/wav' });
    }

    async function takeFile(file) {
        // A new input ends the run on the old one and the old one's rows.
        if (run) stopRun(`The run on ${run.input.name} was stopped: ${file.name} was loaded.`);
        clearRows();
        $('error').textContent = '';
        $('run').disabled = true;
        input = null;
        const me = file;
        loading = me;
        try {
            helper = helper || makeWorker();
            const { info } = await helper.run({ type: 'describe', file, name: file.name });
            if (loading !== me) return;  // another file came meanwhile
            input = { file, name: file.name, info };
            const seconds = (info.frames / info.rate).toFixed(3);
            $('input-info').textContent = `${file.name}: ${info.container}, ` +
                `${wav.ENCODINGS[info.encoding].name}, ${info.rate} Hz, ${info.channels} channel` +
                `${info.channels === 1 ? '' : 's'}, ${seconds} s`;
            if (cleanUrl) URL.revokeObjectURL(cleanUrl);
            cleanUrl = URL.createObjectURL(playable(file, info.header, info.channels, info.frames));
            $('clean').src = cleanUrl;
            $('clean-player').hidden = false;
            $('run').disabled = false;
        } catch (err) {
            if (loading !== me) return;
            $('input-info').textContent = '';
            $('clean-player').hidden = true;
            $('error').textContent = err.message;
        } finally {
            if (loading === me) loading = null;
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

    // One player at a time: starting one pauses the others.
    document.addEventListener('play', (e) => {
        for (const a of document.querySelectorAll('audio')) {
            if (a !== e.target && !a.paused) a.pause();
        }
    }, true);

    // The run going (one at a time) and the rows shown.
    let run = null;   // { input, total, finished, workers, stopped }
    let shown = null; // { input, info, cleanUrl, clean: {level, envelope}, rows: [], urls: [], picked }

    function fmt(v, unit) {
        return v === null || v === undefined || !Number.isFinite(v) ? '–' : `${v.toFixed(2)} ${unit}`;
    }

    function plural(n, word) {
        return `${n} ${word}${n === 1 ? '' : 's'}`;
    }

    function clearRows() {
        for (const a of document.querySelectorAll('#results audio')) {
            a.pause();
            a.removeAttribute('src');
        }
        if (shown) for (const u of shown.urls) URL.revokeObjectURL(u);
        shown = null;
        document.querySelector('#results tbody').textContent = '';
        drawPictures();
    }

    // Ends the run at once (its workers stopped), keeping the rows done.
    function stopRun(text) {
        const r = run;
        if (!r) return;
        r.stopped = true;
        run = null;
        for (const w of r.workers) w.stop();
        pool = pool.filter((w) => !r.workers.includes(w));
        hashPool = hashPool.filter((w) => !r.workers.includes(w));
        endRunControls();
        $('status').textContent = text;
    }

    function endRunControls() {
        $('progress').hidden = true;
        $('stop').hidden = true;
        $('run').disabled = input === null;
    }

    // After a run: keyboard focus on the first row (or Degrade), unless it is elsewhere.
    function placeFocus() {
        const at = document.activeElement;
        if (at && at !== document.body && at.id !== 'stop' && at.id !== 'run') return;
        const firstRow = document.querySelector('#results tbody tr input[type=radio]');
        (firstRow || $('run')).focus();
    }

    $('stop').addEventListener('click', () => {
        if (!run) return;
        stopRun(`Stopped: ${run.finished} of ${plural(run.total, 'condition')} done.`);
        placeFocus();
    });

    $('conditions').addEventListener('submit', async (e) => {
        e.preventDefault();
        $('error').textContent = '';
        if (run) {
            $('error').textContent = 'A run is going: stop it first.';
            return;
        }
        if (!input) {
            $('error').textContent = 'Load an input file first.';
            return;
        }
        let qs, seed;
        try {
            qs = wav.parseConditions($('qlist').value);
        } catch (err) {
            $('error').textContent = `--conditions: ${err.message}`;
            return;
        }
        const modes = [...document.querySelectorAll('input[name=mode]:checked')].map((m) => m.value);
        if (modes.length === 0) {
            $('error').textContent = 'Choose a mode.';
            return;
        }
        try {
            seed = wav.parseSeed($('seed').value);
        } catch (err) {
            $('error').textContent = err.message;
            return;
        }
        const conditions = [];
        for (const mode of modes) {
            if (mode === 'R') {
                conditions.push({ q: 'ref', mode, seed });  // one reference, whatever the Qs
                continue;
            }
            for (const q of qs) conditions.push({ q, mode, seed });
        }
        await startRun(conditions);
    });

    async function startRun(conditions) {
        clearRows();
        const runInput = input;
        const n = conditions.length;
        shown = {
            input: runInput, info: runInput.info, cleanUrl, clean: { level: null, envelope: null },
            rows: new Array(n), urls: [], picked: null,
        };
        const view = shown;
        // The conditions' workers, one more for the clean input's
        // measurements, and beside each condition's worker one that hashes
        // its bytes as they come.
        const lanes = Math.min(WORKERS, n);
        const laneWorkers = workers(lanes + 1);
        const cleanWorker = laneWorkers[lanes];
        const laneHashers = hashers(lanes);
        const me = {
            input: runInput, total: n, finished: 0, stopped: false,
            workers: laneWorkers.concat(laneHashers),
        };
        run = me;
        const hadFocus = document.activeElement === $('run');
        $('run').disabled = true;
        $('stop').hidden = false;
        if (hadFocus) $('stop').focus();
        const progress = $('progress');
        progress.hidden = false;
        progress.value = 0;
        $('status').textContent = `Degrading ${plural(n, 'condition')} ...`;
        const done = new Array(n).fill(0);
        const frames = Math.max(1, runInput.info.frames);
        const showProgress = () => {
            progress.value = Math.round(100 * done.reduce((a, b) => a + b, 0) / (frames * n));
        };
        const queue = conditions.map((c, i) => i);
        let failure = null;
        const lane = async (w, k) => {
            while (queue.length > 0 && !me.stopped && failure === null) {
                const i = queue.shift();
                try {
                    const channel = new MessageChannel();
                    laneHashers[k].hash(channel.port1);
                    const r = await w.run({
                        file: runInput.file, name: runInput.name, conditions: [conditions[i]],
                        clean: false, hashPort: channel.port2,
                    }, (d) => {
                        done[i] = d;
                        showProgress();
                    }, [channel.port2]);
                    if (me.stopped) return;
                    done[i] = frames;
                    me.finished++;
                    addRow(view, i, r.results[0]);
                    showProgress();
                    $('status').textContent = `${me.finished} of ${plural(n, 'condition')} done ...`;
                } catch (err) {
                    if (err.stopped || me.stopped) return;
                    if (failure === null) failure = err;
                }
            }
        };
        const measured = cleanWorker.run({ file: runInput.file, name: runInput.name, conditions: [], clean: true })
            .then((r) => {
                view.clean = r.clean;
                drawPictures();
            }, () => {});
        await Promise.all(laneWorkers.slice(0, lanes).map(lane));
        if (!me.stopped && failure === null) await measured;
        if (me.stopped) return;
        run = null;
        endRunControls();
        if (failure !== null) {
            $('error').textContent = failure.message;
            $('status').textContent = me.finished > 0 ? `${me.finished} of ${plural(n, 'condition')} done.` : '';
        } else {
            $('status').textContent = `${plural(n, 'condition')} done`;
        }
        placeFocus();
    }

    // A row of a run: its condition's file, numbers, player, A/B and download.
    function addRow(view, i, res) {
        const tr = document.createElement('tr');
        if (res.sha256) tr.dataset.sha256 = res.sha256;
        tr.dataset.name = res.name;
        tr.dataset.index = String(i);
        const fileUrl = URL.createObjectURL(res.blob);
        const out = view.info.output;
        const playUrl = out.header ? fileUrl : URL.createObjectURL(playable(res.blob, false, out.channels, view.info.frames));
        view.urls.push(fileUrl);
        if (playUrl !== fileUrl) view.urls.push(playUrl);
        const cell = (label, content) => {
            const td = document.createElement('td');
            td.dataset.label = label;
            if (typeof content === 'string') td.textContent = content;
            else td.append(content);
            tr.append(td);
            return td;
        };
        const pick = document.createElement('input');
        pick.type = 'radio';
        pick.name = 'picture';
        pick.value = String(i);
        pick.setAttribute('aria-label', `pictures of ${res.name}`);
        pick.addEventListener('change', () => {
            view.picked = i;
            drawPictures();
        });
        cell('Pictures', pick);
        cell('File', res.name);
        cell('Q', res.q === null ? '—' : res.q);
        cell('Mode', res.mode);
        cell('SNR', fmt(res.snr, 'dB'));
        cell('Level', res.level ? fmt(res.level.level, 'dBov') : '–');
        cell('Clipped', String(res.clipped));
        const audio = document.createElement('audio');
        audio.controls = true;
        audio.preload = 'metadata';
        audio.src = playUrl;
        audio.setAttribute('aria-label', `listen to ${res.name}`);
        cell('Listen', audio);
        const ab = document.createElement('button');
        ab.type = 'button';
        ab.textContent = 'A/B: condition';
        ab.setAttribute('aria-pressed', 'false');
        ab.setAttribute('aria-label', `switch ${res.name} and the clean input`);
        ab.addEventListener('click', () => {
            const clean = ab.getAttribute('aria-pressed') !== 'true';
            const at = audio.currentTime;
            const playing = !audio.paused;
            audio.src = clean ? view.cleanUrl : playUrl;
            audio.addEventListener('loadedmetadata', () => {
                audio.currentTime = at;
                if (playing) audio.play().catch(() => {});
            }, { once: true });
            ab.setAttribute('aria-pressed', String(clean));
            ab.textContent = clean ? 'A/B: clean' : 'A/B: condition';
        });
        cell('A/B', ab);
        const a = document.createElement('a');
        a.href = fileUrl;
        a.download = res.name;
        a.textContent = `${res.name} (${res.bytes} bytes)`;
        cell('Download', a);
        // In the conditions' order, whatever order they finish in.
        view.rows[i] = { result: res, tr };
        const body = document.querySelector('#results tbody');
        const next = view.rows.slice(i + 1).find((r) => r);
        body.insertBefore(tr, next ? next.tr : null);
        if (view.picked === null) view.picked = i;  // the first row done, until one is chosen
        pick.checked = view.picked === i;
        if (view.picked === i) drawPictures();
        return tr;
    }

    // The pictures: level over time and the spectrogram, drawn at the size
    // the page gives them, with the same margins so that their time axes
    // line up; every label is in the margins, clear of the plots.
    const MARGIN = { left: 58, right: 66, top: 14, bottom: 42 };

    function sized(canvas) {
        const ratio = window.devicePixelRatio || 1;
        const width = Math.max(1, canvas.clientWidth || canvas.parentElement.clientWidth || 900);
        const height = Math.round(Math.min(300, Math.max(190, width * 0.36)));
        canvas.width = Math.round(width * ratio);
        canvas.height = Math.round(height * ratio);
        canvas.style.height = `${height}px`;
        const g = canvas.getContext('2d');
        g.setTransform(ratio, 0, 0, ratio, 0, 0);
        g.fillStyle = '#fff';
        g.fillRect(0, 0, width, height);
        g.font = '12px system-ui, sans-serif';
        return {
            g, width, height,
            x0: MARGIN.left, x1: width - MARGIN.right, y0: MARGIN.top, y1: height - MARGIN.bottom,
        };
    }

    // Round steps for an axis: 1, 2 or 5 times a power of ten, about `count` of them.
    function step(span, count) {
        const raw = span / Math.max(1, count);
        const p = 10 ** Math.floor(Math.log10(raw));
        return [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw) || raw;
    }

    function number(v, s) {
        const decimals = Math.max(0, -Math.floor(Math.log10(s) + 1e-9));
        return v.toFixed(decimals);
    }

    function timeAxis(p, seconds) {
        const { g, x0, x1, y1 } = p;
        g.strokeStyle = '#333';
        g.fillStyle = '#333';
        g.beginPath();
        g.moveTo(x0, y1 + 0.5);
        g.lineTo(x1, y1 + 0.5);
        g.stroke();
        g.textAlign = 'center';
        g.textBaseline = 'top';
        if (seconds > 0) {
            const s = step(seconds, Math.max(2, Math.floor((x1 - x0) / 80)));
            for (let t = 0; t <= seconds + 1e-9; t += s) {
                const x = x0 + t / seconds * (x1 - x0);
                g.beginPath();
                g.moveTo(x, y1);
                g.lineTo(x, y1 + 4);
                g.stroke();
                g.fillText(number(t, s), x, y1 + 6);
            }
        }
        g.fillText('time (s)', (x0 + x1) / 2, y1 + 24);
    }

    function valueAxis(p, lo, hi, s, title) {
        const { g, x0, y0, y1 } = p;
        g.strokeStyle = '#333';
        g.fillStyle = '#333';
        g.beginPath();
        g.moveTo(x0 - 0.5, y0);
        g.lineTo(x0 - 0.5, y1);
        g.stroke();
        g.textAlign = 'right';
        g.textBaseline = 'middle';
        for (let v = lo; v <= hi + 1e-9; v += s) {
            const y = y1 - (v - lo) / (hi - lo) * (y1 - y0);
            g.beginPath();
            g.moveTo(x0 - 4, y);
            g.lineTo(x0, y);
            g.stroke();
            g.fillText(number(v, s), x0 - 6, y);
        }
        g.save();
        g.translate(14, (y0 + y1) / 2);
        g.rotate(-Math.PI / 2);
        g.textAlign = 'center';
        g.fillText(title, 0, 0);
        g.restore();
    }

    function drawPictures() {
        const row = shown && shown.picked !== null && shown.rows[shown.picked] ? shown.rows[shown.picked].result : null;
        const seconds = shown ? shown.info.frames / shown.info.rate : 0;
        drawLevel(shown ? shown.clean.envelope : null, row ? row.envelope : null, seconds);
        drawSpectrogram(row ? row.spectrogram : null, seconds);
        $('spectrogram-caption').textContent = row
            ? `Spectrogram of ${row.name}: frequency (kHz) over time (s), colour the level (dB of full scale)`
            : 'Spectrogram of the chosen condition: frequency (kHz) over time (s), colour the level (dB of full scale)';
    }

    function drawLevel(clean, cond, seconds) {
        const p = sized($('level'));
        const { g, x0, x1, y0, y1 } = p;
        const lo = -80, hi = 0;
        g.strokeStyle = '#e4e4e4';
        for (let db = lo; db <= hi; db += 20) {
            const y = y1 - (db - lo) / (hi - lo) * (y1 - y0);
            g.beginPath();
            g.moveTo(x0, y);
            g.lineTo(x1, y);
            g.stroke();
        }
        const line = (values, colour) => {
            if (!values || values.length === 0) return;
            g.strokeStyle = colour;
            g.beginPath();
            values.forEach((v, k) => {
                const x = x0 + (values.length === 1 ? 0 : k / (values.length - 1)) * (x1 - x0);
                const y = y1 - (Math.max(lo, Math.min(hi, v)) - lo) / (hi - lo) * (y1 - y0);
                if (k === 0) g.moveTo(x, y);
                else g.lineTo(x, y);
            });
            g.stroke();
        };
        line(clean, '#999999');
        line(cond, '#c0392b');
        valueAxis(p, lo, hi, 20, 'level (dBFS)');
        timeAxis(p, seconds);
    }

    const COLOUR_LO = -110, COLOUR_HI = 0;
    function colour(db) {
        const t = Math.max(0, Math.min(1, (db - COLOUR_LO) / (COLOUR_HI - COLOUR_LO)));
        return [Math.round(255 * Math.min(1, 1.6 * t)), Math.round(255 * Math.max(0, 1.6 * t - 0.6)),
            Math.round(255 * Math.max(0, 0.5 - t) + 80 * t * t)];
    }

    function drawSpectrogram(s, seconds) {
        const p = sized($('spectrogram'));
        const { g, x0, x1, y0, y1 } = p;
        if (s && s.columns > 0) {
            const image = document.createElement('canvas');
            image.width = s.columns;
            image.height = s.bins;
            const ig = image.getContext('2d');
            const img = ig.createImageData(s.columns, s.bins);
            for (let k = 0; k < s.columns; k++) {
                for (let b = 0; b < s.bins; b++) {
                    const [r, gr, bl] = colour(s.db[k * s.bins + b]);
                    const at = ((s.bins - 1 - b) * s.columns + k) * 4;
                    img.data[at] = r;
                    img.data[at + 1] = gr;
                    img.data[at + 2] = bl;
                    img.data[at + 3] = 255;
                }
            }
            ig.putImageData(img, 0, 0);
            g.imageSmoothingEnabled = false;
            g.drawImage(image, x0, y0, x1 - x0, y1 - y0);
        } else {
            g.fillStyle = '#eee';
            g.fillRect(x0, y0, x1 - x0, y1 - y0);
        }
        valueAxis(p, 0, 24, 4, 'frequency (kHz)');
        timeAxis(p, seconds);
        // The colour scale, right of the plot.
        const bx = x1 + 10, bw = 12;
        for (let y = y0; y < y1; y++) {
            const [r, gr, bl] = colour(COLOUR_HI - (y - y0) / (y1 - y0) * (COLOUR_HI - COLOUR_LO));
            g.fillStyle = `rgb(${r},${gr},${bl})`;
            g.fillRect(bx, y, bw, 1);
        }
        g.fillStyle = '#333';
        g.textAlign = 'left';
        g.textBaseline = 'middle';
        for (let db = COLOUR_HI; db >= COLOUR_LO; db -= 20) {
            g.fillText(String(db), bx + bw + 4, y0 + (COLOUR_HI - db) / (COLOUR_HI - COLOUR_LO) * (y1 - y0));
        }
        g.textBaseline = 'top';
        g.fillText('dB', bx, y1 + 6);
    }

    let resizing = 0;
    window.addEventListener('resize', () => {
        cancelAnimationFrame(resizing);
        resizing = requestAnimationFrame(drawPictures);
    });
    drawPictures();
})();
