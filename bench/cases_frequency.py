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
        re = np.cos(angles) @ y
        im = -(np.sin(angles) @ y)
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
    rows = []
    for n in (1000, 20000):
        y = seasonal_series(n)
        rows.append(
            Case(
                kernel="dominant_frequency",
                size=f"N={n}",
                ours=lambda y=y, n=n: q.std_decompose(y, None, "STD", n),
                peer_name="direct form, NumPy",
                peer=lambda y=y: numpy_direct_peak(y),
                note="ours: std_decompose(period=None); NumPy: cos/sin of every j*w, sums by matmul",
            )
        )
    n = 20000
    y = seasonal_series(n)
    constant = np.full(n, 3.5)
    rows.append(
        Case(
            kernel="dominant_frequency",
            size=f"N={n}",
            ours=lambda: q.std_decompose(y, None, "STD", n),
            peer_name="direct form, native",
            peer=lambda: q.std_decompose(constant, None, "STD", n),
            note="direct: a constant series, whose rounding-level powers send every bin to the direct loop",
        )
    )
    return rows
