"""A small dataset through talverno.Degrade in a torch DataLoader with two workers, run by
test_torch.py in a process of its own, so that a worker that hangs ends in the test's timeout
instead of hanging the test run:

    python torch_loader.py CONTEXT OUT

CONTEXT is fork or spawn (the DataLoader's multiprocessing_context). Two shuffled epochs are
run; OUT gets, pickled, a list per epoch of the items in the order they came:
(index, degraded tensor, worker id, block of the shared stream, threaded degrade).

Each item also runs the threaded parts: a Stream with helper threads held by the dataset (with
fork, one that has processed a block in this process, its helpers running, before the workers
are forked; with spawn, a fresh one, pickled as its arguments) and a degrade call with helper
threads.
"""
import pickle
import sys

import numpy as np
import torch
import torch.utils.data as data

import talverno

ITEMS = 12
TRANSFORM = talverno.Degrade(q=(0.0, 30.0), p=0.8, sample_rate=16000, resample=True, seed=4)
STREAM_ARGS = dict(q=6.0, mode="M", seed=5, threads=4, sample_rate=48000)
BLOCK = 40000  # frames: long enough for the helper threads to take part
HEAD = 150001  # frames the forked stream processed before the workers start


def utterance(i):
    """Item i's input: int16 1-D, float32 (2, frames) or float64 1-D by turns, lengths vary."""
    x = np.random.default_rng(i).integers(-20000, 20000, size=(2, 1600 + 97 * i),
                                          dtype=np.int16)
    if i % 3 == 0:
        return torch.from_numpy(x[0])
    if i % 3 == 1:
        return torch.from_numpy(x / 32768.0).float()
    return torch.from_numpy(x[1] / 32768.0)


def block(i):
    """Item i's block for the threaded stream and the threaded degrade call."""
    return np.random.default_rng(1000 + i).integers(-20000, 20000, size=BLOCK, dtype=np.int16)


def head():
    return np.random.default_rng(999).integers(-20000, 20000, size=HEAD, dtype=np.int16)


class Utterances(data.Dataset):
    def __init__(self, stream=None):
        self.stream = stream

    def __len__(self):
        return ITEMS

    def __getitem__(self, i):
        y = TRANSFORM(utterance(i), key=i)
        if self.stream is None:
            return i, y
        info = data.get_worker_info()
        return (i, y, info.id, self.stream.process(block(i)),
                talverno.degrade(block(i), 5.0, "N", i, sample_rate=48000, threads=4))


def main():
    context, out = sys.argv[1], sys.argv[2]
    stream = talverno.Stream(**STREAM_ARGS)
    if context == "fork":
        stream.process(head())
    loader = data.DataLoader(Utterances(stream), batch_size=None, shuffle=True, num_workers=2,
                             multiprocessing_context=context,
                             persistent_workers=context == "spawn",
                             generator=torch.Generator().manual_seed(3))
    epochs = [list(loader) for _ in range(2)]
    with open(out, "wb") as f:
        pickle.dump(epochs, f)


if __name__ == "__main__":
    main()
