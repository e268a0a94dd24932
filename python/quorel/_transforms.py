"""Transforms applied before a decomposition: Box-Cox with a given or estimated lambda.

A decomposition of the transformed series has its parts on the transformed scale; the result
records the lambda used, so the reader can undo it (``lmbda = 0`` is the logarithm).
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]

# "auto" searches lambda on a grid over this interval first (the profile likelihood may have
# more than one bump), widens it by doubling while the best grid point lies on its edge (up to
# LMBDA_LIMIT), then refines around the best grid point by golden sections.
LMBDA_SEARCH = (-5.0, 5.0)
LMBDA_GRID_STEP = 0.05
LMBDA_TOLERANCE = 1e-10
LMBDA_LIMIT = 1e4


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
    the criterion of SciPy's ``boxcox(y, lmbda=None)`` and ``boxcox_normmax(y, method="mle")``.
    The maximum is searched over the real line: on [-5, 5] first, an interval that doubles
    while the best value lies on its edge (a lambda beyond +-10,000 is refused). The variance is
    computed as ``exp(2 lmbda c) var(expm1(lmbda (log y - c))) / lmbda**2`` with c the largest
    log for a positive lambda and the smallest for a negative one, so that no power overflows
    however large lambda is.

    Raises
    ------
    ValueError
        If an observed value is not positive, the observed values are all equal, or the
        likelihood still grows at lambda = +-10,000.
    """
    _check_positive(values)
    logs = np.log(values[~np.isnan(values)])
    if logs.size < 2 or float(np.ptp(logs)) == 0.0:
        raise ValueError("lmbda='auto' needs at least two different observed values.")
    total = float(logs.sum())
    top, bottom = float(logs.max()), float(logs.min())

    def likelihood(lmbda: float) -> float:
        if lmbda == 0.0:
            log_variance = math.log(float(np.var(logs)))
        else:
            shift = top if lmbda > 0.0 else bottom
            variance = float(np.var(np.expm1(lmbda * (logs - shift))))
            if not math.isfinite(variance) or variance <= 0.0:
                return -math.inf
            log_variance = 2.0 * lmbda * shift + math.log(variance) - 2.0 * math.log(abs(lmbda))
        return (lmbda - 1.0) * total - 0.5 * logs.size * log_variance

    low, high = LMBDA_SEARCH
    while True:
        step = LMBDA_GRID_STEP * (high - low) / (LMBDA_SEARCH[1] - LMBDA_SEARCH[0])
        grid = np.linspace(low, high, int(round((high - low) / step)) + 1)
        scores = [likelihood(float(x)) for x in grid]
        best = int(np.argmax(scores))
        if 0 < best < grid.size - 1:
            break
        if max(abs(low), abs(high)) >= LMBDA_LIMIT:
            raise ValueError(
                f"lmbda='auto' found no maximum of the Box-Cox likelihood between {-LMBDA_LIMIT:g} and {LMBDA_LIMIT:g}; "
                "pass a number as lmbda."
            )
        low, high = (2.0 * low, high) if best == 0 else (low, 2.0 * high)
    a, b = float(grid[best - 1]), float(grid[best + 1])
    ratio = (math.sqrt(5.0) - 1.0) / 2.0
    c, e = b - ratio * (b - a), a + ratio * (b - a)
    fc, fe = likelihood(c), likelihood(e)
    while b - a > LMBDA_TOLERANCE * max(1.0, abs(a)):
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
