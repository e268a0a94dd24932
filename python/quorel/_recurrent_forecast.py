"""The recurrent forecast of ``ssa`` and ``mssa`` results and its prediction intervals.

The mean is the method's own continuation of trend + season (the linear recurrence of their
eigenvectors; for several channels each channel's next value from the common subspace). Its
intervals (what :meth:`quorel.Decomposition.forecast` documents):

* The shape over the horizon comes from a non-seasonal exponential-smoothing model of the
  seasonally adjusted series (the smallest AICc, as ``trend_model="ets"`` chooses): its
  analytic variances grow with the horizon as a wandering level or slope makes the error grow
  (for a series too short for that fit, the random walk's ``h sigma^2``).
  A residual bootstrap of the reconstruction (the signal kept, residuals redrawn) cannot see
  that growth: it treats the signal as the truth, and even scaled as below its intervals cover
  only about 62 % and 82 % of held-out values at 80 % and 95 % on the simulated series of the
  coverage study.
* The size comes from the recurrent forecast's own out-of-sample errors: the whole forecast
  (decomposition with the settings used, recurrence) is rerun from each of the last
  ``ORIGINS`` origins of the history (those that keep more lagged copies than components), up
  to ``h`` steps ahead as far as the history reaches; an origin's ratio is the mean of
  ``error^2 / variance`` over its steps, and the scale is the mean of the ratios (never below
  1: the intervals are never narrower than the shape model's own).
* The scale is estimated: the origins' error paths overlap, so their ratios carry the
  information of only a few independent ones. Their effective number (the origins over
  ``1 + 2 * sum`` of the ratios' autocorrelations up to the first that is not positive, as for
  the effective sample size of a correlated sequence; rounded down, at most the origins less
  one) is the degrees of freedom of Student's t whose quantiles make the bounds:
  ``mean +- t_df sqrt(scale * variance)``. Normal quantiles with the scale alone cover about
  72 % and 89 %.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from quorel._ets import fit_ets, normal_quantile
from quorel._method import FloatArray, Method
from quorel._scaling import compute_scaled

# The origins of the out-of-sample errors that size the intervals.
ORIGINS = 24


@dataclasses.dataclass(frozen=True)
class RecurrentForecast:
    """The recurrent forecast on the additive scale: mean, variance and bounds per level.

    Arrays have shape (steps,) for one series and (steps, channels) for several.
    """

    mean: FloatArray
    variance: FloatArray
    lower: dict[float, FloatArray]
    upper: dict[float, FloatArray]
    params: dict[str, Any]


def student_quantile(level: float, df: int) -> float:
    """The ``t`` with ``P(|T| <= t) = level / 100`` for Student's t with ``df`` (>= 1) degrees of freedom.

    The two-sided probability of a whole number of degrees of freedom is a finite sum in
    ``theta = atan(t / sqrt(df))`` (Abramowitz and Stegun, 26.7.3-4); it grows with ``theta``
    on (0, pi/2), which bisection inverts to double precision.
    """
    target = level / 100.0

    def inside(theta: float) -> float:
        s, c = math.sin(theta), math.cos(theta)
        if df % 2 == 1:
            term, total = c, c if df > 1 else 0.0
            for k in range(3, df - 1, 2):
                term *= (k - 1) / k * c * c
                total += term
            return 2.0 / math.pi * (theta + s * total)
        term, total = 1.0, 1.0
        for k in range(2, df - 1, 2):
            term *= (k - 1) / k * c * c
            total += term
        return s * total

    low, high = 0.0, math.pi / 2
    for _ in range(100):
        middle = 0.5 * (low + high)
        if inside(middle) < target:
            low = middle
        else:
            high = middle
    return math.sqrt(df) * math.tan(0.5 * (low + high))


def effective_count(ratios: FloatArray) -> float:
    """How many independent values a correlated sequence is worth: ``k / (1 + 2 sum rho_lag)``,
    the sum running over the lags up to the first autocorrelation that is not positive."""
    k = int(ratios.shape[0])
    centred = ratios - np.mean(ratios)
    variance = float(np.sum(centred * centred)) / k
    if not variance > 0.0:
        return float(k)
    total = 0.0
    for lag in range(1, k):
        rho = float(np.sum(centred[:-lag] * centred[lag:])) / k / variance
        if not rho > 0.0:
            break
        total += rho
    return float(k) / (1.0 + 2.0 * total)


def _columns(a: FloatArray) -> list[FloatArray]:
    return [a] if a.ndim == 1 else [np.ascontiguousarray(a[:, c]) for c in range(a.shape[1])]


def _stacked(columns: Sequence[FloatArray], like: FloatArray) -> FloatArray:
    out: FloatArray = columns[0] if like.ndim == 1 else np.stack(columns, axis=1)
    return out


def recurrent_forecast(
    row: Method,
    continue_: Callable[..., FloatArray],
    values: FloatArray,
    trend: FloatArray,
    season: FloatArray,
    left_vectors: FloatArray,
    params: dict[str, Any],
    steps: int,
    levels: tuple[float, ...],
) -> RecurrentForecast:
    """The recurrent forecast of ``values`` (its decomposition's ``trend`` and ``season`` and
    left vectors, all on the additive scale) ``steps`` ahead, with bounds per level."""
    mean = continue_(trend + season, left_vectors, params, steps)
    info: dict[str, Any] = {"model": "recurrent"}
    if not levels:
        return RecurrentForecast(mean, np.zeros_like(mean), {}, {}, info)
    n = values.shape[0]
    adjusted = values - season
    shapes, shape_models = [], []
    for x in _columns(adjusted):
        try:
            fit = fit_ets(x, "auto")
        except ValueError:  # a series too short for the ETS fit: the random walk's variances
            shapes.append(float(np.mean(np.diff(x) ** 2)) * np.arange(1, steps + 1, dtype=np.float64))
            shape_models.append("naive")
            continue
        shapes.append(fit.forecast(steps, None).variance)
        shape_models.append(f"ets:{fit.model}")
    shape = _stacked(shapes, values)
    settings = {**params, "model": "additive", "lmbda": None}
    ratios = []
    # An origin keeps more lagged copies than components (else its residual is zero by
    # construction and the decomposition says so).
    first = int(params["window"]) + int(params["rank"])
    for t in range(max(n - ORIGINS, first), n):
        horizon = min(steps, n - t)
        try:
            raw = compute_scaled(row, np.ascontiguousarray(values[:t]), settings)
            again = continue_(raw.trend + raw.season, (raw.arrays or {})["left_vectors"], raw.params, horizon)
        except (ValueError, ArithmeticError, KeyError):
            continue  # an origin the method or the recurrence cannot run from is left out
        errors = (values[t : t + horizon] - again) ** 2 / shape[:horizon]
        ratio = np.mean(errors, axis=0)
        if np.all(np.isfinite(ratio)):
            ratios.append(np.atleast_1d(ratio))
    table = np.asarray(ratios, dtype=np.float64).reshape(len(ratios), len(shapes))
    origins = table.shape[0]
    scales, dfs = [], []
    for c in range(len(shapes)):
        if origins >= 2:
            scales.append(max(float(np.mean(table[:, c])), 1.0))
            dfs.append(min(max(int(effective_count(table[:, c])), 1), origins - 1))
        else:  # nothing to size them by: the shape model's own intervals
            scales.append(1.0)
            dfs.append(0)
    variance = shape * (np.asarray(scales) if values.ndim == 2 else scales[0])
    spread = np.sqrt(variance)
    lower, upper = {}, {}
    for level in levels:
        if values.ndim == 1:
            q: Any = _quantile(level, dfs[0])
        else:
            q = np.asarray([_quantile(level, df) for df in dfs])
        lower[level] = mean - q * spread
        upper[level] = mean + q * spread
    one = values.ndim == 1
    info.update(
        intervals=(
            "shape of the adjusted series' ETS variances, scaled by out-of-sample errors of the recurrent forecast; "
            "Student's t with the origins' effective number as degrees of freedom"
        ),
        interval_shape=shape_models[0] if one else shape_models,
        interval_origins=origins,
        interval_scale=scales[0] if one else scales,
        interval_df=dfs[0] if one else dfs,
    )
    return RecurrentForecast(mean, variance, lower, upper, info)


def _quantile(level: float, df: int) -> float:
    if df == 0:
        return normal_quantile(level)
    return student_quantile(level, df)
