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
    y: ArrayLike, period: int, seasonal: int, trend: int, low_pass: int, seasonal_deg: int, trend_deg: int,
    low_pass_deg: int, seasonal_jump: int, trend_jump: int, low_pass_jump: int, inner_iter: int, outer_iter: int,
    robust: bool,
) -> STLResult: ...
def mstl(
    y: ArrayLike, periods: Sequence[int], seasonals: Sequence[int], trends: Sequence[int], low_passes: Sequence[int],
    seasonal_deg: int, trend_deg: int, low_pass_deg: int, seasonal_jump: int, trend_jump: int, low_pass_jump: int,
    inner_iter: int, outer_iter: int, robust: bool, iterate: int,
) -> MSTLResult: ...
