// What both test files share: the native program, inputs made here, the
// core loaded from the build.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const program = process.env.TALVERNO_PROGRAM || path.join(root, 'build', 'Release', 'talverno');
const wasmPath = path.join(__dirname, '..', 'dist', 'talverno.wasm');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'talverno-web-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// A WAV file as other programs write one: a plain fmt chunk (or an
// extensible one with `mask`), then `extra` chunks, then the data.
function makeWav({ channels, encoding, frames, rate = 48000, mask, extra = [] }) {
    const bytes = { u8: 1, s16: 2, s24: 3, s32: 4, f32: 4, f64: 8 }[encoding];
    const tag = encoding[0] === 'f' ? 3 : 1;
    const data = Buffer.alloc(frames * channels * bytes);
    let seed = 12345;
    const random = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32;
    for (let f = 0; f < frames; f++) {
        for (let c = 0; c < channels; c++) {
            // Speech-like: bursts of a few tones with noise, full-scale peaks now and then.
            const burst = Math.sin(f / 4000 * Math.PI) ** 2;
            let x = burst * (0.4 * Math.sin(f * 0.031 * (c + 1)) + 0.2 * Math.sin(f * 0.17) +
                0.15 * (random() - 0.5));
            if (f % 9973 === 0) x = f % 2 ? 1.2 : -1.2;  // beyond full scale: saturation
            const at = (f * channels + c) * bytes;
            const clip = (v, m) => Math.max(-m - 1, Math.min(m, Math.round(v * m)));
            switch (encoding) {
                case 'u8': data[at] = clip(x, 127) + 128; break;
                case 's16': data.writeInt16LE(clip(x, 32767), at); break;
                case 's24': data.writeIntLE(clip(x, 8388607), at, 3); break;
                case 's32': data.writeInt32LE(clip(x, 2147483647), at); break;
                case 'f32': data.writeFloatLE(x, at); break;
                case 'f64': data.writeDoubleLE(x, at); break;
            }
        }
    }
    const chunk = (id, body) => Buffer.concat([Buffer.from(id), u32(body.length), body,
        Buffer.alloc(body.length & 1)]);
    const fmt = Buffer.alloc(mask === undefined ? 16 : 40);
    fmt.writeUInt16LE(mask === undefined ? tag : 0xfffe, 0);
    fmt.writeUInt16LE(channels, 2);
    fmt.writeUInt32LE(rate, 4);
    fmt.writeUInt32LE(rate * channels * bytes, 8);
    fmt.writeUInt16LE(channels * bytes, 12);
    fmt.writeUInt16LE(bytes * 8, 14);
    if (mask !== undefined) {
        fmt.writeUInt16LE(22, 16);
        fmt.writeUInt16LE(bytes * 8, 18);
        fmt.writeUInt32LE(mask, 20);
        fmt.writeUInt16LE(tag, 24);
        Buffer.from([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71]).copy(fmt, 26);
    }
    const body = Buffer.concat([Buffer.from('WAVE'), chunk('fmt ', fmt),
        ...extra.map(([id, b]) => chunk(id, b)), chunk('data', data)]);
    return Buffer.concat([Buffer.from('RIFF'), u32(body.length), body]);
}

function u32(v) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v, 0);
    return b;
}

// Writes bytes under the work folder and returns the path.
function put(name, bytes) {
    const p = path.join(work, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, bytes);
    return p;
}

// The native program's output for an input file and a condition.
function native(input, q, mode, seed) {
    const out = path.join(work, 'native', `${path.basename(input)}_${q}_${mode}_${seed}${path.extname(input) || '.raw'}`);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    execFileSync(program, ['--seed', String(seed), input, out, String(q), mode], { stdio: 'pipe' });
    return fs.readFileSync(out);
}

// The timestamp of a float output's PEAK chunk, when the program writes
// one (libsndfile's default), for the page's writer to write the same.
function peakTimestamp(bytes) {
    for (let at = 12; at + 8 <= bytes.length;) {
        const id = bytes.toString('latin1', at, at + 4);
        const length = bytes.readUInt32LE(at + 4);
        if (id === 'PEAK') return bytes.readUInt32LE(at + 12);
        if (id === 'data') return undefined;
        at += 8 + length + (length & 1);
    }
    return undefined;
}

// Whether the system's libm runs glibc's FMA builds of sin, cos, exp, log
// and pow here (x86-64 with FMA and AVX2), whose bits the page computes: the
// program's float outputs of other rates take the filters' lowest bits from them.
const fmaMachine = (() => {
    try {
        const flags = fs.readFileSync('/proc/cpuinfo', 'latin1').match(/^flags\s*:(.*)$/m);
        return process.arch === 'x64' && !!flags && /\bfma\b/.test(flags[1]) && /\bavx2\b/.test(flags[1]);
    } catch {
        return false;
    }
})();
const notFmaMachine = fmaMachine ? false
    : 'this machine\'s libm runs glibc\'s builds without FMA, whose last bits the page does not compute';

function firstDifference(a, b) {
    const n = Math.max(a.length, b.length);
    for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
    return -1;
}

module.exports = { root, program, wasmPath, work, makeWav, u32, put, native, peakTimestamp, firstDifference,
    notFmaMachine };
