"""``ma``: a centred moving-average trend and a per-phase season."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from quorel import _params as p
from quorel._defaults import check_ma_window
from quorel._ends import extend_ends
from quorel._method import FloatArray, Method, one_or_list
from quorel._periods import resolve_periods
from quorel._result import RawDecomposition
from quorel._several_periods import backfitting, with_period_window


def default_window(periods: list[Any]) -> Any:
    """The period.

    With several periods, each period's fit has a window of that period's length.
    """
    return one_or_list(periods)


MA_WINDOW = p.Param(
    "window", "int", "moving-average window (a whole period cancels the season; even: 2 x window average)",
    derive=default_window, low=1,
)
PARAMS = (p.PERIOD, MA_WINDOW, *p.COMMON)


def resolve_ma(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index, whole=True)
    window = params.get("window")
    if len(periods) > 1 and window is not None:
        raise ValueError(f"window must be left out with several periods (each gets a window of its own length), got {window!r}.")
    return {
        "period": one_or_list(periods),
        "period_source": source,
        "window": MA_WINDOW.derived(periods) if window is None else check_ma_window(window, values.shape[0], periods[0]),
    }


def compute_ma(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    """The classical decomposition, additive: the centred moving average, and the mean of each
    phase of ``values - trend`` over the samples whose window lies inside the series."""
    trend, half = _trend(values, settings)
    season = _figure(values - trend, settings["period"], half, ratio=False)
    return RawDecomposition(trend, season, values - trend - season, {}, _params(settings, half, "additive"))


def compute_ma_ratio(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    """The classical decomposition, multiplicative: the same arithmetic moving average, and
    the mean of each phase of ``values / trend`` over the full-window samples, normalised to a
    mean of one; the residual is ``values / (trend * season)``.

    The ends are continued on the logarithm's scale (a line and a season of the logarithm, so
    the continuation stays positive and its season scales with the level), then averaged as
    values.
    """
    trend, half = _trend(values, settings, logarithm=True)
    season = _figure(values / trend, settings["period"], half, ratio=True)
    return RawDecomposition(trend, season, values / (trend * season), {}, _params(settings, half, "multiplicative"))


def _trend(values: FloatArray, settings: Mapping[str, Any], *, logarithm: bool = False) -> tuple[FloatArray, int]:
    """The centred moving average of every sample, and the half width of its window.

    Every sample gets a full window: the series is continued past its ends (line plus season)
    by ``half + 1`` samples. Where the window lies inside the series, the average is the
    classical one (the values of R's ``decompose`` and statsmodels' ``seasonal_decompose``).
    """
    period, window = settings["period"], settings["window"]
    n, pad = values.shape[0], window // 2 + 1
    if logarithm:
        continued = np.exp(extend_ends(np.log(values), pad, pad, period))
        continued[pad : pad + n] = values
    else:
        continued = extend_ends(values, pad, pad, period)
    trend: FloatArray = centred_moving_average(continued, window)[pad : pad + n]
    return trend, window // 2


def _figure(detrended: FloatArray, period: int, half: int, *, ratio: bool) -> FloatArray:
    """The seasonal figure as a part: the mean of each phase over the samples whose window
    lies inside the series (``half`` from either end), centred to mean 0 (or, for ratios,
    normalised to mean 1). A phase no full-window sample holds (a window much longer than the
    period) takes all its samples."""
    n = detrended.shape[0]
    phases = np.arange(n) % period
    inside = slice(half, n - half) if n > 2 * half else slice(0, n)
    counts = np.bincount(phases[inside], minlength=period)
    sums = np.bincount(phases[inside], weights=detrended[inside], minlength=period)
    if not counts.all():
        counts = np.where(counts > 0, counts, np.bincount(phases, minlength=period))
        sums = np.where(counts > 0, sums, np.bincount(phases, weights=detrended, minlength=period))
    figure = sums / counts
    figure = figure / figure.mean() if ratio else figure - figure.mean()
    season: FloatArray = figure[phases]
    return season


def _params(settings: Mapping[str, Any], half: int, model: str) -> dict[str, Any]:
    window = settings["window"]
    return {
        **settings,
        "trend_weights": f"centred {window}-point" if window % 2 else f"centred 2x{window}-point",
        "season_from": f"samples {half} to n - {half + 1} (full windows)",
        "ends": f"continued by {half + 1} samples (line and season{' of the logarithm' if model == 'multiplicative' else ''})",
    }


def centred_moving_average(values: FloatArray, window: int) -> FloatArray:
    """Centred moving average whose edge windows are renormalised to the samples they hold.

    An odd window averages ``window`` samples with equal weights; an even one is the classical
    2 x window average (``window + 1`` samples, half weight at both ends), so that a season of
    period ``window`` cancels in either case. Near the ends, where part of the window falls
    outside the series, the weights that remain are rescaled to sum to one instead of treating
    the missing samples as zeros. The sums are differences of prefix sums.
    """
    n = values.shape[0]
    if window % 2:
        return _window_sum(values, window) / _window_count(n, window)
    wide, narrow = window + 1, window - 1
    total = _window_sum(values, wide) + _window_sum(values, narrow)
    return total / (_window_count(n, wide) + _window_count(n, narrow))


def _window_sum(values: FloatArray, window: int) -> FloatArray:
    """The sum of each centred odd window (samples outside the series count as zeros), as the
    native moving-average kernel forms it: differences of prefix sums added in sample order,
    divided and multiplied by the window. NumPy's sequential prefix sum gives the very same
    bits without holding the interpreter lock for the pass."""
    if window == 1:
        return values.copy()
    n, half = values.shape[0], window // 2
    prefix = np.zeros(n + 1)
    np.cumsum(values, out=prefix[1:])
    positions = np.arange(n)
    trend = (prefix[np.minimum(positions + half + 1, n)] - prefix[np.maximum(positions - half, 0)]) / window
    total: FloatArray = trend * window
    return total


def _window_count(n: int, window: int) -> FloatArray:
    """How many samples of a centred odd window lie inside a series of n samples, per position."""
    half = window // 2
    positions = np.arange(n)
    return (np.minimum(positions + half + 1, n) - np.maximum(positions - half, 0)).astype(np.float64)



ROWS = (
    Method(
        "ma", PARAMS, resolve_ma, backfitting(compute_ma, with_period_window), components_on_lookup=True,
        ratio_compute=compute_ma_ratio,
    ),
)
