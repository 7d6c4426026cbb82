"""degrade with resample=True: the round trip through 48000 Hz keeps shape, dtype, frame
count and time, rounds only at the end, and treats channels as degrade does."""
import os
import subprocess
import sys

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


# A stereo 16 kHz round trip in a fresh interpreter, its output's bytes on standard output.
ROUND_TRIP = """
import sys
import numpy as np
import talverno
t = np.arange(20000) / 16000
x = np.stack([0.4 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 1234 * t + 0.5)])
sys.stdout.buffer.write(talverno.degrade(x, 10.0, "M", seed=3, rate=16000, resample=True).tobytes())
"""


def test_the_conversion_is_the_same_whatever_libsoxrs_variables_say():
    # libsoxr picks its SIMD engine (other bytes) from the processor or from these variables
    # unless SOXR_USE_SIMD is 0, which the module sets when it is imported.
    outputs = {}
    for setting in [{}, {"SOXR_USE_SIMD": "1"}, {"SOXR_USE_SIMD64": "1"}, {"SOXR_USE_SIMD": "0"}]:
        env = {k: v for k, v in os.environ.items() if not k.startswith("SOXR_")}
        env.update(setting)
        done = subprocess.run([sys.executable, "-c", ROUND_TRIP], env=env, capture_output=True,
                              check=False)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        assert len(done.stdout) == 2 * 20000 * 8
        outputs[str(setting)] = done.stdout
    assert len(set(outputs.values())) == 1, list(outputs)


def test_a_simd_setting_made_after_import_is_refused():
    code = """
import os
import numpy as np
import talverno
os.environ["SOXR_USE_SIMD"] = "1"
try:
    talverno.degrade(np.zeros(1000), 20.0, rate=16000, resample=True)
except Exception as e:
    print(type(e).__name__, e)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, check=False,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert "SOXR_USE_SIMD" in done.stdout, done.stdout
