"""The entry point :func:`decompose` and the table of methods behind it.

A method is one row of ``METHODS``: the parameters it accepts, a *resolve* function that checks
the caller's settings and derives the missing ones for one series, and a *compute* function
that runs the native kernel on a float64 array with resolved settings. ``decompose`` is these
stages in a row, and each stage can be called on its own (see :func:`decompose`).
"""

from __future__ import annotations

import dataclasses
import difflib
import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

import _quorel_native as _native
from quorel import _core as _ssa
from quorel import _defaults as d
from quorel import _params as p
from quorel import _ssa as _ssa_extras
from quorel import _transforms
from quorel._blas import one_blas_thread
from quorel._defaults import check_ma_window
from quorel._inputs import KEEP_MISSING, MISSING_POLICIES, FloatArray, compute_scaled, prepare_input
from quorel._kmeans import kmeans
from quorel._params import Param
from quorel._spectrogram import check_nola, framing
from quorel._result import Decomposition, RawDecomposition, wrap

Resolve = Callable[[FloatArray, Mapping[str, object], Any], dict[str, Any]]
Compute = Callable[[FloatArray, Mapping[str, Any]], RawDecomposition]


@dataclasses.dataclass(frozen=True, slots=True)
class Method:
    """One row of the method table.

    Attributes
    ----------
    name : str
        The name passed as ``method``.
    params : tuple of Param
        The declarations of the settings the method accepts (``period`` included), in the order
        documented (module ``quorel._params``).
    resolve : callable
        ``resolve(values, params, index) -> settings``: checks ``params`` and fills in defaults.
    compute : callable
        ``compute(values, settings) -> RawDecomposition``: runs the method.
    channels : int
        1 for a single series, 2 for aligned channels.
    """

    name: str
    params: tuple[Param, ...]
    resolve: Resolve
    compute: Compute
    channels: int = 1

    @property
    def parameters(self) -> tuple[str, ...]:
        """The names of the settings the method accepts, in declaration order."""
        return tuple(param.name for param in self.params)


# ---------------------------------------------------------------------------------------------
# Several periods. Every method takes one period or a list: the caller's, else every calendar
# period of the index that fits twice, else the spectrum's. ``settings["period"]`` is a number
# for one period and an ascending list for several.


def resolve_periods(value: object, values: FloatArray, index: Any, *, whole: bool = False) -> tuple[list[Any], str]:
    """The periods to use (ascending) and where they came from.

    Methods that fit whole cycles (std, stdr, ma, stl) pass ``whole=True``: a period of 365.25
    samples is rounded for them, and the source says so; the others work in frequency and take
    it as it is.
    """
    n = values.shape[0]
    periods: list[Any]
    if isinstance(value, (list, tuple, np.ndarray)):
        periods, source = p.period_list(value, n), "given"
    elif value is not None:
        periods, source = [d.check_period_number(value, n)], "given"
    else:
        periods, source = d.resolve_periods(values, index)
    fractions = [q for q in periods if not float(q).is_integer()]
    if whole and fractions:
        rounded = sorted({max(2, round(q)) for q in periods})
        if len(rounded) != len(periods) or any(2 * q > n for q in rounded):
            raise ValueError(f"period {fractions[0]!r} must round to a whole number of samples that fits twice and differs from the others.")
        source += f", {' and '.join(f'{q:.6g}' for q in fractions)} rounded"
        periods = rounded
    return periods, source


def _one_or_list(periods: list[int]) -> int | list[int]:
    return periods[0] if len(periods) == 1 else periods


def _listed(value: Any) -> list[Any]:
    return list(value) if isinstance(value, list) else [value]


# Backfitting passes for methods that fit one period at a time (std, stdr, ma), as MSTL does.
BACKFIT_PASSES = 2


def backfitting(single: Compute, per_period: Callable[[Mapping[str, Any], int, int], dict[str, Any]]) -> Compute:
    """``single`` (a one-period computation) fitted to several periods by backfitting.

    Shortest period first, ``BACKFIT_PASSES`` passes: each period's season is refitted on the
    series less the other seasons; the trend comes from the last fit. ``per_period(settings, i,
    period)`` gives the settings of the fit of period i.
    """

    def run(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        periods = _listed(settings["period"])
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


def _with_period(settings: Mapping[str, Any], i: int, period: int) -> dict[str, Any]:
    return {**settings, "period": period}


def _with_period_window(settings: Mapping[str, Any], i: int, period: int) -> dict[str, Any]:
    return {**settings, "period": period, "window": period}


# ---------------------------------------------------------------------------------------------
# Adapters: resolve (checks and defaults for one series) and compute (the native call) per method.


def resolve_std(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index, whole=True)
    return {"period": _one_or_list(periods), "period_source": source}


def _compute_std(variant: str) -> Compute:
    def compute_std(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        n, period = values.shape[0], settings["period"]
        tail = n % period
        result = _native.std_decompose(values[: n - tail], period, variant)
        meta, parts = result["meta"], result["components"]
        names = ("trend", "season", "residual")
        arrays = {"trend": result["trend"], "season": result["season"], "residual": result["residual"]}
        components = {"dispersion": parts["dispersion"], "seasonal_shape": parts["seasonal_shape"]}
        if tail:
            # A short last cycle's mean is not its level (it holds part of the season only): its
            # samples take the decomposition of the last whole period, which ends with them.
            last = _native.std_decompose(values[n - period :], period, "STD")
            lower = {**arrays, **components}
            upper = {"trend": last["trend"][-tail:], "season": last["season"][-tail:], "residual": last["residual"][-tail:]}
            upper.update(dispersion=last["components"]["dispersion"][-tail:])
            if variant == "STD":
                upper["seasonal_shape"] = last["components"]["seasonal_shape"][-tail:]
            else:
                # STDR: the tail takes the average shape of the whole cycles at its phases.
                shape = parts["average_seasonal_shape"][:tail]
                upper["seasonal_shape"] = shape.copy()
                upper["season"] = upper["dispersion"] * shape
                upper["residual"] = (values[n - tail :] - upper["trend"]) - upper["season"]
            joined = {name: np.concatenate([lower[name], upper[name]]) for name in lower}
            arrays = {name: joined[name] for name in names}
            components = {name: joined[name] for name in components}
        params = {
            **settings,
            "n_cycles": meta["n_cycles"] + (1 if tail else 0),
            "incomplete_cycle": bool(tail),
        }
        if tail:
            params["last_cycle_from"] = n - period
        if "average_seasonal_shape" in parts:
            params["average_seasonal_shape"] = parts["average_seasonal_shape"].tolist()
        return RawDecomposition(arrays["trend"], arrays["season"], arrays["residual"], components, params)

    return compute_std


def resolve_ma(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index, whole=True)
    window = params.get("window")
    if len(periods) > 1 and window is not None:
        raise ValueError(f"window must be left out with several periods (each gets a window of its own length), got {window!r}.")
    return {
        "period": _one_or_list(periods),
        "period_source": source,
        "window": _one_or_list(periods) if window is None else check_ma_window(window, values.shape[0], periods[0]),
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


def extend_ends(values: FloatArray, left: int, right: int, period: int) -> FloatArray:
    """The series continued ``left`` samples before and ``right`` after: line plus season.

    At each end a line and a season of the given period (one level per phase) are fitted by
    least squares to the last two periods (or to the whole series, if shorter) and continued.
    A smoother that runs past the ends then sees the level go on and the season keep its
    phase, so its trend neither bends towards the end samples nor follows the season there, as
    it does with truncated windows or a reflection about the end samples.
    """
    n = values.shape[0]
    span = min(n, 2 * period)
    pieces = [values]
    if left > 0:
        pieces.insert(0, _line_and_season(values[:span], period, -np.arange(left, 0, -1)))
    if right > 0:
        pieces.append(_line_and_season(values[n - span :], period, np.arange(span, span + right)))
    extended: FloatArray = np.concatenate(pieces)
    return extended


def _line_and_season(segment: FloatArray, period: int, at: Any) -> FloatArray:
    """A line plus one level per phase fitted to ``segment``, evaluated at positions ``at`` of it."""
    t = np.arange(segment.shape[0])
    phases = np.eye(period)[t % period]
    coefficients, *_ = np.linalg.lstsq(np.column_stack([t, phases]), segment, rcond=None)
    continued: FloatArray = coefficients[0] * at + coefficients[1:][np.asarray(at) % period]
    return continued


# Components whose dominant frequency is below a quarter of the seasonal frequency (cycles longer
# than four periods) form the trend, the same bound the native grouping uses.
TREND_FREQUENCY_RATIO = 0.25


def harmonic_tolerance(period: int, n: int) -> float:
    """How far (cycles per sample) a component may lie from a harmonic k / period to be season.

    A tenth of the seasonal frequency, but at least 1.5 periodogram bins of the series so that
    a short series' coarse frequency grid does not miss its own season.
    """
    return max(0.1 / period, 1.5 / n)


# Rows are transformed together, in blocks of about this many values: a call per row costs more
# than the transform of a short row, and all rows at once would double a long series' memory.
SPECTRUM_BLOCK_VALUES = 1 << 18


def dominant_frequencies(components: FloatArray) -> FloatArray:
    """Frequency (cycles per sample) of the strongest periodogram bin, bin 0 included, per row."""
    n = components.shape[-1]
    rows = components.reshape(-1, n)
    block = max(1, SPECTRUM_BLOCK_VALUES // max(1, n))
    peaks = np.zeros(rows.shape[0])
    for first in range(0, rows.shape[0], block):
        spectra = np.fft.rfft(rows[first : first + block], axis=1)
        peaks[first : first + block] = np.argmax(np.abs(spectra), axis=1)
    frequencies: FloatArray = peaks.reshape(components.shape[:-1]) / n
    return frequencies


def group_by_frequency(
    frequencies: FloatArray, periods: int | list[int], n: int, exclude: frozenset[int] = frozenset()
) -> tuple[list[int], list[int]]:
    """Trend: below a quarter of the (longest) seasonal frequency; season: near a harmonic of a period.

    A component is seasonal when it lies within ``harmonic_tolerance`` of a harmonic k / period
    of one of the periods.
    """
    periods = _listed(periods)
    trend, season = [], []
    near = np.zeros(frequencies.shape, dtype=bool)
    for period in periods:
        near |= d.harmonic_distance(frequencies, period) <= harmonic_tolerance(period, n)
    for k, frequency in enumerate(frequencies.tolist()):
        if k in exclude:
            continue
        if frequency < TREND_FREQUENCY_RATIO / max(periods):
            trend.append(k)
        elif near[k]:
            season.append(k)
    return trend, season


def harmonic_families(frequencies: FloatArray, periods: list[int], n: int, chosen: list[int]) -> dict[int, list[int]]:
    """The chosen seasonal components by period: each joins the period of the harmonic it is nearest.

    Distances count in units of each period's tolerance, so that a frequency that is a harmonic
    of two periods (1/24 for periods 24 and 168) goes to the shorter, which is tried first.
    """
    families: dict[int, list[int]] = {q: [] for q in periods}
    for k in chosen:
        distances = [float(d.harmonic_distance(frequencies[k], q)) / harmonic_tolerance(q, n) for q in periods]
        families[periods[int(np.argmin(distances))]].append(k)
    return families


def resolve_ssa(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    n = values.shape[0]
    periods, source = resolve_periods(params.get("period"), values, index)
    longest = max(periods)
    given_window = params.get("window")
    window = d.default_ssa_window(n, longest) if given_window is None else d.check_ssa_window(given_window, n)
    n_lags = n - window + 1
    given_rank = params.get("rank")
    rows = window if values.ndim == 1 else window * values.shape[1]
    largest = min(rows, n_lags)
    rank = (
        d.default_ssa_rank(window, n_lags, longest)
        if given_rank is None
        else d.whole("rank", given_rank, 1, largest, f" (the trajectory matrix has rank at most {largest})")
    )
    lists = {name: None if params.get(name) is None else d.index_list(name, params[name], rank) for name in ("trend", "season")}
    if lists["trend"] is not None and lists["season"] is not None and set(lists["trend"]) & set(lists["season"]):
        raise ValueError(f"trend and season must not share a component, got {lists['trend']} and {lists['season']}.")
    solver = str(p.SOLVER.value(params.get("solver")))
    return {
        "period": _one_or_list(periods),
        "period_source": source,
        "window": window,
        "rank": rank,
        "trend": lists["trend"],
        "season": lists["season"],
        "solver": d.resolve_solver(solver, rows, n_lags),
        "seed": p.SEED.value(params.get("seed")),
    }


def _compute_subspace(multichannel: bool) -> Compute:
    components_of = _ssa.mssa_components if multichannel else _ssa.ssa_components

    def compute_subspace(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        with one_blas_thread(settings["solver"] == "exact"):
            found = components_of(values, settings["window"], settings["rank"], settings["solver"], seed=settings["seed"])
        components = found["components"]
        count, n, periods = components.shape[0], values.shape[0], _listed(settings["period"])
        period = max(periods)
        series = components.mean(axis=2) if multichannel else components
        frequencies = dominant_frequencies(series) if count else np.zeros(0)
        tolerance = harmonic_tolerance(min(periods), n)
        trend, season = settings["trend"], settings["season"]
        for name, chosen in (("trend", trend), ("season", season)):
            if chosen is not None and chosen and max(chosen) >= count:
                raise ValueError(
                    f"{name} names component {max(chosen)}, but only {count} components were found "
                    "(the others have no weight)."
                )
        if trend is None or season is None:
            automatic = group_by_frequency(frequencies, periods, n, frozenset((trend or []) + (season or [])))
            trend = automatic[0] if trend is None else trend
            season = automatic[1] if season is None else season
        trend_sum, season_sum = _sum_components(components, trend), _sum_components(components, season)
        seasons = None
        if len(periods) > 1:
            families = harmonic_families(frequencies, periods, n, season)
            seasons = {q: _sum_components(components, families[q]) for q in periods}
        params = {
            **settings,
            "solver": settings["solver"],
            "trend": trend,
            "season": season,
            "components_found": count,
            "singular_values": found["singular_values"].tolist(),
            "component_frequencies": frequencies.tolist(),
            "trend_below_frequency": TREND_FREQUENCY_RATIO / period,
            "season_tolerance": tolerance,
        }
        if seasons is not None:
            params["season_by_period"] = {str(q): families[q] for q in periods}
        named = {f"component_{k}": components[k] for k in range(count)}
        return RawDecomposition(
            trend_sum, season_sum, values - trend_sum - season_sum, named, params, seasons=seasons,
            arrays={"left_vectors": found["left_vectors"]},
        )

    return compute_subspace


def _sum_components(components: FloatArray, chosen: list[int]) -> FloatArray:
    """The chosen components added in the order given, starting from zeros."""
    total = np.zeros(components.shape[1:])
    for k in chosen:
        total += components[k]
    return total


VMD_INIT = {"zero": 0, "uniform": 1, "random": 2}


def resolve_vmd(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index)
    if len(periods) > 1:
        return nested_stages(resolve_vmd, values, params, periods, source)
    settings: dict[str, Any] = {"period": periods[0], "period_source": source}
    for param in p.VMD[1:]:
        if param not in p.COMMON:
            settings[param.name] = param.value(params.get(param.name))
    if settings["n_modes"] is None:
        settings["n_modes"] = d.default_vmd_modes(periods[0])
    return settings


VMD_END_PERIODS = 2


def compute_vmd(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    n, periods = values.shape[0], _listed(settings["period"])
    period = max(periods)
    # The kernel mirrors the series at its ends, which bends the modes there; continuing the
    # series by VMD_END_PERIODS periods each way (line plus season) first keeps the ends true.
    # The native transform works on an even length: the right continuation gets one more
    # sample when needed, and the modes are cut back to the n samples of the series.
    pad = math.ceil(VMD_END_PERIODS * period)
    even = extend_ends(values, pad, pad + (n % 2), max(2, round(period)))
    result = _native.vmd_decompose(
        even, settings["alpha"], settings["tau"], settings["n_modes"], int(settings["dc"]),
        VMD_INIT[settings["init"]], settings["tol"], settings["max_iter"], settings["seed"],
    )
    omega = np.asarray(result["meta"]["omega"])
    order = np.argsort(omega, kind="stable")
    modes, omega = result["modes"][order, pad : pad + n], omega[order]
    tolerance = harmonic_tolerance(min(periods), n)
    trend, season = group_by_frequency(omega, periods, n)
    if not trend:
        trend, season = [0], [k for k in season if k != 0]
    trend_sum, season_sum = _sum_components(modes, trend), _sum_components(modes, season)
    params = {
        **settings,
        "iterations": result["meta"]["iterations"],
        "omega": omega.tolist(),
        "trend_modes": trend,
        "season_modes": season,
        "trend_below_frequency": TREND_FREQUENCY_RATIO / period,
        "season_tolerance": tolerance,
    }
    seasons = None
    if len(periods) > 1:
        families = harmonic_families(omega, periods, n, season)
        seasons = {q: _sum_components(modes, families[q]) for q in periods}
        params["season_by_period"] = {str(q): families[q] for q in periods}
    named = {f"mode_{k}": modes[k] for k in range(modes.shape[0])}
    return RawDecomposition(trend_sum, season_sum, values - trend_sum - season_sum, named, params, seasons=seasons)


# A cluster's centre frequency is the mean over its cells, so a trend cluster sits above bin 0:
# clusters centred below half the seasonal frequency form the trend.
GABOR_TREND_RATIO = 0.5


# The time coordinate is scaled by ten times its spread, so that it weighs a hundredth as much as
# frequency and amplitude: clusters become frequency-amplitude bands that may span the whole
# series (a season that lasts) instead of stretches of time.
GABOR_TIME_SCALE = 10.0


def resolve_gabor(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index)
    if len(periods) > 1:
        return nested_stages(resolve_gabor, values, params, periods, source)
    n = values.shape[0]
    longest = max(periods)
    win_len = d.given(params, "win_len", d.default_gabor_window(n, longest))
    window = d.given(params, "window", "hann")
    frames = framing(n, win_len, d.given(params, "hop", _quarter(win_len)), params.get("n_fft"), window)
    check_nola(frames, "method 'gabor'")
    cells = ((n + frames.pad_left + frames.pad_right - frames.win_len) // frames.hop + 1) * (frames.n_fft // 2 + 1)
    clusters = p.declared("gabor", "n_clusters")
    n_clusters = clusters.check(
        d.given(params, "n_clusters", clusters.default), high=min(64, cells), why=" (and at most one per spectrogram cell)"
    )
    max_clusters = params.get("max_clusters")
    return {
        "period": _one_or_list(periods),
        "period_source": source,
        "n_clusters": n_clusters,
        "win_len": frames.win_len,
        "hop": frames.hop,
        "n_fft": frames.n_fft,
        "window": window if isinstance(window, str) else frames.window.tolist(),
        "log_amplitude": p.declared("gabor", "log_amplitude").value(params.get("log_amplitude")),
        "max_clusters": p.declared("gabor", "max_clusters").value(max_clusters, high=n_clusters, why=" (n_clusters)"),
        "trend_freq": p.declared("gabor", "trend_freq").value(d.given(params, "trend_freq", GABOR_TREND_RATIO / longest)),
        "seed": p.SEED.value(params.get("seed")),
        "pad": [frames.pad_left, frames.pad_right],
    }


def _quarter(win_len: object) -> object:
    """Default hop: a quarter frame (75 % overlap), which a periodic Hann window overlap-adds flat."""
    return max(1, win_len // 4) if isinstance(win_len, int) and not isinstance(win_len, bool) else win_len


def compute_gabor(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    n = values.shape[0]
    frames = framing(n, settings["win_len"], settings["hop"], settings["n_fft"], settings["window"])
    periods = _listed(settings["period"])
    padded = extend_ends(values, frames.pad_left, frames.pad_right, max(2, round(max(periods))))
    spectrum = _native.gabor_stft_rfft(padded, frames.win_len, frames.hop, frames.n_fft, frames.window)
    coordinates = cell_coordinates(spectrum, settings["log_amplitude"])
    mu = coordinates.mean(axis=0, dtype=np.float64).astype(np.float32)
    sigma = coordinates.std(axis=0, dtype=np.float64).astype(np.float32)
    sigma[0] *= np.float32(GABOR_TIME_SCALE)
    scale = np.where(np.abs(sigma) > np.float32(1e-12), sigma, np.float32(1.0))
    standardised = ((coordinates - mu) / scale).astype(np.float64)
    centroids, _, iterations = kmeans(standardised, settings["n_clusters"], seed=settings["seed"])
    centroids = centroids[np.argsort(centroids[:, 1], kind="stable")]  # cluster 0 is the lowest in frequency
    threshold = settings["trend_freq"] * frames.n_fft / (spectrum.shape[1] - 1) if spectrum.shape[1] > 1 else 0.0
    # The lowest cluster holds the level: it is trend even when its centre lies above trend_freq
    # (the native kernel compares the centre it computes in single precision, as here).
    lowest = np.float32(scale[1]) * np.float32(centroids[0, 1]) + np.float32(mu[1])
    threshold = max(threshold, float(lowest))
    result = _native.gabor_cluster_decompose(
        padded, centroids.astype(np.float32), mu, sigma, frames.win_len, frames.hop, frames.n_fft, frames.window,
        settings["log_amplitude"], -1 if settings["max_clusters"] is None else settings["max_clusters"], threshold,
    )
    trend, season = frames.trim(result["trend"], n), frames.trim(result["season"], n)
    named = {f"cluster_{name.partition('_')[2]}": frames.trim(part, n) for name, part in result["components"].items()}
    centre_frequencies = (centroids[:, 1] * float(scale[1]) + float(mu[1])) * (spectrum.shape[1] - 1) / frames.n_fft
    params = {
        **settings,
        "used_clusters": result["meta"]["used_clusters"],
        "cluster_frequencies": centre_frequencies.tolist(),
        "kmeans_iterations": iterations,
    }
    seasons = None
    if len(periods) > 1:
        # The season's clusters (those the kernel did not put in the trend) by harmonic family.
        centres = np.float32(scale[1]) * centroids[:, 1].astype(np.float32) + np.float32(mu[1])
        chosen = [k for k in range(len(centres)) if f"cluster_{k}" in named and float(centres[k]) > threshold]
        families = harmonic_families(centre_frequencies, periods, n, chosen)
        seasons = {q: _sum_components_named(named, families[q], n) for q in periods}
        params["season_by_period"] = {str(q): families[q] for q in periods}
    return RawDecomposition(trend, season, values - trend - season, named, params, seasons=seasons)


def _sum_components_named(named: Mapping[str, FloatArray], chosen: list[int], n: int) -> FloatArray:
    total = np.zeros(n)
    for k in chosen:
        total += named[f"cluster_{k}"]
    return total


def cell_coordinates(spectrum: Any, log_amplitude: bool) -> Any:
    """The (time, frequency, amplitude) coordinates of every cell, frame-major, in float32.

    Time is t / (frames - 1) and frequency b / (bins - 1) (0 for a single frame or bin); the
    amplitude is |Z| or log(1 + |Z|), computed in single precision as the native kernel does.
    """
    frames, bins = spectrum.shape
    time = np.arange(frames, dtype=np.float32) / np.float32(frames - 1) if frames > 1 else np.zeros(frames, np.float32)
    frequency = np.arange(bins, dtype=np.float32) / np.float32(bins - 1) if bins > 1 else np.zeros(bins, np.float32)
    amplitude = np.hypot(spectrum.real, spectrum.imag)
    if log_amplitude:
        amplitude = np.log1p(amplitude)
    return np.stack(
        [np.repeat(time, bins), np.tile(frequency, frames), amplitude.reshape(-1).astype(np.float32)], axis=1
    )


# ---------------------------------------------------------------------------------------------
# STL and MSTL


def stl_trend_window(period: int, seasonal: int) -> int:
    """The default trend smoother: the smallest odd integer >= 1.5 period / (1 - 1.5 / seasonal)."""
    trend = math.ceil(1.5 * period / (1.0 - 1.5 / seasonal))
    return trend + (trend % 2 == 0)


def stl_low_pass_window(period: int) -> int:
    """The default low-pass filter: the smallest odd integer > period."""
    return period + 1 + ((period + 1) % 2 == 0)


def resolve_stl(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    n = values.shape[0]
    periods, source = resolve_periods(params.get("period"), values, index, whole=True)
    count = len(periods)
    robust = p.declared("stl", "robust").value(params.get("robust"))
    given_seasonal = params.get("seasonal")
    seasonal_param = p.declared("stl", "seasonal")
    if given_seasonal is None:
        seasonals = [7] if count == 1 else [7 + 4 * i for i in range(1, count + 1)]
    else:
        seasonals = p.odd_list(seasonal_param, given_seasonal, count)
    windows: dict[str, list[int]] = {}
    for name, default in (
        ("trend", [stl_trend_window(q, s) for q, s in zip(periods, seasonals, strict=True)]),
        ("low_pass", [stl_low_pass_window(q) for q in periods]),
    ):
        given = params.get(name)
        if given is None:
            windows[name] = default
            continue
        longest = max(periods)
        window = p.declared("stl", name).check(given, low=longest + 1, why=f" (longer than the period {longest})")
        windows[name] = [window] * count
    settings: dict[str, Any] = {
        "period": _one_or_list(periods),
        "period_source": source,
        "seasonal": _one_or_list(seasonals),
        "trend": _one_or_list(windows["trend"]),
        "low_pass": _one_or_list(windows["low_pass"]),
    }
    for name in ("seasonal_deg", "trend_deg", "low_pass_deg", "seasonal_jump", "trend_jump", "low_pass_jump"):
        settings[name] = p.declared("stl", name).value(params.get(name))
    settings["robust"] = robust
    inner, outer = p.declared("stl", "inner_iter"), p.declared("stl", "outer_iter")
    settings["inner_iter"] = inner.value(params.get("inner_iter")) if params.get("inner_iter") is not None else (2 if robust else 5)
    settings["outer_iter"] = outer.value(params.get("outer_iter")) if params.get("outer_iter") is not None else (15 if robust else 0)
    iterate = p.declared("stl", "iterate").value(params.get("iterate"))
    settings["iterate"] = 1 if count == 1 else iterate
    settings["lmbda"] = p.declared("stl", "lmbda").value(params.get("lmbda"))
    return settings


STL_METHODS = ("stl", "mstl")


def compute_stl(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    from quorel import _core

    params = dict(settings)
    periods = _listed(settings["period"])
    result = _core.mstl(
        values, periods, _listed(settings["seasonal"]), _listed(settings["trend"]), _listed(settings["low_pass"]),
        settings["seasonal_deg"], settings["trend_deg"], settings["low_pass_deg"],
        settings["seasonal_jump"], settings["trend_jump"], settings["low_pass_jump"],
        settings["inner_iter"], settings["outer_iter"], settings["robust"], settings["iterate"],
    )
    trend, seasons_block, residual = result["trend"], result["seasons"], result["residual"]
    season = seasons_block[0].copy() if len(periods) == 1 else seasons_block.sum(axis=0)
    gaps = np.isnan(values)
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


# ---------------------------------------------------------------------------------------------
# The common stage: model, Box-Cox and robustness around every method's own computation.

# Outliers for the methods other than STL: a robust STL fit with seasonal windows of 13 cycles
# (STL's default of 7 lets a lone spike bend the season and hide in it), and samples farther
# than OUTLIER_MADS median absolute residuals from it (about 6 standard deviations of Gaussian
# noise). Their weights are bisquare weights on that scale: 0 exactly at the outliers.
OUTLIER_SEASONAL = 13
OUTLIER_MADS = 9.0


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


def common_stage(compute: Compute, *, own_robust: bool = False) -> Compute:
    """``compute`` with the model, Box-Cox transform and robustness weights around it.

    ``own_robust``: the method computes robustness weights itself (STL).
    """

    def run(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        multiplicative = settings.get("model") == "multiplicative"
        lmbda = settings.get("lmbda")
        robust = settings.get("robust", False) and not own_robust
        if not (multiplicative or lmbda is not None or robust):
            return compute(values, settings)
        extra: dict[str, Any] = {}
        series = values  # the series the method decomposes (transformed, outliers replaced)
        if multiplicative:
            series = _transforms.logarithm(values, "model='multiplicative'")
        elif lmbda is not None:
            if lmbda == "auto":
                lmbda = extra["lmbda"] = _transforms.box_cox_lmbda(values)
            series = _transforms.box_cox(values, float(lmbda))
        if robust:
            fit_trend, fit_season, weights = robust_fit(series, settings["period"])
            outliers = weights == 0.0
            extra.update(n_outliers=int(outliers.sum()), outlier_fit="robust stl")
            raw = compute(np.where(outliers, fit_trend + fit_season, series), settings)
            raw = dataclasses.replace(raw, residual=series - raw.trend - raw.season, weights=weights)
        else:
            raw = compute(series, settings)
        raw = dataclasses.replace(raw, params={**raw.params, **extra})
        if multiplicative:
            return dataclasses.replace(
                raw, trend=np.exp(raw.trend), season=np.exp(raw.season), residual=np.exp(raw.residual),
                seasons=None if raw.seasons is None else {k: np.exp(v) for k, v in raw.seasons.items()},
                observed=None if raw.observed is None else np.exp(raw.observed),
                params={**raw.params, "components_scale": "log"},
            )
        # The method's own observed (gaps it estimated) stands; else the transformed series.
        return dataclasses.replace(raw, observed=series if raw.observed is None else raw.observed)

    return run


def robust_fit(values: FloatArray, period: Any) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Trend, season and outlier weights of a robust STL fit (MSTL for several periods), per channel.

    The weights are bisquare weights of the residuals on a scale of ``OUTLIER_MADS`` median
    absolute residuals: 1 on the fit, 0 at and beyond an outlier.
    """
    from quorel import _core

    periods = sorted({max(2, round(q)) for q in _listed(period)})  # STL fits whole cycles
    seasonals = [OUTLIER_SEASONAL + 4 * i for i in range(len(periods))]
    columns = values.reshape(values.shape[0], -1)
    trend, season, weights = (np.empty_like(columns) for _ in range(3))
    for c in range(columns.shape[1]):
        fit = _core.mstl(
            np.ascontiguousarray(columns[:, c]), periods, seasonals,
            [stl_trend_window(q, s) for q, s in zip(periods, seasonals, strict=True)],
            [stl_low_pass_window(q) for q in periods], 1, 1, 1, 1, 1, 1, 2, 15, True, 2,
        )
        residual = fit["residual"]
        scale = OUTLIER_MADS * float(np.median(np.abs(residual)))
        ratio = np.abs(residual) / scale if scale > 0.0 else np.where(residual == 0.0, 0.0, np.inf)
        trend[:, c], season[:, c] = fit["trend"], fit["seasons"].sum(axis=0)
        weights[:, c] = np.where(ratio < 1.0, (1.0 - np.minimum(ratio, 1.0) ** 2) ** 2, 0.0)
    return trend.reshape(values.shape), season.reshape(values.shape), weights.reshape(values.shape)


METHODS: dict[str, Method] = {
    "ssa": Method("ssa", p.SUBSPACE, resolve_ssa, common_stage(_compute_subspace(multichannel=False))),
    "mssa": Method("mssa", p.SUBSPACE, resolve_ssa, common_stage(_compute_subspace(multichannel=True)), channels=2),
    "std": Method("std", p.PARAMETERS["std"], resolve_std, common_stage(backfitting(_compute_std("STD"), _with_period))),
    "stdr": Method("stdr", p.PARAMETERS["stdr"], resolve_std, common_stage(backfitting(_compute_std("STDR"), _with_period))),
    "ma": Method("ma", p.PARAMETERS["ma"], resolve_ma, common_stage(backfitting(compute_ma, _with_period_window))),
    "vmd": Method("vmd", p.VMD, resolve_vmd, common_stage(nested(compute_vmd))),
    "gabor": Method("gabor", p.GABOR, resolve_gabor, common_stage(nested(compute_gabor))),
    "stl": Method("stl", p.STL, resolve_stl, common_stage(compute_stl, own_robust=True)),
    "mstl": Method("mstl", p.STL, resolve_stl, common_stage(compute_stl, own_robust=True)),
}


def get_method(method: object) -> Method:
    """The table row of ``method``, or a ValueError listing the valid names."""
    row = METHODS.get(method) if isinstance(method, str) else None
    if row is None:
        raise ValueError(f"method must be one of {', '.join(repr(m) for m in METHODS)}, got {method!r}.")
    return row


def resolve_settings(method: str, values: FloatArray, params: Mapping[str, object], *, index: Any = None) -> dict[str, Any]:
    """Check the settings for one series and derive those left out: the second stage.

    Parameters
    ----------
    method : str
        A method name (see :func:`decompose`).
    values : ndarray of float64
        The prepared series, as returned by :func:`quorel._inputs.prepare_input`.
    params : mapping
        The caller's settings; absent or None means "derive it".
    index : pandas.Index, optional
        The series' index; its frequency gives the period when none is given.

    Returns
    -------
    dict
        Every setting the computation uses, in the order of the method's parameters, plus
        ``period_source``. Settings that depend on the data: the period when not given (from
        the index or the spectrum); settings that depend on the length: window sizes and ranks.

    Raises
    ------
    TypeError
        If ``params`` holds a name the method does not accept.
    ValueError
        If a value is out of range.
    """
    row = get_method(method)
    for name in params:
        if name not in row.parameters:
            close = difflib.get_close_matches(name, row.parameters, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise TypeError(
                f"method {row.name!r} got an unexpected parameter {name!r}{hint}; "
                f"its parameters are: {', '.join(row.parameters)}."
            )
    return resolve_common(row.resolve(values, params, index), params)


def compute(method: str, values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    """Run a method on a prepared series with resolved settings: the third stage.

    Parameters
    ----------
    method : str
        A method name.
    values : ndarray of float64
        The prepared series (finite, C-contiguous).
    settings : mapping
        As returned by :func:`resolve_settings` for this series.

    Returns
    -------
    RawDecomposition
        Plain arrays and ``params`` (the settings plus the native diagnostics).
    """
    return METHODS[method].compute(values, settings)


def decompose(y: object, method: str, *, missing: str = "raise", **params: Any) -> Decomposition:
    """Split a series into trend, season and residual.

    Parameters
    ----------
    y : array_like, pandas.Series or pandas.DataFrame
        The series. ``"mssa"`` takes several aligned channels: a DataFrame (one column each)
        or a 2-D array of shape (n, channels).
    method : {"stl", "mstl", "std", "stdr", "ma", "ssa", "mssa", "vmd", "gabor"}
        ``"stl"``/``"mstl"``: seasonal-trend decomposition by LOESS, one or several periods;
        ``"std"``/``"stdr"``: seasonal-trend-dispersion (cycle means, per-cycle or average
        shape); ``"ma"``: centred moving average with a per-phase season; ``"ssa"``/``"mssa"``:
        singular spectrum analysis; ``"vmd"``: variational mode decomposition; ``"gabor"``:
        k-means clusters of the Gabor spectrogram.
    missing : {"raise", "interpolate", "ssa", "stl"}
        NaN handling: raise (default), or fill linearly in time; the count filled is recorded
        in ``params["n_interpolated"]``. ``"ssa"`` starts from the linear fill and then replaces
        the gaps by rank-r SSA reconstructions until they settle (window and rank as for
        method ``"ssa"``, or ``"mssa"`` for channels); ``params`` records ``n_filled``,
        ``fill_window``, ``fill_rank``, ``fill_iterations``, ``fill_change`` and
        ``fill_converged``. ``"stl"`` (methods ``"stl"``, ``"mstl"``) fills nothing: missing
        samples get zero weight in the fit; ``params["n_missing"]`` counts them. Infinite values
        are always an error.
    **params
        Method settings, all optional; every value used is recorded in ``params``.

        Every method: ``period`` (whole samples, 2 <= period <= n // 2; by default from the
        index frequency, else the dominant frequency of the detrended series).

        - ssa, mssa: ``window``, ``rank``, ``trend``, ``season`` (lists of component indices),
          ``solver`` ("auto", "exact", "fast", "lanczos"), ``seed``. ``"auto"`` (the default)
          is ``"exact"`` for trajectory matrices of fewer than 8192 entries and ``"lanczos"``
          from there on;
          ``params["solver"]`` records the one used, ``result.arrays["left_vectors"]`` the left
          singular vectors (one column per component).
        - ma: ``window``.
        - vmd: ``n_modes``, ``alpha``, ``tau``, ``dc``, ``init``, ``tol``, ``max_iter``, ``seed``.
        - gabor: ``n_clusters``, ``win_len``, ``hop``, ``n_fft``, ``window``, ``log_amplitude``,
          ``max_clusters``, ``trend_freq``, ``seed``.

        - stl, mstl: ``seasonal``, ``trend``, ``low_pass``, their ``_deg`` and ``_jump``,
          ``robust``, ``inner_iter``, ``outer_iter``, ``iterate``, ``lmbda``; ``period`` may
          list several periods.

        The defaults are listed in the documentation's method pages and the README's table,
        both generated from ``quorel._params``.

    Returns
    -------
    Decomposition
        ``trend + season + residual == observed`` to rounding; the parts have the input's type.

    Raises
    ------
    ValueError
        For an unknown method, an invalid value or missing values under ``missing="raise"``.
    TypeError
        For a parameter the method does not accept.

    Notes
    -----
    ``decompose`` runs four stages that can be called separately (for instance to decompose many
    series with shared settings):

    1. ``prepare_input(y, missing=..., channels=...)`` (module ``quorel._inputs``): conversion to
       a float64 ndarray, the index and labels, missing values;
    2. ``resolve_settings(method, values, params, index=...)``: validation and defaults for one
       series, returning the settings dict;
    3. ``compute(method, values, settings)``: the computation, returning plain arrays and params;
    4. ``wrap(method, prepared, raw)`` (module ``quorel._result``): the cheap wrap into a
       :class:`Decomposition`.

    Examples
    --------
    >>> import numpy as np, quorel
    >>> t = np.arange(120.0)
    >>> result = quorel.decompose(10 + 0.1 * t + np.sin(2 * np.pi * t / 12), "std")
    >>> result.params["period"]
    12
    """
    row = get_method(method)
    filling: dict[str, Any] = {}
    if missing == "ssa":
        subspace = row.name if row.name in ("ssa", "mssa") else ("mssa" if row.channels == 2 else "ssa")
        fill_params = params if row.name == subspace else {k: v for k, v in params.items() if k == "period"}
        prepared, filling = _ssa_extras.fill_gaps(
            y, channels=row.channels, resolve=METHODS[subspace].resolve, params=fill_params
        )
    elif missing == "stl":
        if row.name not in STL_METHODS:
            raise ValueError(f"missing='stl' estimates gaps inside an STL fit: it needs method 'stl' or 'mstl', got {row.name!r}.")
        prepared = prepare_input(y, missing=KEEP_MISSING, channels=row.channels)
    elif missing in MISSING_POLICIES:
        prepared = prepare_input(y, missing=missing, channels=row.channels)
    else:
        raise ValueError(f"missing must be 'raise', 'interpolate', 'ssa' or 'stl', got {missing!r}.")
    settings = resolve_settings(row.name, prepared.values, params, index=prepared.index)
    raw = compute_scaled(row.compute, prepared.values, settings, row.name)
    if filling:
        raw = dataclasses.replace(raw, params={**raw.params, **filling})
    return wrap(row.name, prepared, raw)
