"""Several periods for methods that fit one: backfitting (std, stdr, ma) and nested stages (vmd, gabor)."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from quorel._method import Compute, FloatArray, Resolve, listed
from quorel._result import RawDecomposition


# Backfitting passes for methods that fit one period at a time (std, stdr, ma), as MSTL does.
BACKFIT_PASSES = 2


def backfitting(single: Compute, per_period: Callable[[Mapping[str, Any], int, int], dict[str, Any]]) -> Compute:
    """``single`` (a one-period computation) fitted to several periods by backfitting.

    Shortest period first, ``BACKFIT_PASSES`` passes: each period's season is refitted on the
    series less the other seasons; the trend comes from the last fit. ``per_period(settings, i,
    period)`` gives the settings of the fit of period i.
    """

    def run(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        periods = listed(settings["period"])
        if len(periods) == 1:
            return single(values, settings)
        seasons = np.zeros((len(periods), *values.shape))
        deseasonalised = values
        for _ in range(BACKFIT_PASSES):
            for i, period in enumerate(periods):
                deseasonalised = deseasonalised + seasons[i]
                fit = single(deseasonalised, per_period(settings, i, period))
                seasons[i] = fit.season
                deseasonalised = deseasonalised - seasons[i]
        season = seasons.sum(axis=0)
        params = {**settings, "backfit_passes": BACKFIT_PASSES}
        return RawDecomposition(
            fit.trend, season, values - fit.trend - season, {}, params,
            seasons={q: seasons[i] for i, q in enumerate(periods)},
        )

    return run


def nested_stages(
    resolve: Resolve, values: FloatArray, params: Mapping[str, object], periods: list[Any], source: str
) -> dict[str, Any]:
    """Settings of a frequency method for several periods.

    The shortest period is fitted on the series; each longer one on block means of the
    previous stage's trend, ``factor`` samples a block (the largest divisor of the period that
    is at most half the previous period, so that the trend, which holds nothing faster than a
    quarter of that period's frequency, loses nothing; for a period that is a fraction of a
    sample, half the previous period), where its cycle spans a few dozen samples instead of
    hundreds: windows, modes and clusters then resolve the slow season.
    """
    n = values.shape[0]
    stages = []
    for i, period in enumerate(periods):
        half = max(1, int(periods[i - 1]) // 2) if i else 1
        if i == 0:
            factor = 1
        elif float(period).is_integer():
            factor = max(f for f in range(1, half + 1) if int(period) % f == 0)
        else:
            factor = half
        length = n // factor
        stage_period = period // factor if float(period).is_integer() else period / factor
        stage = resolve(values if factor == 1 else np.zeros(length), {**params, "period": stage_period}, None)
        stages.append({**stage, "factor": factor, "period_source": "given"})
    return {"period": periods, "period_source": source, "stages": stages}


def nested(single: Compute) -> Compute:
    """``single`` fitted to several periods in stages (see :func:`nested_stages`)."""

    def run(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        if "stages" not in settings:
            return single(values, settings)
        n = values.shape[0]
        t = np.arange(n, dtype=np.float64)
        first = single(values, settings["stages"][0])
        seasons = {settings["period"][0]: first.season}
        smooth = first.trend
        for period, stage in zip(settings["period"][1:], settings["stages"][1:], strict=True):
            factor = stage["factor"]
            blocks = n // factor
            means = smooth[: blocks * factor].reshape(blocks, factor).mean(axis=1)
            fit = single(means, stage)
            centres = (factor - 1) / 2.0 + factor * np.arange(blocks)
            seasons[period] = np.interp(t, centres, fit.season)
            smooth = np.interp(t, centres, fit.trend)
        season = np.sum(list(seasons.values()), axis=0)
        return RawDecomposition(smooth, season, values - smooth - season, first.components, dict(settings), seasons=seasons)

    return run


def with_period(settings: Mapping[str, Any], i: int, period: int) -> dict[str, Any]:
    return {**settings, "period": period}


def with_period_window(settings: Mapping[str, Any], i: int, period: int) -> dict[str, Any]:
    return {**settings, "period": period, "window": period}

