// Files for the page: WAV, RF64 and headerless 16-bit input read as the
// program reads them, output written byte for byte as the program writes it,
// the program's Q lists, seeds and its --conditions names. No browser API:
// the same code runs in the page's worker and under Node (the tests).
//
// Values are doubles in 16-bit scale (full scale 32768), as the processor
// takes them. The program reads and writes WAV through libsndfile (1.2.0, as
// Debian 12 has it); what it does is reproduced here for the encodings below:
//   8-bit unsigned, 16-, 24- and 32-bit PCM (any bit depth, in the bytes it
//   takes), 32- and 64-bit float, A-law and µ-law, any channel count,
//   WAVE_FORMAT_PCM/IEEE_FLOAT/ALAW/MULAW or WAVE_FORMAT_EXTENSIBLE,
// with the text tags (LIST INFO, before or after the samples) the program
// copies. The output's container follows the output name's extension, as the
// program's: .wav a WAV, none or any other not naming a format headerless
// 16-bit samples.
function talvernoWavModule() {
    'use strict';

    const RATE = 48000;

    // Bytes the program reads from the start of a file to know its container.
    const SNIFF_BYTES = 16384;

    // The encodings: bytes per sample, the fmt tag (1 PCM, 3 float), and
    // how a sample becomes a value and a value a sample.
    const ENCODINGS = {
        u8: { bytes: 1, tag: 1, name: 'PCM_U8' },
        s16: { bytes: 2, tag: 1, name: 'PCM_16' },
        s24: { bytes: 3, tag: 1, name: 'PCM_24' },
        s32: { bytes: 4, tag: 1, name: 'PCM_32' },
        f32: { bytes: 4, tag: 3, name: 'FLOAT' },
        f64: { bytes: 8, tag: 3, name: 'DOUBLE' },
        alaw: { bytes: 1, tag: 6, name: 'A-law' },
        ulaw: { bytes: 1, tag: 7, name: 'µ-law' },
    };

    // libsndfile's version text, which it adds to a copied software tag.
    const LIBSNDFILE = 'libsndfile-1.2.0';

    // G.711 A-law and µ-law: a code's 16-bit value, and the code of a
    // magnitude (the encoders take |v| in steps of 16 and 4, as libsndfile's
    // tables do; a negative value is the magnitude's code with the sign bit
    // clear).
    function alawValue(a) {
        a ^= 0x55;
        let t = (a & 0x0f) << 4;
        const seg = (a & 0x70) >> 4;
        t = seg === 0 ? t + 8 : (t + 0x108) << (seg - 1);
        return (a & 0x80) ? t : -t;
    }
    function ulawValue(u) {
        u = ~u & 0xff;
        const t = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
        return (u & 0x80) ? 0x84 - t : t - 0x84;
    }
    function alawCode(pcm) {
        pcm >>= 3;
        const ends = [0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF];
        let seg = 0;
        while (seg < 8 && pcm > ends[seg]) seg++;
        if (seg >= 8) return 0x7F ^ 0xD5;
        return ((seg << 4) | ((seg < 2 ? pcm >> 1 : pcm >> seg) & 0xF)) ^ 0xD5;
    }
    function ulawCode(pcm) {
        pcm = Math.min(pcm >> 2, 8159) + (0x84 >> 2);
        const ends = [0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF];
        let seg = 0;
        while (seg < 8 && pcm > ends[seg]) seg++;
        if (seg >= 8) return 0x7F ^ 0xFF;
        return ((seg << 4) | ((pcm >> (seg + 1)) & 0xF)) ^ 0xFF;
    }
    const table = (n, f) => Uint8Array.from({ length: n }, (_, k) => f(k));
    const ALAW_VALUES = Float64Array.from({ length: 256 }, (_, c) => alawValue(c));
    const ULAW_VALUES = Float64Array.from({ length: 256 }, (_, c) => ulawValue(c));
    const ALAW_CODES = table(2049, (k) => alawCode(k * 16));
    const ULAW_CODES = table(8193, (k) => ulawCode(k * 4));

    // Rounds half to even (C's lrint in the default rounding mode).
    function rint(x) {
        const r = Math.round(x);
        return r - x === 0.5 && (r & 1) !== 0 ? r - 1 : r;
    }

    // The code libsndfile writes for a value (16-bit scale) the writer has
    // limited to full scale: codes[lrint(|v| / 32768 * 32767 / step)].
    function companded(v, codes, normfact) {
        if (v !== v) return 0;
        const x = Math.max(-1, Math.min(1, v / 32768));
        return x >= 0 ? codes[rint(normfact * x)] : 0x7F & codes[-rint(normfact * x)];
    }

    // The channel mask libsndfile gives a WAVE_FORMAT_EXTENSIBLE file that
    // has no channel map of its own.
    const DEFAULT_MASK = { 1: 0x4, 2: 0x3, 4: 0x33, 6: 0x3f, 8: 0xff };

    const GUID_TAIL = [0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38,
        0x9b, 0x71];

    class InputError extends Error {}

    function fourcc(b, at) {
        return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
    }

    function u16(b, at) {
        return b[at] | (b[at + 1] << 8);
    }

    function u32(b, at) {
        return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
    }

    function popcount(x) {
        let n = 0;
        for (let v = x >>> 0; v !== 0; v &= v - 1) {
            n++;
        }
        return n;
    }

    // Containers the program reads that the page does not, by the name the
    // core's sniff gives them.
    const OTHER_CONTAINERS = { W64: 'W64', AIFF: 'AIFF', CAF: 'CAF', AU: 'AU', FLAC: 'FLAC', Ogg: 'Ogg',
        MP3: 'MP3', 'NIST SPHERE': 'NIST SPHERE' };

    // Output names: the extensions of formats the program writes that the
    // page does not, and those the program refuses as naming a format it does
    // not write (libsndfile's and other common ones).
    const PROGRAM_FORMATS = ['flac', 'aiff', 'aif', 'w64', 'rf64', 'caf', 'au', 'ogg', 'opus', 'mp3', 'sph',
        'nist', 'snd', 'aifc', 'oga'];
    const OTHER_FORMATS = ['avr', 'htk', 'iff', 'mat', 'mpc', 'm1a', 'paf', 'pvf', 'sd2', 'sds', 'sf', 'voc',
        'wve', 'xi', 'm4a', 'mp4', 'aac', 'wma', 'mp2', 'spx', 'wv', 'ape', 'ac3', 'amr', 'mka', 'webm',
        'aiffc', 'wave'];

    // The output container the program gives output name `name`: 'wav' or
    // 'raw' (headerless), by its extension; throws InputError for the others.
    function outputKind(name) {
        const base = name.slice(name.lastIndexOf('/') + 1);
        const dot = base.lastIndexOf('.');
        const ext = dot < 0 || dot + 1 === base.length ? '' : base.slice(dot + 1).toLowerCase();
        if (ext === 'wav') return 'wav';
        if (PROGRAM_FORMATS.includes(ext)) {
            throw new InputError(`${name}: the program writes such a name as ${ext.toUpperCase()}; ` +
                'the page writes WAV and headerless files (use the program, or a .wav or .raw name)');
        }
        if (OTHER_FORMATS.includes(ext)) {
            throw new InputError(`can't write ${name}: its extension names a format this program does ` +
                'not write (use a .wav or .raw name)');
        }
        return 'raw';
    }

    // The channel mask of a WAVE_FORMAT_EXTENSIBLE output: libsndfile keeps
    // the lowest `channels` of the input's speaker bits (the 18 it knows)
    // when there are that many, else gives its own default.
    function outputMask(inputMask, channels, extensible) {
        let bits = extensible ? inputMask & 0x3ffff : 0;
        if (popcount(bits) >= channels) {
            let mask = 0;
            for (let c = 0; c < channels; c++) {
                const low = bits & -bits;
                mask |= low;
                bits ^= low;
            }
            return mask >>> 0;
        }
        return DEFAULT_MASK[channels] || 0;
    }

    // The text tags the program copies, by their INFO ids in the order
    // libsndfile writes them.
    const TAGS = ['INAM', 'ICOP', 'ISFT', 'IART', 'ICMT', 'ICRD', 'IPRD', 'ITRK', 'IGNR'];

    // The layout of an input, from its bytes: `readAt(offset, length)` gives
    // a Promise of at most `length` bytes at `offset` (fewer at the end); size
    // is the file's length in bytes; sniff(head) the container of its first
    // SNIFF_BYTES bytes as the program names it ('headerless', 'WAV', ...).
    // Resolves to
    //   { header, container, encoding, channels, rate, frames, dataOffset,
    //     output: { header, encoding, channels, rate, wavex, mask, tags } }
    // (output: what the program writes for it under the same name; tags:
    // [id, bytes] in order), or rejects with an InputError whose message the
    // page shows.
    async function describeInput(readAt, size, name, sniff) {
        const head = await readAt(0, Math.min(size, SNIFF_BYTES));
        const container = sniff(head);
        const magic = head.length >= 4 ? fourcc(head, 0) : '';
        if (OTHER_CONTAINERS[container] || magic === 'RIFX') {
            throw new InputError(`${name} is ${magic === 'RIFX' ? 'WAV (big-endian)' : OTHER_CONTAINERS[container]}: ` +
                'the page reads WAV, RF64 and headerless 16-bit files (the program reads the others)');
        }
        const kind = outputKind(name);
        const cannot = (why) => new InputError(`can't read audio file: ${name} (${why})`);
        const outputOf = (input, extensible, mask, tags) => kind === 'raw'
            ? { header: false, encoding: 's16', channels: input.channels, rate: input.rate, wavex: false, mask: 0, tags: [] }
            : {
                header: true, encoding: input.encoding, channels: input.channels, rate: input.rate,
                wavex: extensible || input.channels > 2,
                mask: extensible || input.channels > 2 ? outputMask(mask, input.channels, extensible) : 0,
                tags,
            };
        if (container === 'headerless') {
            // 16-bit little-endian samples, one channel, 48 kHz; a trailing
            // odd byte forms no sample.
            const input = { header: false, container, encoding: 's16', channels: 1, rate: RATE,
                frames: Math.floor(size / 2), dataOffset: 0 };
            return Object.assign(input, { output: outputOf(input, false, 0, []) });
        }
        if (size < 12) {
            throw cannot('Format not recognised.');
        }
        const rf64 = container === 'RF64';
        let at = 12;
        let fmt = null;
        let data = null;
        let ds64 = null;
        const tags = new Map();
        while (at + 8 <= size) {
            const h = await readAt(at, 8);
            if (h.length < 8) break;
            const id = fourcc(h, 0);
            let length = u32(h, 4);
            if (id === 'fmt ') {
                if (fmt !== null) throw cannot("Error in WAV file. No 'data' chunk marker.");
                fmt = await readAt(at + 8, Math.min(length, 64));
            } else if (id === 'ds64' && rf64) {
                ds64 = await readAt(at + 8, Math.min(length, 28));
            } else if (id === 'data' && data === null) {
                if (rf64 && length === 0xffffffff && ds64 !== null && ds64.length >= 16) {
                    length = Number(new DataView(ds64.buffer, ds64.byteOffset, 16).getBigUint64(8, true));
                }
                data = { offset: at + 8, length };
            } else if (id === 'LIST' && length >= 4 && length <= (1 << 24)) {
                const body = await readAt(at + 8, length);
                if (body.length >= 4 && fourcc(body, 0) === 'INFO') {
                    // Each tag up to its first NUL; a later one replaces an earlier.
                    for (let k = 4; k + 8 <= body.length;) {
                        const tag = fourcc(body, k);
                        const n = u32(body, k + 4);
                        const text = body.subarray(k + 8, Math.min(body.length, k + 8 + n));
                        const nul = text.indexOf(0);
                        if (TAGS.includes(tag) && n <= 2046) tags.set(tag, nul < 0 ? text : text.subarray(0, nul));
                        k += 8 + n + (n & 1);
                    }
                }
            }
            at += 8 + length + (length & 1);
        }
        if (data === null) {
            throw cannot("Error in WAV file. No 'data' chunk marker.");
        }
        if (fmt === null || fmt.length < 16) {
            throw cannot("Error in WAV file. No 'fmt ' chunk marker.");
        }
        let tag = u16(fmt, 0);
        const channels = u16(fmt, 2);
        const rate = u32(fmt, 4);
        const bits = u16(fmt, 14);
        const extensible = tag === 0xfffe;
        let inputMask = 0;
        if (extensible) {
            if (fmt.length < 40) {
                throw cannot('a short extensible format');
            }
            inputMask = u32(fmt, 20);
            tag = u16(fmt, 24);
            for (let i = 0; i < GUID_TAIL.length; i++) {
                if (fmt[26 + i] !== GUID_TAIL[i]) {
                    tag = -1;
                }
            }
        }
        // As libsndfile: a PCM sample takes the bytes its bits need, whatever the block align.
        let encoding = null;
        if (tag === 1 && bits >= 1 && bits <= 32) {
            encoding = ['u8', 's16', 's24', 's32'][Math.ceil(bits / 8) - 1];
        } else if (tag === 3) {
            encoding = { 32: 'f32', 64: 'f64' }[bits] || null;
        } else if ((tag === 6 || tag === 7) && bits === 8) {
            encoding = tag === 6 ? 'alaw' : 'ulaw';
        }
        if (encoding === null) {
            const names = { 2: 'MS ADPCM', 17: 'IMA ADPCM', 49: 'GSM 6.10', 85: 'MP3' };
            throw new InputError(`${name}: an encoding the page does not read (${names[tag] ||
                `format ${tag}`}, ${bits} bits); the page reads PCM, float, A-law and µ-law WAV ` +
                '(the program reads more)');
        }
        if (channels === 0 || rate === 0) {
            throw cannot('no sample rate or no channels in the header');
        }
        const frameBytes = ENCODINGS[encoding].bytes * channels;
        // As libsndfile: a data chunk longer than the file ends with the file.
        const available = Math.max(0, Math.min(data.length, size - data.offset));
        const input = {
            header: true, container: rf64 ? 'RF64' : 'WAV', encoding, channels, rate,
            frames: Math.floor(available / frameBytes), dataOffset: data.offset,
        };
        const copied = TAGS.filter((t) => tags.has(t) && tags.get(t).length > 0).map((t) => [t,
            t === 'ISFT' ? concatBytes(tags.get(t), latin1(` (${LIBSNDFILE})`)) : tags.get(t)]);
        return Object.assign(input, { output: outputOf(input, extensible, inputMask, copied) });
    }

    function latin1(text) {
        return Uint8Array.from(text, (ch) => ch.charCodeAt(0));
    }

    function concatBytes(a, b) {
        const out = new Uint8Array(a.length + b.length);
        out.set(a, 0);
        out.set(b, a.length);
        return out;
    }

    // Whether typed arrays here are little-endian, as the files are.
    const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

    // Rounds half away from zero and saturates to [lo, hi]; NaN gives 0.
    function roundSaturate(v, lo, hi) {
        if (v !== v) {
            return 0;
        }
        let r = v + (v < 0 || Object.is(v, -0) ? -0.5 : 0.5);
        r = r < hi ? r : hi;
        r = r > lo ? r : lo;
        return Math.trunc(r);
    }

    // Samples of `encoding` in `bytes` (little-endian, whole samples) into
    // values (Float64Array, 16-bit scale) from index 0; returns the count.
    function samplesToValues(bytes, encoding, values) {
        const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const n = Math.floor(bytes.byteLength / ENCODINGS[encoding].bytes);
        switch (encoding) {
            case 'u8':
                for (let i = 0; i < n; i++) values[i] = (bytes[i] - 128) * 256;
                break;
            case 's16':
                if (LITTLE_ENDIAN && bytes.byteOffset % 2 === 0) {
                    values.set(new Int16Array(bytes.buffer, bytes.byteOffset, n));
                } else {
                    for (let i = 0; i < n; i++) values[i] = dv.getInt16(2 * i, true);
                }
                break;
            case 's24':
                for (let i = 0; i < n; i++) {
                    const a = 3 * i;
                    values[i] = ((bytes[a] | (bytes[a + 1] << 8) | (bytes[a + 2] << 16)) << 8 >> 8) /
                        256;
                }
                break;
            case 's32':
                for (let i = 0; i < n; i++) values[i] = dv.getInt32(4 * i, true) / 65536;
                break;
            case 'f32':
                for (let i = 0; i < n; i++) values[i] = dv.getFloat32(4 * i, true) * 32768;
                break;
            case 'f64':
                for (let i = 0; i < n; i++) values[i] = dv.getFloat64(8 * i, true) * 32768;
                break;
            case 'alaw':
                for (let i = 0; i < n; i++) values[i] = ALAW_VALUES[bytes[i]];
                break;
            case 'ulaw':
                for (let i = 0; i < n; i++) values[i] = ULAW_VALUES[bytes[i]];
                break;
        }
        return n;
    }

    // count values (16-bit scale) as samples of `encoding`, as the program
    // writes them: integers rounded half away from zero and saturated (NaN as
    // 0), floats unclipped, A-law and µ-law limited to full scale. Returns a
    // new Uint8Array.
    function valuesToSamples(values, count, encoding) {
        const out = new Uint8Array(count * ENCODINGS[encoding].bytes);
        const dv = new DataView(out.buffer);
        switch (encoding) {
            case 'u8':
                for (let i = 0; i < count; i++) out[i] = roundSaturate(values[i] / 256, -128, 127) + 128;
                break;
            case 's16':
                if (LITTLE_ENDIAN) {
                    const s = new Int16Array(out.buffer, 0, count);
                    for (let i = 0; i < count; i++) {
                        const v = values[i];
                        // Whole values in range (the rounded path's) as they are.
                        s[i] = v === Math.trunc(v) && v >= -32768 && v <= 32767 ? v : roundSaturate(v, -32768, 32767);
                    }
                } else {
                    for (let i = 0; i < count; i++) dv.setInt16(2 * i, roundSaturate(values[i], -32768, 32767), true);
                }
                break;
            case 's24':
                for (let i = 0; i < count; i++) {
                    const s = roundSaturate(values[i] * 256, -8388608, 8388607);
                    out[3 * i] = s & 255;
                    out[3 * i + 1] = (s >> 8) & 255;
                    out[3 * i + 2] = (s >> 16) & 255;
                }
                break;
            case 's32':
                for (let i = 0; i < count; i++) dv.setInt32(4 * i, roundSaturate(values[i] * 65536, -2147483648, 2147483647), true);
                break;
            case 'f32':
                for (let i = 0; i < count; i++) dv.setFloat32(4 * i, values[i] / 32768, true);
                break;
            case 'f64':
                for (let i = 0; i < count; i++) dv.setFloat64(8 * i, values[i] / 32768, true);
                break;
            case 'alaw':
                for (let i = 0; i < count; i++) out[i] = companded(values[i], ALAW_CODES, 32767 / 16);
                break;
            case 'ulaw':
                for (let i = 0; i < count; i++) out[i] = companded(values[i], ULAW_CODES, 0.25 * 32767);
                break;
        }
        return out;
    }

    // The peak of each channel that libsndfile's PEAK chunk records for a
    // float output: the largest |value / 32768| and the first frame with it.
    class PeakTracker {
        constructor(channels) {
            this.channels = channels;
            this.value = new Float64Array(channels);
            this.position = new Float64Array(channels);
            this.frames = 0;
        }
        add(values, frames) {
            const c = this.channels;
            for (let ch = 0; ch < c; ch++) {
                let max = this.value[ch];
                let pos = -1;
                for (let f = 0; f < frames; f++) {
                    const a = Math.abs(values[f * c + ch] / 32768);
                    if (max < a) {
                        max = a;
                        pos = f;
                    }
                }
                if (pos >= 0) {
                    this.value[ch] = max;
                    this.position[ch] = this.frames + pos;
                }
            }
            this.frames += frames;
        }
    }

    // The header of the program's output `out` (describeInput's output) with
    // `frames` frames: for WAV what libsndfile writes before the samples (and
    // the pad byte after them, see trailer()); nothing for headerless. A
    // float output without tags has, where libsndfile's PEAK chunk would be, a
    // PAD chunk of that size: the program turns the PEAK chunk (which holds
    // the time) off after libsndfile has made room for it. options.peak: {
    // tracker: PeakTracker, timestamp } writes the PEAK chunk itself instead,
    // as builds before that wrote it (kept to compare with such builds).
    function header(out, frames, options) {
        if (!out.header) {
            return new Uint8Array(0);
        }
        const enc = ENCODINGS[out.encoding];
        const c = out.channels;
        const dataBytes = frames * c * enc.bytes;
        const isFloat = enc.tag === 3;
        const companding = enc.tag === 6 || enc.tag === 7;
        const fmtBytes = out.wavex ? 40 : companding ? 18 : 16;
        const fact = out.wavex || isFloat || companding;
        const tags = out.tags || [];
        const peak = isFloat && options && options.peak ? options.peak : null;
        const peakBytes = isFloat && (peak || tags.length === 0) ? 8 + 8 + 8 * c : 0;
        const tagBytes = (text) => (text.length + 2) & ~1;
        const listBytes = tags.length === 0 ? 0 : 12 + tags.reduce((n, [, t]) => n + 8 + tagBytes(t), 0);
        const length = 12 + 8 + fmtBytes + (fact ? 12 : 0) + peakBytes + listBytes + 8;
        const bytes = new Uint8Array(length);
        const dv = new DataView(bytes.buffer);
        const tag = (at, s) => {
            for (let i = 0; i < 4; i++) bytes[at + i] = s.charCodeAt(i);
        };
        const riffSize = length - 8 + dataBytes + (dataBytes & 1);
        tag(0, 'RIFF');
        dv.setUint32(4, riffSize, true);
        tag(8, 'WAVE');
        tag(12, 'fmt ');
        dv.setUint32(16, fmtBytes, true);
        dv.setUint16(20, out.wavex ? 0xfffe : enc.tag, true);
        dv.setUint16(22, c, true);
        dv.setUint32(24, out.rate, true);
        dv.setUint32(28, out.rate * c * enc.bytes, true);
        dv.setUint16(32, c * enc.bytes, true);
        dv.setUint16(34, enc.bytes * 8, true);
        let at = 36;
        if (out.wavex) {
            dv.setUint16(36, 22, true);
            dv.setUint16(38, enc.bytes * 8, true);
            dv.setUint32(40, out.mask, true);
            dv.setUint16(44, enc.tag, true);
            bytes.set(GUID_TAIL, 46);
            at = 60;
        } else if (companding) {
            at = 38;  // an extra-format size of 0
        }
        if (fact) {
            tag(at, 'fact');
            dv.setUint32(at + 4, 4, true);
            dv.setUint32(at + 8, frames, true);
            at += 12;
        }
        if (peak) {
            tag(at, 'PEAK');
            dv.setUint32(at + 4, 8 + 8 * c, true);
            dv.setUint32(at + 8, 1, true);
            dv.setUint32(at + 12, peak.timestamp >>> 0, true);
            for (let ch = 0; ch < c; ch++) {
                dv.setFloat32(at + 16 + 8 * ch, peak.tracker.value[ch], true);
                dv.setUint32(at + 20 + 8 * ch, peak.tracker.position[ch], true);
            }
            at += peakBytes;
        } else if (peakBytes > 0) {
            tag(at, 'PAD ');
            dv.setUint32(at + 4, 8 + 8 * c, true);  // zero bytes follow
            at += peakBytes;
        }
        if (tags.length > 0) {
            // The tags, each with a NUL and padded with NULs to an even length.
            tag(at, 'LIST');
            dv.setUint32(at + 4, listBytes - 8, true);
            tag(at + 8, 'INFO');
            at += 12;
            for (const [id, text] of tags) {
                tag(at, id);
                dv.setUint32(at + 4, tagBytes(text), true);
                bytes.set(text, at + 8);
                at += 8 + tagBytes(text);
            }
        }
        tag(at, 'data');
        dv.setUint32(at + 4, dataBytes, true);
        return bytes;
    }

    // What follows the samples: libsndfile's pad byte after an odd-length data chunk.
    function trailer(out, frames) {
        const bytes = frames * out.channels * ENCODINGS[out.encoding].bytes;
        return new Uint8Array(out.header && (bytes & 1) ? 1 : 0);
    }

    // The program's Q lists: values and start:stop:step ranges, comma
    // separated (5,10,20 or 5:40:5), plain decimals below 10^9 with at most
    // nine decimals; repeats dropped; at most 10000 values. Returns the
    // values' texts as the program names outputs with them ("5", "-2.5",
    // "12.3"), or throws Error with the program's text.
    function parseConditions(list) {
        const MAX = 10000;
        const values = []; // [units (BigInt), scale]
        const plain = (t) => {
            const m = /^([+-]?)(\d*)(?:\.(\d*))?$/.exec(t);
            if (!m || (m[2] === '' && (m[3] === undefined || m[3] === '')) ||
                (m[3] !== undefined && m[3].length > 9)) {
                return null;
            }
            const frac = m[3] || '';
            let units = BigInt((m[2] || '0') + frac);
            const scale = frac.length;
            if (units >= 10n ** BigInt(9 + scale)) {
                return null;
            }
            if (m[1] === '-') units = -units;
            return { units, scale };
        };
        const at9 = (d) => d.units * 10n ** BigInt(9 - d.scale);
        const add = (d) => {
            const key = at9(d);
            if (!values.some((v) => at9(v) === key)) values.push(d);
        };
        for (const item of list.split(',')) {
            const parts = item.split(':');
            const numbers = [];
            for (const part of parts) {
                const d = plain(part);
                if (d === null) {
                    throw new Error(`not a Q value: "${part}" (plain decimals below 10^9, at most ` +
                        'nine decimals, e.g. 5, -2.5)');
                }
                numbers.push(d);
            }
            if (numbers.length === 1) {
                add(numbers[0]);
            } else if (numbers.length === 3) {
                const scale = Math.max(numbers[0].scale, numbers[1].scale, numbers[2].scale);
                const [lo, hi, step] = numbers.map((d) => d.units * 10n ** BigInt(scale - d.scale));
                if (step === 0n) throw new Error(`range step is 0: "${item}"`);
                if ((step > 0n && lo > hi) || (step < 0n && lo < hi)) {
                    throw new Error(`range is empty: "${item}" (start:stop:step)`);
                }
                if ((hi - lo) / step >= BigInt(MAX)) {
                    throw new Error(`range has more than 10000 values: "${item}"`);
                }
                const count = (hi - lo) / step + 1n;
                for (let k = 0n; k < count; k++) add({ units: lo + k * step, scale });
            } else {
                throw new Error(`not a Q value or range: "${item}" (use 5,10,20 or start:stop:step)`);
            }
            if (values.length > MAX) throw new Error('more than 10000 Q values');
        }
        return values.map(formatDecimal);
    }

    function formatDecimal(d) {
        let { units, scale } = d;
        while (scale > 0 && units % 10n === 0n) {
            units /= 10n;
            scale--;
        }
        const negative = units < 0n;
        let digits = (negative ? -units : units).toString();
        if (scale > 0) {
            digits = digits.padStart(scale + 1, '0');
            digits = digits.slice(0, digits.length - scale) + '.' + digits.slice(digits.length - scale);
        }
        return (negative ? '-' : '') + digits;
    }

    // A seed as the program reads --seed: optional white space and sign, then
    // a decimal, 0x hexadecimal or 0-led octal whole number from 0 to
    // 4294967295 (a minus sign only on 0). Returns the number, or throws Error
    // with the program's text.
    function parseSeed(text) {
        const m = /^[ \t\n\v\f\r]*([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)$/.exec(text);
        let value = null;
        if (m) {
            const digits = m[2];
            const v = /^0[xX]/.test(digits) ? BigInt(digits)
                : digits.length > 1 && digits[0] === '0' ? BigInt('0o' + digits.slice(1)) : BigInt(digits);
            if (v <= 4294967295n && (m[1] !== '-' || v === 0n)) value = Number(v);
        }
        if (value === null) {
            throw new Error(`bad value for --seed: ${text} (0 to 4294967295)`);
        }
        return value;
    }

    // Q as the program holds it: the text's value in single precision.
    function heldQ(text) {
        return Math.fround(Number(text));
    }

    // The name the program's --conditions gives the output of `inputName`
    // at Q text q in mode (upper case): <stem>_Q<q>_<mode><extension>; the
    // matched reference (mode R, condition "ref"): <stem>_ref<extension>.
    function conditionName(inputName, q, mode) {
        const base = inputName.slice(inputName.lastIndexOf('/') + 1);
        const dot = base.lastIndexOf('.');
        const hasExt = dot > 0 && dot < base.length;
        const stem = hasExt ? base.slice(0, dot) : base;
        const ext = hasExt ? base.slice(dot) : '';
        if (mode.toUpperCase() === 'R') {
            return `${stem}_ref${ext}`;
        }
        return `${stem}_Q${q}_${mode.toUpperCase()}${ext}`;
    }

    return {
        RATE, SNIFF_BYTES, ENCODINGS, InputError, describeInput, outputKind, samplesToValues, valuesToSamples,
        PeakTracker, header, trailer, parseConditions, parseSeed, heldQ, conditionName, roundSaturate,
    };
}

if (typeof module !== 'undefined') {
    module.exports = talvernoWavModule();
}
