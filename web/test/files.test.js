// Files as the program takes them: text tags before and after the samples,
// channel masks, the output's container by the name, headerless content under
// any name, PCM of any bit depth, A-law and µ-law, RF64, damaged headers.
// For each file the page gives the program's answer: the same bytes under the
// same name as `talverno --conditions`, or a refusal where it refuses, with
// its reason.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const core = require('../core.js');
const wav = require('../wav.js');
const S = require('./support.js');

let loaded;
const getCore = () => (loaded = loaded || core.load(fs.readFileSync(S.wasmPath)));

const chunk = (id, body) => Buffer.concat([Buffer.from(id, 'latin1'), S.u32(body.length), body,
    Buffer.alloc(body.length & 1)]);
const riff = (magic, chunks) => {
    const body = Buffer.concat([Buffer.from('WAVE'), ...chunks.map(([id, b]) => chunk(id, b))]);
    return Buffer.concat([Buffer.from(magic), S.u32(body.length), body]);
};
// A fmt chunk: tag (0xfffe with `sub`, the extensible format's), channels, bits, block align.
function fmt({ tag, channels = 1, bits, align, sub, mask = 0 }) {
    const b = Buffer.alloc(sub === undefined ? (tag === 6 || tag === 7 ? 18 : 16) : 40);
    b.writeUInt16LE(sub === undefined ? tag : 0xfffe, 0);
    b.writeUInt16LE(channels, 2);
    b.writeUInt32LE(48000, 4);
    b.writeUInt32LE(48000 * align, 8);
    b.writeUInt16LE(align, 12);
    b.writeUInt16LE(bits, 14);
    if (sub !== undefined) {
        b.writeUInt16LE(22, 16);
        b.writeUInt16LE(bits, 18);
        b.writeUInt32LE(mask, 20);
        b.writeUInt16LE(sub, 24);
        Buffer.from([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71]).copy(b, 26);
    }
    return b;
}
// LIST INFO with [id, text bytes] tags as other programs write them.
const info = (...tags) => ['LIST', Buffer.concat([Buffer.from('INFO'),
    ...tags.map(([id, text]) => chunk(id, Buffer.isBuffer(text) ? text : Buffer.from(`${text}\0`, 'latin1')))])];
// Speech-like 16-bit samples, and A-law or µ-law codes (`flip` 0x55 or
// 0xff) of a noise in bursts, in the lower six of the eight segments: the
// values stay well inside full scale (beyond it, libsndfile's encoders read
// past their tables).
const pcm16 = (frames, channels = 1) => S.makeWav({ channels, encoding: 's16', frames }).subarray(44);
const codes = (n, flip) => Buffer.from({ length: n }, (_, i) => {
    const segment = Math.round(5 * Math.sin(i / 700 * Math.PI) ** 2);
    return ((((i * 2654435761) >>> 7) & 0x8f) | (segment << 4)) ^ flip;
});
const withData = (b, chunks, after = []) => {
    const f = S.makeWav(b);
    const at = f.indexOf('data', 36);
    return riff('RIFF', [['fmt ', f.subarray(20, 20 + f.readUInt32LE(16))], ...chunks,
        ['data', f.subarray(at + 8)], ...after]);
};

// The program's answer for a file under `name`: its output's bytes, or its text.
function program(bytes, name, q, mode, seed) {
    const dir = path.join(S.work, 'files', String(Math.random()).slice(2));
    const input = path.join(dir, name);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(input, bytes);
    const out = path.join(dir, 'out');
    try {
        execFileSync(S.program, ['--conditions', q, input, '--out-dir', out, '--mode', mode, '--seed',
            String(seed), '--quiet'], { stdio: 'pipe' });
    } catch (e) {
        return { refusal: (e.stderr.toString() + e.stdout.toString()).split('\n')[0].replace(/^row 1: /, '')
            .split(dir + '/').join('').split('out/').join('') };
    }
    const [file] = fs.readdirSync(out);
    return { name: file, bytes: fs.readFileSync(path.join(out, file)) };
}

// The page gives the program's answer for each [label, bytes, name, q, mode, seed].
async function sameAnswers(t, table) {
    const c = await getCore();
    for (const [label, bytes, name, q = '20', mode = 'M', seed = 0] of table) {
        await t.test(label, async () => {
            const theirs = program(bytes, name, q, mode, seed);
            let mine;
            try {
                mine = { bytes: Buffer.from(await core.degrade(c, bytes, { q, mode, seed }, name)) };
            } catch (e) {
                mine = { refusal: e.message };
            }
            if (theirs.refusal !== undefined) {
                assert.ok(mine.refusal !== undefined, `the program refuses ${name} (${theirs.refusal}); the page wrote ${mine.bytes && mine.bytes.length} bytes`);
                if (/^can't read audio file/.test(theirs.refusal)) assert.strictEqual(mine.refusal, theirs.refusal);
                return;
            }
            assert.strictEqual(mine.refusal, undefined, `the program reads ${name}; the page says ${mine.refusal}`);
            assert.strictEqual(wav.conditionName(name, q, mode), theirs.name);
            assert.strictEqual(S.firstDifference(theirs.bytes, mine.bytes), -1,
                `${label}: ${theirs.bytes.length} program bytes, ${mine.bytes.length} page bytes`);
        });
    }
}

test('text tags before and after the samples, as the program copies them', (t) => {
    const all = ['IGNR', 'ITRK', 'ILIC', 'IPRD', 'ICRD', 'ICMT', 'IART', 'ISFT', 'ICOP', 'INAM', 'ISBJ', 'IKEY']
        .map((id, k) => [id, `v${k} ${id}`]);
    const s16 = { channels: 1, encoding: 's16', frames: 3001 };
    return sameAnswers(t, [
        ['INFO before the data', withData(s16, [info(['INAM', 'hello'], ['IART', 'me'])]), 'before.wav'],
        ['INFO after the data', withData(s16, [], [info(['ICMT', 'a comment'], ['ICRD', '2024'])]), 'after.wav'],
        ['INFO on both sides, a later tag replacing an earlier', withData(s16, [info(['INAM', 'first'], ['IART', 'me'])],
            [info(['INAM', 'second'], ['ICRD', '2024'])]), 'both.wav'],
        ['every tag, 16-bit', withData(s16, [info(...all), ['LIST', Buffer.from('adtlxxxx')]]), 'all.wav'],
        ['every tag, float stereo', withData({ channels: 2, encoding: 'f32', frames: 2000 }, [info(...all)]), 'allf.wav'],
        ['every tag, double', withData({ channels: 1, encoding: 'f64', frames: 2000 }, [], [info(...all)]), 'alld.wav'],
        ['every tag, extensible 24-bit', withData({ channels: 3, encoding: 's24', frames: 1001, mask: 7 }, [info(...all)]), 'allx.wav'],
        ['empty and unterminated tags', withData(s16, [info(['INAM', Buffer.from([0])], ['IART', Buffer.alloc(0)],
            ['ICMT', Buffer.from('abc')], ['IGNR', Buffer.from('x\0yz\0')])]), 'odd.wav'],
        ['bytes beyond ASCII', withData(s16, [info(['INAM', Buffer.from('h\xe9llo\0', 'latin1')])]), 'latin.wav'],
        ['the software tag alone', withData(s16, [info(['ISFT', 'Lavf58'])]), 'sft.wav'],
        ['the longest tag kept, and one longer', withData(s16, [info(['ICMT', 'a'.repeat(2045)], ['INAM', 'b'.repeat(2046)])]), 'long.wav'],
        ['tags on a headerless output', withData(s16, [info(['INAM', 'hello'])]), 'tags.raw'],
    ]);
});

test('WAVE_FORMAT_EXTENSIBLE channel masks: every (channels, mask) pair as the program writes it', async () => {
    const c = await getCore();
    const masks = [0, 1, 2, 3, 4, 5, 7, 0x30, 0x33, 0x3f, 0xff, 0xffff, 0x40000, 0x80000000, 0x7ffff];
    const dir = path.join(S.work, 'masks');
    const names = [];
    for (let channels = 1; channels <= 8; channels++) {
        for (const mask of masks) {
            const name = `m${channels}_${mask.toString(16)}.wav`;
            fs.mkdirSync(dir, { recursive: true });
            fs.writeFileSync(path.join(dir, name), S.makeWav({ channels, encoding: 's16', frames: 300, mask }));
            names.push(name);
        }
    }
    const out = path.join(S.work, 'masks-out');
    for (const name of names) {
        execFileSync(S.program, ['--conditions', '20', path.join(dir, name), '--out-dir', out, '--mode', 'M', '--quiet'],
            { stdio: 'pipe' });
    }
    const differ = [];
    for (const name of names) {
        const theirs = fs.readFileSync(path.join(out, wav.conditionName(name, '20', 'M')));
        const mine = Buffer.from(await core.degrade(c, fs.readFileSync(path.join(dir, name)), { q: '20', mode: 'M' }, name));
        if (S.firstDifference(theirs, mine) !== -1) differ.push(`${name}: 0x${theirs.readUInt32LE(40).toString(16)} against 0x${mine.readUInt32LE(40).toString(16)}`);
    }
    assert.deepStrictEqual(differ, []);
});

test('the output\'s container by its name, headerless content under any name, truncated headers', (t) => {
    const raw = fs.readFileSync(path.join(S.root, 'samples', 'speech48k.raw')).subarray(0, 20001);
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), raw.subarray(0, 3000)]);
    const stereo = S.makeWav({ channels: 2, encoding: 's24', frames: 3000 });
    return sameAnswers(t, [
        ['headerless samples named .wav', raw, 'h.wav'],
        ['headerless samples named .WAV', raw, 'h.WAV'],
        ['an empty file named .wav', Buffer.alloc(0), 'empty.wav'],
        ['text named .wav', Buffer.from('hello, this is text\n'), 'text.wav'],
        ['PNG bytes named .wav', png, 'image.wav'],
        ['three bytes named .wav', Buffer.from('RIF'), 'rif.wav'],
        ['"RIFF" and seven bytes', Buffer.from('RIFF\x10\0\0\0WAV', 'latin1'), 'riff11.wav'],
        ['"RIFF" alone', Buffer.from('RIFF'), 'riff4.wav'],
        ['RIFF WAVE with no chunks', Buffer.from('RIFF\x04\0\0\0WAVE', 'latin1'), 'riff12.wav'],
        ['RIFF WAVE with a fmt chunk and no data', riff('RIFF', [['fmt ', fmt({ tag: 1, bits: 16, align: 2 })]]), 'nodata.wav'],
        ['a stereo WAV named .raw: headerless 16-bit', stereo, 'st.raw'],
        ['a stereo WAV with no extension', stereo, 'st'],
        ['a stereo WAV named .txt', stereo, 'st.txt'],
        ['a WAV named .wave', stereo, 'st.wave'],
        ['a WAV named .voc', stereo, 'st.voc'],
    ]);
});

test('encodings and containers the program reads: any PCM depth and block align, A-law, µ-law, RF64; two fmt chunks', (t) => {
    const p = pcm16(3000);
    const a = codes(3001, 0x55);
    const u = codes(3001, 0xff);
    const rf64 = (() => {
        const ds64 = Buffer.alloc(28);
        ds64.writeBigUInt64LE(BigInt(36 + 36 + p.length), 0);
        ds64.writeBigUInt64LE(BigInt(p.length), 8);
        ds64.writeBigUInt64LE(BigInt(p.length / 2), 16);
        const f = riff('RF64', [['ds64', ds64], ['fmt ', fmt({ tag: 1, bits: 16, align: 2 })], ['data', p]]);
        f.writeUInt32LE(0xffffffff, 4);
        f.writeUInt32LE(0xffffffff, f.indexOf('data') + 4);
        return f;
    })();
    const fmtStereo = fmt({ tag: 1, channels: 2, bits: 16, align: 4 });
    return sameAnswers(t, [
        ['16 bits, block align 3', riff('RIFF', [['fmt ', fmt({ tag: 1, bits: 16, align: 3 })], ['data', p]]), 'align3.wav'],
        ['16 bits, block align 4', riff('RIFF', [['fmt ', fmt({ tag: 1, bits: 16, align: 4 })], ['data', p]]), 'align4.wav'],
        ['12-bit PCM', riff('RIFF', [['fmt ', fmt({ tag: 1, bits: 12, align: 2 })], ['data', p]]), 'pcm12.wav'],
        ['20-bit PCM', riff('RIFF', [['fmt ', fmt({ tag: 1, bits: 20, align: 3 })], ['data', p.subarray(0, 3000)]]), 'pcm20.wav'],
        ['A-law', riff('RIFF', [['fmt ', fmt({ tag: 6, bits: 8, align: 1 })], ['data', a]]), 'alaw.wav'],
        ['A-law at Q 0, seed 3', riff('RIFF', [['fmt ', fmt({ tag: 6, bits: 8, align: 1 })], ['data', a]]), 'alaw0.wav', '0', 'M', 3],
        ['µ-law, mode N', riff('RIFF', [['fmt ', fmt({ tag: 7, bits: 8, align: 1 })], ['data', u]]), 'ulaw.wav', '12.3', 'N', 0],
        ['µ-law stereo at Q 5', riff('RIFF', [['fmt ', fmt({ tag: 7, channels: 2, bits: 8, align: 2 })], ['data', u.subarray(0, 3000)]]), 'ulaw2.wav', '5'],
        ['extensible A-law', riff('RIFF', [['fmt ', fmt({ sub: 6, bits: 8, align: 1, mask: 4 })], ['data', a]]), 'xalaw.wav'],
        ['extensible µ-law, headerless output', riff('RIFF', [['fmt ', fmt({ sub: 7, bits: 8, align: 1 })], ['data', u]]), 'xulaw.raw'],
        ['RF64', rf64, 'rf64.wav'],
        ['two fmt chunks', riff('RIFF', [['fmt ', fmt({ tag: 1, bits: 16, align: 2 })], ['fmt ', fmtStereo], ['data', p]]), 'twofmt.wav'],
    ]);
});

test('names the program writes as formats the page does not: refused, naming the format', async () => {
    const c = await getCore();
    const stereo = S.makeWav({ channels: 2, encoding: 's16', frames: 3000 });
    for (const ext of ['flac', 'rf64', 'aiff', 'au', 'ogg', 'mp3', 'caf', 'w64']) {
        assert.ok(program(stereo, `st.${ext}`, '20', 'M', 0).bytes, `the program writes .${ext}`);
        await assert.rejects(core.degrade(c, stereo, { q: '20', mode: 'M' }, `st.${ext}`),
            new RegExp(`^Error: st\\.${ext}: the program writes such a name as ${ext.toUpperCase()}; the page writes WAV and headerless files`));
    }
});

test('other rates converted there and back as the program\'s --resample does: its bytes', async (t) => {
    const c = await getCore();
    for (const [rate, channels, encoding, q, mode, seed] of [[44100, 1, 's16', '20', 'M', 0],
        [16000, 2, 's16', '12.3', 'N', 1], [8000, 1, 's24', '5', 'M', 0], [96000, 1, 's16', '20', 'M', 7],
        [44100, 2, 'f32', '20', 'M', 0], [32000, 1, 'u8', '20', 'S', 0], [22050, 3, 's32', '-5', 'M', 0],
        [1000, 1, 's16', '20', 'M', 0],
        // Float64 outputs keep the filters' lowest bits: libsoxr's design of them
        // with the system's sin, cos, exp, log and pow (88.2 kHz: the FMA builds').
        [44100, 1, 'f64', '20', 'M', 0], [16000, 2, 'f64', '12.3', 'N', 3], [8000, 1, 'f64', '5', 'M', 0],
        [88200, 1, 'f64', '20', 'M', 0], [16000, 1, 'f32', '20', 'S', 0]]) {
        await t.test(`${rate} Hz, ${channels} channel(s), ${encoding}, Q ${q} ${mode}`,
            { skip: encoding === 'f64' && S.notFmaMachine }, async () => {
            const name = `r${rate}.wav`;
            const bytes = S.makeWav({ channels, encoding, frames: Math.round(rate * 1.3), rate });
            const dir = path.join(S.work, 'resample', String(rate));
            fs.rmSync(dir, { recursive: true, force: true });
            fs.mkdirSync(dir, { recursive: true });
            fs.writeFileSync(path.join(dir, name), bytes);
            execFileSync(S.program, ['--conditions', q, path.join(dir, name), '--out-dir', path.join(dir, 'out'),
                '--mode', mode, '--seed', String(seed), '--resample', '--quiet'], { stdio: 'pipe' });
            const theirs = fs.readFileSync(path.join(dir, 'out', wav.conditionName(name, q, mode)));
            const mine = Buffer.from(await core.degrade(c, bytes, { q, mode, seed }, name));
            assert.strictEqual(S.firstDifference(theirs, mine), -1, `${theirs.length} program bytes, ${mine.length} page bytes`);
        });
    }
});
