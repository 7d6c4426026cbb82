"""A listening-test set at a set level, checked from the files the program wrote: N conditions
that keep their Q, M - R as the noise once each file's gain is undone, and each channel's
levels and SNRs in the record. Levels by the library's own meter and by NumPy alone."""
import csv
import json
import subprocess

import numpy as np
import pytest
from scipy.io import wavfile

import talverno

pytestmark = pytest.mark.filterwarnings("ignore::scipy.io.wavfile.WavFileWarning")

QS = (10, 20, 30)


def gain(db):
    return 10.0 ** (db / 20.0)


def samples(path):
    """A 16-bit WAV file's samples, (channels, frames) for more than one channel."""
    y = wavfile.read(path)[1]
    assert y.dtype == np.int16
    return np.ascontiguousarray(y.T) if y.ndim == 2 else y


def values(path):
    """The same as float64, in 16-bit scale."""
    return samples(path).astype(np.float64)


def level(path, channel=None):
    """The active level of a file by the library's meter, in dBov."""
    return talverno.active_level(samples(path), sample_rate=48000, channel=channel)


def records(path):
    return {pathlib_name(r["output"]): r for r in map(json.loads, open(path))}


def pathlib_name(p):
    return p.rsplit("/", 1)[-1]


def run_level_set(program, sample, folder, *extra):
    """The reference and Q 10, 20, 30 in modes M and N, in and out at -26 dBov, of 4 s of the
    bundled sample (at -21.3 dBov) as a 16-bit WAV."""
    wavfile.write(folder / "talker.wav", 48000, np.ascontiguousarray(sample[:192000]))
    done = subprocess.run(
        [str(program), "--conditions", "ref," + ",".join(map(str, QS)), "--input-level", "-26",
         "--level", "-26", "--mode", "M,N", "--seed", "5", "--out-dir", str(folder / "out"),
         "--name", "{mode}{q}{ext}", "--report", str(folder / "report.jsonl"), *extra,
         "--quiet", str(folder / "talker.wav")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    return folder, records(folder / "report.jsonl")


@pytest.fixture(scope="module")
def level_set(program, sample, tmp_path_factory):
    return run_level_set(program, sample, tmp_path_factory.mktemp("level_set"))


def test_n_at_a_set_level_keeps_its_q(level_set):
    folder, rec = level_set
    n = {q: values(folder / "out" / f"N{q}.wav") for q in QS}
    # From the files alone: N files at different Q differ by about their Q (NumPy's energies),
    # where N files each brought to the level would not differ at all.
    for a, b in ((10, 20), (20, 30)):
        assert 10 * np.log10(np.sum(n[a] ** 2) / np.sum(n[b] ** 2)) == pytest.approx(b - a, abs=1.0)
    for q in QS:
        r_n, r_m = rec[f"N{q}.wav"], rec[f"M{q}.wav"]
        # The gain of the M condition at the same input, Q and seed, and the record says so.
        assert r_n["output_gain_mode"] == "M" and r_m["output_gain_mode"] == "M"
        assert r_n["output_gain_db"] == r_m["output_gain_db"]
        assert r_n["seed"] == r_m["seed"] == 5
        # The M file is at the level; the N file below it by about its Q.
        assert level(folder / "out" / f"M{q}.wav")[0] == pytest.approx(-26.0, abs=0.05)
        assert -26.0 - q < r_n["output_level_dbov"] < -26.0 - q + 3.0
    for a, b in ((10, 20), (20, 30), (10, 30)):
        # One noise at each Q: scaled by its gain and Q, the files differ by rounding only.
        wanted = (b - a) + rec[f"N{a}.wav"]["output_gain_db"] - rec[f"N{b}.wav"]["output_gain_db"]
        ratio = gain(wanted)
        assert np.max(np.abs(n[a] - ratio * n[b])) <= 0.5 + 0.5 * ratio
        # Their levels differ by their Q (after the gains' small difference): by NumPy's
        # energies and by the library's meter.
        energy_db = 10 * np.log10(np.sum(n[a] ** 2) / np.sum(n[b] ** 2))
        assert energy_db == pytest.approx(wanted, abs=0.01)
        meter_db = (level(folder / "out" / f"N{a}.wav")[0]
                    - level(folder / "out" / f"N{b}.wav")[0])
        assert meter_db == pytest.approx(wanted, abs=0.05)
        assert rec[f"N{a}.wav"]["output_level_dbov"] - rec[f"N{b}.wav"]["output_level_dbov"] == \
            pytest.approx(meter_db, abs=1e-9)


def test_noise_is_m_minus_r_with_the_records_gains(level_set, sample):
    folder, rec = level_set
    r = values(folder / "out" / "Rref.wav")
    r_gain = gain(rec["Rref.wav"]["output_gain_db"])
    talker = values(folder / "talker.wav")
    for q in QS:
        m = values(folder / "out" / f"M{q}.wav")
        n = values(folder / "out" / f"N{q}.wav")
        rm, rn = rec[f"M{q}.wav"], rec[f"N{q}.wav"]
        m_gain = gain(rm["output_gain_db"])
        # NumPy: the noise is M - R once each file's own gain is undone.
        noise = m / m_gain - r / r_gain
        snr = 10 * np.log10(np.sum((r / r_gain) ** 2) / np.sum(noise ** 2))
        assert snr == pytest.approx(rm["snr_db"], abs=0.001)
        # Without undoing the gains the files' difference is not the noise.
        assert abs(10 * np.log10(np.sum(r ** 2) / np.sum((m - r) ** 2)) - rm["snr_db"]) > 0.001
        # The N file is that noise at M's gain, to the rounding of three files.
        assert np.max(np.abs(n - noise * m_gain)) <= 0.5 + 0.5 + 0.5 * m_gain / r_gain
        snr_n = 10 * np.log10(np.sum((r / r_gain) ** 2) / np.sum((n / m_gain) ** 2))
        assert snr_n == pytest.approx(rn["snr_db"], abs=0.001)
        # The library's meter on the input scaled by the record's gains: the record's SNR.
        scale = gain(rm["input_gain_db"] + rm["output_gain_db"])
        x = talker * scale / 32768.0  # floats: full scale 1.0
        m16, n16 = samples(folder / "out" / f"M{q}.wav"), samples(folder / "out" / f"N{q}.wav")
        assert talverno.measured_snr(x, m16, "M", sample_rate=48000) == \
            pytest.approx(rm["snr_db"], abs=1e-9)
        assert talverno.measured_snr(x, n16, "N", sample_rate=48000) == \
            pytest.approx(rn["snr_db"], abs=1e-9)


def test_the_condition_lists_gains_give_its_snrs_from_the_files(program, sample, tmp_path):
    folder, rec = run_level_set(program, sample, tmp_path, "--condition-list",
                                str(tmp_path / "list.csv"))
    rows = list(csv.DictReader(open(folder / "list.csv")))
    assert [r["condition"] for r in rows] == ["ref"] + [f"{m}_Q{q}" for m in "MN" for q in QS]
    ref = rows[0]
    r = values(ref["output"]) / gain(float(ref["output_gain_db"]))
    for row in rows[1:]:
        y = values(row["output"]) / gain(float(row["output_gain_db"]))
        noise = y - r if row["mode"] == "M" else y
        snr = 10 * np.log10(np.sum(r ** 2) / np.sum(noise ** 2))
        assert snr == pytest.approx(float(row["snr_db"]), abs=0.001), row["condition"]
        assert float(row["snr_db"]) == rec[pathlib_name(row["output"])]["snr_db"]


def test_each_channels_levels_and_snrs_are_recorded(program, sample, tmp_path):
    # Two talkers in one file: the second 9 dB below the first, its own signal.
    x = np.stack([sample[:144000], (sample[144000:288000] * gain(-9.0)).astype(np.int16)])
    wavfile.write(tmp_path / "two.wav", 48000, np.ascontiguousarray(x.T))
    report = tmp_path / "r.jsonl"
    done = subprocess.run([str(program), "--quiet", "--report", str(report), "--seed", "2",
                           str(tmp_path / "two.wav"), str(tmp_path / "out.wav"), "15", "M"],
                          stdout=subprocess.PIPE, check=False)
    assert done.returncode == 0
    rec = json.loads(open(report).read())
    y = samples(tmp_path / "out.wav")
    xs = samples(tmp_path / "two.wav")
    for c in range(2):
        assert (rec["channel_input_levels_dbov"][c], rec["channel_input_activities"][c]) == \
            level(tmp_path / "two.wav", c)
        assert (rec["channel_output_levels_dbov"][c], rec["channel_output_activities"][c]) == \
            level(tmp_path / "out.wav", c)
        assert rec["channel_snrs_db"][c] == talverno.measured_snr(xs[c], y[c], "M",
                                                                  sample_rate=48000)
    # The pooled figures beside them, and the channels 9 dB apart.
    assert rec["input_level_dbov"] == level(tmp_path / "two.wav")[0]
    assert rec["snr_db"] == talverno.measured_snr(xs, y, "M", sample_rate=48000)
    assert rec["channel_input_levels_dbov"][0] - rec["channel_input_levels_dbov"][1] == \
        pytest.approx(9.0 + (talverno.active_level(sample[:144000], sample_rate=48000)[0]
                             - talverno.active_level(sample[144000:288000], sample_rate=48000)[0]),
                      abs=0.05)
    # Python's record of the same run holds the same figures.
    _, mine = talverno.degrade(x, 15.0, "M", 2, sample_rate=48000, return_record=True)
    for key in ("channel_input_levels_dbov", "channel_output_levels_dbov", "channel_snrs_db",
                "channel_input_activities", "channel_output_activities"):
        assert mine[key] == rec[key], key
