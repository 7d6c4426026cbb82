"""Compares the samples of WAV files: python3 wavdiff.py A B [--shift N] [--ignore-tail N]
[--sox-trunc]. Reads PCM 16/32-bit and 32-bit float WAV (any chunks around "fmt " and "data").
Prints how many samples differ and the largest difference; the status is 1 if any differs.
--shift N: B lags A by N frames (its first N frames are skipped). --ignore-tail N: the last N
frames of A are not compared. --sox-trunc: A is float and B 32-bit PCM made from it as sox makes
it (A times 2^31 cut toward zero, limited to the 32-bit range)."""
import struct
import sys

import numpy as np


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file")
    at = 12
    fmt = None
    samples = None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            code, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if code == 0xFFFE:
                code = struct.unpack("<H", body[24:26])[0]
            fmt = (code, channels, rate, bits)
        elif tag == b"data":
            samples = body
        at += 8 + size + (size & 1)
    code, channels, rate, bits = fmt
    kind = {(3, 32): "<f4", (1, 16): "<i2", (1, 32): "<i4"}[(code, bits)]
    values = np.frombuffer(samples[:len(samples) // (bits // 8) * (bits // 8)], dtype=kind)
    return values.reshape(-1, channels), rate


def main():
    args = sys.argv[1:]
    opts = {"--shift": 0, "--ignore-tail": 0}
    trunc = "--sox-trunc" in args
    args = [a for a in args if a != "--sox-trunc"]
    for k in opts:
        if k in args:
            i = args.index(k)
            opts[k] = int(args[i + 1])
            del args[i:i + 2]
    (a, ra), (b, rb) = read_wav(args[0]), read_wav(args[1])
    if trunc:
        wide = np.trunc(a.astype(np.float64) * 2147483648.0)
        a = np.clip(wide, -2147483648, 2147483647).astype(np.int64)
        b = b.astype(np.int64)
    b = b[opts["--shift"]:]
    n = len(a) - opts["--ignore-tail"]
    if ra != rb or a.shape[1] != b.shape[1] or len(b) < n or n <= 0:
        print(f"{args[0]}: {a.shape} at {ra} Hz, {args[1]}: {b.shape} at {rb} Hz: not comparable")
        return 1
    a, b = a[:n], b[:n]
    same = (a == b) | (np.isnan(a) & np.isnan(b)) if a.dtype.kind == "f" else a == b
    differ = int((~same).sum())
    largest = float(np.max(np.abs(a.astype(np.float64) - b.astype(np.float64)))) if differ else 0.0
    print(f"{args[1]} against {args[0]}: {n} frames x {a.shape[1]}, {differ} samples differ, "
          f"largest difference {largest:.3g}")
    return 1 if differ else 0


sys.exit(main())
