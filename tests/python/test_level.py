"""active_level: the library's active speech level meter on arrays, against known signals, the
program's report and degrade's records."""
import json
import subprocess

import numpy as np
import pytest

import talverno
from conftest import SAMPLE


def sine(amplitude, seconds=10.0, rate=48000, hz=1000.0):
    t = np.arange(int(seconds * rate)) / rate
    return amplitude * np.sin(2 * np.pi * hz * t)


@pytest.mark.parametrize("dtype,amplitude,rate", [
    (np.float64, 1.0, 48000),     # full scale: -3.01 dBov
    (np.float32, 0.1, 16000),
    (np.int16, 3000.0, 8000),
    (np.float64, 0.001, 44100),
])
def test_a_sine_reads_its_rms_level_and_is_active_throughout(dtype, amplitude, rate):
    x = sine(amplitude, rate=rate)
    x = np.round(x).astype(np.int16) if dtype == np.int16 else x.astype(dtype)
    full = 32768.0 if dtype == np.int16 else 1.0
    expected = 20 * np.log10(amplitude / full / np.sqrt(2))
    level, activity = talverno.active_level(x, sample_rate=rate)
    assert level == pytest.approx(expected, abs=0.05)
    assert activity > 0.99


def test_the_sample_reads_what_the_program_reports(program, tmp_path):
    x = np.fromfile(SAMPLE, dtype="<i2")
    report = tmp_path / "report.jsonl"
    done = subprocess.run([str(program), "--quiet", "--input-level", "-26", "--report",
                           str(report), str(SAMPLE), str(tmp_path / "out.raw"), "20", "M"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    record = json.loads(report.read_text())
    level, activity = talverno.active_level(x, sample_rate=48000)
    assert level == pytest.approx(record["input_level_dbov"], abs=1e-9)
    assert activity == pytest.approx(record["input_activity"], abs=1e-12)
    # Floats of full scale 1.0 read the same as the int16 samples.
    assert talverno.active_level(x / 32768.0, sample_rate=48000) == pytest.approx((level, activity))


def test_degrade_records_the_level_of_its_result(sample):
    x = np.ascontiguousarray(sample[:144000])
    y, record = talverno.degrade(x, 15.0, "M", 4, sample_rate=48000, level=-30.0,
                                 return_record=True)
    level, activity = talverno.active_level(y, sample_rate=48000)
    assert level == pytest.approx(record["output_level_dbov"], abs=1e-9)
    assert level == pytest.approx(-30.0, abs=0.05)
    assert activity == pytest.approx(record["output_activity"], abs=1e-12)


def test_channels_pooled_or_one_at_a_time():
    left = sine(0.25)
    x = np.stack([left, left / 2])  # the right channel 6.02 dB lower
    l0, a0 = talverno.active_level(x, sample_rate=48000, channel=0)
    l1, a1 = talverno.active_level(x, sample_rate=48000, channel=1)
    pooled, _ = talverno.active_level(x, sample_rate=48000)
    assert l0 == pytest.approx(talverno.active_level(left, sample_rate=48000)[0], abs=1e-12)
    assert l0 - l1 == pytest.approx(20 * np.log10(2), abs=0.01)
    # Pooled: the mean energy of the two.
    assert pooled == pytest.approx(10 * np.log10((10 ** (l0 / 10) + 10 ** (l1 / 10)) / 2),
                                   abs=0.01)
    # A (channels, frames) view of another layout reads the same.
    assert talverno.active_level(np.asfortranarray(x), sample_rate=48000, channel=1) == (l1, a1)


@pytest.mark.parametrize("x", [np.zeros(48000), np.zeros(0, dtype=np.int16),
                               np.zeros((2, 1000), dtype=np.float32)],
                         ids=["silence", "empty", "silent stereo"])
def test_no_active_speech_is_none(x):
    assert talverno.active_level(x, sample_rate=48000) is None


@pytest.mark.parametrize("call,error,text", [
    (lambda: talverno.active_level(sine(0.1)), TypeError, "sample_rate="),
    (lambda: talverno.active_level(np.array([0.1, np.nan]), sample_rate=48000), ValueError,
     "NaN or infinite"),
    (lambda: talverno.active_level(sine(0.1), sample_rate=500), ValueError, "sample_rate"),
    (lambda: talverno.active_level(sine(0.1), sample_rate=48000, channel=1), ValueError,
     "channel"),
    (lambda: talverno.active_level(sine(0.1).astype(np.int32), sample_rate=48000), TypeError,
     "int16"),
])
def test_refusals_name_the_problem(call, error, text):
    with pytest.raises(error, match=text):
        call()
