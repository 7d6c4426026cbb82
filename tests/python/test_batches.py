"""Batches, the channel-seed rule, quantize and the keyed Degrade transform: each against the
one-signal calls it must equal, in this process and in others."""
import multiprocessing
import pickle

import numpy as np
import pytest

import talverno
from conftest import random_int16


@pytest.fixture(scope="module")
def items():
    return random_int16((5, 2, 12000), seed=31, amplitude=20000)


# (x of the items (int16 (N, C, T) scaled to dtype), q, seed, rate, workers, threads)
BATCHES = [
    ("mono int16, scalar q and seed", np.int16, (slice(None), 0), 12.0, 40, 48000, 1, 1),
    ("stereo float64, per-item q and seeds", np.float64, (), [1.5, 30.0, -4.0, 8.0, 8.0],
     [9, 9, 0, 2**32 - 1, 5], 48000, 3, 1),
    ("stereo float32 at 16 kHz", np.float32, (), np.float32([3, 4, 5, 6, 7]), 2**32 - 2,
     16000, 2, 2),
    ("mono float64, more workers than items", np.float64, (slice(None), 1), 20.0, 0, 22050,
     16, 1),
]


@pytest.mark.parametrize("dtype,pick,q,seed,rate,workers,threads",
                         [b[1:] for b in BATCHES], ids=[b[0] for b in BATCHES])
def test_items_equal_their_one_signal_calls(items, dtype, pick, q, seed, rate, workers,
                                            threads):
    x = items[pick] if pick else items
    x = x.astype(dtype) / 32768.0 if dtype != np.int16 else x
    resample = rate != 48000
    y, records = talverno.degrade_batch(x, q, "M", seed, sample_rate=rate, resample=resample,
                                        threads=threads, workers=workers, return_records=True)
    assert y.shape == x.shape and y.dtype == x.dtype
    n = x.shape[0]
    qs = np.broadcast_to(q, n)
    seeds = np.broadcast_to(seed, n) if np.ndim(seed) else (seed + np.arange(n)) % 2**32
    for i in range(n):
        alone = talverno.degrade(x[i], qs[i], "M", int(seeds[i]), sample_rate=rate,
                                 resample=resample)
        np.testing.assert_array_equal(y[i], alone, err_msg=f"item {i}")
        assert records[i]["item"] == i and records[i]["seed"] == seeds[i]
        assert records[i]["q"] == float(str(np.float32(qs[i]))) and records[i]["mode"] == "M"
        if rate == 48000:
            # Measured on the values as the items' dtype holds them, as degrade's record.
            _, record = talverno.degrade(x[i], qs[i], "M", int(seeds[i]), sample_rate=rate,
                                         return_record=True)
            assert records[i]["snr_db"] == record["snr_db"]
            assert records[i]["snr_encoding"] == ("PCM_16" if dtype == np.int16 else "FLOAT")
            assert records[i]["snr_db"] == pytest.approx(talverno.measured_snr(x[i], alone, "M"),
                                                         rel=1e-12)


@pytest.mark.parametrize("dtype", [np.int16, np.float64])
def test_batch_records_count_the_clipped_samples_as_degrade_does(dtype):
    # Loud items at Q 0 saturate many samples: every item's record counts them as its own
    # degrade record does, whichever filter the int16 items take.
    x = np.stack([random_int16(20000, seed=40 + i, amplitude=30000) for i in range(3)])
    x = x if dtype == np.int16 else x / 32768.0
    _, records = talverno.degrade_batch(x, 0.0, "M", [5, 6, 7], sample_rate=48000,
                                        return_records=True)
    for i in range(3):
        _, alone = talverno.degrade(x[i], 0.0, "M", 5 + i, sample_rate=48000,
                                    return_record=True)
        assert alone["clipped"] > 0
        assert records[i]["clipped"] == alone["clipped"], f"item {i}"


def test_default_seeds_give_no_two_channels_of_a_batch_the_same_noise():
    # The same signal in every item and channel: any two equal noises would show.
    x = np.broadcast_to(random_int16(6000, seed=32, amplitude=10000), (6, 3, 6000)).copy()
    y = talverno.degrade_batch(x, 0.0, "N", sample_rate=48000)
    rows = y.reshape(18, -1)
    assert len({r.tobytes() for r in rows}) == 18
    # And a scalar seed s is items s, s + 1, ...: blocks of a big batch given their first
    # item's seed continue each other.
    whole = talverno.degrade_batch(x, 0.0, "N", seed=100, sample_rate=48000)
    parts = [talverno.degrade_batch(x[:2], 0.0, "N", seed=100, sample_rate=48000),
             talverno.degrade_batch(x[2:], 0.0, "N", seed=102, sample_rate=48000)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)


BATCH_ERRORS = [
    (dict(x=np.zeros(10, np.int16)), ValueError, "2-D (items, frames) or 3-D"),
    (dict(x=np.zeros((2, 2, 2, 10), np.int16)), ValueError, "got shape (2, 2, 2, 10)"),
    (dict(q=[1.0, 2.0]), ValueError, "q must be a scalar or have one value per item (3)"),
    (dict(seed=[1, 2]), ValueError, "seed must be a scalar or have one value per item (3)"),
    (dict(seed=[0, -1, 0]), ValueError, "seed must be 0 ... 4294967295"),
    (dict(seed=2**32), ValueError, "seed must be 0 ... 4294967295"),
    (dict(seed=1.5), TypeError, "seed must be an integer"),
    (dict(q=[1.0, float("nan"), 2.0]), ValueError, "Q out of range"),
    (dict(q=None), TypeError, "needs q="),
    (dict(snr=10.0), TypeError, "takes q= (Q in dB) or snr= (a target SNR, Q searched for it), "
     "not both"),
    (dict(sample_rate=16000), ValueError, "use resample=True"),
    (dict(workers=0), ValueError, "workers must be 1 ... 1024"),
]


@pytest.mark.parametrize("call,error,text", BATCH_ERRORS)
def test_degrade_batch_refuses(call, error, text):
    args = dict(x=np.zeros((3, 100), np.int16), q=10.0, sample_rate=48000) | call
    with pytest.raises(error) as caught:
        talverno.degrade_batch(**args)
    assert text in str(caught.value)


def test_channel_seed_rule():
    # Channel 0 keeps the seed; the others are the rule's values (worked out from its
    # definition by hand, as in the engine's test).
    known = {(0, 0): 0, (2**32 - 1, 0): 2**32 - 1, (0, 1): 2856213345, (0, 2): 2571116460,
             (1, 1): 1863002342}
    for (seed, channel), value in known.items():
        assert talverno.channel_seed(seed, channel) == value
    # Files with seeds 0 ... 9999, stereo and 8 channels: no seed twice.
    for channels in (2, 8):
        seeds = [talverno.channel_seed(s, c) for s in range(10000) for c in range(channels)]
        assert len(set(seeds)) == len(seeds)


@pytest.mark.parametrize("mode", ["M", "N", "S"])
@pytest.mark.parametrize("rate", [48000, 16000])
def test_quantize_of_the_float_output_is_the_int16_output(mode, rate):
    # Q -8 saturates many values, and the loud input makes both half-way cases and
    # out-of-range values common.
    x = random_int16((2, 30000), seed=33)
    resample = rate != 48000
    expected = talverno.degrade(x, -8.0, mode, 4, sample_rate=rate, resample=resample)
    y = talverno.degrade(x / 32768.0, -8.0, mode, 4, sample_rate=rate, resample=resample)
    np.testing.assert_array_equal(talverno.quantize(y), expected)
    np.testing.assert_array_equal(talverno.quantize(y, 16), expected)


def test_quantize_rounds_half_away_from_zero_and_saturates_in_every_word():
    steps = np.array([0.5, -0.5, 1.5, -1.5, 2.49, -2.51, 1e10, -1e10, np.nan, 0.0])
    expected = {8: [1, -1, 2, -2, 2, -3, 127, -128, 0, 0],
                16: [1, -1, 2, -2, 2, -3, 32767, -32768, 0, 0],
                24: [1, -1, 2, -2, 2, -3, 8388607, -8388608, 0, 0],
                32: [1, -1, 2, -2, 2, -3, 2**31 - 1, -2**31, 0, 0]}
    # Values in steps of each word: a step of a b-bit word is 2**(16 - b) in 16-bit scale.
    for bits, want in expected.items():
        y = steps * 2.0**(16 - bits) / 32768.0
        got = talverno.quantize(y, bits)
        assert got.dtype == {8: np.int8, 16: np.int16, 24: np.int32, 32: np.int32}[bits]
        np.testing.assert_array_equal(got, want, err_msg=f"{bits} bits")
    assert talverno.quantize(np.float32([[0.25]])).shape == (1, 1)
    with pytest.raises(TypeError, match="quantize takes float32 or float64"):
        talverno.quantize(np.zeros(3, np.int16))
    with pytest.raises(ValueError, match="bits must be 8, 16, 24 or 32"):
        talverno.quantize(np.zeros(3), 12)


def degrade_in_order(transform, x, keys):
    return [(transform(x, key=k), transform.draw(k)) for k in keys]


KEYS = [0, 1, 7, 2**40, "utt/0001.wav", b"\x00\x01", (3, "a"), np.int64(7)]


def test_degrade_transform_is_a_function_of_seed_and_key():
    t = talverno.Degrade(q=(-5.0, 35.0), mode="M", p=0.75, sample_rate=16000, resample=True,
                         seed=11)
    x = (random_int16(8000, seed=34, amplitude=12000) / 32768.0).astype(np.float32)
    here = degrade_in_order(t, x, KEYS)
    # Another order, a copy of the transform, and spawn-started processes: the same.
    copy = pickle.loads(pickle.dumps(t))
    backwards = degrade_in_order(copy, x, KEYS[::-1])[::-1]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        far = pool.starmap(degrade_in_order, [(t, x, KEYS[:4]), (t, x, KEYS[4:])])
    for i, ((y, params), (y2, p2), (y3, p3)) in enumerate(zip(here, backwards, far[0] + far[1])):
        assert params == p2 == p3, KEYS[i]
        np.testing.assert_array_equal(y, y2)
        np.testing.assert_array_equal(y, y3)
        if params["apply"]:
            assert -5.0 <= params["q"] <= 35.0
            np.testing.assert_array_equal(y, talverno.degrade(x, params["q"], "M",
                                                              params["seed"], 16000, True))
        else:
            assert y is x
    # The int 7 and the NumPy 7 are one key; 7 and "7" are not.
    assert here[2][1] == here[7][1] and t.draw("7") != t.draw(7)
    # Another transform seed draws differently; draws spread over the range.
    other = talverno.Degrade(q=(-5.0, 35.0), p=0.75, sample_rate=16000, resample=True,
                             seed=12)
    assert [other.draw(k) for k in range(20)] != [t.draw(k) for k in range(20)]
    draws = [t.draw(k) for k in range(2000)]
    assert 0.7 < np.mean([d["apply"] for d in draws]) < 0.8
    qs = np.array([d["q"] for d in draws])
    assert qs.min() < 0.0 and qs.max() > 30.0
    assert len({d["seed"] for d in draws}) == 2000


def test_degrade_transform_returns_params_and_refuses_bad_arguments():
    t = talverno.Degrade(q=(10, 10), sample_rate=48000)
    x = random_int16(3000, seed=35)
    y, params = t(x, key="a", return_params=True)
    assert params == dict(apply=True, q=10.0, seed=t.draw("a")["seed"])
    np.testing.assert_array_equal(y, talverno.degrade(x, 10.0, "M", params["seed"], 48000))
    for kwargs, error, text in [
            (dict(q=(5, 1)), ValueError, "min <= max"),
            (dict(q=5), TypeError, "(min, max) pair"),
            (dict(q=(1, 2), p=1.5), ValueError, "p must be 0 ... 1"),
            (dict(q=(1, 2), mode="X"), ValueError, "mode must be"),
            (dict(q=(1, 2), seed=-1), ValueError, "seed must be"),
            (dict(q=(1, 2), snr=(5, 20)), TypeError, "not both"),
            (dict(q=(1, 2), sample_rate=16000), ValueError, "use resample=True")]:
        with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
            talverno.Degrade(**(dict(sample_rate=48000) | kwargs))
    with pytest.raises(TypeError, match="key must be"):
        t(x, key=1.5)


def test_torch_tensors_in_give_torch_tensors_out():
    torch = pytest.importorskip("torch")
    t = talverno.Degrade(q=(0, 20), sample_rate=48000, seed=2)
    x = torch.from_numpy((random_int16((2, 5000), seed=36) / 32768.0).astype(np.float32))
    y, params = t(x, key=5, return_params=True)
    assert isinstance(y, torch.Tensor) and y.dtype == torch.float32 and y.shape == x.shape
    np.testing.assert_array_equal(y.numpy(), t(x.numpy(), key=5))
