"""One chunk of many series: the work every engine of :func:`quorel.decompose_many` does.

A chunk is a run of consecutive series of the call's :class:`SeriesLayout`. :func:`run_chunk`
applies :func:`quorel.decompose`'s stages (prepare, resolve, compute) to each of its series and
writes the parts into rows of a float64 block, one row per field, each series at its offsets.
For "std" and "stdr" with a given period it is one native call per chunk
(``quorel._core.std_rows``), which writes the parts straight into the block with the same
arithmetic and runs without the interpreter lock.
"""

from __future__ import annotations

import dataclasses
import pickle
import threading
from typing import Any

import numpy as np

from quorel._batch_layout import SeriesLayout
from quorel._batch_result import BASE_FIELDS
from quorel._inputs import FloatArray, all_finite, any_scaled, compute_scaled, prepare_input
from quorel._methods import get_method, resolve_settings


@dataclasses.dataclass(frozen=True, slots=True)
class Job:
    """What every chunk of one call needs besides its series; small, pickled once per chunk.

    Attributes
    ----------
    method : str
        The method name.
    params : dict
        The caller's method settings.
    missing : str
        The missing-value policy.
    stop_at_failure : bool
        True for ``errors="raise"``: a chunk stops at its first failing series.
    fields : tuple of str
        The rows of the block: trend, season, residual, then the components every series is
        expected to have (1-D, one value per sample).
    keep_components : bool
        False when the result recomputes a series' components as it is looked up: the chunk
        then stores trend, season and residual only and reports no components.
    """

    method: str
    params: dict[str, Any]
    missing: str
    stop_at_failure: bool
    fields: tuple[str, ...]
    keep_components: bool = True


@dataclasses.dataclass(slots=True)
class ChunkReport:
    """What a chunk gives besides its parts.

    Attributes
    ----------
    params : list of dict or None
        The ``params`` of each series, None where it failed (or was not reached).
    n_missing : list of int
        How many values of each series were filled by ``missing="interpolate"``.
    filled : dict
        Position in the chunk -> the series after filling, for the series that had gaps.
    extra_components : dict
        Position in the chunk -> components that have no row of their own.
    absent_components : dict
        Position in the chunk -> names of component rows that series does not have.
    failures : list of (int, Exception)
        Position in the chunk and exception of each failed series.
    series_parts : dict
        Position in the chunk -> what that series' decomposition has beyond its rows: its
        ``seasons`` (one per period) and ``weights`` when the method gives them (stored only
        with the components), and its ``observed`` when that differs from the series that was
        decomposed (a transformed scale, estimated gaps).
    """

    params: list[dict[str, Any] | None]
    n_missing: list[int]
    filled: dict[int, FloatArray]
    extra_components: dict[int, dict[str, FloatArray]]
    absent_components: dict[int, list[str]]
    failures: list[tuple[int, Exception]]
    series_parts: dict[int, dict[str, Any]] = dataclasses.field(default_factory=dict)


def run_chunk(job: Job, layout: SeriesLayout, out: FloatArray, stop: threading.Event | None = None) -> ChunkReport:
    """Decompose every series of a chunk into ``out``, exactly as :func:`quorel.decompose` would.

    Parameters
    ----------
    job : Job
        The method, settings and policies of the call.
    layout : SeriesLayout
        The chunk's series, offsets counted from its first sample.
    out : ndarray
        The chunk's columns of the result block, shape ``(len(job.fields), samples)``; a failed
        series' columns, and a series' missing components, are NaN. With ``errors="raise"``
        the columns after the first failure are left unwritten.
    stop : threading.Event, optional
        Checked between series: once set, the chunk ends (its remaining series unreported).

    Returns
    -------
    ChunkReport
    """
    # Arrays rebuilt from a network message may sit at any byte offset; the kernels read whole
    # doubles, so their input must be aligned.
    if not layout.values.flags.aligned:
        layout = dataclasses.replace(layout, values=layout.values.copy())
    report = _native_rows(job, layout, out)
    if report is not None:
        return report
    finite = all_finite(layout.values)
    offsets = layout.offsets.tolist()
    n_series = len(offsets) - 1
    report = ChunkReport([None] * n_series, [0] * n_series, {}, {}, {}, [])
    component_rows = [(k, name) for k, name in enumerate(job.fields) if name not in BASE_FIELDS]
    compute = get_method(job.method).compute
    # resolve_settings reads the data only to infer a period; with the period given, the
    # settings depend on the length alone and are resolved once per length.
    shared_settings: dict[int, dict[str, Any]] | None = {} if job.params.get("period") is not None else None
    for i in range(n_series):
        if stop is not None and stop.is_set():
            break
        start, end = offsets[i], offsets[i + 1]
        columns = out[:, start:end]
        try:
            values = layout.values[start:end]
            if not finite and not np.isfinite(values).all():
                prepared = prepare_input(layout.user_series(i, values.copy()), missing=job.missing)
                values = prepared.values
                report.n_missing[i] = prepared.n_missing
                report.filled[i] = values
            if shared_settings is None:
                settings = resolve_settings(job.method, values, job.params, index=layout.series_index(i))
            else:
                settings = shared_settings.get(end - start) or shared_settings.setdefault(
                    end - start, resolve_settings(job.method, values, job.params)
                )
            raw = compute_scaled(compute, values, settings, job.method)
        except Exception as exc:  # one series failing is reported, whatever its kind
            report.failures.append((i, exc))
            columns[:] = np.nan
            if job.stop_at_failure:
                break
            continue
        report.params[i] = raw.params
        columns[0], columns[1], columns[2] = raw.trend, raw.season, raw.residual
        own: dict[str, Any] = {"observed": raw.observed} if raw.observed is not None else {}
        if job.keep_components and raw.seasons is not None:
            own["seasons"] = raw.seasons
        if job.keep_components and raw.weights is not None:
            own["weights"] = raw.weights
        if job.keep_components and raw.arrays:
            own["arrays"] = raw.arrays
        if own:
            report.series_parts[i] = own
        if not job.keep_components:
            continue
        components = raw.components
        if not component_rows:
            if components:
                report.extra_components[i] = components
            continue
        kept = 0
        for k, name in component_rows:
            part = components.get(name)
            if part is not None and part.shape == values.shape:
                columns[k] = part
                kept += 1
            else:
                columns[k] = np.nan
                if part is None:
                    report.absent_components.setdefault(i, []).append(name)
        if kept != len(components):
            report.extra_components[i] = {
                name: part for name, part in components.items() if name not in job.fields or part.shape != values.shape
            }
    return report


def chunk_task(job: Job, layout: SeriesLayout) -> tuple[FloatArray, ChunkReport]:
    """A chunk run in another process: its series in, its parts as one block and its report out.

    A failure whose exception cannot travel back (it does not pickle) is replaced by a
    RuntimeError that carries its type name and message.
    """
    out = np.empty((len(job.fields), layout.values.shape[0]))
    report = run_chunk(job, layout, out)
    for k, (position, exc) in enumerate(report.failures):
        try:
            pickle.loads(pickle.dumps(exc))
        except Exception:
            report.failures[k] = position, RuntimeError(f"{type(exc).__name__}: {exc}")
    return out, report


def has_native_rows(job: Job) -> bool:
    """Whether the job's chunks go through one native call (when their settings resolve and
    their series are finite)."""
    if job.params.get("period") is None:
        return False
    return (job.method in ("std", "stdr") and not job.keep_components) or job.method in ("stl", "mstl")


def _native_rows(job: Job, layout: SeriesLayout, out: FloatArray) -> ChunkReport | None:
    """The chunk in one native call, or None when it takes the per-series path."""
    if not has_native_rows(job) or any_scaled(layout.values, layout.offsets):
        return None
    return _stl_rows(job, layout, out) if job.method in ("stl", "mstl") else _std_rows(job, layout, out)


def _settings_by_length(job: Job, layout: SeriesLayout, lengths: Any) -> dict[int, dict[str, Any]] | None:
    """The settings of each length of the chunk (with given periods they depend on the length
    alone), or None when one does not resolve or asks for a transform: such chunks take the
    per-series path, which reports failures series by series."""
    by_length: dict[int, dict[str, Any]] = {}
    for length, first in zip(*np.unique(lengths, return_index=True), strict=True):
        start = int(layout.offsets[first])
        try:
            settings = resolve_settings(job.method, layout.values[start : start + int(length)], job.params)
        except Exception:  # reported per series by the general path
            return None
        if settings["model"] != "additive" or settings["lmbda"] is not None:
            return None
        by_length[int(length)] = settings
    return by_length


def _stl_rows(job: Job, layout: SeriesLayout, out: FloatArray) -> ChunkReport | None:
    """A chunk of stl or mstl with given periods in one native call (``quorel._core.stl_rows``).

    With the periods given, the settings depend on nothing but the series' length, and they
    are the same for every length that holds two cycles: the kernel decomposes each series
    exactly as :func:`quorel.decompose` does, writing trend and residual into the chunk's
    rows, and the seasons and weights into arrays of the chunk whose slices each series keeps.
    Series with missing values, transforms, or lengths the settings refuse take the
    per-series path, which handles or reports them.
    """
    from quorel import _core

    if not all_finite(layout.values):  # gaps: the per-series path fills or estimates them
        return None
    lengths = np.diff(layout.offsets)
    params_by_length = _settings_by_length(job, layout, lengths)
    if not params_by_length:
        return None
    shared = next(iter(params_by_length.values()))
    windows = ("period", "seasonal", "trend", "low_pass")
    if any([settings[name] for name in windows] != [shared[name] for name in windows] for settings in params_by_length.values()):
        return None
    periods, seasonals, trends, low_passes = (
        list(shared[name]) if isinstance(shared[name], list) else [shared[name]] for name in windows
    )
    total = int(layout.offsets[-1])
    seasons = np.empty((len(periods), total))
    weights = np.empty(total)
    settings = _core.StlSettings(
        periods=periods, seasonals=seasonals, trends=trends, low_passes=low_passes,
        seasonal_deg=shared["seasonal_deg"], trend_deg=shared["trend_deg"], low_pass_deg=shared["low_pass_deg"],
        seasonal_jump=shared["seasonal_jump"], trend_jump=shared["trend_jump"], low_pass_jump=shared["low_pass_jump"],
        inner_iter=shared["inner_iter"], outer_iter=shared["outer_iter"], iterate=shared["iterate"],
    )
    failed = _core.stl_rows(layout.values, layout.offsets, settings, out[0], seasons, out[2], weights)
    if failed:
        return None
    out[1] = seasons[0] if len(periods) == 1 else seasons.sum(axis=0)
    offsets = layout.offsets.tolist()
    report = ChunkReport([params_by_length[int(n)] for n in lengths], [0] * lengths.size, {}, {}, {}, [])
    if job.keep_components:
        for i in range(lengths.size):
            lo, hi = offsets[i], offsets[i + 1]
            report.series_parts[i] = {
                "seasons": {q: seasons[j, lo:hi] for j, q in enumerate(periods)}, "weights": weights[lo:hi],
            }
    return report


def _std_rows(job: Job, layout: SeriesLayout, out: FloatArray) -> ChunkReport | None:
    """A chunk of std or stdr with a given period in one native call, written into ``out``.

    The native loop runs the kernel :func:`quorel.decompose` calls, series by series with the
    same arithmetic, but leaves out the per-series packaging, which costs more than the
    decomposition itself. It applies when the settings depend on the length alone and every
    series can be decomposed, and it reports series with missing or infinite values; in
    those cases (None) the chunk takes the per-series path, which handles or reports them
    series by series.
    """
    from quorel import _core

    lengths = np.diff(layout.offsets)
    resolved = _settings_by_length(job, layout, lengths)
    if resolved is None:
        return None
    params_by_length: dict[int, dict[str, Any]] = {}
    for n, settings in resolved.items():
        if isinstance(settings["period"], list) or settings["robust"]:
            return None  # several periods or outliers: the per-series path
        period = int(settings["period"])
        tail = {"last_cycle_from": n - period} if n % period else {}
        params_by_length[n] = {**settings, "n_cycles": -(-n // period), "incomplete_cycle": bool(n % period), **tail}
    periods = np.empty(lengths.size, dtype=np.int64)
    for n, params in params_by_length.items():
        periods[lengths == n] = params["period"]
    cycle_lengths = np.minimum(periods, lengths)
    averages = np.empty(int(cycle_lengths.sum())) if job.method == "stdr" else None
    not_finite = _core.std_rows(layout.values, layout.offsets, periods, job.method.upper(), out[0], out[1], out[2], averages)
    if not_finite:  # missing values are handled (or reported) series by series
        return None
    shared = [params_by_length[int(n)] for n in lengths]
    if averages is not None:
        ends = np.cumsum(cycle_lengths).tolist()
        shared = [
            {**params, "average_seasonal_shape": averages[end - cycle : end].tolist()}
            for params, end, cycle in zip(shared, ends, cycle_lengths.tolist(), strict=True)
        ]
    return ChunkReport(list(shared), [0] * lengths.size, {}, {}, {}, [])
