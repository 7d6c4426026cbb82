"""talverno.dask on two clusters: a LocalCluster, and a scheduler with two `dask worker`
processes started from the command line. Workers that cannot run the rows (talverno missing,
another version, none started) fail the call at once, naming them; a task's error reaches the
client; a manifest DataFrame as pandas reads it runs as its file does."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import talverno
from conftest import random_int16

distributed = pytest.importorskip("distributed")
pandas = pytest.importorskip("pandas")
import talverno.dask  # noqa: E402  (after the skips: it needs distributed to be useful)

# A cluster that does not start is a failure; this only bounds how long the test waits.
START_LIMIT = 60


def write_inputs(folder):
    for i in range(3):
        random_int16(6000 + 1000 * i, seed=60 + i, amplitude=9000).astype("<i2").tofile(
            folder / f"in{i}.raw")


@pytest.fixture(scope="module")
def local_client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def start(args, env=None, log=None):
    """A process in a session of its own (so that it and its children can be stopped)."""
    return subprocess.Popen([sys.executable, "-m", "dask", *args], env=env,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def stop(processes):
    """Stops every process (and its children), whatever state it is in."""
    for p in processes:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    for p in processes:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(p.pid, signal.SIGKILL)  # children the process left, if any
        except ProcessLookupError:
            pass
        p.wait()


def wait_for(client, n):
    deadline = time.monotonic() + START_LIMIT
    while len(client.scheduler_info()["workers"]) != n:
        if time.monotonic() > deadline:
            pytest.fail(f"the cluster did not reach {n} workers in {START_LIMIT} s")
        time.sleep(0.1)


@pytest.fixture(scope="module")
def command_line(tmp_path_factory):
    """(client, folder, start_worker): a scheduler and two `dask worker` processes."""
    folder = tmp_path_factory.mktemp("cluster")
    scheduler_file = folder / "scheduler.json"
    processes = []
    log = open(folder / "log.txt", "w")
    try:
        processes.append(start(["scheduler", "--scheduler-file", str(scheduler_file),
                                "--host", "127.0.0.1", "--port", "0", "--no-dashboard"],
                               log=log))

        def start_worker(env=None):
            processes.append(start(["worker", "--scheduler-file", str(scheduler_file),
                                    "--nthreads", "1", "--no-dashboard",
                                    "--local-directory", str(folder)], env=env, log=log))
            return processes[-1]

        deadline = time.monotonic() + START_LIMIT
        while not scheduler_file.exists():
            if time.monotonic() > deadline or processes[0].poll() is not None:
                pytest.fail("the scheduler did not start: " + (folder / "log.txt").read_text())
            time.sleep(0.1)
        for _ in range(2):
            start_worker()
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=START_LIMIT) as client:
            wait_for(client, 2)
            yield client, folder, start_worker
    finally:
        stop(processes)
        log.close()


def manifest_text(folder):
    return "input,output,q,mode,seed\n" + "".join(
        f"{folder}/in{i}.raw,{folder}/out{i}.raw,{5 + i},M,{i}\n" for i in range(3))


def batch_outputs(program, folder):
    """The batch run's outputs of the manifest, in a folder of their own."""
    (folder / "batch").mkdir(exist_ok=True)
    text = manifest_text(folder).replace(f"{folder}/out", f"{folder}/batch/out")
    (folder / "batch" / "m.csv").write_text(text)
    subprocess.run([str(program), "--batch", str(folder / "batch" / "m.csv")], check=True,
                   stdout=subprocess.PIPE)
    return [(folder / "batch" / f"out{i}.raw").read_bytes() for i in range(3)]


@pytest.fixture(params=["LocalCluster", "dask worker"])
def cluster(request, tmp_path):
    """(client, folder of inputs every worker sees, start_worker or None)."""
    write_inputs(tmp_path)
    if request.param == "LocalCluster":
        return request.getfixturevalue("local_client"), tmp_path, None
    client, _, start_worker = request.getfixturevalue("command_line")
    return client, tmp_path, start_worker


def test_rows_run_on_both_clusters(cluster, program):
    client, folder, _ = cluster
    (folder / "m.csv").write_text(manifest_text(folder))
    frame = talverno.dask.degrade_manifest(client, folder / "m.csv", rows_per_task=2)
    assert list(frame.status) == ["ok"] * 3
    assert [(folder / f"out{i}.raw").read_bytes() for i in range(3)] == \
        batch_outputs(program, folder)


def fake_talverno(folder, body):
    """A folder with a package talverno whose __init__ is body, to put first on a path."""
    (folder / "talverno").mkdir(parents=True)
    (folder / "talverno" / "__init__.py").write_text(body)
    return str(folder)


def test_workers_that_cant_run_the_rows_fail_at_once_naming_them(cluster, monkeypatch):
    client, folder, start_worker = cluster
    (folder / "m.csv").write_text(manifest_text(folder))
    if start_worker is None:
        # The client has another version than its workers.
        monkeypatch.setattr(talverno, "__version__", "0.0.1")
        with pytest.raises(talverno.dask.WorkerError) as caught:
            talverno.dask.degrade_manifest(client, folder / "m.csv")
        text = str(caught.value)
        for worker in client.scheduler_info()["workers"]:
            assert worker in text
        assert f"talverno {talverno._talverno.__version__}, the client has 0.0.1" in text
    else:
        # A third worker whose Python finds a talverno that does not import.
        env = dict(os.environ, PYTHONPATH=fake_talverno(
            folder / "broken", "import talverno_compiled_part_that_is_missing\n"))
        before = set(client.scheduler_info()["workers"])
        worker = start_worker(env)
        try:
            wait_for(client, 3)
            [bad] = set(client.scheduler_info()["workers"]) - before
            started = time.monotonic()
            with pytest.raises(talverno.dask.WorkerError) as caught:
                talverno.dask.degrade_manifest(client, folder / "m.csv")
            assert time.monotonic() - started < 30  # at once, not after a task's retries
            text = str(caught.value)
            assert f"{bad} ({sys.executable}): can't import talverno: ModuleNotFoundError: " \
                   "No module named 'talverno_compiled_part_that_is_missing'" in text
            assert all(w not in text for w in before)
        finally:
            stop([worker])
            wait_for(client, 2)
    assert not any((folder / f"out{i}.raw").exists() for i in range(3))


def failing_rows(rows, options):
    raise OSError("the worker's disk is full")


def test_a_task_error_reaches_the_client(cluster, monkeypatch):
    client, folder, _ = cluster
    (folder / "m.csv").write_text(manifest_text(folder))
    # A task that raises on the worker (not a row that fails, which is in its status); sent
    # by value, since the workers can't import this file.
    import cloudpickle
    monkeypatch.setattr(talverno.dask, "_run_rows", failing_rows)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        with pytest.raises(OSError, match="disk is full"):
            talverno.dask.degrade_manifest(client, folder / "m.csv")
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def test_a_cluster_without_workers_fails_fast_with_a_clear_text():
    with distributed.LocalCluster(n_workers=0, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        started = time.monotonic()
        with pytest.raises(talverno.dask.WorkerError,
                           match=r"no worker of the cluster started within 0.5 s .*"
                                 r"if __name__ == \"__main__\":"):
            talverno.dask.degrade_manifest(client, pandas.DataFrame(
                {"input": ["a.raw"], "output": ["b.raw"], "q": [5], "mode": ["M"]}),
                start_timeout=0.5)
        assert time.monotonic() - started < 10


def test_a_dataframe_as_pandas_reads_it_runs_as_its_file(local_client, tmp_path, program):
    # Blank seeds make the column float (3.0, NaN): whole numbers are seeds, NaN and empty the
    # default; a blank q where snr is given is no Q. Only fractions and text are refused.
    write_inputs(tmp_path)
    rows = [f"{tmp_path}/in0.raw,{tmp_path}/out0.raw,5,,M,3",
            f"{tmp_path}/in1.raw,{tmp_path}/out1.raw,6.5,,M,",
            f"{tmp_path}/in2.raw,{tmp_path}/out2.raw,,20,N,4"]
    text = "input,output,q,snr,mode,seed\n" + "\n".join(rows) + "\n"
    (tmp_path / "m.csv").write_text(text)
    frame = pandas.read_csv(tmp_path / "m.csv")
    assert frame.seed.dtype.kind == "f" and frame.q.dtype.kind == "f"
    from_file = talverno.dask.degrade_manifest(local_client, tmp_path / "m.csv", seed=9)
    from_frame = talverno.dask.degrade_manifest(local_client, frame, seed=9)
    assert list(from_frame.status) == ["ok"] * 3
    assert list(from_frame.seed) == [3, 9, 4] == list(from_file.seed)
    assert list(from_frame.q) == list(from_file.q)
    for name, value, problem in [("seed", 1.5, "seed"), ("seed", "three", "seed"),
                                 ("q", "ten", "q")]:
        bad = frame.copy()
        bad[name] = bad[name].astype(object)
        bad.loc[0, name] = value
        with pytest.raises(ValueError, match=rf"(?i)manifest has problems.*\n.*{problem}"):
            talverno.dask.degrade_manifest(local_client, bad)
