#!/usr/bin/python3
"""Whole-run speed of talverno against its plain build, from the same runs.

Makes a speech input of the given length (the bundled sample repeated), then
runs the fast program and the plain build alternately, several rounds, with
standard output to /dev/null, and prints the median CPU times (user + system),
their ratio, the peak resident memory, and whether the output files agree.

    /usr/bin/python3 bench/compare.py                      # 10 minutes, mode M, Q = 20
    /usr/bin/python3 bench/compare.py --fast build/Portable/talverno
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
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        peak = max(peak, read_hwm(pid, program))
        time.sleep(0.01)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, peak


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", default=str(ROOT / "build/Release/talverno"))
    ap.add_argument("--plain", default=str(ROOT / "build/Plain/talverno"))
    ap.add_argument("--no-plain", action="store_true", help="time the fast program alone")
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--q", default="20")
    ap.add_argument("--mode", default="M")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="talverno-bench-") as tmp:
        src = os.path.join(tmp, "input.raw")
        make_input(src, args.minutes)
        samples = os.path.getsize(src) // 2
        fast_out = os.path.join(tmp, "fast.raw")
        plain_out = os.path.join(tmp, "plain.raw")
        fast_t, plain_t, fast_m, plain_m = [], [], [], []
        for _ in range(args.rounds):
            t, m = run(args.fast, [src, fast_out, args.q, args.mode])
            fast_t.append(t)
            fast_m.append(m)
            if not args.no_plain:
                t, m = run(args.plain, [src, plain_out, args.q, args.mode])
                plain_t.append(t)
                plain_m.append(m)
        ft = statistics.median(fast_t)
        print(f"input: {samples} samples ({samples / RATE / 60:.1f} min at 48 kHz), "
              f"mode {args.mode}, Q = {args.q}, {args.rounds} rounds")
        print(f"fast : {args.fast}")
        print(f"  CPU {ft:.3f} s (median; all: {' '.join(f'{t:.3f}' for t in fast_t)}), "
              f"{samples / ft / 1e6:.2f} M samples/s, {samples / RATE / ft:.0f}x real time, "
              f"peak RSS {max(fast_m) / 1024:.1f} MiB")
        if not args.no_plain:
            pt = statistics.median(plain_t)
            same = filecmp.cmp(fast_out, plain_out, shallow=False)
            print(f"plain: {args.plain}")
            print(f"  CPU {pt:.3f} s (median; all: {' '.join(f'{t:.3f}' for t in plain_t)}), "
                  f"{samples / pt / 1e6:.2f} M samples/s, {samples / RATE / pt:.0f}x real time, "
                  f"peak RSS {max(plain_m) / 1024:.1f} MiB")
            print(f"ratio plain / fast: {pt / ft:.1f}")
            print(f"outputs identical: {'yes' if same else 'NO'}")
            if not same:
                sys.exit(1)


if __name__ == "__main__":
    main()
