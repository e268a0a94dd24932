"""Native kernels of the quorel package: STL and MSTL."""

from collections.abc import Sequence
from typing import TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

class STLResult(TypedDict):
    trend: NDArray[np.float64]
    season: NDArray[np.float64]
    residual: NDArray[np.float64]
    weights: NDArray[np.float64]

class MSTLResult(TypedDict):
    trend: NDArray[np.float64]
    seasons: NDArray[np.float64]
    residual: NDArray[np.float64]
    weights: NDArray[np.float64]

def stl(
    y: ArrayLike,
    period: int,
    seasonal: int,
    trend: int,
    low_pass: int,
    seasonal_deg: int,
    trend_deg: int,
    low_pass_deg: int,
    seasonal_jump: int,
    trend_jump: int,
    low_pass_jump: int,
    inner_iter: int,
    outer_iter: int,
    robust: bool,
) -> STLResult:
    """Seasonal-trend decomposition by LOESS of ``y`` with one period.

    Returns a dict with "trend", "season", "residual" and "weights" (float64 arrays of
    ``len(y)``). NaN marks a missing sample: it has zero weight in every local fit, and its
    weight and residual are 0. ``robust`` only records the caller's choice: the robustness
    iterations are ``outer_iter``. Raises ValueError naming the first invalid setting, for
    a series shorter than two periods or holding an infinity, and when a gap of missing
    values is wider than a window.
    """

def mstl(
    y: ArrayLike,
    periods: Sequence[int],
    seasonals: Sequence[int],
    trends: Sequence[int],
    low_passes: Sequence[int],
    seasonal_deg: int,
    trend_deg: int,
    low_pass_deg: int,
    seasonal_jump: int,
    trend_jump: int,
    low_pass_jump: int,
    inner_iter: int,
    outer_iter: int,
    robust: bool,
    iterate: int,
) -> MSTLResult:
    """Seasonal-trend decomposition by LOESS of ``y`` with several periods.

    ``periods``, ``seasonals``, ``trends`` and ``low_passes`` hold one value per period, in
    the order the seasons are fitted; ``iterate`` passes refit each season on the series
    less the others (one pass for a single period, which then equals :func:`stl`). Returns
    a dict with "trend", "seasons" (shape ``(len(periods), len(y))``), "residual" and
    "weights"; trend and weights come from the last fit.
    """

def stl_rows(
    values: ArrayLike,
    offsets: ArrayLike,
    periods: Sequence[int],
    seasonals: Sequence[int],
    trends: Sequence[int],
    low_passes: Sequence[int],
    seasonal_deg: int,
    trend_deg: int,
    low_pass_deg: int,
    seasonal_jump: int,
    trend_jump: int,
    low_pass_jump: int,
    inner_iter: int,
    outer_iter: int,
    robust: bool,
    iterate: int,
    trend: NDArray[np.float64],
    seasons: NDArray[np.float64],
    residual: NDArray[np.float64],
    weights: NDArray[np.float64],
) -> list[int]:
    """The decomposition of many series laid end to end, into the caller's arrays.

    Series i is ``values[offsets[i]:offsets[i + 1]]``, decomposed exactly as :func:`mstl`
    decomposes it alone; its parts are written at the same positions of ``trend``,
    ``residual``, ``weights`` (one-dimensional, C-contiguous, aligned, writeable float64
    arrays as long as ``values``) and of each row of ``seasons`` (shape
    ``(len(periods), len(values))``). The arrays share no memory and are checked before
    anything is written. Returns the positions of the series that could not be decomposed
    (shorter than two periods, an infinity, a gap wider than a window), whose parts are NaN.
    """
