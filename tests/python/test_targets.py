"""Targets: snr= (Q searched for a measured SNR), input_level= and level= in degrade,
degrade_batch, Degrade and process_file, against the program's own runs; measured_snr against
the run report's snr_db; mode R."""
import json
import subprocess
import wave

import numpy as np
import pytest
from scipy.io import wavfile

import talverno
from conftest import random_int16

TOLERANCE = 0.01  # dB: how close snr= brings the measured SNR
# scipy reads the program's WAV files; it only remarks on their extra chunks.
pytestmark = pytest.mark.filterwarnings("ignore::scipy.io.wavfile.WavFileWarning")


@pytest.fixture(scope="module")
def speech(sample):
    """Three seconds of the bundled speech: long enough for a level, short enough to search."""
    return np.ascontiguousarray(sample[:144000])


def as_dtype(x, dtype):
    return x if dtype == np.int16 else (x / 32768.0).astype(dtype)


@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64])
@pytest.mark.parametrize("mode,snr", [("M", 20.0), ("N", 5.0), ("m", -3.0)])
def test_snr_is_met_in_the_dtypes_encoding(speech, dtype, mode, snr):
    x = as_dtype(speech, dtype)
    y, record = talverno.degrade(x, snr=snr, mode=mode, seed=3, sample_rate=48000,
                                 return_record=True)
    assert y.dtype == x.dtype and y.shape == x.shape
    encoding = "PCM_16" if dtype == np.int16 else "FLOAT"
    assert record["snr_encoding"] == encoding
    measured = talverno.measured_snr(x, y, mode)
    assert abs(measured - snr) <= TOLERANCE
    # The record's SNR is the one of the values returned (float32 rounds them once more).
    if dtype == np.float32:
        assert record["snr_db"] == pytest.approx(measured, abs=1e-5)
    else:
        assert record["snr_db"] == measured
    assert record["snr_target_db"] == snr and record["mode"] == mode.upper()
    # Q in the program's form: the shortest decimal of its single-precision value.
    assert record["q"] == float(str(np.float32(record["q"]))) and 1 <= record["passes"] <= 16
    # The Q found gives the same output as a call with that Q.
    np.testing.assert_array_equal(talverno.degrade(x, record["q"], mode, 3, 48000), y)
    # Without a record: the same array.
    np.testing.assert_array_equal(talverno.degrade(x, snr=snr, mode=mode, seed=3,
                                                   sample_rate=48000), y)


def test_levels_are_met_and_recorded(speech):
    x = as_dtype(speech, np.float64)
    y, r = talverno.degrade(x, 10.0, seed=1, sample_rate=48000, input_level=-35.0, level=-20.0,
                            return_record=True)
    assert abs(r["output_level_dbov"] - -20.0) <= 0.05
    assert r["input_gain_db"] == pytest.approx(-35.0 - r["input_level_dbov"], abs=1e-12)
    assert r["q"] == 10.0 and r["snr_target_db"] is None
    assert r["clipped"] == np.count_nonzero(np.abs(y) > 1.0)  # floats beyond full scale
    # The gains, applied by hand: the input scaled, the output scaled, both exactly as given.
    gain_in = 10 ** (r["input_gain_db"] / 20)
    scaled = talverno.degrade(x * gain_in, 10.0, seed=1, sample_rate=48000)
    np.testing.assert_allclose(y, scaled * 10 ** (r["output_gain_db"] / 20), rtol=1e-12,
                               atol=1e-15)
    # A level too loud for int16 clips, and the record counts it.
    y, loud = talverno.degrade(speech, 10.0, sample_rate=48000, level=-10.0, return_record=True)
    assert loud["clipped"] > 0 and np.count_nonzero(np.abs(y.astype(np.int32)) >= 32767) > 0


def test_resampled_snr_is_measured_at_48_khz(speech):
    slow = np.ascontiguousarray(speech[::3])
    y, r = talverno.degrade(slow, snr=18.0, sample_rate=16000, resample=True,
                            return_record=True)
    assert r["resampled"] and r["snr_measured_at"] == "48000 Hz"
    assert abs(r["snr_db"] - 18.0) <= TOLERANCE
    # From the arrays at 16 kHz: converted up, where the noise above 8 kHz is missing.
    in_band = talverno.measured_snr(slow, y, sample_rate=16000, encoding="PCM_16")
    assert 0 < in_band - r["snr_db"] < 0.5


def test_the_reference_mode(speech, program, tmp_path):
    # Mode R needs no Q: the DC-removed input, as the program writes it.
    speech.astype("<i2").tofile(tmp_path / "in.raw")
    subprocess.run([str(program), "--quiet", "in.raw", "out.raw", "0", "R"], cwd=tmp_path,
                   check=True)
    np.testing.assert_array_equal(talverno.degrade(speech, mode="R", sample_rate=48000),
                                  np.fromfile(tmp_path / "out.raw", dtype="<i2"))
    assert talverno.degrade(speech, 99.0, "r", sample_rate=48000).tobytes() == \
        talverno.degrade(speech, mode="R", sample_rate=48000).tobytes()
    y, r = talverno.degrade(speech, mode="R", sample_rate=48000, return_record=True)
    assert r["q"] is None and r["snr_db"] is None and r["mode"] == "R"
    assert talverno.measured_snr(speech, y, "R") is None


# ---------------------------------------------------------------------------
# Against the program


def write_wav24(path, x):
    values = x.astype(np.int32) * 256 + 97  # low bits the 16-bit path would lose
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(48000)
        w.writeframes(values.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes())


@pytest.fixture(scope="module")
def files(tmp_path_factory, speech):
    folder = tmp_path_factory.mktemp("targets")
    speech.astype("<i2").tofile(folder / "speech.raw")
    wavfile.write(folder / "pcm16.wav", 48000, speech)
    write_wav24(folder / "pcm24.wav", speech)
    wavfile.write(folder / "float.wav", 48000, (speech / 32768.0).astype(np.float32))
    wavfile.write(folder / "slow.wav", 16000, np.ascontiguousarray(speech[::3]))
    wavfile.write(folder / "silent.wav", 48000, np.zeros(48000, np.int16))
    return folder


def program_run(program, folder, options, source, target, mode="M", q=None):
    """The program's option form; returns its report record."""
    report = folder / (target + ".jsonl")
    report.unlink(missing_ok=True)
    done = subprocess.run([str(program), "--report", str(report), *options, source, target,
                           *([] if q is None else [q]), mode],
                          cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          check=False)
    [line] = report.read_text().splitlines()
    return done.returncode, json.loads(line)


def read_values(path):
    """A WAV file's values in 16-bit scale divided by 32768 (float64), exactly."""
    _, data = wavfile.read(path)
    if data.dtype == np.int32:
        return data / 2.0**31
    return data / 32768.0 if data.dtype == np.int16 else data.astype(np.float64)


# (name, input, program options, process_file keywords, q)
ROWS = [
    ("snr", "pcm16.wav", ["--snr", "20"], dict(snr=20), None),
    ("snr as text", "pcm16.wav", ["--snr", "12.5"], dict(snr="12.5"), None),
    ("snr and level", "pcm16.wav", ["--snr", "15", "--level", "-26"],
     dict(snr=15.0, level=-26), None),
    ("input level and level", "pcm24.wav", ["--input-level", "-30", "--level", "-20"],
     dict(input_level=-30, level=-20.0), "10"),
    ("float, snr", "float.wav", ["--snr", "25", "--seed", "5"], dict(snr=25, seed=5), None),
    ("16 kHz, snr", "slow.wav", ["--resample", "--snr", "20"], dict(snr=20, resample=True),
     None),
    ("silent, snr", "silent.wav", ["--snr", "20"], dict(snr=20), None),
    ("silent, input level", "silent.wav", ["--input-level", "-20"], dict(input_level=-20), "5"),
    ("clipping", "pcm16.wav", ["--snr", "60", "--level", "-0.5"], dict(snr=60, level=-0.5), None),
]


@pytest.mark.parametrize("source,options,keywords,q", [r[1:] for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_process_file_with_targets_is_the_programs_run(program, files, tmp_path, monkeypatch,
                                                       source, options, keywords, q):
    monkeypatch.chdir(files)
    status, expected = program_run(program, files, options, source, "theirs.wav", q=q)
    mine = tmp_path / "mine.wav"
    record = talverno.process_file(source, mine, q, errors="return", measure=True, **keywords)
    how = {"wall_seconds", "command_line", "output"}
    assert {k: v for k, v in record.items() if k not in how} == \
        {k: v for k, v in expected.items() if k not in how}
    assert (record["status"] == "ok") == (status == 0)
    if status == 0:
        assert mine.read_bytes() == (files / "theirs.wav").read_bytes()
    else:
        assert not mine.exists()


@pytest.mark.parametrize("source,dtype", [("speech.raw", np.int16), ("float.wav", np.float32)])
def test_degrade_with_targets_writes_the_programs_samples(program, files, speech, source,
                                                          dtype):
    options = ["--snr", "17", "--level", "-28", "--input-level", "-24", "--seed", "9"]
    target = "targets.raw" if dtype == np.int16 else "targets.wav"
    status, expected = program_run(program, files, options, source, target)
    assert status == 0
    y, r = talverno.degrade(as_dtype(speech, dtype), snr=17, level=-28, input_level=-24, seed=9,
                            sample_rate=48000, return_record=True)
    if dtype == np.int16:
        theirs = np.fromfile(files / target, dtype="<i2")
    else:
        theirs = wavfile.read(files / target)[1]
    np.testing.assert_array_equal(y, theirs)
    # Q in one form in both records: the shortest decimal of its single-precision value.
    assert r["q"] == expected["q"]
    for key in ("snr_db", "input_gain_db", "output_gain_db", "clipped", "input_level_dbov",
                "output_level_dbov"):
        assert r[key] == expected[key], key


# (name, input, program options): a row of each output encoding the report measures
REPORTED = [
    ("PCM_16 WAV", "pcm16.wav", ["--snr", "20"]),
    ("PCM_24 WAV", "pcm24.wav", ["--snr", "20"]),
    ("FLOAT WAV", "float.wav", ["--snr", "20"]),
    ("PCM_16 WAV, Q", "pcm16.wav", ["--seed", "4"]),
]


@pytest.mark.parametrize("source,options", [r[1:] for r in REPORTED],
                         ids=[r[0] for r in REPORTED])
def test_measured_snr_is_the_reports(program, files, source, options):
    q = None if "--snr" in options else "8"
    status, record = program_run(program, files, options, source, "measured.wav", q=q)
    assert status == 0
    x, y = read_values(files / source), read_values(files / "measured.wav")
    snr = talverno.measured_snr(x, y, "M", sample_rate=48000,
                                encoding=record["output_encoding"])
    if record["output_encoding"] == "FLOAT":
        # The file holds the values in single precision; the report measured them before.
        assert snr == pytest.approx(record["snr_db"], abs=1e-5)
    else:
        assert snr == record["snr_db"]
    # The encoding holds unrounded values as the file does: rounding the degrade output.
    if record["output_encoding"] == "PCM_16":
        exact = talverno.degrade(x, record["q"], "M", 4 if q else 0, sample_rate=48000)
        assert talverno.measured_snr(x, exact, encoding="PCM_16") == record["snr_db"]
        assert talverno.measured_snr(x, exact) != record["snr_db"]


def test_measured_snr_of_a_resampled_row(program, files):
    status, record = program_run(program, files, ["--resample", "--snr", "20"], "slow.wav",
                                 "slow.out.wav")
    assert status == 0 and record["snr_measured_at"] == "48000 Hz"
    x, y = read_values(files / "slow.wav"), read_values(files / "slow.out.wav")
    in_band = talverno.measured_snr(x, y, sample_rate=16000, encoding="PCM_16")
    assert 0 < in_band - record["snr_db"] < 0.5
    # At the rate of the arrays without the conversion: another figure altogether.
    assert talverno.measured_snr(x, y) != in_band
    # Degrade's record of the same run is the report's.
    _, mine = talverno.degrade(wavfile.read(files / "slow.wav")[1], snr=20, sample_rate=16000,
                               resample=True, return_record=True)
    assert mine["snr_db"] == record["snr_db"]
    assert mine["q"] == record["q"]


# ---------------------------------------------------------------------------
# Batches and the keyed transform


@pytest.mark.parametrize("dtype", [np.int16, np.float32])
def test_batch_items_with_targets_equal_their_one_signal_calls(speech, dtype):
    x = as_dtype(np.stack([speech[:40000], speech[40000:80000], speech[80000:120000]]), dtype)
    snrs, levels = [8.0, 20.0, 31.0], [-30.0, None, -22.0]
    for workers in (1, 3):
        y, records = talverno.degrade_batch(x, snr=snrs, level=levels, seed=[4, 5, 6],
                                            sample_rate=48000, workers=workers,
                                            return_records=True)
        for i in range(3):
            alone, r = talverno.degrade(x[i], snr=snrs[i], level=levels[i], seed=4 + i,
                                        sample_rate=48000, return_record=True)
            np.testing.assert_array_equal(y[i], alone, err_msg=f"item {i}")
            assert records[i] == dict(item=i, **r)
            assert abs(records[i]["snr_db"] - snrs[i]) <= TOLERANCE
    # A scalar target for every item.
    y, records = talverno.degrade_batch(x, snr=12.0, seed=0, sample_rate=48000,
                                        return_records=True)
    assert [r["snr_target_db"] for r in records] == [12.0] * 3
    assert len({r["q"] for r in records}) == 3  # each item's own Q


def test_degrade_with_snr_is_deterministic_per_key(speech):
    x = as_dtype(speech[:60000], np.float32)
    t = talverno.Degrade(snr=(5.0, 25.0), sample_rate=48000, seed=11)
    again = talverno.Degrade(snr=(5.0, 25.0), sample_rate=48000, seed=11)
    outputs = {}
    for key in (0, 1, "clip-7", (2, 3)):
        y, params = t(x, key=key, return_params=True)
        drawn = t.draw(key)
        assert set(drawn) == {"apply", "snr", "seed"} and 5.0 <= drawn["snr"] <= 25.0
        assert params == drawn | dict(q=params["q"])
        np.testing.assert_array_equal(again(x, key=key), y)
        assert abs(talverno.measured_snr(x, y) - drawn["snr"]) <= TOLERANCE + 1e-4
        np.testing.assert_array_equal(
            y, talverno.degrade(x, snr=drawn["snr"], seed=drawn["seed"], sample_rate=48000))
        outputs[key] = y.tobytes()
    assert len(set(outputs.values())) == 4
    assert "snr=(5.0, 25.0)" in repr(t)


# ---------------------------------------------------------------------------
# Refusals

X = random_int16(4800, seed=5, amplitude=8000)
SILENT = np.zeros(4800, np.int16)

REFUSALS = [
    ("degrade", dict(q=10, snr=20), TypeError, "not both"),
    ("degrade", dict(), TypeError, "needs q= or snr="),
    ("degrade", dict(snr=20, mode="S"), ValueError, "needs mode 'M' or 'N'"),
    ("degrade", dict(snr=20, mode="R"), ValueError, "needs mode 'M' or 'N'"),
    ("degrade", dict(snr=101), ValueError, "snr must be -50 ... 100, not 101"),
    ("degrade", dict(snr="20"), TypeError, "snr must be a real number"),
    ("degrade", dict(q=10, level=1.0), ValueError, "level must be -100 ... 0"),
    ("degrade", dict(q=10, input_level=-101), ValueError, "input_level must be -100 ... 0"),
    ("degrade", dict(x=SILENT, snr=20), ValueError,
     "can't find the Q for an SNR of 20 dB: x has no measurable SNR"),
    ("degrade", dict(x=SILENT, q=10, input_level=-26), ValueError,
     "can't set the input level of x: no active speech"),
    ("degrade", dict(x=SILENT, q=10, level=-26), ValueError,
     "can't set the output level of x: no active speech in the output"),
    ("degrade", dict(q=10, mode="X"), ValueError, "mode must be 'M', 'N', 'S' or 'R'"),
    ("batch", dict(q=10, snr=20), TypeError, "not both"),
    ("batch", dict(), TypeError, "needs q="),
    ("batch", dict(snr=[20, None]), ValueError, "snr must be a number for every item"),
    ("batch", dict(snr=[20, 20, 20]), ValueError, "one value per item (2)"),
    ("batch", dict(snr=[20, 200]), ValueError, "snr must be -50 ... 100, not 200.0 (item 1)"),
    ("batch", dict(x=np.stack([X, SILENT]), snr=20), ValueError,
     "item 1 has no measurable SNR"),
    ("Degrade", dict(q=(1, 2), snr=(5, 20)), TypeError, "not both"),
    ("Degrade", dict(), TypeError, "needs q=(min, max)"),
    ("Degrade", dict(snr=(20, 5)), ValueError, "min <= max"),
    ("Degrade", dict(snr=(5, 200)), ValueError, "within -50 ... 100"),
    ("Degrade", dict(snr=(5, 20), mode="S"), ValueError, "needs mode 'M' or 'N'"),
    ("process_file", dict(q=10, snr=20), TypeError, "not both"),
    ("process_file", dict(), TypeError, "needs q="),
    ("process_file", dict(snr="2O"), ValueError, "snr must be a decimal number"),
    ("process_file", dict(snr=float("nan")), ValueError, "SNR out of range"),
    ("process_file", dict(q=10, level=3), ValueError, "level must be -100 ... 0"),
    ("measured_snr", dict(encoding="PCM16"), ValueError, "encoding must be an output_encoding"),
    ("measured_snr", dict(encoding=16), TypeError, "encoding must be a str"),
    ("measured_snr", dict(sample_rate=500), ValueError, "sample_rate must be 1000 ... 768000"),
    ("measured_snr", dict(mode="X"), ValueError, "mode must be 'M', 'N', 'S' or 'R'"),
]


@pytest.mark.parametrize("where,call,error,text", REFUSALS,
                         ids=[f"{r[0]}-{r[3]}" for r in REFUSALS])
def test_targets_are_refused_with_a_clear_message(files, tmp_path, where, call, error, text):
    call = dict(call)
    with pytest.raises(error) as caught:
        if where == "degrade":
            talverno.degrade(call.pop("x", X), sample_rate=48000, **call)
        elif where == "batch":
            talverno.degrade_batch(call.pop("x", np.stack([X, X])), sample_rate=48000, **call)
        elif where == "Degrade":
            talverno.Degrade(sample_rate=48000, **call)
        elif where == "measured_snr":
            talverno.measured_snr(X, X, **call)
        else:
            talverno.process_file(files / "pcm16.wav", tmp_path / "out.wav", **call)
    assert text in str(caught.value)
    assert list(tmp_path.iterdir()) == []
