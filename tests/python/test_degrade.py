"""degrade and Stream: against the program's output files, floats against int16, streams cut
at random against one call, channels, array layouts, and what is never modified."""
import numpy as np
import pytest

import talverno
from conftest import random_int16, to_sample

# Q as the program's argument text; the module gets the same number as a float. 13.7 and
# -3.3 are not single-precision numbers, so they check that both round Q the same way.
PROGRAM_RUNS = [("20", "M"), ("13.7", "m"), ("-3.3", "M"), ("0", "N"), ("35", "n"), ("10", "S")]


@pytest.fixture(scope="module")
def loud():
    return random_int16(60000, seed=5)


@pytest.mark.parametrize("q_text,mode", PROGRAM_RUNS)
@pytest.mark.parametrize("source", ["sample", "loud"])
def test_int16_equals_the_program(request, run_program, source, q_text, mode):
    x = request.getfixturevalue(source)
    y = talverno.degrade(x, float(q_text), mode, sample_rate=48000)
    assert y.dtype == np.int16 and y.shape == x.shape
    np.testing.assert_array_equal(y, run_program(x, q_text, mode))


@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1])
@pytest.mark.parametrize("mode", ["M", "N", "S"])
@pytest.mark.parametrize("source", ["sample", "loud"])
def test_int16_with_seeds_equals_the_library(request, run_program, c_library, source, mode, seed):
    x = request.getfixturevalue(source)
    y = talverno.degrade(x, 8.5, mode, seed=seed, sample_rate=48000)
    np.testing.assert_array_equal(y, c_library(x, 8.5, mode, seed))
    if seed == 0:
        np.testing.assert_array_equal(y, run_program(x, "8.5", mode))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("mode", ["M", "N", "S"])
def test_floats_are_the_int16_samples_unrounded(loud, dtype, mode):
    x = loud
    expected = talverno.degrade(x, -5.0, mode, sample_rate=48000)  # Q -5: many values saturate
    y = talverno.degrade((x / 32768.0).astype(dtype), -5.0, mode, sample_rate=48000)
    assert y.dtype == dtype and y.shape == x.shape
    scaled = y.astype(np.float64) * 32768.0
    if mode != "S":
        assert np.abs(scaled).max() > 40000, "nothing beyond full scale: saturation unchecked"
    if dtype == np.float64:
        # 32768 is a power of two: the stream saw exactly the int16 path's values.
        np.testing.assert_array_equal(to_sample(scaled), expected)
    else:
        # Within rounding: half a step, plus float32's rounding of the output.
        distance = np.abs(np.clip(scaled, -32768, 32767) - expected)
        assert distance.max() <= 0.5 + 2.0**-9


def random_cuts(n, rng):
    """Block lengths summing to n: zeros, ones and lengths up to 5000, mixed."""
    cuts = []
    while sum(cuts) < n:
        kind = rng.integers(10)
        length = 0 if kind == 0 else 1 if kind == 1 else int(rng.integers(2, 5000))
        cuts.append(min(length, n - sum(cuts)))
    return cuts


@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64])
@pytest.mark.parametrize("channels", [1, 3])
def test_stream_in_random_blocks_equals_one_call(dtype, channels):
    rng = np.random.default_rng(channels)
    x = random_int16((channels, 30000), seed=9, amplitude=20000)
    if dtype != np.int16:
        x = (x / 32768.0).astype(dtype)
    if channels == 1:
        x = x[0]
    expected = talverno.degrade(x, 12.5, "M", seed=3, sample_rate=48000)
    stream = talverno.Stream(12.5, "M", seed=3, channels=channels, sample_rate=48000)
    blocks, at = [], 0
    for length in random_cuts(x.shape[-1], rng):
        block = x[..., at:at + length]
        out = stream.process(block)
        assert out.shape == block.shape and out.dtype == block.dtype
        blocks.append(out)
        at += length
    np.testing.assert_array_equal(np.concatenate(blocks, axis=-1), expected)


def test_stream_blocks_may_change_dtype(loud):
    expected = talverno.degrade(loud, 7.0, "N", sample_rate=48000)
    stream = talverno.Stream(7.0, "N", sample_rate=48000)
    pieces = []
    for i, at in enumerate(range(0, loud.size, 7000)):
        block = loud[at:at + 7000]
        if i % 2:
            pieces.append(to_sample(stream.process(block / 32768.0) * 32768.0))
        else:
            pieces.append(stream.process(block))
    np.testing.assert_array_equal(np.concatenate(pieces), expected)


def test_one_channel_stream_takes_a_row():
    x = random_int16(5000, seed=2)
    stream = talverno.Stream(20.0, sample_rate=48000)
    y = stream.process(x[np.newaxis, :])
    assert y.shape == (1, 5000)
    np.testing.assert_array_equal(y[0], talverno.degrade(x, 20.0, sample_rate=48000))


@pytest.mark.parametrize("dtype", [np.int16, np.float64])
def test_channel_c_gets_its_channel_seed(dtype):
    x = random_int16((4, 20000), seed=4, amplitude=15000)
    if dtype != np.int16:
        x = x / 32768.0
    for seed in (1000, 2**32 - 1):  # the largest seed too: channels need no room above it
        y = talverno.degrade(x, 15.0, "M", seed=seed, sample_rate=48000)
        assert y.shape == x.shape
        for c in range(4):
            alone = talverno.degrade(x[c], 15.0, "M", seed=talverno.channel_seed(seed, c),
                                     sample_rate=48000)
            np.testing.assert_array_equal(y[c], alone)
    # Channel 0 is the signal's own seed: one channel gives what it always gave.
    np.testing.assert_array_equal(
        talverno.degrade(x, 15.0, "M", seed=7, sample_rate=48000)[0],
        talverno.degrade(x[0], 15.0, "M", seed=7, sample_rate=48000))
    # Different seeds give different noise on the same samples.
    same = talverno.degrade(np.stack([x[0], x[0]]), 15.0, "M", seed=1000, sample_rate=48000)
    assert not np.array_equal(same[0], same[1])


def test_largest_seed_with_one_channel():
    x = random_int16(3000, seed=8)
    top = talverno.degrade(x, 10.0, seed=2**32 - 1, sample_rate=48000)
    assert not np.array_equal(top, talverno.degrade(x, 10.0, seed=0, sample_rate=48000))
    np.testing.assert_array_equal(top, talverno.degrade(x, 10.0, seed=np.uint32(2**32 - 1), sample_rate=48000))


# Layouts of the same values: each must give the result of the contiguous array.
def layouts(x):
    big_endian = x.astype(x.dtype.newbyteorder(">"))
    raw = np.zeros(x.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=x.dtype, count=x.size, offset=1).reshape(x.shape)
    unaligned.flags.writeable = True
    unaligned[...] = x
    wide = np.zeros(x.shape[:-1] + (2 * x.shape[-1],), x.dtype)
    wide[..., ::2] = x
    yield "strided view", wide[..., ::2]
    yield "reversed twice", x[..., ::-1].copy()[..., ::-1]
    yield "Fortran order", np.asfortranarray(x)
    yield "big-endian", big_endian
    yield "unaligned", unaligned
    yield "read-only", np.lib.stride_tricks.as_strided(x, writeable=False)
    if x.dtype == np.float64:
        yield "nested lists", x.tolist()


@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(9000,), (2, 9000)])
def test_any_layout_gives_the_contiguous_result(dtype, shape):
    x = random_int16(shape, seed=6, amplitude=25000)
    if dtype != np.int16:
        x = (x / 32768.0).astype(dtype)
    expected = talverno.degrade(x, 5.0, "M", seed=2, sample_rate=48000)
    for name, view in layouts(x):
        y = talverno.degrade(view, 5.0, "M", seed=2, sample_rate=48000)
        assert y.flags.c_contiguous and y.dtype.isnative, name
        np.testing.assert_array_equal(y, expected, err_msg=name)


@pytest.mark.parametrize("mode", ["M", "N", "S"])
@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64])
def test_input_is_never_changed_and_the_result_is_new(mode, dtype):
    x = random_int16((2, 6000), seed=1)
    if dtype != np.int16:
        x = (x / 32768.0).astype(dtype)
    before = x.copy()
    for y in (talverno.degrade(x, 0.0, mode, sample_rate=48000), talverno.Stream(0.0, mode, channels=2, sample_rate=48000).process(x)):
        np.testing.assert_array_equal(x, before)
        assert not np.shares_memory(x, y)
    y = talverno.degrade(x[0], 0.0, mode, sample_rate=48000)
    if mode == "S":
        np.testing.assert_array_equal(y, x[0])
    else:
        assert not np.array_equal(y, x[0])


# No frames is a signal; no channels is not (refused: see test_errors.py).
@pytest.mark.parametrize("shape", [(0,), (3, 0), (1, 0)])
@pytest.mark.parametrize("dtype", [np.int16, np.float32])
def test_empty_arrays(shape, dtype):
    y = talverno.degrade(np.zeros(shape, dtype), 20.0, sample_rate=48000)
    assert y.shape == shape and y.dtype == dtype
    assert talverno.Stream(20.0, sample_rate=48000).process(np.zeros(0, dtype)).shape == (0,)


def test_q_is_held_in_single_precision():
    x = random_int16(20000, seed=3)
    q32 = float(np.float32(13.7))
    assert q32 != 13.7
    np.testing.assert_array_equal(talverno.degrade(x, 13.7, sample_rate=48000), talverno.degrade(x, q32, sample_rate=48000))
    assert talverno.Stream(13.7, sample_rate=48000).q == q32
    # A neighbour in double precision that single precision keeps apart.
    next_q32 = float(np.nextafter(np.float32(13.7), np.float32(20)))
    assert not np.array_equal(talverno.degrade(x, 13.7, sample_rate=48000), talverno.degrade(x, next_q32, sample_rate=48000))


def test_stream_attributes():
    s = talverno.Stream(np.float64(13.7), "n", seed=np.int64(5), channels=2, sample_rate=48000)
    assert (s.q, s.mode, s.seed, s.channels) == (float(np.float32(13.7)), "N", 5, 2)
    assert repr(s) == (f"talverno.Stream(q={float(np.float32(13.7))!r}, mode='N', seed=5, "
                       "channels=2, sample_rate=48000)")
