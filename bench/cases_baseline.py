"""Moving-average baseline and STD with a given period at 10^6 samples."""

from __future__ import annotations

import numpy as np

from bench.common import Case

N = 1_000_000
WINDOW = 13
PERIOD = 12


def numpy_ma_baseline(y: np.ndarray, w: int, p: int):
    n = y.size
    h = (w - 1) // 2
    prefix = np.concatenate(([0.0], np.cumsum(y)))
    j = np.arange(n)
    trend = (prefix[np.minimum(j + h + 1, n)] - prefix[np.maximum(j - h, 0)]) / w
    d = y - trend
    phase_sum = np.bincount(j % p, weights=d, minlength=p)
    phase_count = np.bincount(j % p, minlength=p)
    raw = (phase_sum / phase_count)[j % p]
    season = raw - raw.mean()
    return trend, season, d - season


def numpy_std(y: np.ndarray, p: int):
    cycles = y.reshape(-1, p)  # N is a multiple of the period here
    mean = cycles.mean(axis=1, keepdims=True)
    dev = cycles - mean
    disp = np.sqrt(np.sum(dev * dev, axis=1, keepdims=True))
    shape = np.divide(dev, disp, out=np.zeros_like(dev), where=disp > 1e-12)
    season = disp * shape
    trend = np.broadcast_to(mean, cycles.shape).ravel()
    return trend, season.ravel(), (cycles - mean - season).ravel(), np.broadcast_to(disp, cycles.shape).ravel(), shape.ravel()


def copy_floor(y: np.ndarray, n_outputs: int):
    """What NumPy takes merely to move the bytes the call must read and write: one copy of
    the input per array touched (the input once, each new output array once)."""

    def run():
        return [y.copy() for _ in range(n_outputs + 1)]

    return run


def cases(q):
    rng = np.random.default_rng(1)
    t = np.arange(N)
    y = 0.001 * t + np.sin(2 * np.pi * t / PERIOD) + rng.normal(size=N)
    y_cycles = y[: N - N % PERIOD]  # whole cycles, so the NumPy version can reshape
    rows = [
        Case("ma_baseline_decompose", f"n=1e6 w={WINDOW} p={PERIOD}", lambda: q.ma_baseline_decompose(y, WINDOW, PERIOD),
             "NumPy cumsum", lambda: numpy_ma_baseline(y, WINDOW, PERIOD)),
        Case("ma_baseline_decompose", f"n=1e6 w={WINDOW} p={PERIOD}", lambda: q.ma_baseline_decompose(y, WINDOW, PERIOD),
             "copy floor (1 in + 3 out)", copy_floor(y, 3), note="floor ratio: >= 0.5 is within 2x"),
    ]
    try:
        from statsmodels.tsa.seasonal import seasonal_decompose

        rows.append(Case("ma_baseline_decompose", f"n=1e6 w={WINDOW} p={PERIOD}",
                         lambda: q.ma_baseline_decompose(y, WINDOW, PERIOD), "statsmodels seasonal_decompose",
                         lambda: seasonal_decompose(y, period=PERIOD, model="additive")))
    except ImportError:
        pass
    rows += [
        Case("std_decompose STD", f"n=999996 period={PERIOD}", lambda: q.std_decompose(y_cycles, PERIOD),
             "NumPy vectorised", lambda: numpy_std(y_cycles, PERIOD)),
        Case("std_decompose STD", f"n=999996 period={PERIOD}", lambda: q.std_decompose(y_cycles, PERIOD),
             "copy floor (1 in + 5 out)", copy_floor(y_cycles, 5), note="floor ratio: >= 0.5 is within 2x"),
        Case("std_decompose STDR", f"n=999996 period={PERIOD}", lambda: q.std_decompose(y_cycles, PERIOD, "STDR"),
             "NumPy vectorised STD", lambda: numpy_std(y_cycles, PERIOD)),
    ]
    return rows
