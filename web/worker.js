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

    async function runJob(msg) {
        const c = await loaded;
        const source = msg.file ? blobSource(msg.file, msg.name) : core.bytesSource(msg.bytes, msg.name);
        const outputs = msg.conditions.map(() => ({ blob: new Blob([]), parts: [], pending: 0 }));
        let lastShown = -1;
        const r = await core.run(c, source, msg.conditions, {
            pictures: msg.pictures !== false,
            clean: msg.clean !== false,
            hash: msg.hash !== false,
            onPart(i, bytes) {
                const o = outputs[i];
                o.parts.push(bytes);
                o.pending += bytes.length;
                if (o.pending >= FOLD_BYTES) {
                    o.blob = new Blob([o.blob, ...o.parts]);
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
        });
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
        if (msg.type === 'hash') {
            // The SHA-256 of a file's bytes: the browser's digest where there is one.
            try {
                let hex;
                if (scope.crypto && scope.crypto.subtle) {
                    const d = new Uint8Array(await scope.crypto.subtle.digest('SHA-256', await msg.blob.arrayBuffer()));
                    hex = Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
                } else {
                    const h = new sha.Sha256();
                    for (let at = 0; at < msg.blob.size; at += FOLD_BYTES) {
                        h.update(new Uint8Array(await msg.blob.slice(at, at + FOLD_BYTES).arrayBuffer()));
                    }
                    hex = h.hex();
                }
                scope.postMessage({ type: 'done', id: msg.id, sha256: hex });
            } catch (err) {
                scope.postMessage({ type: 'failed', id: msg.id, message: String(err && err.message || err) });
            }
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
