"""Forecasts from a decomposition: the seasons continued, the adjusted series by a trend model.

The design (what :meth:`quorel.Decomposition.forecast` documents):

* The forecast is made on the scale on which the parts add up (the data's, the logarithm's for
  ``model="multiplicative"``, the Box-Cox transform's for ``lmbda``) and taken back to the data's
  scale at the end: the back-transformed mean is the median; ``bias_adjust=True`` gives the
  mean, by the second-order correction R's ``forecast`` and fable use
  (``inv(m) * (1 + v (1 - lmbda) / (2 (lmbda m + 1)^2))``, ``exp(m) (1 + v / 2)`` for the log).
  Bounds are the back-transformed bounds (quantiles survive a monotone transform).
* Each period's season is continued by repeating its last full cycle (as R's ``stlf``). The
  seasonally adjusted series is forecast by the trend model: a non-seasonal ETS (``"ets"``: the
  smallest AICc among ANN, AAdN, AAN and, for positive series, MNN, MAdN, MAN; ``"ets:AAdN"``
  fixes one), ``"naive"`` (the last value, variance ``h sigma^2``) or ``"drift"`` (R's ``rwf``
  with drift). ``"recurrent"`` (SSA) continues trend and season together by the linear
  recurrence of their eigenvectors.
* Intervals. The trend model's own variance treats the continued season as known and the
  in-sample noise as fully seen; both fail (the season absorbs part of the noise and carries an
  estimation error into every future value), and its intervals are too narrow (on simulated
  local-trend-plus-season series they cover about 65 % and 84 % at 80 % and 95 %). So the
  whole forecast (decomposition, continued season, trend model refitted) is rerun from each of
  the last ``ORIGINS`` origins of the history, up to one longest period ahead as far as the
  history reaches; the mean of the squared errors, each in units of that run's own forecast
  variance at its step, scales the trend model's variances at every horizon (never below 1:
  the intervals are never narrower than the trend model's own), and the bounds are
  ``mean +- z sqrt(scaled variance)``. Pooling the steps up to a period (rather than one step)
  weighs the season's estimation error, which does not grow with the horizon, against the
  trend model's variance, which does, as the held-out forecast meets them. For ``"recurrent"``
  (ssa, mssa) see :mod:`quorel._recurrent_forecast`.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Iterable, Mapping
from typing import Any

import numpy as np

from quorel import _adjustment as adj
from quorel import _defaults as d
from quorel._ets import check_levels, ets_models, fit_ets, normal_quantile
from quorel._forecast import Forecast, future_index
from quorel._method import FloatArray, Method
from quorel._recurrent_forecast import recurrent_forecast
from quorel._result import Decomposition, RawDecomposition
from quorel._scaling import compute_scaled

# Origins of the out-of-sample one-step errors that scale the intervals, and the fewest
# history values each run keeps (as a multiple of the longest period).
ORIGINS = 24
MIN_CYCLES_KEPT = 2

TREND_MODELS = ('"auto"', '"ets"', '"ets:ANN"-style names', '"naive"', '"drift"', '"recurrent"')


@dataclasses.dataclass(frozen=True)
class _Path:
    """A trend model's forecast on the additive scale: means, variances, what was fitted."""

    mean: FloatArray
    variance: FloatArray
    params: dict[str, Any]
    model_name: str  # the trend model to refit with (the chosen ETS model fixed)


def _trend_model(row: Method, trend_model: object) -> str:
    if trend_model == "auto":
        return row.forecast_trend
    if trend_model in ("ets", "naive", "drift", "recurrent"):
        return str(trend_model)
    if isinstance(trend_model, str):
        try:
            return "ets:" + ets_models(trend_model)[0]
        except ValueError:
            pass
    raise ValueError(f"trend_model must be one of {', '.join(TREND_MODELS)}; got {trend_model!r}.")


def _trend_path(x: FloatArray, model_name: str, h: int) -> _Path:
    """Forecast a complete non-seasonal series ``x`` ``h`` steps with trend model ``model_name``."""
    n = x.shape[0]
    steps = np.arange(1, h + 1, dtype=np.float64)
    if model_name == "naive":
        diffs = np.diff(x)
        sigma2 = float(np.mean(diffs**2))
        return _Path(np.full(h, x[-1]), sigma2 * steps, {"model": "naive", "sigma2": sigma2}, model_name)
    if model_name == "drift":
        slope = float(x[-1] - x[0]) / (n - 1)
        diffs = np.diff(x) - slope
        sigma2 = float(np.sum(diffs**2)) / max(n - 2, 1)
        variance = sigma2 * steps * (1.0 + steps / (n - 1))
        return _Path(x[-1] + slope * steps, variance, {"model": "drift", "slope": slope, "sigma2": sigma2}, model_name)
    fit = fit_ets(x, "auto" if model_name == "ets" else model_name)
    forecast = fit.forecast(h, None)
    return _Path(forecast.mean, forecast.variance, fit.params, f"ets:{fit.model}")


def _periods(seasons: Mapping[Any, Any]) -> list[int]:
    return [int(round(float(p))) for p in seasons]


def _continued(seasons: Mapping[Any, FloatArray], n: int, h: int) -> FloatArray:
    """The sum of the seasons continued ``h`` steps, each by repeating its last full cycle."""
    total: FloatArray | None = None
    for period, season in seasons.items():
        p = int(round(float(period)))
        rows = n - p + (np.arange(h) % p)
        part = season[rows]
        total = part if total is None else total + part
    assert total is not None
    return total


def _raw_seasons(raw: RawDecomposition, params: Mapping[str, Any]) -> dict[Any, FloatArray]:
    if raw.seasons:
        return dict(raw.seasons)
    return {params["period"]: raw.season}


def _refit_settings(params: Mapping[str, Any]) -> dict[str, Any]:
    """The settings used, for decomposing the series on its additive scale again."""
    return {**params, "model": "additive", "lmbda": None}


def _origin_scales(row: Method, values: FloatArray, params: Mapping[str, Any], trend_models: list[str]) -> FloatArray:
    """Out-of-sample squared errors over the trend model's variances, per origin and channel.

    From each of the last ``ORIGINS`` origins ``t`` the whole forecast is rerun on
    ``values[:t]`` (the decomposition with the settings used, the seasons continued, the trend
    model refitted) for up to one longest period ahead, as far as the history reaches; an
    origin's entry is the mean of ``error^2 / variance`` over those steps. Shape
    ``(origins, channels)``; origins the method or the trend model cannot run from are left out.
    """
    n = values.shape[0]
    longest = max(_periods(_seasons_of_params(params)))
    pooled = longest
    count = min(ORIGINS, n - MIN_CYCLES_KEPT * longest - 2)
    settings = _refit_settings(params)
    errors = []
    for t in range(n - max(count, 0), n):
        horizon = min(pooled, n - t)
        try:
            raw = compute_scaled(row, np.ascontiguousarray(values[:t]), settings)
            seasons = _raw_seasons(raw, params)
            season_next = _continued(seasons, t, horizon)
            adjusted = values[:t] - raw.season
            row_errors = []
            for c, model_name in enumerate(trend_models):
                x = adjusted if adjusted.ndim == 1 else adjusted[:, c]
                path = _trend_path(np.ascontiguousarray(x), model_name, horizon)
                predicted = path.mean + (season_next if season_next.ndim == 1 else season_next[:, c])
                actual = values[t : t + horizon] if values.ndim == 1 else values[t : t + horizon, c]
                row_errors.append(float(np.mean((actual - predicted) ** 2 / path.variance)))
        except (ValueError, ArithmeticError):
            continue  # an origin the method or the trend model cannot run from is left out
        if all(math.isfinite(e) for e in row_errors):
            errors.append(row_errors)
    return np.asarray(errors, dtype=np.float64).reshape(len(errors), len(trend_models))


def _seasons_of_params(params: Mapping[str, Any]) -> dict[Any, None]:
    period = params["period"]
    return {p: None for p in (period if isinstance(period, list) else [period])}


def _bias_adjusted(mean: FloatArray, variance: FloatArray, params: Mapping[str, Any]) -> FloatArray:
    if params.get("model") == "multiplicative":
        lmbda = 0.0
    else:
        lmbda = float(params["lmbda"])
    back = adj.box_cox_inverse(mean, lmbda)
    out: FloatArray = back * (1.0 + variance * (1.0 - lmbda) / (2.0 * (lmbda * mean + 1.0) ** 2))
    return out


def _transformed(params: Mapping[str, Any]) -> bool:
    lmbda = params.get("lmbda")
    return params.get("model") == "multiplicative" or (lmbda is not None and not isinstance(lmbda, str))


def forecast_decomposition(
    row: Method,
    result: Decomposition,
    h: int,
    level: float | Iterable[float] | None = None,
    *,
    trend_model: str = "auto",
    bias_adjust: bool = False,
) -> Forecast:
    """See :meth:`quorel.Decomposition.forecast`."""
    steps = d.whole("h", h, 1)
    levels = check_levels(level)
    if not isinstance(bias_adjust, bool):
        raise ValueError(f"bias_adjust must be True or False, got {bias_adjust!r}.")
    model_name = _trend_model(row, trend_model)
    params = result.params
    values = adj.observed_on_additive_scale(result.observed, params)
    n = values.shape[0]
    channels = 1 if values.ndim == 1 else values.shape[1]
    seasons = {p: adj.additive_scale(s, params) for p, s in result.seasons.items()}
    info: dict[str, Any] = {"trend_model": model_name, "levels": list(levels)}
    if model_name == "recurrent":
        mean, variance, lower, upper, extra = _recurrent(row, result, values, steps, levels)
        info.update(extra)
    else:
        info["season_forecast"] = "last cycle repeated"
        season_future = _continued(seasons, n, steps)
        adjusted = values - adj.additive_scale(result.season, params)
        columns = [adjusted] if adjusted.ndim == 1 else [adjusted[:, c] for c in range(channels)]
        paths = [_trend_path(np.ascontiguousarray(x), model_name, steps) for x in columns]
        ratios = _origin_scales(row, values, params, [path.model_name for path in paths]) if levels else np.zeros((0, channels))
        origins = ratios.shape[0]
        scales = np.maximum(np.mean(ratios, axis=0), 1.0) if origins >= 2 else np.ones(channels)
        quantile = {lv: normal_quantile(lv) for lv in levels}
        mean_cols = np.stack([path.mean for path in paths], axis=1)
        var_cols = np.stack([path.variance for path in paths], axis=1) * scales
        if values.ndim == 1:
            mean_cols, var_cols = mean_cols[:, 0], var_cols[:, 0]
        mean = mean_cols + season_future
        variance = var_cols
        lower = {lv: mean - q * np.sqrt(variance) for lv, q in quantile.items()}
        upper = {lv: mean + q * np.sqrt(variance) for lv, q in quantile.items()}
        fitted = paths[0].params if channels == 1 else {"by_channel": [path.params for path in paths]}
        info.update(fitted)
        if levels:
            info.update(
                intervals="trend model's variances scaled by out-of-sample errors of the whole forecast (up to one period ahead)",
                interval_origins=origins,
                interval_scale=scales.tolist() if channels > 1 else float(scales[0]),
            )
    if _transformed(params):
        scale = "log" if params.get("model") == "multiplicative" else "box-cox"
        center = _bias_adjusted(mean, variance, params) if bias_adjust else adj.to_original(mean, params)
        lower = {lv: adj.to_original(b, params) for lv, b in lower.items()}
        upper = {lv: adj.to_original(b, params) for lv, b in upper.items()}
        info.update(scale=scale, point="mean (bias-adjusted)" if bias_adjust else "median")
        if scale == "box-cox":
            info["lmbda"] = float(params["lmbda"])
    else:
        center = mean
        info.update(scale="additive", point="mean")
    info["bias_adjust"] = bias_adjust
    return _labelled(result, center, lower, upper, info, steps)


def _recurrent(
    row: Method, result: Decomposition, values: FloatArray, steps: int, levels: tuple[float, ...]
) -> tuple[FloatArray, FloatArray, dict[float, FloatArray], dict[float, FloatArray], dict[str, Any]]:
    params = result.params
    continue_ = row.results.get("recurrent")
    if continue_ is None:
        raise ValueError(
            f"trend_model='recurrent' is not available for method {row.name!r} (its results have no recurrent "
            "forecast); use trend_model='ets', 'naive' or 'drift'."
        )
    trend, season = adj.additive_scale(result.trend, params), adj.additive_scale(result.season, params)
    made = recurrent_forecast(
        row, continue_, values, trend, season, np.asarray(result.arrays["left_vectors"]), dict(params), steps, levels
    )
    return made.mean, made.variance, made.lower, made.upper, made.params


def _labelled(
    result: Decomposition,
    mean: FloatArray,
    lower: dict[float, FloatArray],
    upper: dict[float, FloatArray],
    info: dict[str, Any],
    steps: int,
) -> Forecast:
    params = result.params
    history = result.observed
    if params.get("lmbda") is not None and not isinstance(params.get("lmbda"), str) and params.get("model") != "multiplicative":
        history = _relabel(history, adj.to_original(np.asarray(history, dtype=np.float64), params))
    periods = _periods(result.seasons)
    period = max(periods) if periods else None
    index = getattr(result.observed, "index", None)
    if index is None:
        return Forecast(mean, lower, upper, info, history, period)
    import pandas as pd

    future = future_index(index, steps)
    columns = getattr(result.observed, "columns", None)
    name = getattr(result.observed, "name", None)
    wrap: Callable[[FloatArray], Any]
    if columns is not None:
        def wrap(values: FloatArray) -> Any:
            return pd.DataFrame(values, index=future, columns=columns)
    else:
        def wrap(values: FloatArray) -> Any:
            return pd.Series(values, index=future, name=name)
    return Forecast(
        wrap(mean), {lv: wrap(b) for lv, b in lower.items()}, {lv: wrap(b) for lv, b in upper.items()}, info, history, period,
    )


def _relabel(part: Any, values: FloatArray) -> Any:
    if isinstance(part, np.ndarray):
        return values
    return part.__class__(values, index=part.index, **({"columns": part.columns} if values.ndim == 2 else {"name": part.name}))
