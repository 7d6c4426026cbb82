#!/usr/bin/python3
"""How independent the noise of different seeds is, and whether their tables stay Gaussian.

Dumps the Gaussian values each seed's stream draws (before gain and filters)
with the talverno_gaussian_dump benchmark program, then prints:

  * the largest normalised cross-correlation |r(lag)| over every pair of
    seeds and every lag in +-max-lag samples, with the pair and the lag, and
    the five most correlated pairs;
    r(lag) = sum a[n] b[n+lag] / (|a| |b|) on zero-mean values, by FFT;
  * each seed's own autocorrelation maximum over lags 1 ... max-lag, for
    reference;
  * for a few seeds, the Gaussian table's mean, standard deviation and a
    Kolmogorov-Smirnov test against the normal distribution of deviation 2
    truncated to [-8, 8) that the table is drawn from.

A shifted copy of one sequence gives 1, less the part shifted out (the script
checks its method on one);
independent white sequences of this length give about the figure printed as
the white-noise level. Exits 1 when the pairwise maximum is not below the
target, 0 otherwise.

    /usr/bin/python3 tools/seed_correlation.py               # seeds 0 ... 19, one minute each
    /usr/bin/python3 tools/seed_correlation.py --seeds 40 --seconds 30
    /usr/bin/python3 tools/seed_correlation.py --dump build/Release/bench/talverno_gaussian_dump

Build the dump program first (from the project root):
    cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release -DTALVERNO_BENCH=ON
    cmake --build build/Release -j 8 --target talverno_gaussian_dump
"""
import argparse
import math
import pathlib
import subprocess
import sys

import numpy as np
import scipy.fft
import scipy.stats

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 48000
TABLE_SIZE = 8192
TABLE_SEEDS = (0, 1, 7, 19)


def dump(program, *args):
    """The float32 values the dump program writes for args."""
    try:
        done = subprocess.run([str(program), *map(str, args)], capture_output=True, check=False)
    except OSError as e:
        sys.exit(f"seed_correlation: can't run {program}: {e.strerror} "
                 "(build it with -DTALVERNO_BENCH=ON, or give its path with --dump)")
    if done.returncode != 0:
        sys.exit(f"seed_correlation: {program} failed: {done.stderr.decode().strip()}")
    return np.frombuffer(done.stdout, dtype=np.float32)


def lags_of(corr, max_lag):
    """Circular correlation values at lags -max_lag ... max_lag, in that order."""
    return np.concatenate((corr[-max_lag:], corr[: max_lag + 1]))


def peak(values, lags):
    at = int(np.argmax(np.abs(values)))
    return float(values[at]), int(lags[at])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dump", type=pathlib.Path,
                        default=ROOT / "build" / "Release" / "bench" / "talverno_gaussian_dump",
                        help="the talverno_gaussian_dump program")
    parser.add_argument("--seeds", type=int, default=20, help="seeds 0 ... N-1 (default 20)")
    parser.add_argument("--seconds", type=float, default=60.0, help="length per seed (default 60)")
    parser.add_argument("--max-lag", type=int, default=RATE, help="largest lag (default 48000)")
    parser.add_argument("--target", type=float, default=0.03,
                        help="the pairwise maximum must stay below this (default 0.03)")
    args = parser.parse_args()
    if args.seeds < 2 or args.seconds <= 0 or args.max_lag < 1:
        parser.error("need at least 2 seeds, a positive length and a lag of at least 1")

    count = int(round(args.seconds * RATE))
    if args.max_lag >= count:
        parser.error("--max-lag must be shorter than the sequences")
    size = scipy.fft.next_fast_len(count + args.max_lag, real=True)  # no wrap-around at these lags
    lags = np.arange(-args.max_lag, args.max_lag + 1)

    print(f"{args.seeds} seeds x {count} values, lags +-{args.max_lag}, FFT size {size}")
    spectra, norms, self_peaks = [], [], []
    for seed in range(args.seeds):
        print(f"\rdumping and transforming seed {seed + 1} of {args.seeds}", end="",
              file=sys.stderr, flush=True)
        a = dump(args.dump, seed, count).astype(np.float64)
        if a.size != count:
            sys.exit(f"seed_correlation: {args.dump} gave {a.size} values, not {count}")
        a -= a.mean()
        norm = float(np.sqrt(np.dot(a, a)))
        spectrum = scipy.fft.rfft(a, size, workers=-1)
        auto = scipy.fft.irfft(spectrum * np.conj(spectrum), size, workers=-1)
        self_peaks.append(peak(auto[1 : args.max_lag + 1] / (norm * norm),
                               np.arange(1, args.max_lag + 1)))
        if seed == 0:
            # The method on a shifted copy: seed 0 against itself moved by `shift`.
            shift = args.max_lag // 4 + 1
            b = np.zeros(count)
            b[shift:] = a[: count - shift]
            b -= b.mean()
            cross = scipy.fft.irfft(np.conj(spectrum) * scipy.fft.rfft(b, size, workers=-1), size,
                                    workers=-1)
            check = peak(lags_of(cross, args.max_lag) / (norm * np.sqrt(np.dot(b, b))), lags)
        spectra.append(spectrum)
        norms.append(norm)
    print(file=sys.stderr)

    pairs = []
    total = args.seeds * (args.seeds - 1) // 2
    for i in range(args.seeds):
        for j in range(i + 1, args.seeds):
            print(f"\rpair {len(pairs) + 1} of {total}", end="", file=sys.stderr, flush=True)
            cross = scipy.fft.irfft(np.conj(spectra[i]) * spectra[j], size, workers=-1)
            r, lag = peak(lags_of(cross, args.max_lag) / (norms[i] * norms[j]), lags)
            pairs.append((abs(r), r, lag, i, j))
    print(file=sys.stderr)
    pairs.sort(reverse=True)

    white = math.sqrt(2.0 * math.log(total * lags.size)) / math.sqrt(count)
    print(f"method check: seed 0 against itself shifted by {shift}: "
          f"r = {check[0]:.6f} at lag {check[1]} "
          f"(about {math.sqrt((count - shift) / count):.6f}: the copy loses its last {shift})")
    print(f"white-noise level for {total} pairs x {lags.size} lags: about {white:.4f}")
    print("most correlated pairs (r = sum a[n] b[n+lag] / (|a| |b|)):")
    for _, r, lag, i, j in pairs[:5]:
        print(f"  seeds {i:2d} and {j:2d}: r = {r:+.5f} at lag {lag:+d}")
    maxima = np.array([p[0] for p in pairs])
    print(f"per-pair maxima: median {np.median(maxima):.5f}, smallest {maxima.min():.5f}")
    worst = pairs[0]
    print(f"pairwise maximum |r| = {worst[0]:.5f} (seeds {worst[3]} and {worst[4]}, "
          f"lag {worst[2]:+d}); target below {args.target}")

    print(f"own autocorrelation maximum over lags 1 ... {args.max_lag}:")
    for seed, (r, lag) in enumerate(self_peaks):
        print(f"  seed {seed:2d}: r = {r:+.5f} at lag {lag}")

    truncated = scipy.stats.truncnorm(-4.0, 4.0, loc=0.0, scale=2.0)
    print(f"tables ({TABLE_SIZE} entries) against a normal of deviation 2 truncated to [-8, 8) "
          f"(mean 0, deviation {truncated.std():.4f}):")
    for seed in TABLE_SEEDS:
        table = dump(args.dump, "--table", seed).astype(np.float64)
        if table.size != TABLE_SIZE:
            sys.exit(f"seed_correlation: {args.dump} gave a table of {table.size} entries")
        ks = scipy.stats.kstest(table, truncated.cdf)
        print(f"  seed {seed:2d}: mean {table.mean():+.4f}, deviation {table.std():.4f}, "
              f"range [{table.min():+.3f}, {table.max():+.3f}], "
              f"KS D = {ks.statistic:.4f}, p = {ks.pvalue:.3f}")

    return 0 if worst[0] < args.target else 1


if __name__ == "__main__":
    sys.exit(main())
