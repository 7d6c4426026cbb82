"""1,000 utterances of 3 s at 48 kHz, int16 (windows of the bundled sample, utterance i with
seed i), through the ways a Python data pipeline runs the module:

    a plain loop of degrade(x[i], seed=i)
    degrade_batch on one and on four threads (seeds 0 ... 999)
    a torch DataLoader with 4 workers (forked, the Linux default), one item at a time:
        degrade(x[i], seed=i), and the keyed Degrade(key=i) on tensors; and the latter in
        batches of 50 (each worker stacks its items, one tensor handed over per batch)
    the keyed Degrade in a forked multiprocessing pool of 4

The loop, the batch and the DataLoader with degrade give the same arrays (checked once before
the timing). The runs alternate, round after round, so that the machine's load falls on all
of them alike; each prints its times and their median. Without torch the DataLoader runs are
left out.

    PYTHONPATH=build/Release/python /usr/bin/python3 bench/python_pipelines.py [rounds]
"""
import multiprocessing
import os
import pathlib
import statistics
import sys
import time

import numpy as np

import talverno

N, RATE, SECONDS, Q = 1000, 48000, 3, 10.0
SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "samples" / "speech48k.raw"


def utterances():
    """N windows of SECONDS of the sample, each starting 997 frames after the last (wrapping)."""
    speech = np.fromfile(SAMPLE, dtype="<i2").astype(np.int16)
    frames = RATE * SECONDS
    starts = (np.arange(N) * 997) % (speech.size - frames + 1)
    return np.stack([speech[s:s + frames] for s in starts])


X = utterances()
T = talverno.Degrade(q=(0.0, 30.0), sample_rate=RATE, seed=5)


def plain_loop():
    return [talverno.degrade(X[i], Q, "M", i, sample_rate=RATE) for i in range(N)]


def batch(workers):
    return lambda: talverno.degrade_batch(X, Q, "M", 0, sample_rate=RATE, workers=workers)


def keyed(i):
    return T(X[i], key=i)


def pool4():
    with multiprocessing.get_context("fork").Pool(4) as pool:
        return pool.map(keyed, range(N), chunksize=16)


def loaders():
    """The DataLoader runs, or none without torch."""
    try:
        import torch
        import torch.utils.data as data
    except ImportError:
        return []

    class Seeded(data.Dataset):
        def __len__(self):
            return N

        def __getitem__(self, i):
            return talverno.degrade(X[i], Q, "M", i, sample_rate=RATE)

    class Keyed(data.Dataset):
        def __len__(self):
            return N

        def __getitem__(self, i):
            return T(torch.from_numpy(X[i]), key=i)

    def run(dataset, batch_size=None):
        return lambda: list(data.DataLoader(dataset, batch_size=batch_size, num_workers=4))

    return [("DataLoader, 4 workers, degrade", run(Seeded())),
            ("DataLoader, 4 workers, Degrade", run(Keyed())),
            ("the same, batches of 50", run(Keyed(), 50))]


def check(runs):
    """The loop, the batch and the seeded DataLoader give one result."""
    want = np.stack(plain_loop())
    for name, run in runs:
        if name.startswith(("degrade_batch", "DataLoader, 4 workers, degrade")):
            got = np.stack([np.asarray(y) for y in run()])
            assert np.array_equal(got, want), name


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    runs = [("plain loop of degrade", plain_loop), ("degrade_batch, workers=1", batch(1)),
            ("degrade_batch, workers=4", batch(4)), *loaders(),
            ("Degrade in a forked pool of 4", pool4)]
    print(f"{N} utterances of {SECONDS} s, int16 at {RATE} Hz; {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.2f} at the start")
    check(runs)
    times = {name: [] for name, _ in runs}
    for _ in range(rounds):
        for name, run in runs:
            t0 = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - t0)
    for name, t in times.items():
        print(f"{name:31s} " + " ".join(f"{v:6.2f}" for v in t) +
              f"   median {statistics.median(t):.2f} s")
    print(f"load average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
