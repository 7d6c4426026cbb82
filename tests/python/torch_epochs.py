"""Epochs in a torch DataLoader with persistent workers, run by test_torch.py in a process of
its own (a worker that hangs ends in the test's timeout):

    python torch_epochs.py OUT

Two loaders of two persistent workers, two epochs each. One sets the epoch on the dataset in
this process, which the workers, keeping the dataset they got at the start, never see; the
other gives the epoch with each index through its sampler, which runs here. OUT gets, pickled,
{"dataset": epochs, "sampler": epochs}, an epoch being a dict index -> degraded samples.
"""
import pickle
import sys

import numpy as np
import torch.utils.data as data

import talverno

ITEMS = 6
TRANSFORM = talverno.Degrade(q=(0.0, 30.0), sample_rate=16000, resample=True, seed=6)


def utterance(i):
    return np.random.default_rng(i).integers(-20000, 20000, size=800 + 50 * i, dtype=np.int16)


class EpochOnTheDataset(data.Dataset):
    """key=(epoch, index) with the epoch an attribute the training loop sets."""
    epoch = 0

    def __len__(self):
        return ITEMS

    def __getitem__(self, i):
        return i, TRANSFORM(utterance(i), key=(self.epoch, i))


class EpochSampler(data.Sampler):
    """Yields (epoch, index): the epoch reaches every worker with each index."""

    def __init__(self, n):
        self.n = n
        self.epoch = 0

    def set_epoch(self, epoch):
        self.epoch = epoch

    def __len__(self):
        return self.n

    def __iter__(self):
        return iter([(self.epoch, i) for i in range(self.n)])


class EpochFromTheSampler(data.Dataset):
    def __len__(self):
        return ITEMS

    def __getitem__(self, epoch_and_index):
        epoch, i = epoch_and_index
        return i, TRANSFORM(utterance(i), key=(epoch, i))


def epochs(loader, set_epoch):
    found = []
    for epoch in range(2):
        set_epoch(epoch)
        found.append({i: y.numpy() for i, y in loader})
    return found


def main():
    options = dict(batch_size=None, num_workers=2, persistent_workers=True,
                   multiprocessing_context="fork")
    on_dataset = EpochOnTheDataset()
    sampler = EpochSampler(ITEMS)

    def set_on_dataset(e):
        on_dataset.epoch = e

    result = {
        "dataset": epochs(data.DataLoader(on_dataset, **options), set_on_dataset),
        "sampler": epochs(data.DataLoader(EpochFromTheSampler(), sampler=sampler, **options),
                          sampler.set_epoch),
    }
    with open(sys.argv[1], "wb") as f:
        pickle.dump(result, f)


if __name__ == "__main__":
    main()
