#!/usr/bin/python3
"""Batch throughput: one process for a whole corpus against one process per file.

Makes a corpus of FILES headerless inputs of SECONDS each (the bundled
sample, each file starting at its own offset), then runs, alternately and
several rounds, with all output to /dev/null:

  loop      one talverno process per file, one after another (the shell-loop way)
  batch 1   talverno --batch with --jobs 1
  batch N   talverno --batch with --jobs N, N the processor count (and any --jobs given)
  shards N  N talverno --batch processes at once, each with --jobs 1 and its own
            --shard K/N: the machine's own limit for N independent processes,
            the yardstick for what --jobs N can reach on it
  one file  one talverno process on one file of the whole corpus's audio (the
            inputs one after another): the rate a stream reaches with no file's
            set-up, the yardstick of the audio per CPU second

It prints, from the medians: wall time, CPU time (user + system) per file,
files per second, the real-time factor, the speed-up over batch 1, the
efficiency (speed-up / jobs), the ratio to the shell loop and the audio per
CPU second as a ratio to the one file's. It checks that every run wrote the
same bytes.

    /usr/bin/python3 bench/batch_throughput.py                  # 200 files of 10 s, 5 rounds
    /usr/bin/python3 bench/batch_throughput.py --jobs 4 8 --rounds 3
    /usr/bin/python3 bench/batch_throughput.py --dir /dev/shm          # files in memory

Build first: cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release && cmake --build build/Release -j
"""
import argparse
import filecmp
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 48000


def make_corpus(folder, files, seconds):
    sample = (ROOT / "samples" / "speech48k.raw").read_bytes()
    want = int(seconds * RATE) * 2
    inputs = []
    for i in range(files):
        start = (i * 7919 * 2) % len(sample)
        data = bytearray()
        pos = start
        while len(data) < want:
            piece = sample[pos: pos + want - len(data)]
            data += piece
            pos = 0
        path = folder / f"in{i:04d}.raw"
        path.write_bytes(bytes(data))
        inputs.append(path)
    return inputs


def timed(cmd, **kw):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def timed_together(cmds):
    """Runs the commands at once; wall time until the last ends, and their CPU time."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in cmds]
    codes = [p.wait() for p in procs]
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if any(codes):
        raise subprocess.CalledProcessError(max(codes), cmds[0])
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "Release" / "talverno"))
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--jobs", type=int, nargs="*", default=[])
    ap.add_argument("--q", default="20")
    ap.add_argument("--mode", default="M")
    ap.add_argument("--dir", help="make the corpus and outputs in this folder (e.g. /dev/shm)")
    args = ap.parse_args()
    procs = len(os.sched_getaffinity(0))
    load_before = os.getloadavg()[0]
    jobs = sorted(set([procs] + args.jobs))

    with tempfile.TemporaryDirectory(prefix="talverno-batch-bench-", dir=args.dir) as tmp:
        tmp = pathlib.Path(tmp)
        inputs = make_corpus(tmp, args.files, args.seconds)
        kinds = (["loop", "batch 1"] + [f"batch {j}" for j in jobs if j != 1]
                 + [f"shards {procs}"])
        manifests = {}
        for kind in kinds:
            out = tmp / kind.replace(" ", "")
            out.mkdir()
            m = tmp / (kind.replace(" ", "") + ".csv")
            m.write_text("input,output,q,mode\n" + "".join(
                f"{p},{out / p.name},{args.q},{args.mode}\n" for p in inputs))
            manifests[kind] = (m, out)
        whole = tmp / "whole.raw"
        with open(whole, "wb") as f:
            for p in inputs:
                f.write(p.read_bytes())
        loop_script = tmp / "loop.sh"
        out = manifests["loop"][1]
        loop_script.write_text(
            f'for f in {tmp}/in*.raw; do "{args.program}" "$f" "{out}/$(basename "$f")" '
            f'{args.q} {args.mode} >/dev/null || exit 1; done\n')

        results = {k: [] for k in kinds + ["one file"]}
        for r in range(args.rounds):
            results["one file"].append(timed([args.program, "--threads", "1", str(whole),
                                              str(tmp / "whole-out.raw"), args.q, args.mode]))
            for kind in kinds:
                if kind == "loop":
                    results[kind].append(timed(["sh", str(loop_script)]))
                else:
                    n = kind.split()[1]
                    m, _ = manifests[kind]
                    if kind.startswith("shards"):
                        results[kind].append(timed_together(
                            [[args.program, "--batch", str(m), "--shard", f"{k}/{n}", "--jobs", "1",
                              "--quiet"] for k in range(int(n))]))
                    else:
                        results[kind].append(
                            timed([args.program, "--batch", str(m), "--jobs", n, "--quiet"]))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

        same = all(filecmp.cmp(manifests["loop"][1] / p.name, manifests[k][1] / p.name, shallow=False)
                   for k in kinds for p in inputs)

        audio = args.files * args.seconds
        med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v))
               for k, v in results.items()}
        one = med["batch 1"][0]
        loop = med["loop"][0]
        print(f"{args.files} files of {args.seconds:g} s, mode {args.mode}, Q = {args.q}; "
              f"{procs} processors; files in {pathlib.Path(tmp).parent}; "
              f"median of {args.rounds} alternating rounds; load average before: "
              f"{load_before:.1f}, after: {os.getloadavg()[0]:.1f}")
        one_file_cpu = med["one file"][1]
        print(f"one file of {audio:g} s: {med['one file'][0]:.2f} s wall, {one_file_cpu:.2f} s CPU")
        print("| Run | Jobs | Wall time | CPU per file | Files per second | Real-time factor | "
              "Speed-up over 1 job | Efficiency | Ratio to the shell loop | "
              "Audio per CPU second, to one file's |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for kind in kinds:
            wall, cpu = med[kind]
            j = 1 if kind == "loop" else int(kind.split()[1])
            name = {"loop": "shell loop, one process per file",
                    "shards": f"{j} processes at once, one shard each"}.get(kind.split()[0], "--batch")
            speed = one / wall
            print(f"| {name} | {j} | {wall:.2f} s | {cpu / args.files * 1000:.1f} ms | "
                  f"{args.files / wall:.0f} | {audio / wall:.0f}x | {speed:.2f} | "
                  f"{speed / j:.2f} | {loop / wall:.2f} | {one_file_cpu / cpu:.3f} |")
        print("outputs identical:", "yes" if same else "NO")
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
