"""Degrade as augmentation pipelines use a transform: the input checked on every call, called
with (samples, sample_rate), keys from a seed sequence, t.parameters, batches of items; tensors
in and out of every function, never requiring grad; and the keys it takes."""
import pickle

import numpy as np
import pytest

import talverno
from conftest import random_int16


def by_key(t, x, key, rate=None):
    """What one call of t with key gives, through degrade itself (None: not applied)."""
    params = t.draw(key)
    if not params["apply"]:
        return None
    return talverno.degrade(x, params["q"], t.mode, params["seed"],
                            sample_rate=rate or t.sample_rate, resample=t.resample)


def keys_applied(t, applied, n=64):
    return [k for k in range(n) if t.draw(k)["apply"] == applied]


# (case, input): inputs degrade refuses, whatever the draw.
REFUSED = [
    ("int32", np.zeros(1600, dtype=np.int32), TypeError, "dtype int32"),
    ("float16", np.zeros(1600, dtype=np.float16), TypeError, "dtype float16"),
    ("soundfile's (frames, channels)", np.zeros((1600, 2), dtype=np.float32), ValueError,
     "looks like \\(frames, channels\\)"),
    ("4-D", np.zeros((2, 2, 2, 1600), dtype=np.float32), ValueError, "must be 1-D"),
]


@pytest.mark.parametrize("x,error,text", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_the_input_is_checked_on_every_call_applied_or_not(x, error, text):
    t = talverno.Degrade(q=(0, 30), p=0.5, sample_rate=16000, resample=True, seed=1)
    for key in keys_applied(t, True)[:2] + keys_applied(t, False)[:2]:
        with pytest.raises(error, match=text):
            t(x, key=key)
    # The rate too: 16000 without resample is refused even where the draw does not apply.
    plain = talverno.Degrade(q=(0, 30), p=0.5, sample_rate=48000, seed=1)
    for key in keys_applied(plain, False)[:2]:
        with pytest.raises(ValueError, match="48000 Hz is needed"):
            plain(np.zeros(100, dtype=np.float32), 16000, key=key)


def test_called_as_pipelines_call_a_transform():
    x = random_int16(3200, seed=70, amplitude=9000) / 32768.0
    t = talverno.Degrade(q=(5, 25), sample_rate=48000, resample=True, seed=2, sequence=7)
    # t(samples, sample_rate) and keywords: the rate per call, the constructor's the default.
    y = t(x, 16000, key=3)
    np.testing.assert_array_equal(y, by_key(t, x, 3, rate=16000))
    assert t.parameters == t.draw(3)
    np.testing.assert_array_equal(t(samples=x, sample_rate=16000, key=3), y)
    np.testing.assert_array_equal(t(x, key=3), by_key(t, x, 3))
    # Without a key: the keys of the sequence in turn, the same in a fresh copy of t.
    fresh = pickle.loads(pickle.dumps(talverno.Degrade(q=(5, 25), sample_rate=48000, seed=2,
                                                       sequence=7)))
    outputs = [t(x) for _ in range(3)]
    for n, y in enumerate(outputs):
        key = ("sequence", 7, 0, n)
        np.testing.assert_array_equal(y, by_key(t, x, key))
        np.testing.assert_array_equal(fresh(x), y)
    assert t.parameters == t.draw(("sequence", 7, 0, 2))
    assert not np.array_equal(outputs[0], outputs[1])
    # A SeedSequence is a sequence too; another entropy, other keys.
    other = talverno.Degrade(q=(5, 25), sample_rate=48000, seed=2,
                             sequence=np.random.SeedSequence(8))
    assert not np.array_equal(other(x), outputs[0])
    with pytest.raises(TypeError, match="needs key=.*sequence="):
        talverno.Degrade(q=(5, 25), sample_rate=48000)(x)


def test_batches_one_draw_per_item():
    t = talverno.Degrade(q=(0, 30), p=0.5, sample_rate=16000, resample=True, seed=3)
    items = random_int16((6, 2, 1600), seed=71, amplitude=9000)
    # (B, C, T): item i keyed by key + i; an item not applied is copied as it is.
    y, params = t(items, key=10, return_params=True)
    assert params == [t.draw(10 + i) for i in range(6)] == t.parameters
    assert 0 < sum(p["apply"] for p in params) < 6
    for i in range(6):
        expected = by_key(t, items[i], 10 + i)
        np.testing.assert_array_equal(y[i], items[i] if expected is None else expected)
    # (B, T) with batch=True; a str key gives (key, i); a list gives each item its key.
    flat = items[:, 0]
    for key, keys in [("clip", [("clip", i) for i in range(6)]), ([5, 1, 4, 1, 5, 9], None)]:
        y = t(flat, key=key, batch=True)
        for i, k in enumerate(keys or key):
            expected = by_key(t, flat[i], k)
            np.testing.assert_array_equal(y[i], flat[i] if expected is None else expected)
    # Without batch=, a 2-D array is one signal of channels.
    np.testing.assert_array_equal(t(items[0], key=4), by_key(t, items[0], 4) if
                                  t.draw(4)["apply"] else items[0])
    with pytest.raises(ValueError, match="one key for the batch or one per item"):
        t(items, key=[1, 2])


def test_degrade_batch_takes_items_of_unequal_lengths():
    xs = [random_int16(n, seed=72 + n, amplitude=9000) for n in (1000, 2500, 0, 1700)]
    xs.append(random_int16((2, 900), seed=80, amplitude=9000) / 32768.0)
    qs = [5.0, 10.0, 15.0, 20.0, 25.0]
    for workers in (1, 3):
        ys, records = talverno.degrade_batch(xs, qs, seed=40, sample_rate=16000, resample=True,
                                             workers=workers, return_records=True)
        assert isinstance(ys, list) and len(ys) == 5
        for i, (x, y) in enumerate(zip(xs, ys)):
            y_alone, record = talverno.degrade(x, qs[i], seed=40 + i, sample_rate=16000,
                                               resample=True, return_record=True)
            np.testing.assert_array_equal(y, y_alone)
            assert y.dtype == x.dtype and records[i] == dict(item=i, **record)
    with pytest.raises(TypeError, match=r"dtype int32.*\(item 1\)"):
        talverno.degrade_batch([xs[0], xs[1].astype(np.int32)], 5.0, sample_rate=48000)


# (name, call of a tensor x (float32, 1-D), the same call of an array)
FUNCTIONS = [
    ("degrade", lambda x: talverno.degrade(x, 10.0, sample_rate=48000)),
    ("degrade with its record", lambda x: talverno.degrade(x, 10.0, sample_rate=48000,
                                                           return_record=True)[0]),
    ("degrade_batch", lambda x: talverno.degrade_batch(x.reshape(2, -1), 10.0,
                                                       sample_rate=48000)),
    ("degrade_batch of a list", lambda x: talverno.degrade_batch([x[:100], x], 10.0,
                                                                 sample_rate=48000)[1]),
    ("Stream", lambda x: talverno.Stream(10.0, sample_rate=48000).process(x)),
    ("quantize", lambda x: talverno.quantize(x)),
    ("Degrade", lambda x: talverno.Degrade(q=(10, 10), sample_rate=48000)(x, key=1)),
    ("Degrade, not applied", lambda x: talverno.Degrade(q=(10, 10), p=0, sample_rate=48000)(
        x, key=1)),
    ("Degrade of a batch", lambda x: talverno.Degrade(q=(10, 10), sample_rate=48000)(
        x.reshape(2, 1, -1), key=1)),
]


@pytest.mark.parametrize("call", [f[1] for f in FUNCTIONS], ids=[f[0] for f in FUNCTIONS])
def test_a_tensor_gives_a_tensor_that_never_requires_grad(call):
    torch = pytest.importorskip("torch")
    x = random_int16(2000, seed=73, amplitude=9000) / 32768.0
    for tensor in (torch.from_numpy(x).float(), torch.from_numpy(x).float().requires_grad_()):
        y = call(tensor)
        assert isinstance(y, torch.Tensor) and not y.requires_grad
        np.testing.assert_array_equal(y.numpy(), np.asarray(call(x.astype(np.float32))))
    # Measurements take tensors too.
    t = torch.from_numpy(x).float().requires_grad_()
    assert talverno.measured_snr(t, t) == talverno.measured_snr(x.astype(np.float32),
                                                                x.astype(np.float32))
    assert talverno.active_level(t, sample_rate=48000) == talverno.active_level(
        x.astype(np.float32), sample_rate=48000)


def test_keys_numpy_and_tensor_integers_and_one_text_for_the_rest():
    torch = pytest.importorskip("torch")
    t = talverno.Degrade(q=(0, 30), sample_rate=48000, seed=5)
    for key in (np.int64(3), np.uint8(3), np.array(3), torch.tensor(3),
                torch.tensor(3, dtype=torch.int16)):
        assert t.draw(key) == t.draw(3), repr(key)
    assert t.draw((torch.tensor(2), "a")) == t.draw((2, "a"))
    for key in (True, np.bool_(False), 3.0, torch.tensor(3.0), torch.tensor([3]),
                torch.tensor(True), np.array([3]), None, [3]):
        with pytest.raises(TypeError) as caught:
            t.draw(key)
        assert str(caught.value).startswith(
            "key must be an int (a Python or NumPy integer, or a 0-d integer array or tensor), "
            "a str, bytes or a tuple of them, not "), repr(key)
