"""Files: process_file against the program's own runs, byte for byte and record for record, and
a manifest on a Dask cluster of worker processes against `talverno --batch`."""
import json
import os
import shutil
import subprocess
import wave

import numpy as np
import pytest

import talverno
from conftest import random_int16


def write_wav(path, frames, rate, width=2):
    """frames: int16 (channels, n), written as 16-bit or 24-bit (the sample in the top bits)."""
    frames = np.atleast_2d(frames)
    values = frames.T.astype(np.int32)
    if width == 3:
        values = values * 256 + 97  # low bits the 16-bit path would lose
        raw = (values.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]).tobytes()
    else:
        raw = values.astype("<i2").tobytes()
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[0])
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(raw)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, program):
    """A folder of inputs, one of each kind in the table below."""
    folder = tmp_path_factory.mktemp("inputs")
    speech = random_int16((2, 24000), seed=41, amplitude=12000)
    random_int16(30000, seed=42, amplitude=9000).astype("<i2").tofile(folder / "plain.raw")
    random_int16(16000, seed=43, amplitude=9000).astype("<i2").tofile(folder / "slow.raw")
    write_wav(folder / "mono16.wav", speech[0], 48000)
    write_wav(folder / "mono24.wav", speech[1], 48000, width=3)
    write_wav(folder / "stereo.wav", speech, 48000)
    write_wav(folder / "wide16k.wav", speech[:, :8000], 16000)
    # FLAC: the program's own copy of a WAV (mode S writes the input unchanged).
    done = subprocess.run([str(program), str(folder / "stereo.wav"), str(folder / "stereo.flac"),
                           "0", "S"], stdout=subprocess.PIPE, check=False)
    assert done.returncode == 0
    return folder


# (name, input, output, q, mode, seed, program options, process_file options)
FILES = [
    ("headerless", "plain.raw", "plain.out.raw", "7.5", "M", 0, [], {}),
    ("headerless at 16 kHz", "slow.raw", "slow.out.raw", "12", "N", 3,
     ["--rate", "16000", "--resample"], dict(sample_rate=16000, resample=True)),
    ("16-bit WAV", "mono16.wav", "mono16.out.wav", "-3.3", "M", 9, [], {}),
    ("24-bit WAV", "mono24.wav", "mono24.out.wav", "20", "M", 1, [], {}),
    ("stereo WAV", "stereo.wav", "stereo.out.wav", "5", "M", 4, [], {}),
    ("stereo WAV to FLAC", "stereo.wav", "stereo.out.flac", "5", "M", 4, [], {}),
    ("FLAC", "stereo.flac", "flac.out.flac", "15", "n", 2**32 - 1, [], {}),
    ("16 kHz WAV, resampled, to raw", "wide16k.wav", "wide.out", "10", "M", 6,
     ["--resample", "--format", "raw"], dict(resample=True, format="raw")),
]


# The record's fields measured only with measure=True (the batch run's --report).
MEASURED = {"input_level_dbov", "input_activity", "output_level_dbov", "output_activity",
            "channel_input_levels_dbov", "channel_input_activities", "channel_output_levels_dbov",
            "channel_output_activities", "snr_db", "channel_snrs_db", "snr_measured_at"}


@pytest.mark.parametrize("source,target,q,mode,seed,flags,options",
                         [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_process_file_writes_the_programs_bytes_and_record(program, inputs, tmp_path,
                                                           monkeypatch, source,
                                                           target, q, mode, seed, flags,
                                                           options):
    monkeypatch.chdir(inputs)
    mine, theirs = tmp_path / ("mine-" + target), tmp_path / ("theirs-" + target)
    report = tmp_path / "report.jsonl"
    done = subprocess.run([str(program), "--seed", str(seed), "--report", str(report), *flags,
                           source, str(theirs), q, mode], stdout=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    # Q as a manifest's text and as a number; measured as for --report, or not at all.
    for given_q, measure in ((q, True), (float(q), True), (q, False)):
        record = talverno.process_file(source, mine, given_q, mode, np.int64(seed),
                                       measure=measure, **options)
        assert mine.read_bytes() == theirs.read_bytes()
        [line] = report.read_text().splitlines()
        expected = json.loads(line) | dict(output=str(mine))
        assert record.keys() == expected.keys()
        # How the run was started is the one thing that differs: a call, not a command line.
        how = {"wall_seconds", "command_line"}
        if not measure:
            how |= MEASURED
            assert all(record[k] in (None, []) for k in MEASURED)
        assert {k: v for k, v in record.items() if k not in how} == \
            {k: v for k, v in expected.items() if k not in how}
    # Only the output: no partial file left beside it.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [mine.name, theirs.name, report.name])


def test_process_file_failures(inputs, tmp_path, monkeypatch):
    monkeypatch.chdir(inputs)
    target = tmp_path / "kept.wav"
    target.write_bytes(b"what was there")
    # A failed run leaves the output as it was, and says why as a batch row would.
    record = talverno.process_file("missing.wav", target, 10, errors="return")
    assert record["status"] == "can't open input file: missing.wav"
    assert record["rate"] is None and record["q"] == 10.0
    with pytest.raises(talverno.ProcessFileError, match="missing.wav: can't open input file") \
            as caught:
        talverno.process_file("missing.wav", target, 10)
    assert caught.value.record["status"] == record["status"]
    record = talverno.process_file("wide16k.wav", target, 10, errors="return")
    assert "16000" in record["status"] and record["rate"] == 16000
    assert target.read_bytes() == b"what was there"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.wav"]
    # A successful one replaces it whole.
    assert talverno.process_file("mono16.wav", target, 10)["status"] == "ok"
    assert target.read_bytes()[:4] == b"RIFF"
    for kwargs, error, text in [(dict(q="7,5"), ValueError, "q must be a decimal number"),
                                (dict(q=None), TypeError, "needs q="),
                                (dict(q=10, snr=20), TypeError, "not both"),
                                (dict(q=float("nan")), ValueError, "Q out of range"),
                                (dict(q=10, format="mp4"), ValueError, "unknown format"),
                                (dict(q=10, errors="ignore"), ValueError, "errors must be")]:
        with pytest.raises(error, match=text):
            talverno.process_file("mono16.wav", target, **kwargs)


MANIFEST_ROWS = [
    ("plain.raw", "out/plain.raw", "7.5", "M", ""),
    ("mono16.wav", "out/mono16.wav", "-3.3", "m", "9"),
    ("mono24.wav", "out/sub/mono24.wav", "20", "M", "1"),
    ("stereo.wav", "out/stereo.wav", "5", "M", ""),
    ("stereo.flac", "out/stereo.flac", "15", "N", "4294967295"),
    ("wide16k.wav", "out/wide16k.wav", "10", "M", "6"),
    ("missing.wav", "out/missing.wav", "10", "M", "2"),
    ("mono16.wav", "out/again.flac", "0", "S", "3"),
]


# Rows with a target SNR in place of Q, run with --level for every row.
TARGET_ROWS = [
    ("mono16.wav", "out/a.wav", "", "20", "M", ""),
    ("stereo.wav", "out/b.wav", "", "12.5", "N", "3"),
    ("mono24.wav", "out/c.wav", "10", "", "M", ""),
    ("wide16k.wav", "out/d.wav", "", "15", "M", "6"),
    ("plain.raw", "out/e.raw", "", "25", "m", ""),
    ("missing.wav", "out/missing.wav", "", "20", "M", "2"),
]
# (name, header, rows, the batch run's options, degrade_manifest's)
MANIFESTS = [
    ("Q", "input,output,q,mode,seed", MANIFEST_ROWS, [], {}),
    ("SNR and level", "input,output,q,snr,mode,seed", TARGET_ROWS, ["--level", "-26"],
     dict(level=-26.0)),
]


@pytest.mark.parametrize("header,manifest_rows,flags,options", [m[1:] for m in MANIFESTS],
                         ids=[m[0] for m in MANIFESTS])
def test_a_manifest_on_a_dask_cluster_equals_the_batch_run(program, inputs, tmp_path,
                                                           monkeypatch, header, manifest_rows,
                                                           flags, options):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pandas")
    import talverno.dask

    # The same inputs in two folders: the batch writes in one, the cluster in the other.
    runs = {}
    for name in ("batch", "dask"):
        folder = tmp_path / name
        shutil.copytree(inputs, folder)
        (folder / "manifest.csv").write_text(
            header + "\n" + "".join(",".join(r) + "\n" for r in manifest_rows))
        runs[name] = folder
    done = subprocess.run([str(program), "--batch", "manifest.csv", "--resample", "--seed", "11",
                           "--report", "report.jsonl", "--jobs", "2", *flags], cwd=runs["batch"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    assert done.returncode == 1, done.stdout.decode(errors="replace")  # the missing input
    expected = sorted((json.loads(line) for line in
                       (runs["batch"] / "report.jsonl").read_text().splitlines()),
                      key=lambda r: r["row"])

    monkeypatch.chdir(runs["dask"])  # the workers start here
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        frame = talverno.dask.degrade_manifest(client, "manifest.csv", rows_per_task=3,
                                               measure=True,
                                               resample=True, seed=11, **options)
        workers = client.run(os.getpid)
    assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
    records = frame.to_dict("records")
    assert [r["row"] for r in records] == list(range(1, len(manifest_rows) + 1))
    assert [r["status"] for r in records].count("ok") == len(manifest_rows) - 1
    for mine, theirs in zip(records, expected):
        mine = {k: (None if isinstance(v, float) and v != v else v) for k, v in mine.items()}
        for k in set(mine) - {"wall_seconds", "command_line"}:
            assert mine[k] == theirs[k] or (mine[k] is None and theirs[k] is None), \
                (mine["row"], k)
    for _, output, *_ in manifest_rows:
        if output != "out/missing.wav":
            assert (runs["dask"] / output).read_bytes() == (runs["batch"] / output).read_bytes()
    assert not (runs["dask"] / "out" / "missing.wav").exists()
    # A bad manifest is refused before any task, naming the problem as the batch does.
    (runs["dask"] / "bad.csv").write_text("input,output,q,mode\na.wav,out/a.wav,ten,M\n")
    with pytest.raises(ValueError, match="manifest has problems"):
        talverno.dask.degrade_manifest(None, "bad.csv")
