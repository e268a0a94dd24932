"""Transforms applied before a decomposition: Box-Cox with a given or estimated lambda.

A decomposition of the transformed series has its parts on the transformed scale; the result
records the lambda used, so the reader can undo it (``lmbda = 0`` is the logarithm).
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]

# "auto" searches lambda in this interval: a grid first (the profile likelihood may have more
# than one bump), then a golden-section refinement around the best grid point.
LMBDA_SEARCH = (-5.0, 5.0)
LMBDA_GRID_STEP = 0.05
LMBDA_TOLERANCE = 1e-10


def box_cox(values: FloatArray, lmbda: float) -> FloatArray:
    """The Box-Cox transform: ``(y**lmbda - 1) / lmbda``, or ``log(y)`` for ``lmbda = 0``.

    Computed as ``expm1(lmbda log y) / lmbda`` so that a lambda near 0 loses no digits. NaN
    values (missing samples) stay NaN.

    Raises
    ------
    ValueError
        If an observed value is not positive.
    """
    _check_positive(values)
    logs = np.log(values)
    if lmbda == 0.0:
        return logs
    transformed: FloatArray = np.expm1(lmbda * logs) / lmbda
    return transformed


def logarithm(values: FloatArray, what: str) -> FloatArray:
    """The natural logarithm of positive values (NaN stays NaN), or a ValueError naming ``what``."""
    _check_positive(values, what)
    logs: FloatArray = np.log(values)
    return logs


def box_cox_lmbda(values: FloatArray) -> float:
    """The lambda that maximises the Box-Cox profile log-likelihood of the observed values.

    The log-likelihood of a normal model for the transformed values is
    ``(lmbda - 1) sum(log y) - n/2 log(var(y_lmbda))``, with the variance's divisor n; this is
    the criterion of SciPy's ``boxcox(y, lmbda=None)``. The maximum is searched on [-5, 5].

    Raises
    ------
    ValueError
        If an observed value is not positive, or the observed values are all equal.
    """
    _check_positive(values)
    logs = np.log(values[~np.isnan(values)])
    if logs.size < 2 or float(np.ptp(logs)) == 0.0:
        raise ValueError("lmbda='auto' needs at least two different observed values.")
    total = float(logs.sum())

    def likelihood(lmbda: float) -> float:
        transformed = logs if lmbda == 0.0 else np.expm1(lmbda * logs) / lmbda
        variance = float(np.var(transformed))
        if not math.isfinite(variance) or variance <= 0.0:
            return -math.inf
        return (lmbda - 1.0) * total - 0.5 * logs.size * math.log(variance)

    low, high = LMBDA_SEARCH
    grid = np.arange(low, high + LMBDA_GRID_STEP / 2, LMBDA_GRID_STEP)
    scores = [likelihood(float(x)) for x in grid]
    best = int(np.argmax(scores))
    a, b = float(grid[max(best - 1, 0)]), float(grid[min(best + 1, grid.size - 1)])
    ratio = (math.sqrt(5.0) - 1.0) / 2.0
    c, e = b - ratio * (b - a), a + ratio * (b - a)
    fc, fe = likelihood(c), likelihood(e)
    while b - a > LMBDA_TOLERANCE:
        if fc >= fe:
            b, e, fe = e, c, fc
            c = b - ratio * (b - a)
            fc = likelihood(c)
        else:
            a, c, fc = c, e, fe
            e = a + ratio * (b - a)
            fe = likelihood(e)
    return (a + b) / 2.0


def _check_positive(values: FloatArray, what: str = "lmbda (Box-Cox)") -> None:
    bad = ~(values > 0.0) & ~np.isnan(values)
    if bad.any():
        position = int(np.argmax(bad.reshape(bad.shape[0], -1).any(axis=1)))
        value = float(values.reshape(values.shape[0], -1)[position][bad.reshape(bad.shape[0], -1)[position]][0])
        raise ValueError(f"{what} needs positive values, got {value!r} at position {position}.")
