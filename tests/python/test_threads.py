"""Threads give what one thread gives: degrade on many arrays at once, one Stream per thread,
one Stream shared by several threads, and streams with helper threads of their own."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import talverno
from conftest import random_int16

THREADS = 6


def jobs():
    """Different inputs, dtypes, shapes, modes and seeds, to be degraded at once."""
    out = []
    for i in range(12):
        x = random_int16((1 + i % 3, 40000 + 997 * i), seed=100 + i, amplitude=20000)
        if i % 3 == 1:
            x = (x / 32768.0).astype(np.float32)
        elif i % 3 == 2:
            x = x / 32768.0
        out.append((x, float(i) - 3.5, "MNS"[i % 3] if i % 4 else "m", i))
    return out


def test_degrade_on_threads_equals_one_thread():
    work = jobs()
    alone = [talverno.degrade(x, q, mode, seed=seed, sample_rate=48000) for x, q, mode, seed in work]
    with ThreadPoolExecutor(THREADS) as pool:
        # Twice each, in another order, so that equal jobs also overlap.
        together = list(pool.map(lambda j: talverno.degrade(j[0], j[1], j[2], seed=j[3], sample_rate=48000),
                                 work + work[::-1]))
    for i, y in enumerate(together[:len(work)] + together[len(work):][::-1]):
        np.testing.assert_array_equal(y, alone[i % len(work)], err_msg=f"job {i % len(work)}")


def test_a_stream_per_thread_equals_one_thread():
    work = jobs()

    def blocks(job):
        x, q, mode, seed = job
        stream = talverno.Stream(q, mode, seed=seed, channels=x.shape[0], sample_rate=48000)
        return np.concatenate([stream.process(x[:, at:at + 3001])
                               for at in range(0, x.shape[1], 3001)], axis=1)

    with ThreadPoolExecutor(THREADS) as pool:
        together = list(pool.map(blocks, work))
    for (x, q, mode, seed), y in zip(work, together):
        np.testing.assert_array_equal(y, talverno.degrade(x, q, mode, seed=seed, sample_rate=48000))


def test_a_shared_stream_takes_one_call_at_a_time():
    # Every thread sends the same block, so the input does not depend on the order the calls
    # are taken in, and the outputs must be the blocks of one call on the repeated input.
    block = random_int16(4000, seed=77)
    calls = 96
    stream = talverno.Stream(3.0, "M", seed=9, sample_rate=48000)
    with ThreadPoolExecutor(THREADS) as pool:
        outputs = list(pool.map(lambda _: stream.process(block), range(calls)))
    expected = talverno.degrade(np.tile(block, calls), 3.0, "M", seed=9, sample_rate=48000).reshape(calls, -1)
    assert sorted(o.tobytes() for o in outputs) == sorted(e.tobytes() for e in expected)


def test_helper_threads_give_what_one_thread_gives():
    # Long enough for the helpers to run ahead; every dtype, two channels, and a Stream fed
    # in blocks long and short.
    x = random_int16((2, 300000), seed=5, amplitude=30000)
    for data in (x, x / 32768.0, (x / 32768.0).astype(np.float32)):
        expected = talverno.degrade(data, 12.0, "M", seed=4, sample_rate=48000)
        for n in (2, 6):
            np.testing.assert_array_equal(talverno.degrade(data, 12.0, "M", seed=4, threads=n, sample_rate=48000),
                                          expected, err_msg=f"{data.dtype}, {n} threads")
    stream = talverno.Stream(12.0, "M", seed=4, channels=2, threads=3, sample_rate=48000)
    assert stream.threads == 3
    cuts = [0, 70000, 1, 500, 90000, 139499]
    at, parts = 0, []
    for n in cuts:
        parts.append(stream.process(x[:, at:at + n]))
        at += n
    assert at == x.shape[1]
    np.testing.assert_array_equal(np.concatenate(parts, axis=1), talverno.degrade(x, 12.0, "M", seed=4, sample_rate=48000))


def test_thread_counts_out_of_range_are_refused():
    x = random_int16(1000, seed=6)
    for bad in (0, -1, 65):
        with pytest.raises(ValueError, match="threads"):
            talverno.degrade(x, 10.0, threads=bad, sample_rate=48000)
        with pytest.raises(ValueError, match="threads"):
            talverno.Stream(10.0, threads=bad, sample_rate=48000)
    with pytest.raises(TypeError):
        talverno.degrade(x, 10.0, threads=2.5, sample_rate=48000)
