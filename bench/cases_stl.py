"""Seasonal-trend decomposition by LOESS (quorel._core) beside statsmodels' STL and MSTL, and
its growth from 10^4 to 10^6 samples."""

from __future__ import annotations

import math

import numpy as np

from bench.common import Case


def default_windows(period: int, seasonal: int) -> tuple[int, int]:
    """statsmodels' default trend and low-pass windows."""
    trend = math.ceil(1.5 * period / (1 - 1.5 / seasonal))
    trend += trend % 2 == 0
    low_pass = period + 1 + (period % 2 == 1)
    return trend, low_pass


def settings(periods, seasonals, trends, low_passes, inner, outer, iterate=1):
    """STL settings with degree-1 smoothers and jumps of one (statsmodels' defaults)."""
    from quorel import _core

    return _core.StlSettings(periods=periods, seasonals=seasonals, trends=trends, low_passes=low_passes,
                             seasonal_deg=1, trend_deg=1, low_pass_deg=1, seasonal_jump=1, trend_jump=1,
                             low_pass_jump=1, inner_iter=inner, outer_iter=outer, iterate=iterate)


def cases(q):
    from quorel import _core

    try:
        from statsmodels.tsa.seasonal import MSTL, STL
    except ImportError:
        STL = MSTL = None
    rng = np.random.default_rng(7)

    def series(n: int, periods: tuple[int, ...]) -> np.ndarray:
        t = np.arange(n)
        return 0.001 * t + sum(np.sin(2 * np.pi * t / p) for p in periods) + rng.normal(size=n)

    trend24, low24 = default_windows(24, 7)

    def ours_stl(y: np.ndarray, robust: bool):
        inner, outer = (2, 15) if robust else (5, 0)
        return lambda: _core.stl(y, settings([24], [7], [trend24], [low24], inner, outer))

    rows = []
    y4 = series(10_000, (24,))
    for robust in (False, True):
        label = "robust" if robust else "plain"
        peer = (lambda y=y4, r=robust: STL(y, period=24, robust=r).fit()) if STL else None
        rows.append(Case("stl", f"n=1e4 p=24 {label}", ours_stl(y4, robust), "statsmodels STL" if STL else "",
                         peer, note="goal: ratio >= 10", repeats=3 if robust else None))

    y_hourly = series(8_760, (24, 168))
    (t1, l1), (t2, l2) = default_windows(24, 11), default_windows(168, 15)
    rows.append(Case(
        "mstl", "n=8760 p=(24,168)",
        lambda: _core.mstl(y_hourly, settings([24, 168], [11, 15], [t1, t2], [l1, l2], 5, 0, iterate=2)),
        "statsmodels MSTL" if MSTL else "", (lambda: MSTL(y_hourly, periods=(24, 168)).fit()) if MSTL else None,
        note="goal: ratio >= 10", repeats=3))

    y6 = series(1_000_000, (24,))
    for robust in (False, True):
        label = "robust" if robust else "plain"
        small = ours_stl(y4, robust)

        def hundred_small(small=small):
            for _ in range(100):
                small()

        rows.append(Case("stl", f"n=1e6 p=24 {label}", ours_stl(y6, robust), "100 calls at n=1e4", hundred_small,
                         note="goal: ratio >= 0.83 (1e6 within 120x of 1e4)", repeats=3 if robust else 5))

    # Many short series: one call writing every series' parts into the result rows, beside a
    # loop of one-series calls.
    lengths = rng.integers(120, 481, size=1_000)
    values = np.concatenate([series(int(n), (12,)) for n in lengths])
    offsets = np.r_[0, np.cumsum(lengths)].astype(np.int64)
    t12, l12 = default_windows(12, 7)
    out = dict(trend=np.empty(values.size), seasons=np.empty((1, values.size)), residual=np.empty(values.size),
               weights=np.empty(values.size))

    def rows_call():
        return _core.stl_rows(values, offsets, settings([12], [7], [t12], [l12], 5, 0), **out)

    def loop():
        return [_core.stl(values[a:b], settings([12], [7], [t12], [l12], 5, 0))
                for a, b in zip(offsets[:-1], offsets[1:])]

    rows.append(Case("stl_rows", "1000 series n=120..480 p=12", rows_call, "loop of stl calls", loop))

    # Hourly data with a yearly cycle: the year's trend and low-pass windows (14,277 and 8,767
    # samples) are long LOESS windows, whose centred fits are FFT convolutions.
    long_periods, long_seasonals = [24, 168, 8766], [11, 15, 19]
    long_windows = [default_windows(p, s) for p, s in zip(long_periods, long_seasonals)]

    def long_mstl(y: np.ndarray, inner: int = 2, outer: int = 0):
        chosen = settings(long_periods, long_seasonals, [t for t, _ in long_windows], [lp for _, lp in long_windows],
                          inner, outer, iterate=2)
        return lambda: _core.mstl(y, chosen)

    y_year = series(149_000, tuple(long_periods))
    y_year_short = series(20_000, tuple(long_periods))
    rows.append(Case("mstl", "n=149000 p=(24,168,8766)", long_mstl(y_year), "n=20000", long_mstl(y_year_short),
                     note="goal: under 1 s", repeats=1))
    # A robust fit's weights make every window's weights differ; its long windows' centred fits
    # are FFT convolutions too, and the end fits of every long window come from prefix sums of
    # moments. Beside each, every fit computed from its own window's weights.
    weights = np.clip(rng.uniform(-0.2, 1.0, y_year.size), 0.0, 1.0)
    trend_year = long_windows[2][0]
    for label, w in (("weighted", weights), ("unweighted", None)):
        rows.append(Case("loess", f"n=149000 window={trend_year} {label}",
                         lambda w=w: _core.loess(y_year, trend_year, 1, weights=w), "direct fits",
                         lambda w=w: _core.loess(y_year, trend_year, 1, weights=w, direct=True),
                         note="goal: ratio >= 10", repeats=1))
    return rows
