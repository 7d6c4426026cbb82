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

__all__ = ["degrade_manifest"]


def _rows_of(manifest, seed):
    path = ""
    if hasattr(manifest, "to_csv"):  # a pandas DataFrame with the manifest's columns
        text = manifest.to_csv(index=False)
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


def degrade_manifest(client, manifest, *, rows_per_task=8, seed=0, resample=False,
                     sample_rate=None, rate=None, format=None, threads=1, input_level=None,
                     level=None):
    """Runs a batch manifest on a Dask cluster; returns a pandas DataFrame of the records.

    Parameters
    ----------
    client : dask.distributed.Client
        The cluster's client (a LocalCluster on one machine, dask-jobqueue on Slurm, ...).
    manifest : str, os.PathLike or pandas.DataFrame
        A manifest file as `talverno --batch` reads it (CSV: input, output, q or snr (or both,
        one per row), mode and optionally seed), or a DataFrame with those columns.
    rows_per_task : int, default 8
        Rows per task: fewer tasks for many short files, more for few long ones.
    seed : int, default 0
        The seed of rows without one (the batch run's --seed).
    resample, sample_rate (rate), format, threads, input_level, level :
        The batch run's --resample, --rate (of headerless inputs, default 48000), --format,
        --threads, --input-level and --level, for every row.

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
    """
    import pandas

    if int(rows_per_task) < 1:
        raise ValueError(f"rows_per_task must be at least 1, not {rows_per_task!r}")
    rows = _rows_of(manifest, seed)
    options = dict(resample=bool(resample), sample_rate=talverno._rate(
        "degrade_manifest", sample_rate, rate, default=48000), format=format, threads=threads,
        input_level=input_level, level=level)
    n = int(rows_per_task)
    groups = [rows[i:i + n] for i in range(0, len(rows), n)]
    futures = client.map(_run_rows, groups, options=options, pure=False)
    records = [r for group in client.gather(futures) for r in group]
    return pandas.DataFrame.from_records(records)
