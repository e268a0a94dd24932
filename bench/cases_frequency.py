"""Rows for dominant_frequency, timed through std_decompose's automatic period (period=None),
whose cost it dominates."""

from __future__ import annotations

import numpy as np

from bench.common import Case

TWO_PI = 6.283185307179586


def numpy_direct_peak(y: np.ndarray, block: int = 64) -> tuple[float, float]:
    """The direct definition in NumPy: every bin's sums over all samples, a block of bins at a time."""
    n = y.size
    j = np.arange(n, dtype=np.float64)
    best_k, best_power = 0, -1.0
    for first in range(1, n // 2 + 1, block):
        k = np.arange(first, min(first + block, n // 2 + 1))
        angles = np.outer((k * TWO_PI) / n, j)
        re = (np.cos(angles) * y).sum(axis=1)
        im = -(np.sin(angles) * y).sum(axis=1)
        power = im * im + re * re
        i = int(np.argmax(power))
        if power[i] > best_power:
            best_k, best_power = int(k[i]), float(power[i])
    return best_k / n, best_power


def seasonal_series(n: int) -> np.ndarray:
    rng = np.random.default_rng(7)
    t = np.arange(n)
    return 10.0 + np.sin(TWO_PI * t / 12.0) + 0.5 * rng.standard_normal(n)


def cases(q) -> list[Case]:
    n = 1000
    y = seasonal_series(n)
    rows = [
        Case(
            kernel="dominant_frequency",
            size=f"N={n}",
            ours=lambda: q.std_decompose(y, None, "STD", n),
            peer_name="direct form, NumPy",
            peer=lambda: numpy_direct_peak(y),
            note="ours: std_decompose(period=None); NumPy: cos/sin of every j*w, summed per bin",
        )
    ]
    # The native direct form: a constant series has rounding-level powers in every bin,
    # which no screen can order, so the call runs the direct loop over all N/2 bins.
    n_long = 20000
    y_long = seasonal_series(n_long)
    constant = np.full(n_long, 3.5)
    rows.append(
        Case(
            kernel="dominant_frequency",
            size=f"N={n_long}",
            ours=lambda: q.std_decompose(y_long, None, "STD", n_long),
            peer_name="direct form, native",
            peer=lambda: q.std_decompose(constant, None, "STD", n_long),
            note="direct: std_decompose of a constant series, every bin evaluated directly",
        )
    )
    return rows
