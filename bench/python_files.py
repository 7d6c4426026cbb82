#!/usr/bin/python3
"""Files from Python: process_file in a loop and talverno.dask.degrade_manifest on a two-worker
LocalCluster against `talverno --batch --jobs 2`, each with and without the measurements of
the run report (the SNR and the P.56 levels of every row).

Makes a corpus of FILES utterances of 1.5 to 3 s (pieces of the bundled sample) as 16-bit
WAV and FLAC at 48 and 16 kHz (the 16 kHz ones resampled), and a manifest of them; pins this
process, and so the program, the cluster's workers and everything else it starts, to two
processors; then runs, alternately, ROUNDS rounds of:

  batch           talverno --batch manifest --jobs 2 --resample
  batch report    the same with --report (measured)
  dask            degrade_manifest(client, manifest, resample=True), 2 workers of 1 thread
  dask measured   the same with measure=True (the fields of --report)
  loop            process_file(...) for every row, one after another, in this process
  loop measured   the same with measure=True

and prints each one's median wall time and the ratios that matter: dask / batch with the same
report fields, measured / unmeasured. The cluster is started once, before the rounds, and
warmed up; its start is not counted. Every run must write the same bytes. The load (uptime)
is printed before and after.

    /usr/bin/python3 bench/python_files.py                    # 300 files, 5 rounds
    /usr/bin/python3 bench/python_files.py --files 100 --rounds 3 --cpus 2,3

Build first, with the module:
cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PYTHON=ON && cmake --build build/Release -j
"""
import argparse
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import wave

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "Release" / "python"))

import numpy as np  # noqa: E402

import talverno  # noqa: E402
import talverno.dask  # noqa: E402

PROGRAM = ROOT / "build" / "Release" / "talverno"


def make_corpus(folder, files):
    sample = np.fromfile(ROOT / "samples" / "speech48k.raw", dtype="<i2")
    rng = np.random.default_rng(5)
    rows = ["input,output,q,mode,seed"]
    for i in range(files):
        rate = 48000 if i % 2 == 0 else 16000
        frames = int(rng.uniform(1.5, 3.0) * 48000)
        start = int(rng.integers(0, len(sample) - frames))
        x = sample[start:start + frames]
        if rate == 16000:
            x = x[::3]
        path = folder / f"u{i:04d}.wav"
        with wave.open(str(path), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(x.astype("<i2").tobytes())
        if i % 4 >= 2:  # a quarter of each rate as FLAC: the program's copy (mode S)
            flac = path.with_suffix(".flac")
            subprocess.run([str(PROGRAM), "--resample", str(path), str(flac), "0", "S"],
                           check=True, stdout=subprocess.DEVNULL)
            path.unlink()
            path = flac
        rows.append(f"{path},{{out}}/o{i:04d}.wav,{5 + i % 25},M,{i}")
    return "\n".join(rows) + "\n"


def outputs_digest(out):
    h = hashlib.sha256()
    for p in sorted(out.iterdir()):
        h.update(p.name.encode())
        h.update(p.read_bytes())
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default=None,
                        help="the two processors to pin to (default: the last two allowed)")
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else allowed[-2:]
    os.sched_setaffinity(0, cpus)
    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}; pinned to processors {cpus}", flush=True)

    from dask.distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        folder = pathlib.Path(d)
        template = make_corpus(folder, args.files)
        outs = {}

        def manifest(name):
            out = folder / f"out-{name}"
            out.mkdir(exist_ok=True)
            path = folder / f"{name}.csv"
            path.write_text(template.replace("{out}", str(out)))
            outs[name] = out
            return path

        def batch(name, report):
            m = manifest(name)
            extra = ["--report", str(folder / f"{name}.jsonl")] if report else []
            subprocess.run([str(PROGRAM), "--batch", str(m), "--jobs", "2", "--resample",
                            *extra], check=True, stdout=subprocess.DEVNULL)

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:

            def dask(name, measure):
                frame = talverno.dask.degrade_manifest(client, manifest(name), resample=True,
                                                       measure=measure)
                assert (frame.status == "ok").all()
                if measure:
                    assert frame.snr_db.notna().all()

            def loop(name, measure):
                m = manifest(name)
                rows, _ = talverno._talverno.parse_manifest(m.read_text(), 0)
                for row, inp, out, q, _, mode, seed in rows:
                    talverno.process_file(inp, out, q, mode, seed, resample=True,
                                          measure=measure)

            runs = [("batch", lambda: batch("batch", False)),
                    ("batch report", lambda: batch("batch-report", True)),
                    ("dask", lambda: dask("dask", False)),
                    ("dask measured", lambda: dask("dask-measured", True)),
                    ("loop", lambda: loop("loop", False)),
                    ("loop measured", lambda: loop("loop-measured", True))]
            dask("warm-up", True)
            times = {name: [] for name, _ in runs}
            for r in range(args.rounds):
                order = runs if r % 2 == 0 else runs[::-1]  # alternate the order, too
                for name, run in order:
                    t0 = time.perf_counter()
                    run()
                    times[name].append(time.perf_counter() - t0)
        digests = {name: outputs_digest(out) for name, out in outs.items()}
        assert len(set(digests.values())) == 1, "runs wrote different bytes"

    med = {name: statistics.median(t) for name, t in times.items()}
    print(f"{args.files} files, {args.rounds} rounds, medians (min ... max):")
    for name, t in times.items():
        print(f"  {name:14s} {med[name]:7.3f} s  ({min(t):.3f} ... {max(t):.3f})")
    print("ratios of the medians:")
    for a, b in [("dask", "batch"), ("dask measured", "batch report"),
                 ("batch report", "batch"), ("dask measured", "dask"),
                 ("loop measured", "loop")]:
        print(f"  {a} / {b}: {med[a] / med[b]:.3f}")
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
