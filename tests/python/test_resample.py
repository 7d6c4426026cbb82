"""degrade with resample=True: the round trip through 48000 Hz keeps shape, dtype, frame
count and time, rounds only at the end, and treats channels as degrade does."""
import numpy as np
import pytest

import talverno
from conftest import to_sample


def tone(rate, seconds, hz=300.0, amplitude=0.4):
    """A tone faded in and out over 50 ms, so that it has no edges for the filters to ring at."""
    t = np.arange(int(rate * seconds)) / rate
    fade = np.clip(np.minimum(t, t[-1] - t) / 0.05, 0.0, 1.0)
    return amplitude * np.sin(2 * np.pi * hz * t) * np.sin(0.5 * np.pi * fade) ** 2


@pytest.mark.parametrize("rate", [8000, 16000, 44100, 96000, 11025])
def test_mode_s_gives_the_input_back(rate):
    x = tone(rate, 0.5)
    y = talverno.degrade(x, 20.0, "S", rate=rate, resample=True)
    assert y.shape == x.shape and y.dtype == x.dtype
    # A low tone survives the round trip; a shift by one frame would leave errors of 0.008
    # (96 kHz) to 0.09 (8 kHz).
    assert np.abs(y - x).max() < 1e-6


def test_a_click_stays_in_place():
    x = np.zeros(16000)
    x[[3000, 9001]] = 0.5
    y = talverno.degrade(x, 200.0, "M", rate=16000, resample=True)  # almost no noise
    assert sorted(np.argsort(np.abs(y))[-2:]) == [3000, 9001]


@pytest.mark.parametrize("mode", ["M", "N", "S"])
def test_int16_is_the_float_result_rounded(mode):
    x = np.round(tone(22050, 0.6, amplitude=0.9) * 32767).astype(np.int16)
    y16 = talverno.degrade(x, 5.0, mode, seed=3, rate=22050, resample=True)
    y64 = talverno.degrade(x / 32768.0, 5.0, mode, seed=3, rate=22050, resample=True)
    assert y16.dtype == np.int16 and y16.shape == x.shape
    np.testing.assert_array_equal(y16, to_sample(y64 * 32768.0))
    y32 = talverno.degrade((x / 32768.0).astype(np.float32), 5.0, mode, seed=3, rate=22050,
                           resample=True)
    assert y32.dtype == np.float32
    np.testing.assert_allclose(y32, y64, rtol=0, atol=1e-6)


def test_channels_get_their_seeds():
    x = np.stack([tone(16000, 0.4, hz=200), tone(16000, 0.4, hz=500)])
    y = talverno.degrade(x, 10.0, "M", seed=40, rate=16000, resample=True)
    for c in range(2):
        np.testing.assert_array_equal(y[c], talverno.degrade(x[c], 10.0, "M",
                                                             seed=talverno.channel_seed(40, c),
                                                             rate=16000, resample=True))


def test_noise_is_there_and_differs_by_seed():
    x = tone(16000, 1.0)
    a = talverno.degrade(x, 10.0, "N", seed=0, rate=16000, resample=True)
    b = talverno.degrade(x, 10.0, "N", seed=1, rate=16000, resample=True)
    level = np.sqrt(np.mean(a * a)) / np.sqrt(np.mean(x * x))
    assert 0.05 < level < 1.0  # Q = 10 dB: noise near -10 dB of the signal
    assert not np.allclose(a, b)


def test_48000_with_resample_converts_nothing():
    x = tone(48000, 0.3)
    np.testing.assert_array_equal(talverno.degrade(x, 15.0, rate=48000, resample=True),
                                  talverno.degrade(x, 15.0, sample_rate=48000))


@pytest.mark.parametrize("shape", [(0,), (2, 0), (1,), (2, 3)])
def test_short_inputs(shape):
    x = np.full(shape, 0.25)
    y = talverno.degrade(x, 20.0, "S", rate=8000, resample=True)
    assert y.shape == shape


def test_input_is_not_changed():
    x = tone(16000, 0.2).astype(np.float32)
    before = x.copy()
    talverno.degrade(x[::2], 0.0, rate=8000, resample=True)
    np.testing.assert_array_equal(x, before)
