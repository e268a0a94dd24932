"""SSA without the trajectory matrix: the Lanczos solver beside the dense ways of doing the same work.

Rows:
- N=2000, L=500, r=10: Lanczos components against scikit-learn's randomized_svd on the dense
  trajectory matrix (same reconstruction as the subspace rows) and against the exact solver;
- N=10^5, L=5*10^4, r=30 and N=10^6, L=10^4, r=20: the whole package decomposition (the
  dense matrix would take 20 GB and 79 GB), with its peak RSS measured in a child process;
- the growth of the Lanczos components' time from N=10^4 to 10^6 (L=N/100, r=20) against N log N.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys

import numpy as np

from bench.cases_subspace import reconstruct, trajectory
from bench.common import Case

SMALL_N, SMALL_L, SMALL_R = 2000, 500, 10
WHOLE = [(100_000, 50_000, 30, 2.0, 150), (1_000_000, 10_000, 20, 5.0, 400)]  # N, L, r, s, MB goals
GROWTH = [10_000, 100_000, 1_000_000]

SERIES_CODE = """
import numpy as np
def long_series(n):
    rng = np.random.default_rng(11)
    t = np.arange(n, dtype=np.float64)
    return 1e-5 * t + 2.0 * np.sin(2 * np.pi * t / 12) + np.cos(2 * np.pi * t / 365.25) + 0.5 * rng.standard_normal(n)
"""
namespace: dict[str, object] = {}
exec(SERIES_CODE, namespace)
long_series = namespace["long_series"]

# The child reads its high-water mark from /proc: getrusage's ru_maxrss would start from the
# parent's peak, which a forked child inherits across exec.
CHILD = SERIES_CODE + """
import json, sys, time
import quorel

def high_water_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")

n, window, rank = map(int, sys.argv[1:4])
y = long_series(n)
before = high_water_mb()
start = time.perf_counter()
quorel.decompose(y, "ssa", period=12, window=window, rank=rank, solver="lanczos")
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_mb": high_water_mb(), "before_mb": before}))
"""


def child_peak(n: int, window: int, rank: int) -> dict[str, float]:
    """Peak RSS of a fresh interpreter that builds the series and decomposes it once."""
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(n), str(window), str(rank)],
        check=True, capture_output=True, text=True, env=dict(os.environ),
    )
    result: dict[str, float] = json.loads(out.stdout.strip().splitlines()[-1])
    return result


def sklearn_components(randomized_svd, y: np.ndarray, window: int, rank: int) -> np.ndarray:
    u, s, vt = randomized_svd(trajectory(y, window), n_components=rank, random_state=0)
    return reconstruct(u, s, vt, window, y.size, 1)[:, :, 0]


def whole_note(n: int, window: int, rank: int, goal_s: float, goal_mb: float):
    def annotate(ours: float, _theirs: float | None) -> str:
        peak = child_peak(n, window, rank)
        return (
            f"goal < {goal_s:g} s, < {goal_mb:g} MB; peak RSS {peak['peak_mb']:.0f} MB in a child "
            f"({peak['before_mb']:.0f} MB before the call), child's time {peak['seconds']:.2f} s"
        )

    return annotate


def growth_note(times: dict[int, float], n: int):
    def annotate(ours: float, _theirs: float | None) -> str:
        times[n] = ours
        first = min(times)
        expected = (n * math.log(n)) / (first * math.log(first))
        return f"time x{ours / times[first]:.1f} vs N=10^4, N log N x{expected:.1f}"

    return annotate


def cases(q) -> list[Case]:
    from quorel import _core as ssa
    import quorel
    from sklearn.utils.extmath import randomized_svd

    y = long_series(SMALL_N)
    small = f"N={SMALL_N} L={SMALL_L} r={SMALL_R}"
    lanczos = lambda: ssa.ssa_components(y, SMALL_L, SMALL_R, solver="lanczos")  # noqa: E731
    rows = [
        Case("ssa_components lanczos", small, lanczos, "sklearn randomized_svd",
             lambda: sklearn_components(randomized_svd, y, SMALL_L, SMALL_R),
             note="goal >= 5x; dense X + default n_iter + same reconstruction"),
        Case("ssa_components lanczos", small, lanczos, "ssa_components exact",
             lambda: ssa.ssa_components(y, SMALL_L, SMALL_R, solver="exact"), note="goal >= 10x"),
    ]
    for n, window, rank, goal_s, goal_mb in WHOLE:
        series = long_series(n)
        rows.append(Case(
            "decompose ssa lanczos", f"N={n} L={window} r={rank}",
            lambda series=series, window=window, rank=rank: quorel.decompose(
                series, "ssa", period=12, window=window, rank=rank, solver="lanczos"),
            annotate=whole_note(n, window, rank, goal_s, goal_mb),
        ))
    times: dict[int, float] = {}
    for n in GROWTH:
        series = long_series(n)
        rows.append(Case(
            "ssa_components lanczos", f"N={n} L={n // 100} r=20",
            lambda series=series, n=n: ssa.ssa_components(series, n // 100, 20, solver="lanczos"),
            annotate=growth_note(times, n),
        ))
    return rows
