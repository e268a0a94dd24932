"""decompose_many: engines against each other and against a bare loop over the native call.

10^4 series of 730 samples with "std" (period 7) and 2,000 series of 730 samples with "ssa"
(solver "fast"). The process pool and the Dask LocalCluster (2 single-threaded worker
processes on 127.0.0.1) are started before timing; their start-up is measured once and given
in the note, not counted in the times. The parent's peak memory is measured in a fresh process
per engine (peak resident set, reset before the call, including the shared memory it maps).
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
STL_SERIES = 1_000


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
params = {"period": 7} if method == "std" else {"period": 7, "solver": "fast"}
data = fleet(count)
if engine == "processes":  # start the pool first: its start-up is not the call's memory
    quorel.decompose_many(data[:4], method, engine=engine, n_jobs=2, **params)

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident set size to the current one
before = status("VmRSS")
result = quorel.decompose_many(data, method, engine=engine, n_jobs=2 if engine == "processes" else None, **params)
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


def start_cluster():
    """A LocalCluster of 2 single-threaded worker processes on 127.0.0.1, closed at exit."""
    from distributed import Client, LocalCluster

    started = time.perf_counter()
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
    client = Client(cluster, set_as_default=False)
    seconds = time.perf_counter() - started

    def close():
        client.close()
        cluster.close()

    atexit.register(close)
    return client, seconds


def loop_and_stack(q, data):
    """The bare loop, then trend, season and residual stacked into one array each, as
    decompose_many keeps them (it recomputes the other components on lookup)."""
    results = [q.std_decompose(y, PERIOD) for y in data]
    return [np.stack([r[key] for r in results]) for key in ("trend", "season", "residual")]


def lookup_components(data, count):
    """The first ``count`` series looked up with their components, as a caller iterating would."""
    def run():
        result = quorel.decompose_many(data[:count], "std", period=PERIOD, engine="serial")
        return [result[i].components["dispersion"] for i in range(count)]

    return run


def start_pool() -> float:
    started = time.perf_counter()
    quorel.decompose_many(fleet(8), "std", period=PERIOD, engine="processes", n_jobs=2)
    return time.perf_counter() - started


def cases(q):
    import _quorel_ssa

    std_data = fleet(STD_SERIES)
    ssa_data = fleet(SSA_SERIES, seed=2)
    ssa_params = {"period": PERIOD, "solver": "fast"}
    probe = quorel.decompose(ssa_data[0], "ssa", **ssa_params).params
    window, rank = probe["window"], probe["rank"]
    pool_seconds = start_pool()
    rows = []

    def engine(data, method, name, **extra):
        params = {"period": PERIOD} if method == "std" else ssa_params
        return lambda: quorel.decompose_many(data, method, engine=name, **params, **extra)

    std_size = f"{STD_SERIES} x {LENGTH} p={PERIOD}"
    ssa_size = f"{SSA_SERIES} x {LENGTH} fast"
    pool_note = f"pool of 2 started before timing ({pool_seconds:.2f} s, not counted)"
    rows += [
        Case("decompose_many std processes", std_size, engine(std_data, "std", "processes", n_jobs=2),
             "serial", engine(std_data, "std", "serial"),
             note=f"target >= 1.7x; {pool_note}; {parent_memory('std', STD_SERIES, 'processes')}"),
        Case("decompose_many std serial", std_size, engine(std_data, "std", "serial"),
             "bare loop std_decompose", lambda: [q.std_decompose(y, PERIOD) for y in std_data],
             note=f"within 1.15x when ratio >= 0.87; loop keeps its results; {cold_ratio(STD_SERIES)}; "
                  f"{parent_memory('std', STD_SERIES, 'serial')}"),
        Case("decompose_many std serial", std_size, engine(std_data, "std", "serial"),
             "bare loop + np.stack of parts", lambda: loop_and_stack(q, std_data),
             note="the loop with trend, season and residual stacked as decompose_many stores them"),
        Case("decompose_many std + lookups", f"{STL_SERIES} x {LENGTH} p={PERIOD}",
             lookup_components(std_data, STL_SERIES), "decompose per series",
             lambda: [quorel.decompose(y, "std", period=PERIOD).components["dispersion"] for y in std_data[:STL_SERIES]],
             note="std components are not stored but recomputed when a series is looked up: "
                  "the cost of reading every series' components"),
        Case("decompose_many ssa processes", ssa_size, engine(ssa_data, "ssa", "processes", n_jobs=2),
             "serial", engine(ssa_data, "ssa", "serial"), note=f"target >= 1.7x; {pool_note}", repeats=3),
        Case("decompose_many ssa serial", ssa_size, engine(ssa_data, "ssa", "serial"),
             f"bare loop ssa_components L={window} r={rank}",
             lambda: [_quorel_ssa.ssa_components(y, window, rank, solver="fast") for y in ssa_data],
             note="the native call the package's ssa makes; within 1.15x when ratio >= 0.87", repeats=3),
    ]
    try:
        client, cluster_seconds = start_cluster()
    except ImportError:
        client = None
    if client is not None:
        cluster_note = (f"LocalCluster 2 workers x 1 thread started before timing ({cluster_seconds:.2f} s, not counted); "
                        "target >= 1.5x")
        rows += [
            Case("decompose_many std dask", std_size, engine(std_data, "std", "dask", client=client),
                 "serial", engine(std_data, "std", "serial"),
                 note=f"{cluster_note}; workers on this machine read and write the client's shared memory"),
            Case("decompose_many ssa dask", ssa_size, engine(ssa_data, "ssa", "dask", client=client),
                 "serial", engine(ssa_data, "ssa", "serial"), note=cluster_note, repeats=3),
        ]
    try:
        from statsmodels.tsa.seasonal import STL
    except ImportError:
        return rows
    stl_data = std_data[:STL_SERIES]
    rows.append(Case("decompose_many std serial", f"{STL_SERIES} x {LENGTH} p={PERIOD}", engine(stl_data, "std", "serial"),
                     "statsmodels STL loop", lambda: [STL(y, period=PERIOD).fit() for y in stl_data],
                     note="reference: what most users loop over", repeats=3))
    return rows
