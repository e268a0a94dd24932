"""Coverage of Decomposition.forecast's prediction intervals: simulated and real series.

Run: ``tools/devenv env PYTHONPATH=build:python:tests/package .venv/bin/python bench/forecast_coverage.py [--series 1000]``.

Simulated: local-level or local-trend series (level steps sd 0.2-1, half of them with a slowly
drifting slope) plus a fixed or slowly changing season (pattern sd 1-5), noise sd 1, 12 cycles
of monthly history; the last 24 values are held out. Printed: the share of held-out values
inside the 80 % and 95 % intervals of the calibrated forecast, and, for comparison, of the
trend model's own intervals with the season treated as known (the uncalibrated stand-in).
Real: the monthly series shipped in data/ cut into windows of 12 years, last 2 years held out.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "package"))

import quorel  # noqa: E402
from quorel._ets import fit_ets  # noqa: E402
from test_decomposition_forecast import simulated  # noqa: E402

LEVELS = (80.0, 95.0)
H = 24


def covered(forecast_lower, forecast_upper, actual):
    return (np.asarray(forecast_lower) <= actual) & (actual <= np.asarray(forecast_upper))


def study(series, method, trend_model, period=12):
    inside = {lv: [] for lv in LEVELS}
    naive = {lv: [] for lv in LEVELS}
    for y in series:
        history, actual = y[:-H], y[-H:]
        result = quorel.decompose(history, method, period=period)
        forecast = result.forecast(H, level=list(LEVELS), trend_model=trend_model)
        # the stand-in: ETS of the adjusted series, the continued season treated as known
        fit = fit_ets(np.asarray(result.adjusted), "auto").forecast(H, list(LEVELS))
        season = np.tile(np.asarray(result.season)[-period:], H // period + 1)[:H]
        for lv in LEVELS:
            inside[lv].append(covered(forecast.lower[lv], forecast.upper[lv], actual))
            naive[lv].append(covered(fit.lower[lv] + season, fit.upper[lv] + season, actual))
    return {lv: float(np.mean(v)) for lv, v in inside.items()}, {lv: float(np.mean(v)) for lv, v in naive.items()}


def real_windows():
    import pandas as pd

    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
    windows = []
    for name in ("co2_monthly.csv", "elec_equip_monthly.csv", "nino12_sst_monthly.csv"):
        table = pd.read_csv(os.path.join(root, name), comment="#")
        values = table.iloc[:, -1].to_numpy(dtype=float)
        values = values[np.isfinite(values)]
        for start in range(0, values.size - 144 - H + 1, 60):
            windows.append(values[start : start + 144 + H])
    return windows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    args = parser.parse_args()
    rng = np.random.default_rng(20261217)
    series = [simulated(rng, 144, H) for _ in range(args.series)]
    print(f"{'set':<28}{'method':<8}{'trend':<11}{'80 %':>8}{'95 %':>8}{'stand-in 80':>13}{'stand-in 95':>13}{'s':>7}", flush=True)
    rows = [
        ("simulated", series, "stl", "auto"), ("simulated", series, "ma", "auto"),
        ("simulated", series, "ssa", "auto"), ("simulated", series, "ssa", "ets"),
    ]
    real = real_windows()
    rows += [(f"real ({len(real)} windows)", real, method, "auto") for method in ("stl", "ma", "ssa")]
    for name, data, method, trend in rows:
        start = time.perf_counter()
        ours, naive = study(data, method, trend)
        took = time.perf_counter() - start
        print(
            f"{name:<28}{method:<8}{trend:<11}{100 * ours[80.0]:>7.1f}%{100 * ours[95.0]:>7.1f}%"
            f"{100 * naive[80.0]:>12.1f}%{100 * naive[95.0]:>12.1f}%{took:>7.0f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
