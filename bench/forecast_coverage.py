"""Coverage of Decomposition.forecast's prediction intervals: simulated and real series.

Run: ``tools/devenv env PYTHONPATH=build:python:tests/package .venv/bin/python bench/forecast_coverage.py [--series 1000]``.

Simulated: local-level or local-trend series (level steps sd 0.2-1, half of them with a slowly
drifting slope) plus a fixed or slowly changing season (pattern sd 1-5), noise sd 1, 12 cycles
of monthly history; the last 24 values are held out. Printed: the share of held-out values
inside the 80 % and 95 % intervals of the calibrated forecast, and, for comparison, of the
trend model's own intervals with the season treated as known (the uncalibrated stand-in).
Real: the held-out forecasts of the accuracy study (bench/cases_forecast.py: the last two cycles of
every genuinely seasonal monthly and quarterly series of data/, statsmodels and R's datasets).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "package"))
sys.path.insert(0, ROOT)

import quorel  # noqa: E402
from quorel._ets import fit_ets  # noqa: E402
from test_decomposition_forecast import simulated  # noqa: E402

LEVELS = (80.0, 95.0)
H = 24


def covered(forecast_lower, forecast_upper, actual):
    return (np.asarray(forecast_lower) <= actual) & (actual <= np.asarray(forecast_upper))


def study(problems, method, trend_model):
    """Coverage of the calibrated intervals and of the stand-in, per level, over ``problems``
    (``(history, actual, period)`` triples)."""
    inside = {lv: [] for lv in LEVELS}
    naive = {lv: [] for lv in LEVELS}
    for history, actual, period in problems:
        h = actual.shape[0]
        result = quorel.decompose(history, method, period=period)
        forecast = result.forecast(h, level=list(LEVELS), trend_model=trend_model)
        # the stand-in: ETS of the adjusted series, the continued season treated as known
        fit = fit_ets(np.asarray(result.adjusted), "auto").forecast(h, list(LEVELS))
        season = np.resize(np.asarray(result.season)[-period:], h)
        for lv in LEVELS:
            inside[lv].append(covered(forecast.lower[lv], forecast.upper[lv], actual))
            naive[lv].append(covered(fit.lower[lv] + season, fit.upper[lv] + season, actual))
    share = {lv: float(np.mean(np.concatenate(v))) for lv, v in inside.items()}
    return share, {lv: float(np.mean(np.concatenate(v))) for lv, v in naive.items()}


def simulated_problems(count, seed=20261217):
    rng = np.random.default_rng(seed)
    return [(y[:-H], y[-H:], 12) for y in (simulated(rng, 144, H) for _ in range(count))]


def real_problems():
    """The accuracy study's held-out forecasts as ``(history, actual, period)``."""
    from bench.cases_forecast import held_out

    return [(p.history, p.future, p.period) for p in held_out()]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    args = parser.parse_args()
    series = simulated_problems(args.series)
    print(f"{'set':<28}{'method':<8}{'trend':<11}{'80 %':>8}{'95 %':>8}{'stand-in 80':>13}{'stand-in 95':>13}{'s':>7}", flush=True)
    rows = [
        ("simulated", series, "stl", "auto"), ("simulated", series, "ma", "auto"),
        ("simulated", series, "ssa", "auto"), ("simulated", series, "ssa", "ets"),
    ]
    real = real_problems()
    rows += [(f"real ({len(real)} forecasts)", real, method, "auto") for method in ("stl", "ma", "ssa")]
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
