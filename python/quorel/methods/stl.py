"""``stl`` and ``mstl``: seasonal-trend decomposition by LOESS, one or several periods.

Every native STL call goes through :func:`native_stl`.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorel import _params as p
from quorel._inputs import all_finite
from quorel._method import FloatArray, Method, listed, one_or_list
from quorel._periods import resolve_periods
from quorel._result import RawDecomposition


def stl_trend_window(period: int, seasonal: int) -> int:
    """The smallest odd integer >= 1.5 period / (1 - 1.5 / seasonal).

    The trend smoother for a period and its seasonal window.
    """
    trend = math.ceil(1.5 * period / (1.0 - 1.5 / seasonal))
    return trend + (trend % 2 == 0)


def stl_low_pass_window(period: int) -> int:
    """The smallest odd integer > period.

    The low-pass filter for a period.
    """
    return period + 1 + ((period + 1) % 2 == 0)


def default_seasonals(count: int) -> list[int]:
    """7; with several periods 7 + 4 i for the i-th shortest.

    The seasonal windows of ``count`` periods, shortest first.
    """
    return [7] if count == 1 else [7 + 4 * i for i in range(1, count + 1)]


def default_inner_iter(robust: bool) -> int:
    """2 when robust, else 5."""
    return 2 if robust else 5


def default_outer_iter(robust: bool) -> int:
    """15 when robust, else 0."""
    return 15 if robust else 0


PARAMS = (
    p.PERIOD,
    p.Param("seasonal", "odds",
          'seasonal smoother length in cycles (one per period); "periodic": the same season every cycle, '
          "the mean of each cycle-subseries (a window of 10 n + 1 of degree 0, then the cycle means)",
          derive=default_seasonals, low=3, choices=("periodic",)),
    p.Param("trend", "odd", "trend smoother length in samples",
          derive=stl_trend_window, low=3),
    p.Param("low_pass", "odd", "low-pass filter length in samples", derive=stl_low_pass_window, low=3),
    p.Param("seasonal_deg", "int", "degree of the seasonal LOESS", default=1, low=0, high=1),
    p.Param("trend_deg", "int", "degree of the trend LOESS", default=1, low=0, high=1),
    p.Param("low_pass_deg", "int", "degree of the low-pass LOESS", default=1, low=0, high=1),
    p.Param("seasonal_jump", "int", "fit the seasonal LOESS every this many points, interpolate between", default=1, low=1),
    p.Param("trend_jump", "int", "fit the trend LOESS every this many points", default=1, low=1),
    p.Param("low_pass_jump", "int", "fit the low-pass LOESS every this many points", default=1, low=1),
    p.ROBUST,
    p.Param("inner_iter", "int", "passes of the inner loop", derive=default_inner_iter, low=1),
    p.Param("outer_iter", "int", "robustness passes", derive=default_outer_iter, low=0),
    p.Param("iterate", "int", "passes over the periods (several periods only)", default=2, low=1),
    p.LMBDA,
    p.MODEL,
)
_DECLARED = {param.name: param for param in PARAMS}

# R's stl: a periodic season is a seasonal LOESS of degree 0 over 10 n + 1 cycles (wider than
# any series: a weighted mean), and then each cycle-subseries' mean.
PERIODIC = "periodic"


def periodic_window(n: int) -> int:
    """The seasonal window that stands for ``"periodic"`` on a series of n samples: 10 n + 1."""
    return 10 * n + 1


def resolve_stl(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    n = values.shape[0]
    periods, source = resolve_periods(params.get("period"), values, index, whole=True)
    count = len(periods)
    robust = _DECLARED["robust"].value(params.get("robust"))
    given_seasonal = params.get("seasonal")
    seasonal_param = _DECLARED["seasonal"]
    periodic = False
    if given_seasonal is None:
        seasonals = seasonal_param.derived(count)
    else:
        seasonals = seasonal_param.check(given_seasonal, size=count)
        if seasonals == PERIODIC:
            periodic, seasonals = True, [periodic_window(n)] * count
        elif count > 1:
            # The windows pair with the periods as given; the periods are used shortest first.
            given_periods = list(params["period"])  # type: ignore[call-overload]
            order = sorted(range(count), key=lambda i: float(given_periods[i]))
            seasonals = [seasonals[i] for i in order]
    windows: dict[str, list[int]] = {}
    for name, default in (
        ("trend", [_DECLARED["trend"].derived(q, s) for q, s in zip(periods, seasonals, strict=True)]),
        ("low_pass", [_DECLARED["low_pass"].derived(q) for q in periods]),
    ):
        given = params.get(name)
        if given is None:
            windows[name] = default
            continue
        if isinstance(given, (list, tuple)) and count > 1:  # one per period, as params records them
            if len(given) != count:
                raise ValueError(f"{name} must give one window per period ({count}), got {len(given)}.")
            given_periods = list(params["period"])  # type: ignore[call-overload]
            order = sorted(range(count), key=lambda i: float(given_periods[i]))
            windows[name] = [
                _DECLARED[name].check(given[i], low=q + 1, why=f" (longer than the period {q})")
                for i, q in zip(order, periods, strict=True)
            ]
            continue
        longest = max(periods)
        window = _DECLARED[name].check(given, low=longest + 1, why=f" (longer than the period {longest})")
        windows[name] = [window] * count
    settings: dict[str, Any] = {
        "period": one_or_list(periods),
        "period_source": source,
        "seasonal": PERIODIC if periodic else one_or_list(seasonals),
        "trend": one_or_list(windows["trend"]),
        "low_pass": one_or_list(windows["low_pass"]),
    }
    for name in ("seasonal_deg", "trend_deg", "low_pass_deg", "seasonal_jump", "trend_jump", "low_pass_jump"):
        settings[name] = _DECLARED[name].value(params.get(name))
    if periodic:
        if params.get("seasonal_deg") not in (None, 0):
            raise ValueError(f"seasonal_deg must be 0 with seasonal='periodic' (a mean over cycles), got {params['seasonal_deg']!r}.")
        settings["seasonal_deg"] = 0
    settings["robust"] = robust
    inner, outer = _DECLARED["inner_iter"], _DECLARED["outer_iter"]
    settings["inner_iter"] = inner.value(params.get("inner_iter")) if params.get("inner_iter") is not None else inner.derived(robust)
    settings["outer_iter"] = outer.value(params.get("outer_iter")) if params.get("outer_iter") is not None else outer.derived(robust)
    iterate = _DECLARED["iterate"].value(params.get("iterate"))
    settings["iterate"] = 1 if count == 1 else iterate
    settings["lmbda"] = _DECLARED["lmbda"].value(params.get("lmbda"))
    return settings


def native_stl(
    values: FloatArray, settings: Mapping[str, Any], rows: tuple[NDArray[np.int64], tuple[FloatArray, ...]] | None = None
) -> Any:
    """The native STL/MSTL fit with resolved ``settings``: of one series, or, given ``rows``
    (the offsets of many series laid end to end and the arrays to write trend, seasons,
    residual and weights into), of every series in one call.

    The one place the native STL settings are passed.
    """
    from quorel import _core

    periods = listed(settings["period"])
    seasonals = (
        [periodic_window(values.shape[0])] * len(periods) if settings["seasonal"] == PERIODIC else listed(settings["seasonal"])
    )
    native = _core.StlSettings(
        periods=periods, seasonals=seasonals,
        trends=listed(settings["trend"]), low_passes=listed(settings["low_pass"]),
        seasonal_deg=settings["seasonal_deg"], trend_deg=settings["trend_deg"], low_pass_deg=settings["low_pass_deg"],
        seasonal_jump=settings["seasonal_jump"], trend_jump=settings["trend_jump"],
        low_pass_jump=settings["low_pass_jump"], inner_iter=settings["inner_iter"],
        outer_iter=settings["outer_iter"], iterate=settings["iterate"],
    )
    if rows is None:
        return _core.mstl(values, native)
    offsets, outputs = rows
    return _core.stl_rows(values, offsets, native, *outputs)


def compute_stl(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    params = dict(settings)
    periods = listed(settings["period"])
    gaps = np.isnan(values)
    if gaps.any():
        _check_gap_length(gaps, settings)
    result = native_stl(values, settings)
    exact = [q for q in periods if values.shape[0] == 2 * q]
    if exact and settings["seasonal"] != PERIODIC and settings["seasonal_deg"] >= 1:
        warnings.warn(
            f"{values.shape[0]} samples are exactly two cycles of period {exact[0]}: a seasonal line through two "
            "points per phase fits every sample, so the residual is zero by construction; three cycles or more "
            "leave a residual.",
            UserWarning, stacklevel=2,
        )
    trend, seasons_block, residual = result["trend"], result["seasons"], result["residual"]
    if settings["seasonal"] == PERIODIC:
        seasons_block = np.array([_cycle_means(row, q) for row, q in zip(seasons_block, periods, strict=True)])
        residual = values - trend - seasons_block.sum(axis=0)
    season = seasons_block[0].copy() if len(periods) == 1 else seasons_block.sum(axis=0)
    observed = None
    if gaps.any():
        # A missing sample is estimated by the fit: observed there is trend + season, so the
        # parts still add up, and its residual is 0.
        observed = values.copy()
        observed[gaps] = trend[gaps] + season[gaps]
        residual = np.where(gaps, 0.0, residual)
        params.update(missing="stl", n_missing=int(gaps.sum()))
    seasons = {q: seasons_block[i] for i, q in enumerate(periods)}
    return RawDecomposition(trend, season, residual, {}, params, seasons=seasons, weights=result["weights"], observed=observed)


def gap_limit(settings: Mapping[str, Any], n: int) -> tuple[int, str]:
    """The longest run of missing samples an STL fit estimates with these windows, and why.

    A LOESS fit at a missing sample needs an observed sample strictly inside its tricube
    window, whose half-width is (window - 1) / 2: the trend window (in samples) spans a run of
    at most trend - 3, and each cycle-subseries window (in cycles) a run of at most
    seasonal - 3 cycles, (seasonal - 3) x period samples.
    """
    periods = listed(settings["period"])
    trends = listed(settings["trend"])
    seasonals = [periodic_window(n)] * len(periods) if settings["seasonal"] == PERIODIC else listed(settings["seasonal"])
    bounds = [(t - 3, f"trend - 3 with trend={t}") for t in trends]
    bounds += [((s - 3) * q, f"(seasonal - 3) x period with seasonal={s}, period={q}") for s, q in zip(seasonals, periods, strict=True)]
    return min(bounds)


def _check_gap_length(gaps: NDArray[np.bool_], settings: Mapping[str, Any]) -> None:
    from quorel._inputs import longest_run

    start, length = longest_run(gaps)
    limit, why = gap_limit(settings, gaps.shape[0])
    if length > limit:
        raise ValueError(
            f"missing='stl' estimates runs of at most {limit} missing samples with these windows ({why}); "
            f"the longest run is {length} samples: pass a longer trend or seasonal window, or missing='ssa'."
        )


def _cycle_means(season: FloatArray, period: int) -> FloatArray:
    """Each sample's season replaced by the mean of its cycle-subseries (phase modulo period)."""
    phase = np.arange(season.shape[0]) % period
    means = np.bincount(phase, weights=season, minlength=period) / np.bincount(phase, minlength=period)
    return means[phase]

# Outliers for the methods other than STL: a robust STL fit with seasonal windows of 13 cycles
# (STL's default of 7 lets a lone spike bend the season and hide in it), and samples farther
# than OUTLIER_MADS median absolute residuals from it (about 6 standard deviations of Gaussian
# noise). Their weights are bisquare weights on that scale: 0 exactly at the outliers.
OUTLIER_SEASONAL = 13
OUTLIER_MADS = 9.0


def robust_fit(values: FloatArray, period: Any) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Trend, season and outlier weights of a robust STL fit (MSTL for several periods), per channel.

    The weights are bisquare weights of the residuals on a scale of ``OUTLIER_MADS`` median
    absolute residuals: 1 on the fit, 0 at and beyond an outlier.
    """
    periods = sorted({max(2, round(q)) for q in listed(period)})  # STL fits whole cycles
    seasonals = [OUTLIER_SEASONAL + 4 * i for i in range(len(periods))]
    columns = values.reshape(values.shape[0], -1)
    trend, season, weights = (np.empty_like(columns) for _ in range(3))
    settings = {
        "period": periods, "seasonal": seasonals,
        "trend": [stl_trend_window(q, s) for q, s in zip(periods, seasonals, strict=True)],
        "low_pass": [stl_low_pass_window(q) for q in periods],
        "seasonal_deg": 1, "trend_deg": 1, "low_pass_deg": 1, "seasonal_jump": 1, "trend_jump": 1, "low_pass_jump": 1,
        "inner_iter": 2, "outer_iter": 15, "robust": True, "iterate": 2,
    }
    for c in range(columns.shape[1]):
        fit = native_stl(np.ascontiguousarray(columns[:, c]), settings)
        residual = fit["residual"]
        scale = OUTLIER_MADS * float(np.median(np.abs(residual)))
        ratio = np.abs(residual) / scale if scale > 0.0 else np.where(residual == 0.0, 0.0, np.inf)
        trend[:, c], season[:, c] = fit["trend"], fit["seasons"].sum(axis=0)
        weights[:, c] = np.where(ratio < 1.0, (1.0 - np.minimum(ratio, 1.0) ** 2) ** 2, 0.0)
    return trend.reshape(values.shape), season.reshape(values.shape), weights.reshape(values.shape)



def stl_rows(
    values: FloatArray, offsets: NDArray[np.int64], settings_by_length: Mapping[int, Mapping[str, Any]],
    out: FloatArray, keep_components: bool,
) -> tuple[list[dict[str, Any]], dict[int, dict[str, Any]]] | None:
    """A chunk of stl or mstl with given periods in one native call.

    With the periods given, the settings depend on nothing but the series' length, and they
    are the same for every length that holds two cycles: the kernel decomposes each series
    exactly as :func:`quorel.decompose` does, writing trend and residual into rows 0 and 2 of
    ``out``, and the seasons and weights into arrays of the chunk whose slices each series
    keeps. Series with missing values, or lengths whose windows differ, take the per-series
    path (None), which handles or reports them.
    """
    if not all_finite(values) or not settings_by_length:  # gaps: the per-series path fills or estimates them
        return None
    shared = next(iter(settings_by_length.values()))
    windows = ("period", "seasonal", "trend", "low_pass")
    if shared["seasonal"] == PERIODIC:  # the cycle means come after the fit: the per-series path
        return None
    if any([settings[name] for name in windows] != [shared[name] for name in windows] for settings in settings_by_length.values()):
        return None
    periods = listed(shared["period"])
    total = int(offsets[-1])
    # One period: its season is the season row itself, written in place.
    seasons = out[1:2] if len(periods) == 1 else np.empty((len(periods), total))
    weights = np.empty(total)
    failed = native_stl(values, shared, (offsets, (out[0], seasons, out[2], weights)))
    if failed:
        return None
    if len(periods) > 1:
        out[1] = seasons.sum(axis=0)
    lengths = np.diff(offsets)
    bounds = offsets.tolist()
    parts: dict[int, dict[str, Any]] = {}
    if keep_components:
        # Without robustness iterations every weight is 1: the series keep a view of one number
        # rather than a row of ones each.
        ones = np.broadcast_to(np.ones(1), (int(lengths.max(initial=0)),))
        for i in range(lengths.size):
            lo, hi = bounds[i], bounds[i + 1]
            kept = weights[lo:hi] if shared["robust"] else ones[: hi - lo]
            parts[i] = {"seasons": {q: seasons[j, lo:hi] for j, q in enumerate(periods)}, "weights": kept}
    # The series of one length share one dict of params (the result hands out copies).
    params = {int(n): dict(settings) for n, settings in settings_by_length.items()}
    return [params[int(n)] for n in lengths], parts


ROWS = tuple(
    Method(
        name, PARAMS, resolve_stl, compute_stl, own_robust=True, estimates_gaps=True, lock_free=True, native_rows=stl_rows,
    )
    for name in ("stl", "mstl")
)
