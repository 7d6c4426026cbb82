#!/usr/bin/python3
"""Whole-run speed of talverno against its plain build, from the same runs.

Makes a speech input of the given length (the bundled sample repeated), then
runs the fast program and the plain build alternately, several rounds, with
standard output to /dev/null, and prints the median CPU times (user + system)
and wall times, their ratio, the peak resident memory, and whether the output
files agree. In the same rounds it runs the fast program with `--threads N`
for each count of --threads, and, with --library, one stream of the library
from file to file (bench/stream_run.cpp, calls of 65536 samples) with each
count, and prints the same figures for each.

    /usr/bin/python3 bench/compare.py                      # 10 minutes, mode M, Q = 20
    /usr/bin/python3 bench/compare.py --fast build/Portable/talverno --threads ''
    /usr/bin/python3 bench/compare.py --threads 1,2,3,6 --no-plain --library
    /usr/bin/python3 bench/compare.py --minutes 5600 --rounds 1 --no-plain   # ~1 GB input

Build the programs first (from the project root):
    cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release && cmake --build build/Release -j
    cmake -S . -B build/Portable -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PORTABLE_ONLY=ON && cmake --build build/Portable -j
    cmake -S . -B build/Plain -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PLAIN=ON && cmake --build build/Plain -j
"""
import argparse
import filecmp
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 48000


def make_input(path, minutes):
    sample = (ROOT / "samples" / "speech48k.raw").read_bytes()
    want = int(minutes * 60 * RATE) * 2
    with open(path, "wb") as f:
        left = want
        while left > 0:
            piece = sample[: min(left, len(sample))]
            f.write(piece)
            left -= len(piece)


def read_hwm(pid, program):
    """Peak resident memory of the running program in KiB (VmHWM), or 0
    while the child has not yet become the program."""
    try:
        if os.readlink(f"/proc/{pid}/exe") != os.path.realpath(program):
            return 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(program, args):
    """Runs one program; returns (cpu seconds, peak resident KiB).

    The peak is read from the program's own memory map while it runs (the
    rusage figure would include this script's memory from before the exec).
    """
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            os.execv(program, [program] + args)
        finally:
            os._exit(127)
    peak = 0
    start = time.monotonic()
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        peak = max(peak, read_hwm(pid, program))
        time.sleep(0.01)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall, peak


def report(label, program, cpu, wall, peak, samples):
    c = statistics.median(cpu)
    w = statistics.median(wall)
    print(f"{label}: {program}")
    print(f"  CPU {c:.3f} s (median; all: {' '.join(f'{t:.3f}' for t in cpu)}), "
          f"wall {w:.3f} s (median; all: {' '.join(f'{t:.3f}' for t in wall)}), "
          f"{samples / c / 1e6:.2f} M samples/s of CPU, {samples / RATE / c:.0f}x real time, "
          f"peak RSS {max(peak) / 1024:.1f} MiB")
    return c, w


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", default=str(ROOT / "build/Release/talverno"))
    ap.add_argument("--plain", default=str(ROOT / "build/Plain/talverno"))
    ap.add_argument("--stream-run", default=str(ROOT / "build/Release/bench/talverno_stream_run"),
                    help="the stream tool of bench/ (built with -DTALVERNO_BENCH=ON)")
    ap.add_argument("--threads", default="1,6",
                    help="thread counts for the program's --threads (and the stream tool), "
                         "comma-separated; empty for none")
    ap.add_argument("--library", action="store_true",
                    help="also time the stream tool with each thread count")
    ap.add_argument("--no-plain", action="store_true", help="time the fast program alone")
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--q", default="20")
    ap.add_argument("--mode", default="M")
    args = ap.parse_args()
    counts = [int(n) for n in args.threads.split(",") if n.strip()]
    library = counts if args.library else []
    if library and not os.path.exists(args.stream_run):
        print(f"note: {args.stream_run} not built; no stream runs")
        library = []

    with tempfile.TemporaryDirectory(prefix="talverno-bench-") as tmp:
        src = os.path.join(tmp, "input.raw")
        make_input(src, args.minutes)
        samples = os.path.getsize(src) // 2
        fast_out = os.path.join(tmp, "fast.raw")
        plain_out = os.path.join(tmp, "plain.raw")
        times = {}  # label -> (cpu list, wall list, peak list)

        def timed(label, program, argv):
            cpu, wall, peak = run(program, argv)
            entry = times.setdefault(label, ([], [], []))
            entry[0].append(cpu)
            entry[1].append(wall)
            entry[2].append(peak)

        for _ in range(args.rounds):
            timed("fast", args.fast, [src, fast_out, args.q, args.mode])
            if not args.no_plain:
                timed("plain", args.plain, [src, plain_out, args.q, args.mode])
            for n in counts:
                out = os.path.join(tmp, f"threads{n}.raw")
                timed(f"--threads {n}", args.fast,
                      ["--threads", str(n), src, out, args.q, args.mode])
            for n in library:
                out = os.path.join(tmp, f"stream{n}.raw")
                timed(f"stream, {n} thread{'s' if n > 1 else ''}", args.stream_run,
                      [src, out, args.q, args.mode, str(n)])
        print(f"input: {samples} samples ({samples / RATE / 60:.1f} min at 48 kHz), "
              f"mode {args.mode}, Q = {args.q}, {args.rounds} rounds")
        ft, _ = report("fast", args.fast, *times["fast"], samples)
        ok = True
        if not args.no_plain:
            pt, _ = report("plain", args.plain, *times["plain"], samples)
            print(f"ratio plain / fast (CPU): {pt / ft:.1f}")
            same = filecmp.cmp(fast_out, plain_out, shallow=False)
            print(f"fast and plain outputs identical: {'yes' if same else 'NO'}")
            ok = ok and same
        for what, program, ns, name in (("--threads {}", args.fast, counts, "threads{}.raw"),
                                        ("stream, {} threads", args.stream_run, library,
                                         "stream{}.raw")):
            one = None
            for n in ns:
                label = what.format(n)
                if label.startswith("stream") and n == 1:
                    label = "stream, 1 thread"
                c, w = report(label, program, *times[label], samples)
                if one is None:
                    one = (c, w)
                else:
                    print(f"  against the first count: wall x {w / one[1]:.2f}, "
                          f"CPU x {c / one[0]:.2f}")
                same = filecmp.cmp(fast_out, os.path.join(tmp, name.format(n)), shallow=False)
                print(f"  output identical to the program's: {'yes' if same else 'NO'}")
                ok = ok and same
        if not ok:
            sys.exit(1)


if __name__ == "__main__":
    main()
