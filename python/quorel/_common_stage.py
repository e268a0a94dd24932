"""The common stage: model, Box-Cox and robustness around every method's own computation."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from quorel import _params as p
from quorel import _transforms
from quorel._method import Compute, FloatArray
from quorel._result import RawDecomposition

# robust_fit(values, period) -> (trend, season, weights): the fit whose outliers are replaced.
RobustFit = Callable[[FloatArray, Any], tuple[FloatArray, FloatArray, FloatArray]]


def resolve_common(settings: dict[str, Any], params: Mapping[str, object]) -> dict[str, Any]:
    """Add ``model``, ``lmbda`` and ``robust`` to a method's settings (those it has not set itself)."""
    for param in p.COMMON:
        if param.name not in settings:
            settings[param.name] = param.value(params.get(param.name))
    if settings["model"] == "multiplicative" and settings["lmbda"] is not None:
        raise ValueError(
            f"lmbda must be left out with model='multiplicative' (which decomposes the logarithm), got {settings['lmbda']!r}."
        )
    return settings


def common_stage(compute: Compute, robust_fit: RobustFit | None, ratio_compute: Compute | None = None) -> Compute:
    """``compute`` with the model, Box-Cox transform and robustness weights around it.

    ``robust_fit``: the fit whose outliers are replaced before ``compute`` runs, for
    ``robust=True``; None for a method that computes robustness weights itself (STL).
    ``ratio_compute``: the method's own multiplicative model for one period (its parts are
    ratios already); None: ``model="multiplicative"`` decomposes the logarithm.
    """

    def run(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        multiplicative = settings.get("model") == "multiplicative"
        lmbda = settings.get("lmbda")
        robust = settings.get("robust", False) and robust_fit is not None
        if not (multiplicative or lmbda is not None or robust):
            return compute(values, settings)
        ratios = multiplicative and ratio_compute is not None and not isinstance(settings.get("period"), list)
        method = ratio_compute if ratios and ratio_compute is not None else compute
        extra: dict[str, Any] = {}
        series = values  # the series the method decomposes (transformed, outliers replaced)
        if multiplicative:
            logarithm = _transforms.logarithm(values, "model='multiplicative'")  # refuses values <= 0
            series = values if ratios else logarithm
        elif lmbda is not None:
            if lmbda == "auto":
                lmbda = extra["lmbda"] = _transforms.box_cox_lmbda(values)
            series = _transforms.box_cox(values, float(lmbda))
        if robust:
            assert robust_fit is not None
            # Outliers are found on the scale the model is additive on (the logarithm's for ratios).
            fit_trend, fit_season, weights = robust_fit(logarithm if ratios else series, settings["period"])
            outliers = weights == 0.0
            extra.update(n_outliers=int(outliers.sum()), outlier_fit="robust stl")
            fitted = np.exp(fit_trend + fit_season) if ratios else fit_trend + fit_season
            raw = method(np.where(outliers, fitted, series), settings)
            residual = series / (raw.trend * raw.season) if ratios else series - raw.trend - raw.season
            raw = dataclasses.replace(raw, residual=residual, weights=weights)
        else:
            raw = method(series, settings)
        raw = dataclasses.replace(raw, params={**raw.params, **extra})
        if multiplicative and not ratios:
            return dataclasses.replace(
                raw, trend=np.exp(raw.trend), season=np.exp(raw.season), residual=np.exp(raw.residual),
                seasons=None if raw.seasons is None else {k: np.exp(v) for k, v in raw.seasons.items()},
                observed=None if raw.observed is None else np.exp(raw.observed),
                params={**raw.params, "components_scale": "log"},
            )
        # The method's own observed (gaps it estimated) stands; else the transformed series.
        return dataclasses.replace(raw, observed=series if raw.observed is None else raw.observed)

    return run
