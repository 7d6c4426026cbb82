// The page's core: loads the WebAssembly build of the processor and the
// channel path (tools/build_web.sh), supplying its few imports itself, and
// runs conditions over an input in slices, writing what the program writes.
// Runs in the page's worker and under Node (the tests).
function talvernoCoreModule(wav, sha) {
    'use strict';

    // Frames read and degraded at a time: memory stays bounded for inputs of
    // any length (an hour of audio is never in memory at once).
    const SLICE_FRAMES = 1 << 16;
    const TW_ERR_CHANNELS = -100;
    const TW_ERR_RATE = -101;
    // The path's output encodings (web/core/core.cpp's tw_encoding) of the writer's.
    const ENGINE_ENCODINGS = { u8: 0, s16: 1, s24: 2, s32: 3, f32: 4, f64: 4, alaw: 5, ulaw: 5 };
    const MEASURE_SNR = 1;  // the path measures its SNR; the page meters the levels itself

    // Waits for the next turn of the event loop, so that messages come in
    // meanwhile: without a timer's delay (setImmediate under Node, a message
    // to itself in a browser).
    const nextTask = typeof setImmediate === 'function'
        ? () => new Promise((resolve) => setImmediate(resolve))
        : (() => {
            const channel = new MessageChannel();
            const waiting = [];
            channel.port1.onmessage = () => waiting.shift()();
            return () => new Promise((resolve) => {
                waiting.push(resolve);
                channel.port2.postMessage(0);
            });
        })();

    // The module's imports: a standalone build asks only for these.
    async function load(wasmBytes) {
        let memory = null;
        const imports = {
            env: {
                emscripten_notify_memory_growth() {},
            },
            wasi_snapshot_preview1: {
                proc_exit(code) {
                    throw new Error(`the core ended (status ${code})`);
                },
                clock_time_get(id, precision, out) {
                    const ns = BigInt(Math.round((typeof performance !== 'undefined'
                        ? performance.now() + (performance.timeOrigin || 0) : Date.now()) * 1e6));
                    new DataView(memory.buffer).setBigUint64(out, ns, true);
                    return 0;
                },
                // No environment (libsoxr looks for its settings there) and no files: what
                // goes to the standard streams is dropped.
                environ_sizes_get(count, size) {
                    const dv = new DataView(memory.buffer);
                    dv.setUint32(count, 0, true);
                    dv.setUint32(size, 0, true);
                    return 0;
                },
                environ_get() {
                    return 0;
                },
                fd_write(fd, iovs, count, written) {
                    const dv = new DataView(memory.buffer);
                    let n = 0;
                    for (let k = 0; k < count; k++) n += dv.getUint32(iovs + 8 * k + 4, true);
                    dv.setUint32(written, n, true);
                    return 0;
                },
                fd_close() {
                    return 0;
                },
                fd_seek() {
                    return 70;  // ESPIPE
                },
            },
        };
        const { instance } = await WebAssembly.instantiate(wasmBytes, imports);
        memory = instance.exports.memory;
        instance.exports._initialize();
        return new Core(instance.exports);
    }

    class Core {
        constructor(x) {
            this.x = x;
        }

        strerror(code) {
            if (code === TW_ERR_CHANNELS) return 'no channels, or more than 1024';
            if (code === TW_ERR_RATE) return 'a rate outside 1000 to 768000 Hz';
            return this.text(this.x.talverno_strerror(code));
        }

        text(p) {
            const b = new Uint8Array(this.x.memory.buffer);
            let end = p;
            while (b[end] !== 0) end++;
            return new TextDecoder().decode(b.subarray(p, end));
        }

        version() {
            return this.text(this.x.talverno_version());
        }

        // The container of a file's first bytes, as the program names it ('headerless', 'WAV', ...).
        sniff(head) {
            const p = this.alloc(Math.max(1, head.length));
            new Uint8Array(this.x.memory.buffer, p, head.length).set(head);
            const name = this.text(this.x.tw_sniff(p, head.length));
            this.x.free(p);
            return name;
        }

        alloc(bytes) {
            const p = this.x.malloc(bytes);
            if (p === 0) throw new Error("can't allocate memory");
            return p;
        }

        f64(p, n) {
            return new Float64Array(this.x.memory.buffer, p, n);
        }

        // A channel path for frames at `rate` Hz: q as held (heldQ), mode a character, seed
        // 0 ... 2^32 - 1, the output's encoding (wav.ENCODINGS' key). Throws Error with the
        // library's text for a bad Q or mode.
        path(q, mode, seed, channels, rate, encoding) {
            const err = this.alloc(4);
            const p = this.x.tw_path_create(q, mode.charCodeAt(0), seed >>> 0, channels, rate,
                ENGINE_ENCODINGS[encoding], MEASURE_SNR, err);
            const code = new Int32Array(this.x.memory.buffer, err, 1)[0];
            this.x.free(err);
            if (p === 0) throw new Error(this.strerror(code));
            return p;
        }

        // Throws the path's failure for a status of tw_path_process or tw_path_finish.
        check(path, status) {
            if (status === 0) return;
            const reason = this.text(this.x.tw_path_reason(path));
            throw new Error(reason !== '' ? `can't convert the rate: ${reason}` : this.strerror(status));
        }

        snr(path) {
            const at = this.alloc(8);
            const has = this.x.tw_path_snr(path, at);
            const v = this.f64(at, 1)[0];
            this.x.free(at);
            return has ? v : null;
        }

        // An active speech level meter (the library's) for `channels` channels at `rate` Hz.
        meter(rate, channels) {
            const err = this.alloc(4);
            const m = this.x.talverno_level_create(rate, channels, err);
            this.x.free(err);
            if (m === 0) throw new Error("can't allocate memory");
            return m;
        }

        // Adds `frames` frames at p (wasm memory) to meter m, as an output in `encoding`
        // holds them (null: as they are); the values at p are changed so.
        measure(m, p, frames, channels, encoding) {
            if (encoding) this.x.tw_hold(p, frames * channels, ENGINE_ENCODINGS[encoding]);
            this.x.talverno_level_add_f64(m, p, frames);
        }

        // The active speech level (dBov) and activity of a meter, all channels pooled; null
        // when there is none (no speech, or out of the meter's range).
        level(m) {
            const at = this.alloc(16);
            const code = this.x.talverno_level_result(m, -1, at, at + 8);
            const [level, activity] = this.f64(at, 2);
            this.x.free(at);
            return code === 0 ? { level, activity } : null;
        }

        // The output values the output's encoding saturated, as the program counts them.
        clipped(path) {
            return this.x.tw_path_clipped(path);
        }
    }

    // Short-term level over time: mean square over all channels in blocks of
    // `block` frames, as dB of full scale; at most about `points` points.
    class Envelope {
        constructor(frames, channels, points) {
            this.block = Math.max(480, Math.ceil(frames / points));
            this.channels = channels;
            this.sum = 0;
            this.n = 0;
            this.db = [];
        }
        add(values, frames) {
            const c = this.channels;
            const scale = 1 / 32768;  // a power of two: the same as dividing by 32768
            let sum = this.sum;
            let n = this.n;
            for (let f = 0; f < frames; f++) {
                let s = 0;
                for (let ch = 0; ch < c; ch++) {
                    const v = values[f * c + ch] * scale;
                    s += v * v;
                }
                sum += s / c;
                if (++n === this.block) {
                    this.sum = sum;
                    this.n = n;
                    this.flush();
                    sum = 0;
                    n = 0;
                }
            }
            this.sum = sum;
            this.n = n;
        }
        flush() {
            if (this.n > 0) {
                const ms = this.sum / this.n;
                this.db.push(ms > 1e-12 ? 10 * Math.log10(ms) : -120);
            }
            this.sum = 0;
            this.n = 0;
        }
    }

    // A spectrogram of the channels' mean: `columns` windows of SIZE frames
    // spread over the input, each a Hann-windowed FFT, as dB (Float32Array of
    // columns * (SIZE / 2 + 1) values).
    class Spectrogram {
        constructor(frames, channels, columns) {
            this.SIZE = 512;
            this.channels = channels;
            this.columns = frames >= this.SIZE ? Math.max(1, Math.min(columns, Math.floor(frames / 64))) : 0;
            this.starts = [];
            for (let k = 0; k < this.columns; k++) {
                this.starts.push(Math.floor((frames - this.SIZE) * (k + 0.5) / this.columns));
            }
            this.windows = this.starts.map(() => new Float64Array(this.SIZE));
            this.at = 0;
        }
        add(values, frames) {
            const c = this.channels;
            const from = this.at;
            const to = from + frames;
            for (let k = 0; k < this.columns; k++) {
                const s = this.starts[k];
                const lo = Math.max(s, from);
                const hi = Math.min(s + this.SIZE, to);
                for (let f = lo; f < hi; f++) {
                    let m = 0;
                    for (let ch = 0; ch < c; ch++) m += values[(f - from) * c + ch];
                    this.windows[k][f - s] = m / c / 32768;
                }
            }
            this.at = to;
        }
        result() {
            const N = this.SIZE;
            const bins = N / 2 + 1;
            const out = new Float32Array(this.columns * bins);
            const re = new Float64Array(N);
            const im = new Float64Array(N);
            for (let k = 0; k < this.columns; k++) {
                for (let i = 0; i < N; i++) {
                    re[i] = this.windows[k][i] * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / N));
                    im[i] = 0;
                }
                fft(re, im);
                for (let b = 0; b < bins; b++) {
                    const p = (re[b] * re[b] + im[b] * im[b]) / (N * N / 4);
                    out[k * bins + b] = p > 1e-14 ? 10 * Math.log10(p) : -140;
                }
            }
            return { columns: this.columns, bins, db: out };
        }
    }

    function fft(re, im) {
        const n = re.length;
        for (let i = 1, j = 0; i < n; i++) {
            let bit = n >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                [re[i], re[j]] = [re[j], re[i]];
                [im[i], im[j]] = [im[j], im[i]];
            }
        }
        for (let len = 2; len <= n; len <<= 1) {
            const a = -2 * Math.PI / len;
            for (let i = 0; i < n; i += len) {
                for (let j = 0; j < len / 2; j++) {
                    const wr = Math.cos(a * j), wi = Math.sin(a * j);
                    const xr = re[i + j + len / 2] * wr - im[i + j + len / 2] * wi;
                    const xi = re[i + j + len / 2] * wi + im[i + j + len / 2] * wr;
                    re[i + j + len / 2] = re[i + j] - xr;
                    im[i + j + len / 2] = im[i + j] - xi;
                    re[i + j] += xr;
                    im[i + j] += xi;
                }
            }
        }
    }

    // Checks the input's rate as the program's --resample does; throws
    // InputError with its text.
    function checkRate(info, name) {
        if (info.rate < 1000 || info.rate > 768000) {
            throw new wav.InputError(`can't process input file: ${name} (its rate, ${info.rate} ` +
                'Hz, is outside 1000 to 768000 Hz)');
        }
    }

    // The layout of a source's input and its output (wav.describeInput), its
    // rate checked; rejects with the InputError the page shows.
    async function describe(core, source) {
        const info = await wav.describeInput(source.readAt, source.size, source.name, (head) => core.sniff(head));
        checkRate(info, source.name);
        return info;
    }

    // Runs conditions over one input (options.slice: see below). source: { readAt(offset, length) ->
    // Promise<Uint8Array>, size, name }. conditions: [{ q (text or number),
    // mode, seed }]. options: { clean: false to skip the clean input's level
    // and envelope, hash: false to skip the SHA-256 of each file, peak: timestamp (a PEAK chunk, see
    // wav.header), pictures: false to skip envelopes and spectrograms,
    // onProgress(done, total), onPart(index, bytes) for each condition's file
    // bytes in order (header first unless options.peak, then the header is
    // the result's `header`, to go first) }.
    // Resolves to { info, clean: {level, envelope}, results: [{ name, q,
    // mode, seed, sha256, bytes, snr, level, clipped,
    // (q null for the reference, which has none) envelope, spectrogram, header }] }.
    async function run(core, source, conditions, options = {}) {
        const info = await describe(core, source);
        const out = info.output;
        const c = info.channels;
        const frames = info.frames;
        const pictures = options.pictures !== false;
        const sampleBytes = wav.ENCODINGS[info.encoding].bytes;
        const jobs = conditions.map((cond) => {
            const mode = String(cond.mode);
            // The reference has no Q.
            const qText = mode.toUpperCase() === 'R' ? '0' : String(cond.q);
            const seed = Number(cond.seed || 0);
            const path = core.path(wav.heldQ(qText), mode, seed, c, info.rate, out.encoding);
            return {
                path, qText, mode: mode.toUpperCase(), seed,
                name: wav.conditionName(source.name, qText, mode),
                meter: core.meter(info.rate, c),
                hash: options.peak === undefined && options.hash !== false ? new sha.Sha256() : null,
                peak: options.peak !== undefined && wav.ENCODINGS[out.encoding].tag === 3
                    ? new wav.PeakTracker(c) : null,
                bytes: 0,
                envelope: pictures ? new Envelope(frames, c, 2000) : null,
                spectrogram: pictures ? new Spectrogram(frames, c, 400) : null,
            };
        });
        const clean = options.clean !== false;
        const cleanMeter = clean ? core.meter(info.rate, c) : 0;
        const cleanEnvelope = pictures && clean ? new Envelope(frames, c, 2000) : null;
        const emit = (i, j, bytes) => {
            if (bytes.length === 0) return;
            j.bytes += bytes.length;
            if (j.hash) j.hash.update(bytes);
            if (options.onPart) options.onPart(i, bytes);
        };
        if (options.peak === undefined) {
            jobs.forEach((j, i) => emit(i, j, wav.header(out, frames)));
        }
        // Frames a call takes: options.slice, a number or a function of the
        // frames done (tests cut the input into calls of odd lengths).
        const slice = options.slice || SLICE_FRAMES;
        const room = typeof slice === 'function' ? SLICE_FRAMES : slice;
        const inP = core.alloc(room * c * 8);
        const outP = core.alloc(room * c * 8);
        // The frames a path has ready: drawn and written from the core's
        // memory as they are, then measured as the output holds them.
        const take = (i, j) => {
            for (let got; (got = core.x.tw_path_take(j.path, outP, room)) > 0;) {
                const degraded = core.f64(outP, got * c);
                if (j.peak) j.peak.add(degraded, got);
                if (j.envelope) j.envelope.add(degraded, got);
                if (j.spectrogram) j.spectrogram.add(degraded, got);
                emit(i, j, wav.valuesToSamples(degraded, got * c, out.encoding));
                core.measure(j.meter, outP, got, c, out.encoding);
            }
        };
        try {
            let yielded = 0;
            for (let done = 0; done < frames;) {
                const n = Math.min(typeof slice === 'function' ? Math.min(slice(done), room) : slice,
                    frames - done);
                const raw = await source.readAt(info.dataOffset + done * c * sampleBytes,
                    n * c * sampleBytes);
                if (raw.length < n * c * sampleBytes) {
                    throw new wav.InputError(`can't read input file: ${source.name}`);
                }
                wav.samplesToValues(raw, info.encoding, core.f64(inP, n * c));
                if (cleanEnvelope) cleanEnvelope.add(core.f64(inP, n * c), n);
                if (cleanMeter) core.measure(cleanMeter, inP, n, c, null);
                for (let i = 0; i < jobs.length; i++) {
                    core.check(jobs[i].path, core.x.tw_path_process(jobs[i].path, inP, n));
                    take(i, jobs[i]);
                }
                done += n;
                if (options.onProgress) options.onProgress(done, frames);
                // Lets the worker take messages now and then.
                if (done - yielded >= SLICE_FRAMES) {
                    yielded = done;
                    await nextTask();
                }
            }
            const results = jobs.map((j, i) => {
                core.check(j.path, core.x.tw_path_finish(j.path));
                take(i, j);
                emit(i, j, wav.trailer(out, frames));
                const result = {
                    name: j.name, q: j.mode === 'R' ? null : j.qText, mode: j.mode, seed: j.seed,
                    snr: core.snr(j.path), level: core.level(j.meter),
                    clipped: core.clipped(j.path),
                    envelope: j.envelope ? (j.envelope.flush(), j.envelope.db) : null,
                    spectrogram: j.spectrogram ? j.spectrogram.result() : null,
                    header: null, sha256: null, bytes: j.bytes,
                };
                if (j.hash) {
                    result.sha256 = j.hash.hex();
                } else {
                    result.header = wav.header(out, frames, j.peak
                        ? { peak: { tracker: j.peak, timestamp: options.peak } } : undefined);
                    result.bytes += result.header.length;
                }
                return result;
            });
            if (cleanEnvelope) cleanEnvelope.flush();
            return {
                info,
                clean: {
                    level: cleanMeter ? core.level(cleanMeter) : null,
                    envelope: cleanEnvelope ? cleanEnvelope.db : null,
                },
                results,
            };
        } finally {
            core.x.free(inP);
            core.x.free(outP);
            for (const j of jobs) {
                core.x.tw_path_destroy(j.path);
                core.x.talverno_level_destroy(j.meter);
            }
            if (cleanMeter) core.x.talverno_level_destroy(cleanMeter);
        }
    }

    // A source over bytes in memory.
    function bytesSource(bytes, name) {
        return {
            name, size: bytes.length,
            readAt: async (offset, length) => bytes.subarray(offset, Math.min(bytes.length, offset + length)),
        };
    }

    // The file bytes of one condition, for an input's bytes (what a download
    // gives); extra: run()'s options peak and slice.
    async function degrade(core, bytes, condition, name = 'input.wav', extra = {}) {
        const parts = [];
        const r = await run(core, bytesSource(bytes, name), [condition],
            Object.assign({}, extra, { pictures: false, onPart: (i, b) => parts.push(b) }));
        if (r.results[0].header) parts.unshift(r.results[0].header);
        const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
        let at = 0;
        for (const p of parts) {
            out.set(p, at);
            at += p.length;
        }
        return out;
    }

    return { load, run, describe, degrade, bytesSource, checkRate, SLICE_FRAMES };
}

if (typeof module !== 'undefined') {
    module.exports = talvernoCoreModule(require('./wav.js'), require('./sha256.js'));
}
