"""measured_snr against the definition written out in NumPy, and its special values."""
import math

import numpy as np
import pytest
from scipy.signal import lfilter

import talverno
from conftest import random_int16


def dc_removed(x):
    """The processor's DC removal per row, d = (x - x_prev) + 0.985 d_prev from zero state."""
    x = np.atleast_2d(x)
    step = np.diff(x, axis=1, prepend=0.0)
    return lfilter([1.0], [1.0, -0.985], step, axis=1)


def definition(x, y, mode):
    """The SNR written out: 16-bit scale, DC-removed input against what was added."""
    def scale(a):
        return a.astype(np.float64) * (1.0 if a.dtype == np.int16 else 32768.0)
    d = dc_removed(scale(x))
    y = np.atleast_2d(scale(y))
    added = y - d if mode == "M" else y
    return 10 * math.log10(np.sum(d * d) / np.sum(added * added))


@pytest.mark.parametrize("mode", ["M", "N"])
@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(50000,), (3, 20000)])
def test_equals_the_definition(sample, mode, dtype, shape):
    x = np.resize(sample, shape) + np.int16(300)  # with an offset for the DC removal to take
    if dtype != np.int16:
        x = (x / 32768.0).astype(dtype)
    y = talverno.degrade(x, 10.0, mode, seed=4, sample_rate=48000)
    snr = talverno.measured_snr(x, y, mode)
    assert snr == pytest.approx(definition(x, y, mode), rel=1e-10)


def test_rounding_and_saturation_count():
    # The int16 output carries its rounding: its SNR differs from the unrounded one's.
    x = random_int16(30000, seed=1, amplitude=30000)
    rounded = talverno.degrade(x, 80.0, "M", sample_rate=48000)
    exact = talverno.degrade(x / 32768.0, 80.0, "M", sample_rate=48000)
    a, b = talverno.measured_snr(x, rounded), talverno.measured_snr(x, exact)
    assert a == pytest.approx(definition(x, rounded, "M"), rel=1e-10)
    assert b == pytest.approx(definition(x, exact, "M"), rel=1e-10)
    assert abs(a - b) > 0.1


def test_dtypes_of_x_and_y_may_differ():
    x = random_int16(20000, seed=2, amplitude=10000)
    y = talverno.degrade(x / 32768.0, 15.0, "N", sample_rate=48000)
    assert talverno.measured_snr(x, y, "N") == pytest.approx(
        talverno.measured_snr(x / 32768.0, y, "N"), rel=1e-12)


def test_none_and_infinity():
    x = random_int16(10000, seed=3)
    silent = np.zeros(10000, np.int16)
    assert talverno.measured_snr(x, x, "S") is None
    assert talverno.measured_snr(x, talverno.degrade(x, 10.0, "s", sample_rate=48000), "s") is None
    assert talverno.measured_snr(silent, talverno.degrade(silent, 10.0, sample_rate=48000), "M") is None
    assert talverno.measured_snr(silent, silent, "N") is None
    assert talverno.measured_snr(np.zeros(0), np.zeros(0)) is None
    # Nothing added: y is the DC-removed input itself.
    d = dc_removed(x.astype(np.float64))[0]
    assert talverno.measured_snr(x, d / 32768.0, "M") == math.inf
    assert talverno.measured_snr(x, np.zeros(10000), "N") == math.inf
