"""Native loops over many series for Quorel's decompose_many."""

import numpy as np
from numpy.typing import ArrayLike, NDArray

def std_rows(
    values: ArrayLike,
    offsets: ArrayLike,
    periods: ArrayLike,
    variant: str,
    trend: NDArray[np.float64],
    season: NDArray[np.float64],
    residual: NDArray[np.float64],
    averages: NDArray[np.float64] | None = None,
    eps: float = 1e-12,
) -> list[int]:
    """Seasonal-trend-dispersion decomposition of many series in one call.

    Series i is ``values[offsets[i]:offsets[i + 1]]``; it is decomposed with period
    ``periods[i]`` exactly as ``std_decompose(series, periods[i], variant, eps=eps)``
    decomposes it, and its trend, season and residual are written into the same
    positions of ``trend``, ``season`` and ``residual`` (one-dimensional, C-contiguous,
    writeable float64 arrays as long as ``values``, sharing no memory with it or with
    each other). For "STDR", ``averages`` receives each non-empty series' average
    seasonal shape in turn (``min(period, length)`` values per series); for "STD" it
    is None. Returns the positions of the series that hold a NaN or an infinity (their
    parts are what the arithmetic gives), so that no separate pass over the values is
    needed. Raises ValueError for inconsistent offsets, periods or output sizes, with
    nothing written before the check.
    """
