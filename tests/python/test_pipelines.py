"""The module where data pipelines scale it: pickled to spawn-started processes, used after
fork(), given NumPy scalars, and interrupted by signals in the middle of long calls."""
import multiprocessing
import pickle
import signal

import numpy as np
import pytest

import talverno
from conftest import random_int16

# A child that hangs is a failure; this only bounds how long the test waits for one.
HANG_LIMIT = 120


def stream_blocks(stream, x, cut):
    """In a worker: the blocks of x through stream (a pickled one), cut every `cut` frames."""
    return np.concatenate([stream.process(x[..., at:at + cut])
                           for at in range(0, x.shape[-1], cut)], axis=-1)


def transform_calls(transform, x, keys):
    return [transform(x, key=k) for k in keys]


@pytest.fixture(scope="module")
def spawned():
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        yield pool


def test_every_public_callable_pickles_as_itself():
    for name in talverno.__all__:
        obj = getattr(talverno, name)
        if callable(obj):
            assert pickle.loads(pickle.dumps(obj)) is obj, name


def test_functions_and_fresh_streams_work_in_spawned_processes(spawned):
    x = random_int16((2, 30000), seed=21, amplitude=20000)
    jobs = [(x, 10.0, "M", 3, 48000), (x[0] / 32768.0, -2.5, "n", 2**32 - 1, 48000),
            (x[1], 7.0, "M", 0, 16000, True)]
    far = spawned.starmap(talverno.degrade, jobs)
    for job, y in zip(jobs, far):
        np.testing.assert_array_equal(y, talverno.degrade(*job))
    snrs = spawned.starmap(talverno.measured_snr, [(x, far[0], "M")])
    assert snrs == [talverno.measured_snr(x, far[0], "M")]
    # A fresh Stream goes as its arguments; in the worker it starts from the beginning.
    stream = talverno.Stream(np.float32(12.5), "M", seed=np.int64(8), channels=2, threads=2,
                             sample_rate=48000)
    [y] = spawned.starmap(stream_blocks, [(stream, x, 7001)])
    np.testing.assert_array_equal(y, talverno.degrade(x, 12.5, "M", 8, sample_rate=48000))
    # The same stream, unpickled, is still fresh here and gives the same.
    np.testing.assert_array_equal(stream_blocks(stream, x, 5000), y)


def test_a_used_stream_refuses_to_pickle():
    stream = talverno.Stream(10.0, sample_rate=48000)
    stream.process(np.zeros(0, dtype=np.int16))  # no sample: still fresh
    assert pickle.loads(pickle.dumps(stream)).seed == 0
    stream.process(np.zeros(10, dtype=np.int16))
    with pytest.raises(TypeError, match="can't pickle a talverno.Stream that has processed"):
        pickle.dumps(stream)


def forked_child(stream, x, first, degrade_threads, results):
    results.put((stream.process(x[..., first:]).tobytes(),
                 talverno.degrade(x, 4.0, "N", 9, sample_rate=48000, threads=degrade_threads)
                 .tobytes()))


@pytest.mark.parametrize("threads", [1, 4])
def test_threaded_streams_go_on_in_a_forked_child(threads):
    # Forked while the helpers compute ahead of the first block's end: the child finishes
    # the signal as one uninterrupted stream would, and threaded calls there work.
    x = random_int16((2, 400000), seed=22, amplitude=25000)
    expected = talverno.degrade(x, 6.0, "M", 5, sample_rate=48000)
    stream = talverno.Stream(6.0, "M", 5, channels=2, threads=threads, sample_rate=48000)
    first = 150001
    head = stream.process(x[:, :first])
    fork = multiprocessing.get_context("fork")
    results = fork.Queue()
    child = fork.Process(target=forked_child, args=(stream, x, first, threads, results))
    child.start()
    try:
        tail_bytes, degraded_bytes = results.get(timeout=HANG_LIMIT)
    finally:
        child.join(HANG_LIMIT)
        if child.is_alive():
            child.kill()
    assert child.exitcode == 0
    tail = np.frombuffer(tail_bytes, dtype=np.int16).reshape(2, -1)
    np.testing.assert_array_equal(np.concatenate([head, tail], axis=1), expected)
    np.testing.assert_array_equal(np.frombuffer(degraded_bytes, dtype=np.int16).reshape(2, -1),
                                  talverno.degrade(x, 4.0, "N", 9, sample_rate=48000))
    # The parent's stream goes on too.
    np.testing.assert_array_equal(np.concatenate([head, stream.process(x[:, first:])], axis=1),
                                  expected)


def test_numpy_scalars_are_taken_as_their_values():
    x = random_int16(20000, seed=23)
    plain = talverno.degrade(x, float(np.float32(13.7)), "M", 77, sample_rate=16000,
                             resample=True, threads=2)
    for q in (np.float32(13.7), np.float64(np.float32(13.7))):
        for seed in (np.int64(77), np.uint32(77), np.int16(77)):
            y = talverno.degrade(x, q, "M", seed, sample_rate=np.int64(16000), resample=True,
                                 threads=np.int32(2))
            np.testing.assert_array_equal(y, plain, err_msg=f"{type(q)}, {type(seed)}")
    stream = talverno.Stream(np.float32(13.7), seed=np.int64(77), channels=np.int64(1),
                             sample_rate=np.int32(48000))
    np.testing.assert_array_equal(stream.process(x),
                                  talverno.degrade(x, 13.7, "M", 77, sample_rate=48000))
    assert talverno.channel_seed(np.int64(5), np.int8(1)) == talverno.channel_seed(5, 1)


# Long calls, each about a second of work: (name, call).
LONG = 10 * 60 * 48000
LONG_CALLS = [
    ("degrade", lambda x: talverno.degrade(x, 10.0, sample_rate=48000)),
    ("degrade with helpers", lambda x: talverno.degrade(x, 10.0, sample_rate=48000, threads=3)),
    ("stream", lambda x: talverno.Stream(10.0, sample_rate=48000).process(x)),
    ("batch", lambda x: talverno.degrade_batch(x.reshape(20, -1), 10.0, sample_rate=48000,
                                               workers=2)),
    ("measured_snr", lambda x: talverno.measured_snr(np.stack([x] * 4), np.stack([x] * 4))),
    ("active_level", lambda x: talverno.active_level(np.stack([x] * 4), sample_rate=48000)),
]


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("name,call", LONG_CALLS, ids=[c[0] for c in LONG_CALLS])
def test_signal_handlers_run_and_can_end_long_calls(name, call):
    # A timer fires every millisecond. Pending signals of one kind are handled once, so
    # without checks between blocks the handler would run once, after the call returned;
    # with them it runs during the call, whose third run raises and ends the call.
    x = random_int16(LONG, seed=24, amplitude=3000)
    runs = []

    def handler(signum, frame):
        runs.append(signum)
        if len(runs) == 3:
            raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with pytest.raises(Interrupted):
            call(x)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(runs) >= 3  # the timer may fire once more before it is stopped
    # The module is still usable: a call after the interrupted one gives its result.
    short = x[:5000]
    np.testing.assert_array_equal(talverno.degrade(short, 10.0, sample_rate=48000),
                                  talverno.Stream(10.0, sample_rate=48000).process(short))


def test_a_missing_rate_is_a_type_error_naming_it():
    x = np.zeros((2, 100), dtype=np.float32)
    calls = [lambda: talverno.degrade(x[0], 10.0),
             lambda: talverno.Stream(10.0),
             lambda: talverno.degrade_batch(x, 10.0),
             lambda: talverno.Degrade(q=(0, 10))]
    for call in calls:
        with pytest.raises(TypeError, match=r"needs sample_rate=.*rate= is its alias"):
            call()
    # rate= is the alias: the same result.
    np.testing.assert_array_equal(talverno.degrade(x, 3.0, rate=16000, resample=True),
                                  talverno.degrade(x, 3.0, sample_rate=16000, resample=True))
