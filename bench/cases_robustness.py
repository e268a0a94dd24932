"""Rows for inputs that used to stall the native layer: non-finite series in the period
search, and the frequency grouping of SSA on an everyday series."""

from __future__ import annotations

import numpy as np

from bench.common import Case

TWO_PI = 6.283185307179586


def co2_like(n: int) -> np.ndarray:
    """400 ppm, a yearly cycle of monthly samples, and noise of 0.1."""
    rng = np.random.default_rng(12)
    t = np.arange(n)
    return 400.0 + 3.0 * np.sin(TWO_PI * t / 12.0) + 0.1 * rng.standard_normal(n)


def cases(q) -> list[Case]:
    n = 20000
    y = co2_like(n)
    with_nan = y.copy()
    with_nan[n // 3] = np.nan
    rows = [
        # The trend component is nearly constant: its bin powers are rounding noise, which no
        # screen can order, so grouping by frequency evaluates every bin directly.
        Case(
            kernel="ssa_decompose grouping",
            size=f"N={n} L=24 r=4",
            ours=lambda: q.ssa_decompose(y, 24, 4, primary_period=12.0),
            peer_name="same, explicit components",
            peer=lambda: q.ssa_decompose(y, 24, 4, trend_components=[0], season_components=[1, 2]),
            note="native grouping by primary_period on a CO2-like series; the direct bin loop dominates",
        ),
        # A NaN sample makes every bin power NaN: the period search knows the outcome at once.
        Case(
            kernel="dominant_frequency NaN",
            size=f"N={n}",
            ours=lambda: q.std_decompose(with_nan, None, "STD", 128),
            peer_name="same series without the NaN",
            peer=lambda: q.std_decompose(y, None, "STD", 128),
            note="std_decompose(period=None); before the shortcut the NaN series took the direct loop",
        ),
    ]
    return rows
