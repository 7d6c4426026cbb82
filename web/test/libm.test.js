// The math functions the core's libsoxr designs its filters with, built from
// glibc's source (tools/build_web_libm.sh): their bits against the system's
// libm, called through Python's ctypes, over arguments of every range their
// code takes apart (sin's and cos's reductions, exp's and pow's special
// cases, log near 1), and a sample of what libsoxr passes them.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { execFileSync } = require('child_process');
const S = require('./support.js');

// Deterministic arguments: `n` uniform in [lo, hi), or log-uniform with `log`.
function args(n, lo, hi, seed, log = false) {
    let s = seed >>> 0;
    const next = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0)) / 2 ** 32;
    const out = [];
    for (let i = 0; i < n; i++) {
        const u = next() + next() / 2 ** 32;
        out.push(log ? Math.exp(Math.log(lo) + u * (Math.log(hi) - Math.log(lo))) : lo + u * (hi - lo));
    }
    return out;
}
const cases = {
    sin: [args(20000, -4, 4, 1), args(20000, -2000, 2000, 2), args(2000, 1e8, 1e300, 3, true), [0.855, 2.4263, 1e-9, -0, 5e-324]],
    cos: [args(20000, -4, 4, 4), args(20000, -2000, 2000, 5), args(2000, 1e8, 1e300, 6, true), [0.855, 2.4263, 1e-9, -0]],
    exp: [args(20000, -50, 50, 7), args(5000, -745, 710, 8), [0, -708.5, 709.7, -744]],
    log: [args(20000, 1e-300, 1e300, 9, true), args(10000, 0.93, 1.07, 10), [1, 2, 4.9e-324, 0.5]],
    log10: [args(10000, 1e-300, 1e300, 11, true), args(5000, 0.9, 1.1, 12), [2, 10, 1e5]],
};
const pow = [args(20000, 1e-3, 100, 13, true), args(20000, -6, 6, 14)];
const pairs = (a, b) => a.map((x, i) => [x, b[i]]).concat([[4.17, 0.4], [2, 0.5], [0.999, 1e5], [10, 300]]);

// The system's results, in the Python that the tests use, for [name, x(, y)] rows.
function native(rows) {
    const script = [
        'import ctypes, ctypes.util, struct, sys',
        'm = ctypes.CDLL(ctypes.util.find_library("m"))',
        'for n in ("sin", "cos", "exp", "log", "log10", "pow"):',
        '    f = getattr(m, n); f.restype = ctypes.c_double',
        '    f.argtypes = [ctypes.c_double] * (2 if n == "pow" else 1)',
        'd = lambda h: struct.unpack("<d", bytes.fromhex(h))[0]',
        'out = []',
        'for line in sys.stdin:',
        '    n, *a = line.split()',
        '    out.append(struct.pack("<d", getattr(m, n)(*map(d, a))).hex())',
        'print("\\n".join(out))',
    ].join('\n');
    const hex = (x) => { const b = Buffer.alloc(8); b.writeDoubleLE(x); return b.toString('hex'); };
    const input = rows.map(([n, ...a]) => [n, ...a.map(hex)].join(' ')).join('\n') + '\n';
    return execFileSync('/usr/bin/python3', ['-c', script], { input, maxBuffer: 1 << 26 }).toString().trim().split('\n');
}

test('sin, cos, exp, log, log10 and pow of the core: the system libm\'s bits', { skip: S.notFmaMachine }, async () => {
    const { instance } = await WebAssembly.instantiate(fs.readFileSync(S.wasmPath), {
        env: { emscripten_notify_memory_growth() {} },
        wasi_snapshot_preview1: new Proxy({}, { get: () => () => 0 }),
    });
    const rows = [];
    for (const [name, lists] of Object.entries(cases)) for (const list of lists) for (const x of list) rows.push([name, x]);
    for (const [x, y] of pairs(...pow)) rows.push(['pow', x, y]);
    const theirs = native(rows);
    const hex = (x) => { const b = Buffer.alloc(8); b.writeDoubleLE(x); return b.toString('hex'); };
    const wrong = {};
    rows.forEach(([name, ...a], i) => {
        const mine = hex(instance.exports[name](...a));
        if (mine !== theirs[i]) (wrong[name] = wrong[name] || []).push(`${name}(${a.join(', ')}): ${theirs[i]} here ${mine}`);
    });
    assert.deepStrictEqual(Object.fromEntries(Object.entries(wrong).map(([n, w]) => [n, `${w.length} differ, e.g. ${w[0]}`])), {});
});
