"""Seasonal adjustment and the strength of trend and season, from a decomposition's parts.

A decomposition is additive on its own scale: the data's for ``model="additive"``, the
logarithm's for ``model="multiplicative"`` (whose parts are given back as ratios), the
Box-Cox transform's for ``lmbda`` (whose parts and ``observed`` stay on the transformed
scale). Both the adjusted series and the strengths are computed on that additive scale; the
adjusted series is then given back on the original scale.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]


def box_cox_inverse(values: FloatArray, lmbda: float) -> FloatArray:
    """The inverse Box-Cox transform ``(lmbda y + 1)**(1 / lmbda)`` (``exp`` for ``lmbda = 0``).

    Values outside the transform's range (``lmbda y + 1 <= 0``) map to its limit there: 0 for
    ``lmbda > 0`` and infinity for ``lmbda < 0``.
    """
    if lmbda == 0.0:
        out: FloatArray = np.exp(values)
        return out
    base = lmbda * values + 1.0
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        inside = np.exp(np.log1p(lmbda * values) / lmbda)
    edge = 0.0 if lmbda > 0 else np.inf
    result: FloatArray = np.where(base > 0.0, inside, edge)
    return result


def additive_scale(part: Any, params: Mapping[str, Any]) -> FloatArray:
    """A trend, season or residual on the scale on which the parts add up (log for multiplicative)."""
    values = np.asarray(part, dtype=np.float64)
    if params.get("model") == "multiplicative":
        logs: FloatArray = np.log(values)
        return logs
    return values


def to_original(values: FloatArray, params: Mapping[str, Any]) -> FloatArray:
    """Values on the additive scale taken back to the data's scale."""
    if params.get("model") == "multiplicative":
        out: FloatArray = np.exp(values)
        return out
    lmbda = params.get("lmbda")
    if isinstance(lmbda, (int, float)) and not isinstance(lmbda, bool):
        return box_cox_inverse(values, float(lmbda))
    return values


def observed_on_additive_scale(observed: Any, params: Mapping[str, Any]) -> FloatArray:
    """The observed series on the additive scale (``observed`` of a Box-Cox fit is already there)."""
    return additive_scale(observed, params)


def adjusted(observed: Any, season: Any, params: Mapping[str, Any]) -> FloatArray:
    """The observed series with the seasons removed, on the data's scale.

    Minus the season for additive fits, divided by it for multiplicative ones, and for Box-Cox
    the transformed series minus the season taken back through the inverse transform.
    """
    additive = observed_on_additive_scale(observed, params) - additive_scale(season, params)
    return to_original(additive, params)


def _variance(values: FloatArray) -> float:
    """Variance over time, summed over channels."""
    return float(np.sum(np.var(values.reshape(values.shape[0], -1), axis=0)))


def _strength(residual: FloatArray, part: FloatArray) -> float:
    # The ratio does not depend on the units: values near the largest float are scaled down
    # first, so that their squares do not overflow.
    largest = max(float(np.max(np.abs(part), initial=0.0)), float(np.max(np.abs(residual), initial=0.0)))
    if largest > 1e150 and np.isfinite(largest):
        part, residual = part / largest, residual / largest
    total = _variance(part + residual)
    if total == 0.0:
        return 0.0
    return max(0.0, 1.0 - _variance(residual) / total)


def plain_strength(found: Mapping[str, Any]) -> dict[str, Any]:
    """:func:`strength`'s result as ``params`` keep it: plain data, the periods as text keys
    (``{"trend": 0.99, "season": {"12": 0.98}}``), so that ``json.dumps`` takes it and gives it
    back unchanged."""
    return {"trend": found["trend"], "season": {str(period): value for period, value in found["season"].items()}}


def strength(
    trend: Any, seasons: Mapping[Any, Any], residual: Any, params: Mapping[str, Any]
) -> dict[str, Any]:
    """The strength of the trend and of each period's season (Wang, Smith and Hyndman, 2006).

    ``max(0, 1 - Var(R) / Var(T + R))`` for the trend and ``max(0, 1 - Var(R) / Var(S_p + R))``
    for the season of period ``p``, as feasts' ``feat_stl`` computes them, with the parts on
    the additive scale (the logarithm for multiplicative fits, the transform for Box-Cox). For
    several channels the variances are summed over the channels. A sum of zero variance gives 0.

    Returns
    -------
    dict
        ``{"trend": float, "season": {period: float}}``.
    """
    r = additive_scale(residual, params)
    t = additive_scale(trend, params)
    return {
        "trend": _strength(r, t),
        "season": {period: _strength(r, additive_scale(part, params)) for period, part in seasons.items()},
    }
