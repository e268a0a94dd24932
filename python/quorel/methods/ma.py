"""``ma``: a centred moving-average trend and a per-phase season."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

import _quorel_native as _native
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
    period, window = settings["period"], settings["window"]
    n, half = values.shape[0], window // 2 + 1
    # Every sample gets a full window: the series is continued past its ends (line plus season).
    trend = centred_moving_average(extend_ends(values, half, half, period), window)[half : half + n]
    phases = np.arange(n) % period
    phase_means = np.bincount(phases, weights=values - trend, minlength=period) / np.bincount(phases, minlength=period)
    phase_means -= phase_means.mean()
    season = phase_means[phases]
    residual = values - trend - season
    params = {
        **settings,
        "trend_weights": f"centred {window}-point" if window % 2 else f"centred 2x{window}-point",
        "ends": f"continued by {half} samples (line and season)",
    }
    return RawDecomposition(trend, season, residual, {}, params)


def centred_moving_average(values: FloatArray, window: int) -> FloatArray:
    """Centred moving average whose edge windows are renormalised to the samples they hold.

    An odd window averages ``window`` samples with equal weights; an even one is the classical
    2 x window average (``window + 1`` samples, half weight at both ends), so that a season of
    period ``window`` cancels in either case. Near the ends, where part of the window falls
    outside the series, the weights that remain are rescaled to sum to one instead of treating
    the missing samples as zeros. The sums are the native kernel's prefix sums.
    """
    n = values.shape[0]
    if window % 2:
        return _window_sum(values, window) / _window_count(n, window)
    wide, narrow = window + 1, window - 1
    total = _window_sum(values, wide) + _window_sum(values, narrow)
    return total / (_window_count(n, wide) + _window_count(n, narrow))


def _window_sum(values: FloatArray, window: int) -> FloatArray:
    if window == 1:
        return values.copy()
    trend: FloatArray = _native.ma_baseline_decompose(values, window)["trend"]
    return trend * window


def _window_count(n: int, window: int) -> FloatArray:
    """How many samples of a centred odd window lie inside a series of n samples, per position."""
    half = window // 2
    positions = np.arange(n)
    return (np.minimum(positions + half + 1, n) - np.maximum(positions - half, 0)).astype(np.float64)



ROWS = (Method("ma", PARAMS, resolve_ma, backfitting(compute_ma, with_period_window), components_on_lookup=True),)
