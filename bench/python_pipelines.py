"""1,000 utterances of 3 s (48 kHz, float32): a plain loop of degrade, degrade_batch on one and
on four threads, and the keyed Degrade in four worker processes (a torch DataLoader with 4
workers when torch is installed, else a forked multiprocessing pool of 4 standing in for it).
The runs alternate, so that the machine's load falls on all of them alike.

    PYTHONPATH=build/Release/python /usr/bin/python3 bench/python_pipelines.py [rounds]
"""
import multiprocessing
import sys
import time

import numpy as np

import talverno

N, RATE, SECONDS = 1000, 48000, 3
rng = np.random.default_rng(1)
X = (rng.standard_normal((N, RATE * SECONDS)) * 0.1).astype(np.float32)
T = talverno.Degrade(q=(0.0, 30.0), sample_rate=RATE, seed=5)


def plain_loop():
    return [talverno.degrade(X[i], 10.0, "M", i, sample_rate=RATE) for i in range(N)]


def batch(workers):
    return lambda: talverno.degrade_batch(X, 10.0, "M", 0, sample_rate=RATE, workers=workers)


def item(i):
    return T(X[i], key=i)


def workers4():
    try:
        import torch.utils.data as data
    except ImportError:
        with multiprocessing.get_context("fork").Pool(4) as pool:
            return pool.map(item, range(N), chunksize=16)

    class Utterances(data.Dataset):
        def __len__(self):
            return N

        def __getitem__(self, i):
            return item(i)

    return list(data.DataLoader(Utterances(), batch_size=None, num_workers=4))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    runs = [("plain loop of degrade", plain_loop), ("degrade_batch, workers=1", batch(1)),
            ("degrade_batch, workers=4", batch(4)), ("Degrade in 4 worker processes", workers4)]
    times = {name: [] for name, _ in runs}
    for _ in range(rounds):
        for name, run in runs:
            t0 = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - t0)
    for name, t in times.items():
        print(f"{name:32s} " + " ".join(f"{v:6.2f}" for v in t) + f"   best {min(t):.2f} s")


if __name__ == "__main__":
    main()
