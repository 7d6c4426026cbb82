#!/usr/bin/python3
"""Speed of the Python module: against the same processing written in NumPy/SciPy, and on
threads.

1. talverno.degrade against numpy_degrade below, the processor written with NumPy and SciPy
   (the Gaussian table and index draws vectorised, scipy.signal.sosfilt for the 115 Hz
   section, numpy.convolve with the speech-shape taps, scipy.signal.lfilter for the DC
   removal, the combination and the rounding), in the processor's order, on one array of
   speech (the bundled sample repeated), int16 in and out. Wall times in this one process,
   the two alternating, medians of the rounds, and their ratio. Before timing, the script
   checks how close the NumPy result is: numpy.convolve sums the taps in another order, so
   it differs in the last bits; with the taps summed in the processor's order (--exact
   form, run on a shorter piece) it must be bit-identical.
2. Threads: four arrays degraded by four threads at once against one thread doing the four
   in a row (alternating, medians); the GIL is released while the processor runs, so the
   threads must take less than half the time. Exits with status 1 if not.
3. Helper threads of one array with the rate round trip: the speech as 44.1 kHz,
   degrade(..., rate=44100, resample=True) with threads=4 against threads=1 (alternating,
   medians, identical outputs); four must take at most 0.6 of one's time. Exits with status
   1 if not.

Build and run from the project root:
    cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PYTHON=ON && cmake --build build/Release -j 8
    PYTHONPATH=build/Release/python /usr/bin/python3 bench/python_speed.py
(or with the module installed by pip, without PYTHONPATH).
"""
import argparse
import pathlib
import re
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.signal import lfilter, sosfilt

import talverno

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 48000
MASK24 = 0xFFFFFF
MASK32 = 0xFFFFFFFF


# ---------------------------------------------------------------------------
# The processor's constants, read from its sources.

def constants():
    mnru = (ROOT / "mnru" / "rules.h").read_text()
    noise = (ROOT / "mnru" / "noise.h").read_text()
    table = (ROOT / "mnru" / "p50_fir_table.h").read_text()
    coefs = (ROOT / "mnru" / "coefficients.h").read_text()

    def number(name, text):
        return float(re.search(rf"\b{name}\s*=\s*([-+0-9.eE]+)", text).group(1))

    taps = [float(m.group(1)) for m in re.finditer(r"([-+0-9.eE]+),\s*// h\[\d+\]", table)]
    assert len(taps) == int(number("P50_TAPS", table)), "speech-shape taps not read"
    section = re.search(r"HP115_SOS = \{([^}]*)\}", coefs).group(1)
    sos = [float(v) for v in re.findall(r"[-+0-9.eE]+", section)]
    assert len(sos) == 6 and sos[3] == 1.0, "115 Hz section not read"
    return {
        "noise_gain_ref": number("NOISE_GAIN_REF", mnru),
        "dc_pole": number("DC_POLE", mnru),
        "table_size": int(number("GAUSS_TABLE_SIZE", mnru)),
        "uniform_start": int(number("UNIFORM_START", noise)),
        "index_start": int(number("INDEX_START", noise)),
        "taps": np.array(taps),
        "sos": np.array([sos]),
    }


C = constants()


# ---------------------------------------------------------------------------
# The processor in NumPy/SciPy.

def affine_power(a, c, n, modulus=2**32):
    """n steps of s -> a s + c modulo 2**32 as one map (A, C)."""
    ra, rc = 1, 0
    while n:
        if n & 1:
            ra, rc = ra * a % modulus, (rc * a + c) % modulus
        a, c = a * a % modulus, (c * a + c) % modulus
        n >>= 1
    return ra, rc


def seed_start(seed):
    """Where the two generators of a seed start (as mnru/stream.cpp places them)."""
    ua, uc = affine_power(69069, 1, seed * 2654435769 & MASK32)
    ia, ic = affine_power(253, 1, seed * 10368889 & MASK24)
    return (ua * C["uniform_start"] + uc) & MASK32, (ia * C["index_start"] + ic) & MASK24


def lcg_states(state, a, count):
    """The next count states of s -> a s + 1 modulo 2**32, all at once: s_j = a^j s + sum a^i."""
    powers = np.cumprod(np.full(count, a, dtype=np.uint32))  # a^1 ... a^count, wrapping
    sums = np.cumsum(np.concatenate((np.ones(1, np.uint32), powers[:-1])), dtype=np.uint32)
    return powers * np.uint32(state) + sums


def gauss_table(uniform_state):
    """The Gaussian table: pairs of uniform draws, x = 16 u - 8 kept when exp(-x^2/8) >= v."""
    accepted = []
    need = C["table_size"]
    while sum(len(a) for a in accepted) < need:
        states = lcg_states(uniform_state, 69069, 2 * 32768)
        uniform_state = int(states[-1])
        draws = ((states & np.uint32(0xFFFFFF00)).astype(np.float64) / 4294967296.0)
        draws = draws.astype(np.float32).astype(np.float64)
        u, v = draws[0::2], draws[1::2]
        x = u * 16.0 - 8.0
        accepted.append(x[np.exp(-x * x / 8.0) >= v])
    return np.concatenate(accepted)[:need].astype(np.float32)


def gaussians(table, index_state, count, chunk=1 << 20):
    """count Gaussian values: half the sum of eight table entries picked by the index draws."""
    out = np.empty(count, np.float32)
    powers = np.cumprod(np.full(8 * chunk, 253, dtype=np.uint32))
    sums = np.cumsum(np.concatenate((np.ones(1, np.uint32), powers[:-1])), dtype=np.uint32)
    table64 = table.astype(np.float64)
    for at in range(0, count, chunk):
        n = min(chunk, count - at)
        states = (powers[:8 * n] * np.uint32(index_state) + sums[:8 * n]) & np.uint32(MASK24)
        index_state = int(states[-1])
        picked = table64[states >> 11].reshape(n, 8)  # (state >> 8) / 8
        out[at:at + n] = (picked.sum(axis=1) / 2.0).astype(np.float32)  # exact sums
    return out


def fir_in_order(x, taps):
    """The speech-shape filter with each output's taps summed from the first, as the
    processor does: bit-identical, and slower than numpy.convolve."""
    y = np.zeros_like(x)
    for k, h in enumerate(taps):
        y[k:] += h * x[:x.size - k]
    return y


def numpy_degrade(x, q, seed=0, exact=False):
    """Mode M on int16 samples x; returns the unrounded output in 16-bit scale."""
    q = float(np.float32(q))
    gain = 10.0 ** (q * -0.05) * C["noise_gain_ref"]
    uniform_state, index_state = seed_start(seed)
    table = gauss_table(uniform_state)
    noise = gaussians(table, index_state, x.size).astype(np.float64) * gain
    high = sosfilt(C["sos"], noise)
    shaped = fir_in_order(high, C["taps"]) if exact else np.convolve(high, C["taps"])[:x.size]
    xd = x.astype(np.float64)
    dc_removed = lfilter([1.0], [1.0, -C["dc_pole"]], np.diff(xd, prepend=0.0))
    return (1.0 + shaped) * dc_removed


def to_sample(v):
    """Half away from zero, saturated: the processor's rounding."""
    r = np.trunc(np.clip(v + np.copysign(0.5, v), -32768.0, 32767.0))
    return np.where(np.isnan(v), 0, r).astype(np.int16)


# ---------------------------------------------------------------------------

def speech(minutes):
    sample = np.fromfile(ROOT / "samples" / "speech48k.raw", dtype="<i2").astype(np.int16)
    return np.resize(sample, int(minutes * 60 * RATE))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def closeness(x, q, seed, exact):
    """How the NumPy result compares with talverno's: values before rounding (talverno's
    float64 form gives them) and the int16 samples."""
    mine = numpy_degrade(x, q, seed, exact)
    theirs = talverno.degrade(x / 32768.0, q, "M", seed=seed, sample_rate=RATE) * 32768.0
    samples = talverno.degrade(x, q, "M", seed=seed, sample_rate=RATE)
    return (np.abs(mine - theirs).max(), int(np.count_nonzero(mine != theirs)),
            int(np.count_nonzero(to_sample(mine) != samples)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the speech")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds (median)")
    parser.add_argument("--q", type=float, default=20.0)
    parser.add_argument("--exact-seconds", type=float, default=20.0,
                        help="length of the bit-identity check of the in-order NumPy form")
    parser.add_argument("--thread-rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"talverno {talverno.__version__} from {pathlib.Path(talverno.__file__).parent}")

    short = speech(args.exact_seconds / 60)
    for seed in (0, 1):
        worst, values, samples = closeness(short, args.q, seed, exact=True)
        print(f"NumPy, taps in order, {args.exact_seconds:g} s, seed {seed}: {values} values "
              f"and {samples} samples differ from talverno")
        if values or samples:
            print("  the NumPy form is not the processor: its timing means nothing")
            return 1

    x = speech(args.minutes)
    worst, values, samples = closeness(x, args.q, 0, exact=False)
    print(f"NumPy with numpy.convolve, {args.minutes:g} min: largest difference before "
          f"rounding {worst:.3g} (16-bit scale), {values} of {x.size} values differ, "
          f"{samples} samples differ after rounding")

    fast, slow = [], []
    for r in range(args.rounds):
        fast.append(timed(lambda: talverno.degrade(x, args.q, "M", sample_rate=RATE)))
        slow.append(timed(lambda: to_sample(numpy_degrade(x, args.q))))
        print(f"  round {r + 1}/{args.rounds}: talverno {fast[-1]:.3f} s, NumPy/SciPy "
              f"{slow[-1]:.3f} s", flush=True)
    f, s = statistics.median(fast), statistics.median(slow)
    print(f"{args.minutes:g} min of speech, mode M, Q = {args.q:g}, wall time, median of "
          f"{args.rounds}: talverno.degrade {f:.3f} s, NumPy/SciPy {s:.3f} s, ratio {s / f:.1f}")

    # Threads: four arrays, each a quarter of the speech.
    parts = [np.ascontiguousarray(p) for p in np.array_split(x, 4)]

    def in_a_row():
        return [talverno.degrade(p, args.q, "M", seed=i, sample_rate=RATE) for i, p in enumerate(parts)]

    with ThreadPoolExecutor(4) as pool:
        def at_once():
            return list(pool.map(lambda i: talverno.degrade(parts[i], args.q, "M", seed=i, sample_rate=RATE),
                                 range(4)))

        same = all(np.array_equal(a, b) for a, b in zip(in_a_row(), at_once()))
        one, four = [], []
        for r in range(args.thread_rounds):
            one.append(timed(in_a_row))
            four.append(timed(at_once))
    o, t = statistics.median(one), statistics.median(four)
    verdict = "ok" if t < 0.5 * o and same else "FAILED"
    print(f"threads: 4 arrays of {parts[0].size / RATE / 60:g} min, median of "
          f"{args.thread_rounds}: one thread {o:.3f} s, four threads {t:.3f} s, ratio "
          f"{t / o:.2f} (must be below 0.5), same results: {same}: {verdict}")

    # Helper threads of one stream per channel, with the rate converted there and back.
    y = np.resize(x, int(args.minutes * 60 * 44100))

    def helpers(n):
        return talverno.degrade(y, args.q, "M", rate=44100, resample=True, threads=n)

    same_helpers = np.array_equal(helpers(1), helpers(4))
    one, four = [], []
    for r in range(args.thread_rounds):
        one.append(timed(lambda: helpers(1)))
        four.append(timed(lambda: helpers(4)))
    o, t = statistics.median(one), statistics.median(four)
    helper_verdict = "ok" if t <= 0.6 * o and same_helpers else "FAILED"
    print(f"helper threads: {args.minutes:g} min at 44.1 kHz with resample=True, median of "
          f"{args.thread_rounds}: threads=1 {o:.3f} s, threads=4 {t:.3f} s, ratio {t / o:.2f} "
          f"(must be at most 0.6), same results: {same_helpers}: {helper_verdict}")
    return 0 if verdict == "ok" and helper_verdict == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
