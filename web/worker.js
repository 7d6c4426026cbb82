// The page's worker: all processing happens here, in slices of the input.
// The page starts it from a blob: URL made of this function's source and
// those of wav.js, sha256.js and core.js (a classic worker, which Chromium
// also allows for a page opened from file://), and hands it the core's
// WebAssembly bytes; nothing is fetched.
function talvernoWorkerMain(scope, wav, core, sha) {
    'use strict';
    let loaded = null;
    let wasmBytes = null;
    // Output bytes go into a Blob every few megabytes, so that a long
    // output is held by the browser's blob store, not the worker's heap.
    const FOLD_BYTES = 8 << 20;

    // A source over a Blob (the file chosen), read a few megabytes at a time:
    // each read of a Blob goes through the browser, so fewer, larger ones.
    const READ_BYTES = 4 << 20;
    function blobSource(blob, name) {
        let at = 0;
        let block = new Uint8Array(0);
        return {
            name, size: blob.size,
            readAt: async (offset, length) => {
                if (offset < at || offset + length > at + block.length) {
                    at = offset;
                    block = new Uint8Array(await blob.slice(offset, offset + Math.max(length, READ_BYTES)).arrayBuffer());
                }
                return block.subarray(offset - at, Math.min(block.length, offset - at + length));
            },
        };
    }

    // Hands a condition's bytes, once they are in its Blob (which holds a
    // copy), to the worker that hashes them (msg.hashPort), whose buffers
    // they become.
    function toHasher(port, i, parts) {
        if (!port) return;
        const buffers = parts.map((b) => (b.byteOffset === 0 && b.byteLength === b.buffer.byteLength
            ? b : b.slice()).buffer);
        port.postMessage({ i, buffers }, buffers);
    }

    // The SHA-256 of each condition's bytes that came to `port` (toHasher),
    // in order, until {end: true}: answered on the port, which then closes.
    function hashFrom(port) {
        const hashes = new Map();
        port.onmessage = (e) => {
            const m = e.data;
            if (m.end) {
                port.postMessage({ sha256: m.count === undefined ? [] : Array.from({ length: m.count },
                    (_, i) => (hashes.get(i) || new sha.Sha256()).hex()) });
                port.close();
                return;
            }
            if (!hashes.has(m.i)) hashes.set(m.i, new sha.Sha256());
            for (const b of m.buffers) hashes.get(m.i).update(new Uint8Array(b));
        };
    }

    async function runJob(msg) {
        const c = await loaded;
        const source = msg.file ? blobSource(msg.file, msg.name) : core.bytesSource(msg.bytes, msg.name);
        const outputs = msg.conditions.map(() => ({ blob: new Blob([]), parts: [], pending: 0 }));
        const port = msg.hashPort || null;
        let lastShown = -1;
        const r = await core.run(c, source, msg.conditions, {
            pictures: msg.pictures !== false,
            clean: msg.clean !== false,
            hash: msg.hash !== false && !port,
            onPart(i, bytes) {
                const o = outputs[i];
                o.parts.push(bytes);
                o.pending += bytes.length;
                if (o.pending >= FOLD_BYTES) {
                    o.blob = new Blob([o.blob, ...o.parts]);
                    toHasher(port, i, o.parts);
                    o.parts = [];
                    o.pending = 0;
                }
            },
            onProgress(done, total) {
                const percent = Math.floor(100 * done / Math.max(total, 1));
                if (percent !== lastShown) {
                    lastShown = percent;
                    scope.postMessage({ type: 'progress', id: msg.id, done, total });
                }
            },
        });
        r.results.forEach((res, i) => {
            const o = outputs[i];
            res.blob = new Blob([o.blob, ...o.parts], { type: r.info.output.header ? 'audio/wav' : 'application/octet-stream' });
            toHasher(port, i, o.parts);
            o.parts = [];
        });
        if (port) {
            const hashes = await new Promise((resolve) => {
                port.onmessage = (e) => resolve(e.data.sha256);
                port.postMessage({ end: true, count: r.results.length });
            });
            port.close();
            r.results.forEach((res, i) => { res.sha256 = hashes[i]; });
        }
        return r;
    }

    scope.onmessage = async (e) => {
        const msg = e.data;
        if (msg.type === 'init') {
            wasmBytes = msg.wasm;
            loaded = core.load(wasmBytes);
            try {
                const c = await loaded;
                scope.postMessage({ type: 'ready', version: c.version() });
            } catch (err) {
                scope.postMessage({ type: 'failed', id: 0, message: String(err && err.message || err) });
            }
            return;
        }
        if (msg.type === 'hasher') {
            hashFrom(msg.port);
            return;
        }
        if (msg.type === 'describe') {
            try {
                const c = await loaded;
                const info = await core.describe(c, blobSource(msg.file, msg.name));
                scope.postMessage({ type: 'done', id: msg.id, info });
            } catch (err) {
                scope.postMessage({ type: 'failed', id: msg.id, input: err instanceof wav.InputError,
                    message: String(err && err.message || err) });
            }
            return;
        }
        if (msg.type === 'run') {
            try {
                const r = await runJob(msg);
                scope.postMessage({ type: 'done', id: msg.id, info: r.info, clean: r.clean, results: r.results });
            } catch (err) {
                // The hashing worker lets its hashes go.
                if (msg.hashPort) {
                    msg.hashPort.postMessage({ end: true });
                    msg.hashPort.close();
                }
                // A trap (memory ran out) may leave the core half-way: a fresh one.
                if (err instanceof WebAssembly.RuntimeError) loaded = core.load(wasmBytes);
                scope.postMessage({
                    type: 'failed', id: msg.id, input: err instanceof wav.InputError,
                    message: String(err && err.message || err),
                });
            }
        }
    };
}
