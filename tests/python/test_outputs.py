"""One table of output cases, run through every front end that writes files: the program's
option form and four-argument form, --batch, --conditions, process_file and a Dask
LocalCluster. Each front end must give the case's outcome (succeeded, failed with its text, or
refused before anything ran), and all of them the same files left in the output folder, with the
same bytes, and the same bytes to a named pipe.
"""
import errno
import hashlib
import os
import pickle
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import talverno

from conftest import ROOT

WAV = ROOT / "samples" / "speech48k.wav"
Q, MODE = "20", "M"
FRONT_ENDS = ["program", "four-argument", "batch", "conditions", "process_file", "dask"]
# Front ends with a manifest, and with a --report.
WITH_MANIFEST = {"batch", "dask"}
WITH_REPORT = {"program", "batch", "conditions"}


def _is_root():
    return os.geteuid() == 0


def _mount_tmpfs(folder, options):
    """Mounts a small tmpfs on folder; None when that can't be done here, else the reason."""
    if not _is_root():
        return "mounting a tmpfs needs root"
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "none", str(folder)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        return "can't mount a tmpfs here: " + done.stdout.decode(errors="replace").strip()
    return None


class Case:
    """An output case: prepare(folder, input) makes the output's situation and returns the
    output's name; outcome is "ok", "failed" (with text, "{out}" the output's name) or
    "refused"; only: the front ends it applies to."""

    def __init__(self, name, prepare, outcome="ok", text=None, only=None, mount=None,
                 reader=False):
        self.name, self.prepare, self.outcome, self.text = name, prepare, outcome, text
        self.only, self.mount, self.reader = only, mount, reader


def _new(folder, src):
    return folder / "out.wav"


def _existing(folder, src):
    out = folder / "out.wav"
    out.write_bytes(b"old output")
    out.chmod(0o600)
    return out


def _device(folder, src):
    if not _is_root():
        pytest.skip("making a device node needs root")
    out = folder / "mynull"
    try:
        os.mknod(out, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError as e:
        pytest.skip(f"can't make a device node here: {e}")
    return out


def _fifo(folder, src):
    out = folder / "pipe.wav"
    os.mkfifo(out)
    return out


def _symlink(folder, src):
    (folder / "target.wav").write_bytes(b"old target")
    os.symlink("target.wav", folder / "out.wav")
    return folder / "out.wav"


def _dangling(folder, src):
    os.symlink("target.wav", folder / "out.wav")
    return folder / "out.wav"


def _hard_link(folder, src):
    out = folder / "out.wav"
    out.write_bytes(b"old output")
    os.link(out, folder / "other-name.wav")
    return out


def _input_elsewhere(folder, src):
    os.symlink(src, folder / "in-link.wav")
    return folder / "in-link.wav"


def _manifest(folder, src):
    return folder / "manifest.csv"


def _report(folder, src):
    out = folder / "report.jsonl"
    out.write_text("{}\n")
    return out


def _read_only(folder, src):
    out = folder / "out.wav"
    out.write_bytes(b"old output")
    return out


def _full(folder, src):
    out = folder / "out.wav"
    out.write_bytes(b"old output")
    return out


def _dead_partial(folder, src):
    # What a killed run leaves (its lock went with it): every front end removes it.
    (folder / ".out.talverno-partial-999999-1.wav").write_bytes(b"half")
    return folder / "out.wav"


def _long(n):
    def prepare(folder, src):
        return folder / ("x" * (n - 4) + ".wav")
    return prepare


CASES = [
    Case("new file", _new),
    Case("existing file", _existing),
    Case("device", _device),
    Case("named pipe", _fifo, reader=True),
    Case("symbolic link", _symlink),
    Case("dangling symbolic link", _dangling),
    Case("hard link", _hard_link),
    Case("the input through another name", _input_elsewhere, "failed",
         "input and output are the same file: {out}"),
    Case("the manifest", _manifest, "refused", "output {out} is the manifest",
         only=WITH_MANIFEST),
    Case("the report", _report, "refused", only=WITH_REPORT),
    Case("read-only folder", _read_only, "failed",
         "can't open output file: {out} (Read-only file system)", mount="ro,size=64k"),
    Case("full file system", _full, "failed", "can't write output file: {out}",
         mount="size=300k"),
    Case("a killed run's partial file", _dead_partial),
    Case("name of 241 bytes", _long(241)),
    Case("name of 255 bytes", _long(255)),
]


def _listing(folder):
    """What the folder holds: each name with its type, permissions and content."""
    entries = []
    for name in sorted(os.listdir(folder)):
        path = folder / name
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = "link to " + os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            # A manifest names its front end's folder: the same text for every front end.
            content = path.read_bytes().replace(str(folder).encode(), b"<folder>")
            what = f"file {stat.S_IMODE(st.st_mode):o} " + hashlib.sha256(content).hexdigest()[:16]
        elif stat.S_ISFIFO(st.st_mode):
            what = "fifo"
        elif stat.S_ISCHR(st.st_mode):
            what = "character device"
        else:
            what = "other"
        entries.append((name, what))
    return entries


def _fill(path, step=4096):
    """Writes zeros to path until the file system is full."""
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * step)
        except OSError as e:
            assert e.errno == errno.ENOSPC


class _PipeReader(threading.Thread):
    """Reads a named pipe without blocking anyone: whatever a front end writes to it."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.stop = threading.Event()
        self.start()

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.data += chunk

    def run(self):
        while not self.stop.is_set():
            self._drain()
            time.sleep(0.002)

    def finish(self):
        self.stop.set()
        self.join()
        self._drain()
        os.close(self.fd)
        return bytes(self.data)


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pandas")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as c, distributed.Client(c) as client:
        yield client


def _run(front, program, src, out, folder, work, client):
    """Runs one front end on src -> out; returns (outcome, text)."""
    manifest = out if out.name == "manifest.csv" else work / "manifest.csv"
    report = folder / "report.jsonl"
    uses_report = front in WITH_REPORT and out == report
    if front in ("program", "four-argument", "batch", "conditions"):
        if front == "program":
            args = ["--seed", "0", str(src), str(out), Q, MODE]
        elif front == "four-argument":
            args = [str(src), str(out), Q, MODE]
        elif front == "batch":
            manifest.write_text(f"input,output,q,mode\n{src},{out},{Q},{MODE}\n")
            args = ["--batch", str(manifest), "--quiet"]
        else:
            args = ["--conditions", Q, "--mode", MODE, "--out-dir", str(out.parent), "--name",
                    out.name, "--quiet", str(src)]
        if uses_report:
            args += ["--report", str(report)]
        done = subprocess.run([str(program)] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=False, timeout=120)
        text = done.stdout.decode(errors="replace")
        if done.returncode == 0:
            return "ok", text
        refused = "nothing was run" in text or "are the same file: " + str(report) in text
        return ("refused" if refused else "failed"), text
    if front == "process_file":
        try:
            talverno.process_file(src, out, q=float(Q), mode=MODE)
        except talverno.ProcessFileError as e:
            return "failed", e.record["status"]
        return "ok", ""
    from talverno import dask as talverno_dask
    manifest.write_text(f"input,output,q,mode\n{src},{out},{Q},{MODE}\n")
    try:
        records = talverno_dask.degrade_manifest(client, manifest)
    except ValueError as e:
        return "refused", str(e)
    status = records.status[0]
    return ("ok", "") if status == "ok" else ("failed", status)


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_every_front_end_gives_the_outcome_of_the_output_case(case, program, tmp_path, cluster):
    src = tmp_path / "input" / "in.wav"
    src.parent.mkdir()
    shutil.copy(WAV, src)
    results = {}
    for front in FRONT_ENDS:
        if case.only is not None and front not in case.only:
            continue
        folder = tmp_path / front
        folder.mkdir()
        work = tmp_path / (front + "-work")
        work.mkdir()
        mounted = False
        try:
            out = case.prepare(folder, src)
            if case.mount:
                # The folder's content is made first, then the file system it is on.
                keep = tmp_path / (front + "-keep")
                shutil.copytree(folder, keep, symlinks=True)
                reason = _mount_tmpfs(folder, case.mount.replace("ro,", ""))
                if reason:
                    pytest.skip(reason)
                mounted = True
                for name in os.listdir(keep):
                    shutil.copy2(keep / name, folder / name, follow_symlinks=False)
                if case.mount.startswith("ro"):
                    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
                else:
                    # Fill it to the last few kilobytes.
                    _fill(folder / "filler")
            reader = _PipeReader(out) if case.reader else None
            outcome, text = _run(front, program, src, out, folder, work, cluster)
            piped = reader.finish() if reader else None
            listing = _listing(folder)
        finally:
            if mounted:
                subprocess.run(["umount", str(folder)], check=False)
        where = f"{front}: {text[-400:]}"
        assert outcome == case.outcome, where
        if case.text:
            assert case.text.format(out=out) in text, where
        assert src.read_bytes() == WAV.read_bytes(), where
        results[front] = (listing, piped)
    first = next(iter(results))
    for front, result in results.items():
        assert result == results[first], f"{front} differs from {first}"
    listing, piped = results[first]
    names = dict(listing)
    if case.outcome == "ok" and case.name == "named pipe":
        assert names["pipe.wav"] == "fifo" and piped[:4] == b"RIFF" and len(piped) > 600000
    if case.name == "device":
        assert names["mynull"] == "character device"
    if case.name in ("symbolic link", "dangling symbolic link"):
        assert names["out.wav"] == "link to target.wav" and names["target.wav"].startswith("file")
    if case.name == "hard link":
        assert names["other-name.wav"].endswith(hashlib.sha256(b"old output").hexdigest()[:16])
        assert names["out.wav"] != names["other-name.wav"]
    if case.name == "existing file":
        assert names["out.wav"].startswith("file 600 ")
    if case.outcome != "ok":
        assert not any(".talverno-partial" in n or n.endswith(".part") for n in names), listing
    if case.mount == "size=300k":
        assert names["out.wav"].endswith(hashlib.sha256(b"old output").hexdigest()[:16])
    if case.name == "a killed run's partial file":
        assert list(names) == ["out.wav"]


def test_a_report_line_cut_by_a_full_disk_is_taken_back(program, tmp_path):
    """The report gets whole lines or nothing: a line the disk has no room for leaves the file
    as it was, so the next run's line starts on a line of its own."""
    folder = tmp_path / "full"
    folder.mkdir()
    reason = _mount_tmpfs(folder, "size=300k")
    if reason:
        pytest.skip(reason)
    try:
        src = tmp_path / "in.wav"
        shutil.copy(WAV, src)
        report = folder / "r.jsonl"
        # Earlier lines to near the end of the file's first page, then no room for another
        # page: the next line (about a kilobyte) goes in only in part.
        before = '{"status": "ok"}\n' * 230
        report.write_text(before)
        _fill(folder / "filler")
        for args in (["--report", str(report), str(src), str(tmp_path / "o.wav"), Q, MODE],
                     ["--conditions", Q, "--mode", MODE, "--out-dir", str(tmp_path / "c"),
                      "--quiet", "--report", str(report), str(src)]):
            done = subprocess.run([str(program)] + args, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, check=False)
            assert done.returncode == 1 and b"can't write report file" in done.stdout
            assert report.read_text() == before
        os.unlink(folder / "filler")
        done = subprocess.run([str(program), "--report", str(report), str(src),
                               str(tmp_path / "o.wav"), Q, MODE], stdout=subprocess.PIPE,
                              check=False)
        assert done.returncode == 0
        import json
        lines = report.read_text().splitlines()
        assert len(lines) == 231 and json.loads(lines[-1])["status"] == "ok"
    finally:
        subprocess.run(["umount", str(folder)], check=False)


def test_process_file_errors_pickle_to_equal_errors(tmp_path):
    with pytest.raises(talverno.ProcessFileError) as caught:
        talverno.process_file(tmp_path / "missing.wav", tmp_path / "o.wav", q=20)
    e = caught.value
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is talverno.ProcessFileError
    assert again == e and again.args == e.args and again.record == e.record
    assert str(again) == str(e)


def _degrade_one(names):
    source, target = names
    return talverno.process_file(source, target, q=20)["status"]


def test_a_missing_input_in_a_process_pool_is_that_futures_error(tmp_path):
    src = tmp_path / "in.wav"
    shutil.copy(WAV, src)
    jobs = [(str(src), str(tmp_path / "a.wav")), (str(tmp_path / "missing.wav"),
                                                  str(tmp_path / "b.wav")),
            (str(src), str(tmp_path / "c.wav"))]
    with ProcessPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(_degrade_one, j) for j in jobs]
        assert futures[0].result(timeout=60) == "ok"
        with pytest.raises(talverno.ProcessFileError) as caught:
            futures[1].result(timeout=60)
        assert caught.value.record["input"] == jobs[1][0]
        assert futures[2].result(timeout=60) == "ok"
    import multiprocessing
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        with pytest.raises(talverno.ProcessFileError):
            pool.map_async(_degrade_one, jobs).get(timeout=60)


def _long_input(path, seconds):
    """seconds of speech as headerless samples: the sample, repeated."""
    x = np.fromfile(ROOT / "samples" / "speech48k.raw", dtype="<i2")
    np.tile(x, int(seconds * 48000 / x.size) + 1)[:seconds * 48000].astype("<i2").tofile(path)


def test_ctrl_c_stops_process_file_and_publishes_nothing(tmp_path):
    """Ctrl-C while process_file runs: KeyboardInterrupt, nothing published, no partial file.
    The input comes on standard input from a pipe that a child process fills for up to a
    minute, so the run lasts until the signal; another child sends the signal once the run has
    made its partial file. Neither needs this process's interpreter, so a busy machine only
    makes the run longer."""
    read_end, write_end = os.pipe()
    saved = os.dup(0)
    os.dup2(read_end, 0)
    os.close(read_end)
    out = tmp_path / "out.wav"
    chunk = tmp_path.parent / (tmp_path.name + "-chunk.bin")
    header = _wav_stream_header()
    chunk.write_bytes(header +
                      np.fromfile(ROOT / "samples" / "speech48k.raw", dtype="<i2")[:32768].tobytes())
    feeder = subprocess.Popen(
        [sys.executable, "-c",
         "import os, sys, time\n"
         "data = open(sys.argv[1], 'rb').read()\n"
         "header, body = data[:int(sys.argv[3])], data[int(sys.argv[3]):]\n"
         "out = int(sys.argv[2])\n"
         "until = time.monotonic() + 60\n"
         "try:\n"
         "    os.write(out, header)\n"
         "    while time.monotonic() < until:\n"
         "        os.write(out, body)\n"
         "        time.sleep(0.005)\n"
         "except BrokenPipeError:\n"
         "    pass\n",
         str(chunk), str(write_end), str(len(header))], pass_fds=(write_end,))
    os.close(write_end)
    watcher = subprocess.Popen(
        ["sh", "-c", 'until ls -a "$1" | grep -q talverno-partial; do sleep 0.005; done; '
         'kill -INT "$2"', "sh", str(tmp_path), str(os.getpid())])
    # A shell's background job starts with SIGINT ignored, and Python then leaves it so:
    # Ctrl-C's handler, as an interactive session has it.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            talverno.process_file("-", out, q=20)
            time.sleep(60)  # a call that ignored the signal is interrupted here, after its output
    finally:
        signal.signal(signal.SIGINT, handler)
        os.dup2(saved, 0)
        os.close(saved)
        feeder.kill()
        watcher.kill()
        feeder.wait()
        watcher.wait()
        chunk.unlink()
    assert os.listdir(tmp_path) == []


def test_a_killed_process_files_partial_file_is_removed_by_the_next(tmp_path):
    src = tmp_path / "long.raw"
    _long_input(src, 41)
    out = tmp_path / "out" / "o.wav"
    out.parent.mkdir()
    child = subprocess.Popen([sys.executable, "-c",
                              "import sys, talverno; talverno.process_file(sys.argv[1], "
                              "sys.argv[2], q=20)", str(src), str(out)])
    try:
        for _ in range(1000):
            if any(".talverno-partial-" in n for n in os.listdir(out.parent)):
                break
            time.sleep(0.01)
        else:
            pytest.fail("no partial file appeared")
    finally:
        child.kill()
        child.wait()
    assert any(".talverno-partial-" in n for n in os.listdir(out.parent))
    small = tmp_path / "in.wav"
    shutil.copy(WAV, small)
    talverno.process_file(small, out, q=20)
    assert os.listdir(out.parent) == ["o.wav"]


def test_a_device_may_be_the_output_of_several_rows(program, tmp_path):
    """/dev/null (a character device) is written where it is: rows that all write it do not
    collide, in --batch and in a Dask manifest's check alike."""
    src = tmp_path / "in.wav"
    shutil.copy(WAV, src)
    manifest = tmp_path / "m.csv"
    manifest.write_text(f"input,output,q,mode\n{src},/dev/null,20,M\n{src},/dev/null,10,N\n")
    done = subprocess.run([str(program), "--batch", str(manifest), "--quiet"],
                          stdout=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stdout.decode()
    assert b"2 rows succeeded, 0 failed" in done.stdout
    rows, problems = talverno._talverno.parse_manifest(manifest.read_text(), 0, str(manifest))
    assert problems == [] and len(rows) == 2


def _wav_stream_header():
    """A WAV stream's header: mono, 16-bit, 48 kHz, sizes that say "unknown"."""
    return (b"RIFF\xff\xff\xff\xffWAVEfmt " + (16).to_bytes(4, "little") +
            (1).to_bytes(2, "little") + (1).to_bytes(2, "little") +
            (48000).to_bytes(4, "little") + (96000).to_bytes(4, "little") +
            (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data\xff\xff\xff\xff")


def test_ctrl_c_removes_the_single_file_runs_partial_file(program, tmp_path):
    """SIGINT during the program's single-file run: it ends by the signal, and its partial file
    goes with it (the input comes slowly on standard input, so the run is still writing)."""
    out = tmp_path / "out.wav"
    run = subprocess.Popen([str(program), "--quiet", "-", str(out), Q, MODE],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    chunk = np.fromfile(ROOT / "samples" / "speech48k.raw", dtype="<i2")[:32768].tobytes()
    try:
        run.stdin.write(_wav_stream_header())
        for _ in range(2000):
            run.stdin.write(chunk)
            run.stdin.flush()
            if any(n.startswith(".out") for n in os.listdir(tmp_path)):
                break
            time.sleep(0.005)
        else:
            pytest.fail("no partial file appeared")
        run.send_signal(signal.SIGINT)
        assert run.wait(timeout=60) == -signal.SIGINT
    finally:
        run.kill()
        run.wait()
    assert os.listdir(tmp_path) == []
