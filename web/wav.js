// Files for the page: WAV and headerless 16-bit input read as the program
// reads them, output written byte for byte as the program writes it, the
// program's Q lists and its --conditions names. No browser API: the same code
// runs in the page's worker and under Node (the tests).
//
// Values are doubles in 16-bit scale (full scale 32768), as the processor
// takes them. The program reads and writes WAV through libsndfile; what it
// does is reproduced here for the encodings below:
//   8-bit unsigned, 16-, 24- and 32-bit PCM, 32- and 64-bit float,
//   any channel count, WAVE_FORMAT_PCM/IEEE_FLOAT or WAVE_FORMAT_EXTENSIBLE.
// A WAV with text tags (a LIST INFO chunk) is refused: the program copies
// the tags with libsndfile's name and version added, which the page cannot
// know.
function talvernoWavModule() {
    'use strict';

    const RATE = 48000;

    // The encodings: bytes per sample, the fmt tag (1 PCM, 3 float), and
    // how a sample becomes a value and a value a sample.
    const ENCODINGS = {
        u8: { bytes: 1, tag: 1, name: 'PCM_U8' },
        s16: { bytes: 2, tag: 1, name: 'PCM_16' },
        s24: { bytes: 3, tag: 1, name: 'PCM_24' },
        s32: { bytes: 4, tag: 1, name: 'PCM_32' },
        f32: { bytes: 4, tag: 3, name: 'FLOAT' },
        f64: { bytes: 8, tag: 3, name: 'DOUBLE' },
    };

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

    // Containers the program reads that the page does not: their magic, as
    // the program recognises it, and their name.
    const OTHER_CONTAINERS = [
        ['RIFX', 'WAV (big-endian)'], ['RF64', 'RF64'], ['BW64', 'RF64'], ['riff', 'W64'],
        ['FORM', 'AIFF'], ['caff', 'CAF'], ['.snd', 'AU'], ['dns.', 'AU'], ['fLaC', 'FLAC'],
        ['OggS', 'Ogg'], ['NIST', 'NIST SPHERE'], ['ID3\x02', 'MP3'], ['ID3\x03', 'MP3'],
        ['ID3\x04', 'MP3'],
    ];
    const COMPRESSED_NAMES = /\.(mp3|flac|ogg|opus|oga|aiff?|aifc|caf|au|snd|w64|rf64|m4a)$/i;

    // The layout of an input, from its first bytes: `readAt(offset, length)`
    // gives a Promise of at most `length` bytes at `offset` (fewer at the
    // end); size is the file's length in bytes. Resolves to
    //   { header, encoding, channels, rate, frames, dataOffset, wavex, mask }
    // (mask: the channel mask the output gets, for WAVE_FORMAT_EXTENSIBLE), or
    // rejects with an InputError whose message the page shows.
    async function describeInput(readAt, size, name) {
        const head = await readAt(0, 12);
        const magic = head.length >= 4 ? fourcc(head, 0) : '';
        const isWav = head.length >= 12 && magic === 'RIFF' && fourcc(head, 8) === 'WAVE';
        if (!isWav) {
            for (const [m, what] of OTHER_CONTAINERS) {
                if (magic.startsWith(m) && (m !== 'NIST' || head.length >= 8)) {
                    throw new InputError(`${name} is ${what}: the page reads WAV and headerless ` +
                        '16-bit files (the program reads the others)');
                }
            }
            if (COMPRESSED_NAMES.test(name)) {
                throw new InputError(`${name}: the page reads WAV and headerless 16-bit files ` +
                    '(the program reads the others)');
            }
            // Headerless: 16-bit little-endian samples, one channel, 48 kHz; a
            // trailing odd byte forms no sample.
            return {
                header: false, encoding: 's16', channels: 1, rate: RATE,
                frames: Math.floor(size / 2), dataOffset: 0, wavex: false, mask: 0,
            };
        }
        let at = 12;
        let fmt = null;
        let data = null;
        while (at + 8 <= size && data === null) {
            const h = await readAt(at, 8);
            if (h.length < 8) {
                break;
            }
            const id = fourcc(h, 0);
            const length = u32(h, 4);
            if (id === 'fmt ') {
                fmt = await readAt(at + 8, Math.min(length, 64));
            } else if (id === 'data') {
                data = { offset: at + 8, length };
            } else if (id === 'LIST') {
                const kind = await readAt(at + 8, 4);
                if (kind.length === 4 && fourcc(kind, 0) === 'INFO') {
                    throw new InputError(`${name} has text tags (LIST INFO), which the program ` +
                        'copies with its own additions; the page does not: use the program');
                }
            }
            at += 8 + length + (length & 1);
        }
        if (fmt === null || fmt.length < 16) {
            throw new InputError(`can't read audio file: ${name} (no format chunk)`);
        }
        if (data === null) {
            throw new InputError(`can't read audio file: ${name} (no data chunk)`);
        }
        let tag = u16(fmt, 0);
        const channels = u16(fmt, 2);
        const rate = u32(fmt, 4);
        const blockAlign = u16(fmt, 12);
        const bits = u16(fmt, 14);
        const wavex = tag === 0xfffe;
        let inputMask = 0;
        if (wavex) {
            if (fmt.length < 40) {
                throw new InputError(`can't read audio file: ${name} (a short extensible format)`);
            }
            inputMask = u32(fmt, 20);
            tag = u16(fmt, 24);
            for (let i = 0; i < GUID_TAIL.length; i++) {
                if (fmt[26 + i] !== GUID_TAIL[i]) {
                    tag = -1;
                }
            }
        }
        let encoding = null;
        if (tag === 1) {
            encoding = { 8: 'u8', 16: 's16', 24: 's24', 32: 's32' }[bits] || null;
        } else if (tag === 3) {
            encoding = { 32: 'f32', 64: 'f64' }[bits] || null;
        }
        if (encoding === null) {
            throw new InputError(`${name}: an encoding the page does not read (format ${tag}, ` +
                `${bits} bits); the page reads 8-, 16-, 24- and 32-bit PCM and 32- and 64-bit ` +
                'float WAV (the program reads more)');
        }
        if (channels === 0 || rate === 0) {
            throw new InputError(`can't read audio file: ${name} (no sample rate or no ` +
                'channels in the header)');
        }
        const frameBytes = ENCODINGS[encoding].bytes * channels;
        if (blockAlign !== frameBytes) {
            throw new InputError(`can't read audio file: ${name} (block align ${blockAlign}, ` +
                `expected ${frameBytes})`);
        }
        // As libsndfile: a data chunk longer than the file ends with the file.
        const available = Math.max(0, Math.min(data.length, size - data.offset));
        let mask = 0;
        const outWavex = wavex || channels > 2;
        if (outWavex) {
            const kept = wavex && inputMask !== 0 && popcount(inputMask) === channels &&
                inputMask < 0x40000;
            mask = kept ? inputMask : (DEFAULT_MASK[channels] || 0);
        }
        return {
            header: true, encoding, channels, rate,
            frames: Math.floor(available / frameBytes), dataOffset: data.offset,
            wavex: outWavex, mask,
        };
    }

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
                for (let i = 0; i < n; i++) values[i] = dv.getInt16(2 * i, true);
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
        }
        return n;
    }

    // count values (16-bit scale) as samples of `encoding`, as the program
    // writes them: integers rounded half away from zero and saturated (NaN as
    // 0), floats unclipped. Returns a new Uint8Array.
    function valuesToSamples(values, count, encoding) {
        const out = new Uint8Array(count * ENCODINGS[encoding].bytes);
        const dv = new DataView(out.buffer);
        switch (encoding) {
            case 'u8':
                for (let i = 0; i < count; i++) out[i] = roundSaturate(values[i] / 256, -128, 127) + 128;
                break;
            case 's16':
                for (let i = 0; i < count; i++) dv.setInt16(2 * i, roundSaturate(values[i], -32768, 32767), true);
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

    // The header of the program's output for an input described by `info`
    // with `frames` frames: for WAV what libsndfile writes before the samples
    // (and the pad byte after them, see trailer()); nothing for headerless.
    // A float output has, where libsndfile's PEAK chunk would be, a PAD chunk
    // of that size: the program turns the PEAK chunk (which holds the time)
    // off after libsndfile has made room for it. options.peak: { tracker:
    // PeakTracker, timestamp } writes the PEAK chunk itself instead, as
    // builds before that wrote it (kept to compare with such builds).
    function header(info, frames, options) {
        if (!info.header) {
            return new Uint8Array(0);
        }
        const enc = ENCODINGS[info.encoding];
        const c = info.channels;
        const dataBytes = frames * c * enc.bytes;
        const isFloat = enc.tag === 3;
        const fmtBytes = info.wavex ? 40 : 16;
        const fact = info.wavex || isFloat;
        const peak = isFloat && options && options.peak ? options.peak : null;
        const peakBytes = isFloat ? 8 + 8 + 8 * c : 0;
        const length = 12 + 8 + fmtBytes + (fact ? 12 : 0) + peakBytes + 8;
        const out = new Uint8Array(length);
        const dv = new DataView(out.buffer);
        const tag = (at, s) => {
            for (let i = 0; i < 4; i++) out[at + i] = s.charCodeAt(i);
        };
        const riffSize = length - 8 + dataBytes + (dataBytes & 1);
        tag(0, 'RIFF');
        dv.setUint32(4, riffSize, true);
        tag(8, 'WAVE');
        tag(12, 'fmt ');
        dv.setUint32(16, fmtBytes, true);
        dv.setUint16(20, info.wavex ? 0xfffe : enc.tag, true);
        dv.setUint16(22, c, true);
        dv.setUint32(24, info.rate, true);
        dv.setUint32(28, info.rate * c * enc.bytes, true);
        dv.setUint16(32, c * enc.bytes, true);
        dv.setUint16(34, enc.bytes * 8, true);
        let at = 36;
        if (info.wavex) {
            dv.setUint16(36, 22, true);
            dv.setUint16(38, enc.bytes * 8, true);
            dv.setUint32(40, info.mask, true);
            dv.setUint16(44, enc.tag, true);
            out.set(GUID_TAIL, 46);
            at = 60;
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
        } else if (isFloat) {
            tag(at, 'PAD ');
            dv.setUint32(at + 4, 8 + 8 * c, true);  // zero bytes follow
            at += peakBytes;
        }
        tag(at, 'data');
        dv.setUint32(at + 4, dataBytes, true);
        return out;
    }

    // What follows the samples: libsndfile's pad byte after an odd-length data chunk.
    function trailer(info, frames) {
        const bytes = frames * info.channels * ENCODINGS[info.encoding].bytes;
        return new Uint8Array(info.header && (bytes & 1) ? 1 : 0);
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
        RATE, ENCODINGS, InputError, describeInput, samplesToValues, valuesToSamples,
        PeakTracker, header, trailer, parseConditions, parseSeed, heldQ, conditionName, roundSaturate,
    };
}

if (typeof module !== 'undefined') {
    module.exports = talvernoWavModule();
}
