"""decompose_many: engines against each other and against a bare loop over the native call.

10^4 series of 730 samples with "std" (period 7), 1,000 and 2,000 series of 730 samples with
"ssa" (every default: Lanczos), and one series of 10^4 samples (period 24) with "ssa" against
statsmodels' STL. The Dask rows run on a scheduler and two single-threaded `dask worker`
processes that the benchmark starts (and stops) itself; their start-up is not counted. The
parent's peak memory is measured in a fresh process per engine (peak resident set, reset
before the call).
"""

from __future__ import annotations

import atexit
import json
import logging
import os
import subprocess
import sys
import time

import numpy as np

import quorel
from bench.common import ROOT, Case

PERIOD = 7
LENGTH = 730
STD_SERIES = 10_000
SSA_SERIES = 2_000


def fleet(count: int, seed: int = 1) -> np.ndarray:
    """Daily series of two years: a slow trend, a weekly cycle and noise, one per row."""
    rng = np.random.default_rng(seed)
    t = np.arange(LENGTH)
    level = rng.normal(50.0, 10.0, size=(count, 1)) + 0.01 * t
    return level + 2.0 * np.sin(2 * np.pi * t / PERIOD + rng.uniform(0, 2 * np.pi, size=(count, 1))) + rng.normal(size=(count, LENGTH))


_MEMORY_SCRIPT = r"""
import json, os, sys
import numpy as np
sys.path.insert(0, os.environ["QUOREL_BENCH_ROOT"])
import quorel
from bench.cases_batch import fleet

method, count, engine = sys.argv[1], int(sys.argv[2]), sys.argv[3]
params = {"period": 7}
data = fleet(count)
if engine in ("processes", "threads"):  # start the pool first: its start-up is not the call's memory
    quorel.decompose_many(data[:4], method, engine=engine, n_jobs=2, **params)

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident set size to the current one
before = status("VmRSS")
result = quorel.decompose_many(data, method, engine=engine, n_jobs=None if engine == "serial" else 2, **params)
four = [result.observed, result.trend, result.season, result.residual]
touched = sum(float(part.sum()) for part in four)  # every page of the stacked parts is read
rows = len(result._rows)
print(json.dumps({"peak": status("VmHWM") - before, "four": sum(p.nbytes for p in four),
                  "all": rows * data.nbytes, "rows": rows}))
"""


def parent_memory(method: str, count: int, engine: str) -> str:
    """The parent's peak memory growth during decompose_many, against the size of its results."""
    env = dict(os.environ, QUOREL_BENCH_ROOT=ROOT)
    done = subprocess.run([sys.executable, "-c", _MEMORY_SCRIPT, method, str(count), engine],
                          capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        return f"{engine} memory: not measured ({done.stderr.strip().splitlines()[-1:]})"
    m = json.loads(done.stdout)
    return (f"{engine} parent peak {m['peak'] / 2**20:.0f} MiB = {m['peak'] / m['four']:.2f}x the 4 stacked parts "
            f"({m['four'] / 2**20:.0f} MiB), {m['peak'] / m['all']:.2f}x all {m['rows']} stored rows")


_COLD_SCRIPT = r"""
import os, sys, time
sys.path.insert(0, os.environ["QUOREL_BENCH_ROOT"])
import _quorel_native as q
import quorel
from bench.cases_batch import fleet

data = fleet(int(sys.argv[2]))
quorel.decompose_many(data[:2], "std", period=7, engine="serial")  # imports and first calls
started = time.perf_counter()
if sys.argv[1] == "serial":
    result = quorel.decompose_many(data, "std", period=7, engine="serial")
else:
    result = [q.std_decompose(y, 7) for y in data]
print(time.perf_counter() - started)
"""


def cold_ratio(count: int, runs: int = 3) -> str:
    """Serial against the bare loop, each once in a fresh process (no memory left by an earlier
    repeat to reuse), alternating; the medians' ratio."""
    env = dict(os.environ, QUOREL_BENCH_ROOT=ROOT)
    times: dict[str, list[float]] = {"serial": [], "bare": []}
    for _ in range(runs):
        for name in times:
            done = subprocess.run([sys.executable, "-c", _COLD_SCRIPT, name, str(count)],
                                  capture_output=True, text=True, env=env, timeout=600, check=True)
            times[name].append(float(done.stdout))
    serial, bare = float(np.median(times["serial"])), float(np.median(times["bare"]))
    return f"once in fresh processes: serial {serial * 1e3:.0f} ms, bare loop {bare * 1e3:.0f} ms, ratio {bare / serial:.2f}x"


def lock_free_share(call, repeats: int = 3) -> str:
    """The share of a serial call's time spent in quorel._core's STL calls, which run without
    the interpreter lock, and the speed-up on two threads that this share allows at most
    (Amdahl's law): what the threads row can reach on a machine whose other load takes cores."""
    from quorel import _core

    inside = [0.0]
    originals = {name: getattr(_core, name) for name in ("stl_rows", "mstl")}

    def timed(original):
        def run(*args):
            started = time.perf_counter()
            try:
                return original(*args)
            finally:
                inside[0] += time.perf_counter() - started
        return run

    shares = []
    try:
        for name, original in originals.items():
            setattr(_core, name, timed(original))
        for _ in range(repeats):
            inside[0] = 0.0
            started = time.perf_counter()
            call()
            shares.append(inside[0] / (time.perf_counter() - started))
    finally:
        for name, original in originals.items():
            setattr(_core, name, original)
    share = float(np.median(shares))
    return f"serial time without the lock {100 * share:.0f} %, so at most {1 / (1 - share / 2):.2f}x on 2 threads"


def start_cluster():
    """A scheduler and two single-threaded `dask worker` processes on 127.0.0.1, and a client
    of them; all stopped at exit."""
    import tempfile

    from distributed import Client

    started = time.perf_counter()
    folder = tempfile.mkdtemp(prefix="quorel-bench-dask-")
    address_file = os.path.join(folder, "scheduler.json")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build"), os.path.join(ROOT, "python"), ROOT]))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", "0", "--no-dashboard", "--scheduler-file", address_file], **quiet)]
    while not os.path.exists(address_file):
        time.sleep(0.05)
    time.sleep(0.2)  # the file is complete once written; give the scheduler its first turn
    for _ in range(2):
        processes.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                           address_file, "--nthreads", "1", "--nworkers", "1", "--no-dashboard",
                                           "--host", "127.0.0.1"], **quiet))
    client = Client(scheduler_file=address_file, set_as_default=False)
    client.wait_for_workers(2, timeout=120)
    seconds = time.perf_counter() - started

    def close():
        client.close()
        for process in reversed(processes):
            process.terminate()
            process.wait(timeout=30)

    atexit.register(close)
    return client, seconds


def start_pool() -> float:
    started = time.perf_counter()
    quorel.decompose_many(fleet(8), "std", period=PERIOD, engine="processes", n_jobs=2)
    return time.perf_counter() - started


def long_table_rows() -> list:
    """400 monthly series of 12 years as a pandas long table with the periods left to the
    calendar, against the same values as a 2-D array with the period given."""
    import pandas as pd

    count, length = 400, 144
    rng = np.random.default_rng(5)
    t = np.arange(length)
    data = 10 + 0.05 * t + 2 * np.sin(2 * np.pi * t / 12) + rng.normal(size=(count, length))
    months = pd.date_range("2000-01-01", periods=length, freq="MS")
    table = pd.DataFrame({"id": np.repeat(np.arange(count), length), "month": np.tile(months, count),
                          "value": data.reshape(-1)})
    columns = {"id_col": "id", "time_col": "month", "value_col": "value"}
    from quorel import _evidence

    flat, starts = data.reshape(-1), np.arange(count, dtype=np.int64) * length
    rows = [Case(
        "calendar strengths, rows", f"{count} x {length} monthly, period 12",
        lambda: _evidence.seasonal_strength_rows(flat, starts, length, [12]),
        "one series at a time", lambda: [_evidence.seasonal_strength(y, [12]) for y in data],
        note="the long table's evidence: robust periodic fits (15 robustness passes), in one native call per block; "
             "the table rows below cannot be faster than this plus the array's time", repeats=7,
    )]
    for method in ("stl", "std"):
        rows.append(Case(
            f"decompose_many {method} long table", f"{count} x {length} monthly, calendar periods",
            lambda method=method: quorel.decompose_many(table, method, engine="serial", **columns),
            "2-D array, period given", lambda method=method: quorel.decompose_many(data, method, period=12, engine="serial"),
            note="target: at most 1.3x the array's time (ratio >= 0.77)", repeats=7,
        ))
    return rows


def cases(q):
    from quorel import _core

    std_data = fleet(STD_SERIES)
    ssa_data = fleet(SSA_SERIES, seed=2)
    probe = quorel.decompose(ssa_data[0], "ssa", period=PERIOD).params
    window, rank, solver = probe["window"], probe["rank"], probe["solver"]
    pool_seconds = start_pool()
    rows = []

    def engine(data, method, name, **extra):
        return lambda: quorel.decompose_many(data, method, engine=name, period=PERIOD, **extra)

    std_size = f"{STD_SERIES} x {LENGTH} p={PERIOD}"
    ssa_small = ssa_data[: SSA_SERIES // 2]
    ssa_size = f"{SSA_SERIES} x {LENGTH} defaults"
    pool_note = f"pool of 2 started before timing ({pool_seconds:.2f} s, not counted)"
    import pandas as pd

    days = pd.date_range("2020-01-01", periods=LENGTH, freq="D")
    long_ssa = pd.DataFrame({"id": np.repeat(np.arange(SSA_SERIES), LENGTH), "day": np.tile(days, SSA_SERIES),
                             "value": ssa_data.reshape(-1)})
    long_columns = {"id_col": "id", "time_col": "day", "value_col": "value"}
    rows += [
        Case("decompose_many ssa threads", f"{len(ssa_small)} x {LENGTH} defaults",
             engine(ssa_small, "ssa", "threads", n_jobs=2), "serial", engine(ssa_small, "ssa", "serial"),
             note=f"target >= 1.6x; solver {solver}", repeats=3),
        Case("decompose_many stl threads", f"{SSA_SERIES} x {LENGTH} p={PERIOD}",
             engine(ssa_data, "stl", "threads", n_jobs=2), "serial", engine(ssa_data, "stl", "serial"),
             note=f"target >= 1.7x; {lock_free_share(engine(ssa_data, 'stl', 'serial'))}", repeats=3),
        Case("decompose_many stl threads", f"long table {SSA_SERIES} x {LENGTH} p={PERIOD}",
             engine(long_ssa, "stl", "threads", n_jobs=2, **long_columns), "serial",
             engine(long_ssa, "stl", "serial", **long_columns),
             note=f"target >= 1.7x; rows grouped by id in time order (laid out without a sort); "
                  f"{lock_free_share(engine(long_ssa, 'stl', 'serial', **long_columns))}", repeats=3),
        Case("decompose_many std serial", std_size, engine(std_data, "std", "serial"),
             "bare loop std_decompose", lambda: [q.std_decompose(y, PERIOD) for y in std_data],
             note=f"within 1.15x when ratio >= 0.87; loop keeps its results; {cold_ratio(STD_SERIES)}; "
                  f"{parent_memory('std', STD_SERIES, 'serial')}"),
        Case("decompose_many std threads", std_size, engine(std_data, "std", "threads", n_jobs=2),
             "serial", engine(std_data, "std", "serial"), note=parent_memory("std", STD_SERIES, "threads")),
        Case("decompose_many std processes", std_size, engine(std_data, "std", "processes", n_jobs=2),
             "serial", engine(std_data, "std", "serial"),
             note=f"{pool_note}; {parent_memory('std', STD_SERIES, 'processes')}"),
        Case("decompose_many ssa processes", ssa_size, engine(ssa_data, "ssa", "processes", n_jobs=2),
             "serial", engine(ssa_data, "ssa", "serial"), note=pool_note, repeats=3),
        Case("decompose_many ssa serial", ssa_size, engine(ssa_data, "ssa", "serial"),
             f"bare loop ssa_components L={window} r={rank}",
             lambda: [_core.ssa_components(y, window, rank, solver=solver) for y in ssa_data],
             note="the native call the package's ssa makes", repeats=3),
    ]
    rows += long_table_rows()
    try:
        client, cluster_seconds = start_cluster()
    except ImportError:
        client = None
    if client is not None:
        rows.append(Case("decompose_many ssa dask", ssa_size, engine(ssa_data, "ssa", "dask", client=client),
                         "serial", engine(ssa_data, "ssa", "serial"), repeats=3,
                         note=f"scheduler and 2 dask worker processes x 1 thread started before timing "
                              f"({cluster_seconds:.2f} s, not counted); target >= 1.5x"))
    try:
        from statsmodels.tsa.seasonal import STL
    except ImportError:
        return rows
    t = np.arange(10_000)
    long = 0.001 * t + np.sin(2 * np.pi * t / 24) + np.random.default_rng(3).normal(size=t.size)
    solver_long = quorel.decompose(long, "ssa", period=24).params["solver"]
    rows.append(Case("decompose ssa defaults", "N=10^4 p=24", lambda: quorel.decompose(long, "ssa", period=24),
                     "statsmodels STL", lambda: STL(long, period=24).fit(), repeats=5,
                     note=f"target: at most 0.5x STL's time (ratio >= 2); solver {solver_long}"))
    return rows
