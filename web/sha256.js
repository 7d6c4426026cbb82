// SHA-256 over data that comes in pieces (WebCrypto's digest takes the
// whole input at once, which an hour of output would have to be in memory).
function talvernoSha256Module() {
    'use strict';
    const K = new Uint32Array([
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    ]);

    class Sha256 {
        constructor() {
            this.h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f,
                0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
            this.block = new Uint8Array(64);
            this.used = 0;
            this.length = 0; // bytes so far
            this.w = new Uint32Array(64);
        }

        compress(b, at) {
            const w = this.w;
            for (let i = 0; i < 16; i++) {
                const j = at + 4 * i;
                w[i] = (b[j] << 24) | (b[j + 1] << 16) | (b[j + 2] << 8) | b[j + 3];
            }
            for (let i = 16; i < 64; i++) {
                const x = w[i - 15];
                const y = w[i - 2];
                const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
                const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
                w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
            }
            const h = this.h;
            let a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
            for (let i = 0; i < 64; i++) {
                const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
                const ch = (e & f) ^ (~e & g);
                const t1 = (k + S1 + ch + K[i] + w[i]) | 0;
                const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
                const maj = (a & bb) ^ (a & c) ^ (bb & c);
                const t2 = (S0 + maj) | 0;
                k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = bb; bb = a; a = (t1 + t2) | 0;
            }
            h[0] += a; h[1] += bb; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
        }

        update(bytes) {
            let i = 0;
            const n = bytes.length;
            this.length += n;
            if (this.used > 0) {
                while (i < n && this.used < 64) this.block[this.used++] = bytes[i++];
                if (this.used < 64) return this;
                this.compress(this.block, 0);
                this.used = 0;
            }
            for (; i + 64 <= n; i += 64) this.compress(bytes, i);
            while (i < n) this.block[this.used++] = bytes[i++];
            return this;
        }

        // The digest as lower-case hex; the object is done after it.
        hex() {
            const bits = this.length * 8;
            const pad = new Uint8Array(((this.used < 56 ? 56 : 120) - this.used) + 8);
            pad[0] = 0x80;
            const dv = new DataView(pad.buffer);
            dv.setUint32(pad.length - 8, Math.floor(bits / 2 ** 32));
            dv.setUint32(pad.length - 4, bits >>> 0);
            const length = this.length;
            this.update(pad);
            this.length = length;
            let s = '';
            for (const v of this.h) s += v.toString(16).padStart(8, '0');
            return s;
        }
    }
    return { Sha256 };
}

if (typeof module !== 'undefined') {
    module.exports = talvernoSha256Module();
}
