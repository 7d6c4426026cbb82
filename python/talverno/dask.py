"""A batch manifest degraded on a Dask cluster: the rows of `talverno --batch`, one task per
group of rows, each row through talverno.process_file on a worker.

    from dask.distributed import Client, LocalCluster
    import talverno.dask

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        records = talverno.dask.degrade_manifest(client, "manifest.csv", resample=True)
    records[records.status != "ok"]          # the rows that failed, with their reasons

The manifest is read as the batch run reads it (the same columns, checks and messages; a bad
manifest raises ValueError before any file is touched), every row gives the bytes the batch
run gives it, written beside its output and renamed when complete, and the result has one
record per row in manifest order: the fields of the batch's --report lines. Rows that fail are
reported in their status, never raised. Paths are used as written, on the workers: relative
ones from each worker's working directory (a LocalCluster's workers have the client's), so on
a cluster give absolute paths on a file system every worker sees.

Needs dask.distributed (Debian: python3-distributed) and pandas; they are imported here only.
"""
import os

import talverno

__all__ = ["WorkerError", "degrade_manifest"]


def _cell_text(value):
    """A DataFrame cell as a manifest's text: NaN and None empty (the column's default), a
    whole-number float as an integer ("3.0" is seed 3), other numbers in their shortest form."""
    if value is None:
        return ""
    if isinstance(value, float) or (hasattr(value, "dtype") and value.dtype.kind == "f"):
        value = float(value)
        if value != value:
            return ""
        if value.is_integer():
            return str(int(value))
        return repr(value)
    try:
        import pandas
        if value is pandas.NA or value is pandas.NaT:
            return ""
    except ImportError:
        pass
    return str(value)


def _frame_text(frame):
    """A pandas DataFrame as the CSV text of a manifest, each cell as _cell_text gives it."""
    import csv
    import io

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([str(c) for c in frame.columns])
    for row in frame.itertuples(index=False, name=None):
        writer.writerow([_cell_text(v) for v in row])
    return out.getvalue()


def _rows_of(manifest, seed):
    path = ""
    if hasattr(manifest, "itertuples"):  # a pandas DataFrame with the manifest's columns
        text = _frame_text(manifest)
    else:
        path = os.fspath(manifest)
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    # The manifest's file is among the files no row may write.
    rows, problems = talverno._talverno.parse_manifest(text, seed, path)
    if problems:
        raise ValueError("the manifest has problems; nothing was run:\n  " +
                         "\n  ".join(problems))
    return rows


def _run_rows(rows, options):
    """On a worker: the rows one after the other, each row's record in row order."""
    return [talverno.process_file(inp, out, q_text or None, mode, seed, snr=snr_text or None,
                                  errors="return", _row=row, **options)
            for row, inp, out, q_text, snr_text, mode, seed in rows]


# Run on every worker before any task. Compiled into a namespace of its own, whose module is
# not importable, so that cloudpickle sends the function by value: a worker without talverno
# can still run it and say why it cannot import the package.
_PREFLIGHT_SOURCE = """
def preflight():
    import sys
    try:
        import talverno
        version = talverno.__version__
    except BaseException as e:
        return ("error", f"{type(e).__name__}: {e}", sys.executable)
    return ("ok", version, sys.executable)
"""


def _preflight_function():
    namespace = {"__name__": "talverno_worker_preflight"}
    exec(compile(_PREFLIGHT_SOURCE, "<talverno worker preflight>", "exec"), namespace)
    return namespace["preflight"]


class WorkerError(RuntimeError):
    """A worker of the cluster cannot run the rows: talverno does not import there, its version
    differs from the client's, or no worker started. The text names the workers and the
    cause; nothing was run."""


def _check_workers(client, start_timeout):
    """Waits up to start_timeout seconds for a worker, then checks every worker: talverno
    imports there, at the client's version."""
    try:
        client.wait_for_workers(1, timeout=start_timeout)
    except Exception as e:  # dask raises its own TimeoutError (asyncio's, or a builtin)
        if not isinstance(e, (TimeoutError, OSError)) and "Timeout" not in type(e).__name__:
            raise
        raise WorkerError(
            f"no worker of the cluster started within {start_timeout:g} s (scheduler "
            f"{client.scheduler.address}); nothing was run. See the workers' logs; a script "
            "that starts a LocalCluster needs `if __name__ == \"__main__\":` around its code, "
            "since its worker processes import it") from None
    found = client.run(_preflight_function(), on_error="return")
    problems = []
    for worker, answer in sorted(found.items()):
        if isinstance(answer, BaseException):
            problems.append(f"{worker}: the check failed: {type(answer).__name__}: {answer}")
        elif answer[0] != "ok":
            problems.append(f"{worker} ({answer[2]}): can't import talverno: {answer[1]}")
        elif answer[1] != talverno.__version__:
            problems.append(f"{worker} ({answer[2]}): talverno {answer[1]}, the client has "
                            f"{talverno.__version__}")
    if problems:
        raise WorkerError("workers that can't run the rows; nothing was run (install talverno "
                          f"{talverno.__version__} in the workers' Python, or start them with "
                          "the client's):\n  " + "\n  ".join(problems))


def degrade_manifest(client, manifest, *, rows_per_task=None, seed=0, resample=False,
                     sample_rate=None, rate=None, format=None, threads=1, input_level=None,
                     level=None, start_timeout=60, measure=False):
    """Runs a batch manifest on a Dask cluster; returns a pandas DataFrame of the records.

    Parameters
    ----------
    client : dask.distributed.Client
        The cluster's client (a LocalCluster on one machine, dask-jobqueue on Slurm, ...).
    manifest : str, os.PathLike or pandas.DataFrame
        A manifest file as `talverno --batch` reads it (CSV: input, output, q or snr (or both,
        one per row), mode and optionally seed), or a DataFrame with those columns.
    rows_per_task : int, optional
        Rows per task: fewer tasks for many short files, more for few long ones. By default
        the rows make about four tasks per worker (at most 64 rows a task): each task costs
        the scheduler a round trip, and four a worker still even out rows of unequal lengths.
    seed : int, default 0
        The seed of rows without one (the batch run's --seed).
    resample, sample_rate (rate), format, threads, input_level, level :
        The batch run's --resample, --rate (of headerless inputs, default 48000), --format,
        --threads, --input-level and --level, for every row.
    start_timeout : float or None, default 60
        Seconds to wait for the cluster's first worker; without one by then, WorkerError. None
        waits for ever (a batch system whose worker jobs may wait in its queue).
    measure : bool, default False
        Measure each row's SNR and levels for its record, as the batch run does with
        --report (see process_file); without it those fields are None.

    Returns
    -------
    pandas.DataFrame
        One row per manifest row, in manifest order, with the report's fields: row, input,
        output, input_format, input_encoding, rate, channels, frames, q, mode, seed, resampled,
        snr_db, wall_seconds, status ("ok" or the row's failure, as the batch run gives it).

    Raises
    ------
    ValueError
        The manifest has problems (each named as the batch run names it); nothing was run.
    WorkerError
        Before any row: no worker started within start_timeout, or a worker cannot import
        talverno or has another version of it (each such worker named, with the cause).
    Exception
        A task that fails on a worker (not a row's failure, which is in its status) raises its
        exception here.
    """
    import pandas

    if rows_per_task is not None and int(rows_per_task) < 1:
        raise ValueError(f"rows_per_task must be at least 1, not {rows_per_task!r}")
    rows = _rows_of(manifest, seed)
    _check_workers(client, None if start_timeout is None else float(start_timeout))
    options = dict(resample=bool(resample), sample_rate=talverno._rate(
        "degrade_manifest", sample_rate, rate, default=48000), format=format, threads=threads,
        input_level=input_level, level=level, measure=bool(measure))
    if rows_per_task is None:
        workers = max(1, len(client.scheduler_info()["workers"]))
        n = min(64, max(1, -(-len(rows) // (4 * workers))))
    else:
        n = int(rows_per_task)
    groups = [rows[i:i + n] for i in range(0, len(rows), n)]
    futures = client.map(_run_rows, groups, options=options, pure=False)
    records = [r for group in client.gather(futures) for r in group]
    return pandas.DataFrame.from_records(records)
