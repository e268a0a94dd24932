"""Coverage and time of the recurrent forecast's intervals (ssa, mssa): simulated and real series.

Run: ``tools/devenv env PYTHONPATH=build:python:tests/package .venv/bin/python bench/recurrent_coverage.py [--series 1000]``.

Simulated (as in ``bench/forecast_coverage.py``): local-level or local-trend series plus a fixed or
slowly changing season, noise sd 1, 12 cycles of monthly history, 24 values held out. For
``mssa`` each pair of channels shares one such series (the first with extra noise of sd 0.5,
the second half of it plus a series of its own). Real: the last two cycles of the monthly and
quarterly series of ``bench/cases_forecast.py`` (long ones also five years earlier) and the
12-year windows of ``bench/forecast_coverage.py``; for ``mssa`` neighbouring columns of one
statsmodels dataset as channel pairs. Printed: the share of held-out values inside the 80 %
and 95 % intervals, and the seconds per forecast (decomposition included).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "package"))

import quorel  # noqa: E402
from bench.cases_forecast import held_out, real_series  # noqa: E402
from bench.forecast_coverage import real_windows  # noqa: E402
from test_decomposition_forecast import simulated  # noqa: E402

LEVELS = (80.0, 95.0)
H = 24


def coverage(problems, method):
    """Shares inside the intervals over (history, period, future) problems, and seconds each."""
    inside = {lv: [] for lv in LEVELS}
    start = time.perf_counter()
    for history, period, future in problems:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            forecast = quorel.decompose(history, method, period=period).forecast(len(future), list(LEVELS))
        for lv in LEVELS:
            inside[lv].append(np.mean((forecast.lower[lv] <= future) & (future <= forecast.upper[lv])))
    took = (time.perf_counter() - start) / max(len(problems), 1)
    return {lv: float(np.mean(v)) for lv, v in inside.items()}, took


def simulated_problems(count, channels):
    rng = np.random.default_rng(20261217)
    problems = []
    for _ in range(count):
        y = simulated(rng, 144, H)
        if channels == 2:
            y = np.stack([y + 0.5 * rng.standard_normal(y.shape[0]), 0.5 * y + simulated(rng, 144, H)], axis=1)
        problems.append((y[:-H], 12, y[-H:]))
    return problems


def real_problems():
    problems = [(p.history, p.period, p.future) for p in held_out()]
    return problems + [(w[:-H], 12, w[-H:]) for w in real_windows()]


def real_pairs():
    """Neighbouring columns of one dataset (same period and length) as channel pairs."""
    groups: dict[tuple[str, int, int], list[np.ndarray]] = {}
    for name, period, values in real_series():
        groups.setdefault((name.split(".")[0], period, len(values)), []).append(values)
    problems = []
    for (_, period, n), columns in groups.items():
        for a, b in zip(columns, columns[1:]):
            y = np.stack([a, b], axis=1)
            if not np.isfinite(y).all():
                continue
            h = 2 * period
            problems.append((y[:-h], period, y[-h:]))
            earlier = y[: n - 5 * period]
            if len(earlier) - h >= 10 * period:
                problems.append((earlier[:-h], period, earlier[-h:]))
    return problems


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    args = parser.parse_args()
    rows = [
        (f"simulated ({args.series})", "ssa", simulated_problems(args.series, 1)),
        (f"simulated ({args.series // 2} pairs)", "mssa", simulated_problems(args.series // 2, 2)),
    ]
    real = real_problems()
    pairs = real_pairs()
    rows += [(f"real ({len(real)} forecasts)", "ssa", real), (f"real ({len(pairs)} pairs)", "mssa", pairs)]
    print(f"{'set':<26}{'method':<8}{'80 %':>8}{'95 %':>8}{'s each':>9}", flush=True)
    for name, method, problems in rows:
        share, took = coverage(problems, method)
        print(f"{name:<26}{method:<8}{100 * share[80.0]:>7.1f}%{100 * share[95.0]:>7.1f}%{took:>9.3f}", flush=True)


if __name__ == "__main__":
    main()
