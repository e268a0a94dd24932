"""Many series as tables, at scale: time and peak memory, each measurement in a fresh process.

Usage: python bench/frames_scale.py [polars|parquet] [--series N] [--length N] [--dir DIR]

- ``polars``: a Polars long table (id, time, value) of N series, read from Parquet, decomposed
  with STL; prints the time of decompose_many, the table's size and the process's peak
  resident memory above what it held before reading the table.
- ``parquet``: the same table as Parquet files (read with the id as index and divisions
  from the files' statistics), decomposed on a local cluster of two worker
  processes (one thread and 400 MB each) and written back to Parquet; prints the time and
  the client's (this process's) peak resident memory; then checks a few series against
  decompose. ``--series 400000`` writes about 1 GB of Parquet (120 million rows).
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np

PERIOD = 12


def peak_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak() -> None:
    """Start the process's peak resident memory afresh (Linux), so that what reading the
    input took does not count."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_since_reset() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def current_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_table(path: str, series: int, length: int, files: int) -> None:
    """The long table as ``files`` Parquet files, written a slice of series at a time."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    os.makedirs(path, exist_ok=True)
    rng = np.random.default_rng(0)
    t = np.arange(length)
    per_file = -(-series // files)
    for k in range(files):
        ids = np.arange(k * per_file, min(series, (k + 1) * per_file))
        values = (np.sin(2 * np.pi * t / PERIOD) + 0.01 * t + rng.normal(size=(ids.size, length))).reshape(-1)
        table = pa.table({"id": np.repeat(ids, length), "time": np.tile(t, ids.size), "value": values})
        pq.write_table(table, os.path.join(path, f"part-{k:03d}.parquet"))


def run_polars(path: str, rechunk: bool) -> None:
    import polars as pl

    import quorel

    before = current_bytes()
    frame = pl.read_parquet(path)
    if rechunk:
        frame = frame.rechunk()
    size, chunks = frame.estimated_size(), frame.n_chunks()
    reset_peak()
    started = time.perf_counter()
    cpu = time.process_time()
    out = quorel.decompose_many(frame, "stl", id_col="id", time_col="time", value_col="value", period=PERIOD)
    seconds, cpu = time.perf_counter() - started, time.process_time() - cpu
    peak = peak_since_reset() - before
    print(f"polars long table: {frame.height:,} rows in {chunks} chunk(s) ({size / 2**20:.0f} MiB), STL {seconds:.2f} s "
          f"({cpu:.1f} s of CPU), result {out.estimated_size() / 2**20:.0f} MiB, peak while decomposing "
          f"{peak / 2**20:.0f} MiB above the start = {peak / size:.2f}x the table")


def run_parquet(path: str, out_path: str) -> None:
    import logging

    import dask.dataframe as dd
    import distributed
    import pandas as pd

    import quorel

    before = current_bytes()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit="400MB",
                                  host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        started = time.perf_counter()
        # The files hold whole series in id order: with the id as the index and the divisions read
        # from the files' statistics, no series spans two partitions and nothing is shuffled.
        data = dd.read_parquet(path, index="id", calculate_divisions=True)
        assert data.known_divisions
        out = quorel.decompose_many(data, "stl", id_col="id", time_col="time", value_col="value", period=PERIOD)
        out.to_parquet(out_path, compute_kwargs={"scheduler": client})
        seconds = time.perf_counter() - started
    on_disk = sum(entry.stat().st_size for entry in os.scandir(path))
    print(f"parquet to parquet ({on_disk / 1e9:.2f} GB in {len(os.listdir(path))} files) on 2 workers of 400 MB: "
          f"{seconds:.1f} s, client peak {peak_bytes() / 2**20:.0f} MiB ({(peak_bytes() - before) / 2**20:.0f} MiB "
          "above its start; the scheduler runs in the client's process)")
    got = pd.read_parquet(out_path, filters=[("id", "in", [0, 1, 777])])
    source = pd.read_parquet(path, filters=[("id", "in", [0, 1, 777])])
    for label, rows in source.groupby("id"):
        want = quorel.decompose(rows.sort_values("time")["value"].to_numpy(), "stl", period=PERIOD)
        mine = got[got["id"] == label].sort_values("time")
        assert np.array_equal(mine["trend"].to_numpy(), want.trend), label
    print("checked series 0, 1, 777 against decompose: equal")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["polars", "parquet"])
    parser.add_argument("--series", type=int, default=100_000)
    parser.add_argument("--length", type=int, default=300)
    parser.add_argument("--dir", default="build/frames-scale")
    parser.add_argument("--rechunk", action="store_true", help="the Polars table in one chunk (read in place)")
    parser.add_argument("--in-process", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    source = os.path.join(args.dir, f"long-{args.series}x{args.length}")
    if args.in_process:
        if args.what == "polars":
            run_polars(source, args.rechunk)
        else:
            run_parquet(source, os.path.join(args.dir, f"out-{args.series}x{args.length}"))
        return 0
    if not os.path.isdir(source):
        # Files of 500,000 rows: a Dask partition each, small enough for workers of 400 MB.
        write_table(source, args.series, args.length, files=max(1, args.series * args.length // 500_000))
    return subprocess.call([sys.executable, *sys.argv, "--in-process"])


if __name__ == "__main__":
    sys.exit(main())
