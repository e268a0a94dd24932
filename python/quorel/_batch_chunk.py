"""One chunk of many series: the work every engine of :func:`quorel.decompose_many` does.

A chunk is a run of consecutive series of the call's :class:`SeriesLayout`. :func:`run_chunk`
applies :func:`quorel.decompose`'s stages (prepare, resolve, compute) to each of its series and
writes the parts into rows of a float64 block, one row per field, each series at its offsets.
For a method whose row has native rows (std and stdr, stl and mstl) with a given period it is
one native call per chunk, which writes the parts straight into the block with the same
arithmetic and runs without the interpreter lock.
"""

from __future__ import annotations

import dataclasses
import pickle
import threading
from typing import Any

import numpy as np

from quorel import _evidence
from quorel._batch_layout import BASE_FIELDS, SeriesLayout
from quorel._decompose import check_parameter_names, decompose_raw, resolve_settings
from quorel._inputs import FloatArray, all_finite, prepare_input
from quorel._periods import derive_periods
from quorel._scaling import any_scaled, compute_scaled
from quorel.methods import get_method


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
    settings_of = _SettingsCache(job, layout)
    # Series whose settings allow it go through the method's native rows in runs of
    # consecutive series, one call per run (the periods derived per series, each run sharing
    # its settings per length).
    native = _takes_native_rows(job) and not any_scaled(layout.values, layout.offsets)
    run = _Run()
    for i in range(n_series):
        if stop is not None and stop.is_set():
            break
        start, end = offsets[i], offsets[i + 1]
        try:
            values = layout.values[start:end]
            gaps = not finite and not np.isfinite(values).all()
            if gaps and (np.isnan(values[0]) or np.isnan(values[-1])):
                # Missing ends are left out, not invented: the one-series path as it is.
                if not run.flush(job, layout, out, report) or not _compute_one(job, layout, out, report, i, values, None):
                    break
                continue
            if gaps:
                prepared = prepare_input(layout.user_series(i, values.copy()), missing=job.missing)
                values = prepared.values
                report.n_missing[i] = prepared.n_missing
                report.filled[i] = values
            settings, shared = settings_of(i, values)
        except Exception as exc:  # one series failing is reported, whatever its kind
            if not run.flush(job, layout, out, report):
                break
            report.failures.append((i, exc))
            out[:, start:end] = np.nan
            if job.stop_at_failure:
                break
            continue
        if native and not gaps and settings["model"] == "additive" and settings["lmbda"] is None:
            if not run.joins(shared, end - start) and not run.flush(job, layout, out, report):
                break
            run.add(i, shared, end - start, None if shared is settings else settings)
            continue
        if not run.flush(job, layout, out, report) or not _compute_one(job, layout, out, report, i, values, settings):
            break
    run.flush(job, layout, out, report)
    return report


class _SettingsCache:
    """The settings of each series of a chunk, resolved once per what they depend on.

    With the period given, the settings depend on the length alone. Without it, each series'
    periods are derived from its own values and index (the evidence stays per series), and the
    settings depend on those periods and the length: they are resolved once per distinct pair.
    A long table's series that share their times share one index, which carries the frequency
    pandas infers from the times: it is inferred once. The calendar's seasonal strengths of the
    finite series sharing an index and a length are measured together, one native call per
    block of them (:func:`quorel._evidence.seasonal_strength_rows`), and each series' evidence
    is then weighed on its own as :func:`quorel.decompose` weighs it.
    """

    def __init__(self, job: Job, layout: SeriesLayout) -> None:
        self.job = job
        self.layout = layout
        self.given = job.params.get("period") is not None
        self.settings: dict[Any, dict[str, Any]] = {}
        self.sources: dict[Any, str] = {}
        self.indexes: dict[tuple[Any, ...], list[tuple[Any, Any]]] = {}
        # (id of a shared index, length) -> position in the chunk -> its calendar strengths.
        self.strengths: dict[tuple[int, int], dict[int, list[float]]] = {}
        # Series of one length whose times are the first series' (the usual long table) are
        # found at once; the others are looked up by their times.
        self.as_first: Any = None
        self.first_index: Any = None
        length = layout.equal_length()
        if not self.given and layout.kind == "long" and length and layout.n_series > 1:
            block = layout.times.reshape(layout.n_series, length)
            self.as_first = (block == block[0]).all(axis=1)

    def __call__(self, i: int, values: FloatArray) -> tuple[dict[str, Any], dict[str, Any]]:
        """Series ``i``'s settings, and the settings it shares with the series of its periods
        and length (the same dict, or the same but for ``period_source``)."""
        n = values.shape[0]
        if self.given:
            key: Any = n
            found = self.settings.get(key)
            if found is None:
                found = self.settings[key] = resolve_settings(self.job.method, values, self.job.params)
            return found, found
        check_parameter_names(self.job.method, self.job.params)  # a wrong call, before any series' evidence
        index = self.index(i)
        derived = derive_periods(values, index, self.measured(i, n, index))
        key = (derived.periods, n)
        found = self.settings.get(key)
        if found is None:
            params = {**self.job.params, "period": derived}
            found = self.settings[key] = resolve_settings(self.job.method, values, params, index=index)
            self.sources[key] = derived.source
            return found, found
        first = self.sources[key]
        if derived.source == first:
            return found, found
        # The same periods found on other evidence (its own measured strengths): the same
        # settings, this series' own record of where its periods came from.
        return {**found, "period_source": derived.source + found["period_source"][len(first) :]}, found

    def measured(self, i: int, n: int, index: Any) -> list[float] | None:
        """Series ``i``'s calendar strengths, measured with those of the chunk's other finite
        series of ``n`` samples that share its ``index`` (when it is shared), or None."""
        if self.layout.kind == "wide":
            sharing = np.ones(self.layout.n_series, dtype=bool)
        elif self.as_first is not None and index is self.first_index:
            sharing = self.as_first
        else:
            return None
        key = (id(index), n)
        found = self.strengths.get(key)
        if found is None:
            found = self.strengths[key] = self._measure(sharing & (self.layout.lengths() == n), n, index)
        return found.get(i)

    def _measure(self, sharing: Any, n: int, index: Any) -> dict[int, list[float]]:
        periods = _evidence.tested_periods(index, n)
        members = np.flatnonzero(sharing)
        if not periods or members.size < 2:
            return {}
        strengths, measured = _evidence.seasonal_strength_rows(self.layout.values, self.layout.offsets[members], n, periods)
        return {int(i): row for i, row in zip(members[measured], strengths[measured].tolist(), strict=True)}

    def index(self, i: int) -> Any:
        layout = self.layout
        if layout.kind != "long":
            return layout.series_index(i)
        if self.as_first is not None and self.as_first[i]:
            if self.first_index is None:
                self.first_index = self.index_of(0)
            return self.first_index
        return self.index_of(i)

    def index_of(self, i: int) -> Any:
        layout = self.layout
        lo, hi = int(layout.offsets[i]), int(layout.offsets[i + 1])
        times = layout.times[lo:hi]
        if hi == lo:
            return layout.series_index(i)
        # Plain Python values as the key: NumPy's datetime scalars hash slowly.
        ends = [t.item() if isinstance(t, np.generic) else t for t in (times[0], times[-1])]
        shelf = self.indexes.setdefault((hi - lo, *ends), [])
        for known, index in shelf:
            if np.array_equal(known, times):
                return index
        index = _with_frequency(layout.series_index(i))
        shelf.append((times, index))
        return index


def _with_frequency(index: Any) -> Any:
    """A time index with the frequency pandas infers from its times set as its own, so that the
    series sharing it do not each look it up again (the frequency is the same either way)."""
    import pandas as pd

    if isinstance(index, (pd.DatetimeIndex, pd.TimedeltaIndex)) and index.freq is None:
        try:
            inferred = index.inferred_freq
        except (TypeError, ValueError):
            return index
        if inferred is not None:
            return type(index)(index, freq=inferred)
    return index


class _Run:
    """Consecutive series waiting for one native call: the same periods, one settings per length."""

    def __init__(self) -> None:
        self.first = -1
        self.last = -1
        self.by_length: dict[int, dict[str, Any]] = {}
        self.own: dict[int, dict[str, Any]] = {}

    def joins(self, settings: dict[str, Any], n: int) -> bool:
        """Whether a series of ``n`` samples with ``settings`` can join the run."""
        if self.first < 0:
            return True
        if settings["period"] != next(iter(self.by_length.values()))["period"]:
            return False
        return self.by_length.get(n, settings) is settings

    def add(self, i: int, settings: dict[str, Any], n: int, own: dict[str, Any] | None = None) -> None:
        """Series ``i`` of ``n`` samples joins with the shared ``settings`` (and its ``own``,
        which differ in their record of where the periods came from)."""
        if self.first < 0:
            self.first = i
        self.last = i
        self.by_length[n] = settings
        if own is not None:
            self.own[i] = own

    def flush(self, job: Job, layout: SeriesLayout, out: FloatArray, report: ChunkReport) -> bool:
        """The run in one native call (each series on its own when the method declines it); the
        run is empty afterwards. False when a series failed and the chunk stops at failures."""
        if self.first < 0:
            return True
        first, last, by_length, own = self.first, self.last, self.by_length, self.own
        self.first, self.last, self.by_length, self.own = -1, -1, {}, {}
        lo, hi = int(layout.offsets[first]), int(layout.offsets[last + 1])
        native_rows = get_method(job.method).native_rows
        assert native_rows is not None
        offsets = layout.offsets[first : last + 2] - lo
        done = native_rows(layout.values[lo:hi], offsets, by_length, out[:, lo:hi], job.keep_components)
        if done is None:
            for i in range(first, last + 1):
                start, end = int(layout.offsets[i]), int(layout.offsets[i + 1])
                settings = own.get(i, by_length[end - start])
                if not _compute_one(job, layout, out, report, i, layout.values[start:end], settings):
                    return False
            return True
        params, series_parts = done
        for i, settings in own.items():
            params[i - first] = {**params[i - first], "period_source": settings["period_source"]}
        report.params[first : last + 1] = params
        for k, parts in series_parts.items():
            report.series_parts[first + k] = parts
        return True


def _compute_one(
    job: Job, layout: SeriesLayout, out: FloatArray, report: ChunkReport, i: int, values: FloatArray,
    settings: dict[str, Any] | None,
) -> bool:
    """Series ``i`` decomposed on its own into its columns of ``out``; False when it failed and
    the chunk stops at a failure. Without ``settings``, ``values`` are the series as given,
    missing values included, and go through :func:`quorel.decompose`'s own stages."""
    start, end = int(layout.offsets[i]), int(layout.offsets[i + 1])
    columns = out[:, start:end]
    try:
        if settings is None:
            raw, prepared, decomposed = decompose_raw(layout.user_series(i, values.copy()), job.method, job.missing, job.params)
            report.n_missing[i] = prepared.n_missing
            report.filled[i] = decomposed
        else:
            raw = compute_scaled(get_method(job.method), values, settings)
    except Exception as exc:  # one series failing is reported, whatever its kind
        report.failures.append((i, exc))
        columns[:] = np.nan
        return not job.stop_at_failure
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
        return True
    components = raw.components
    component_rows = [(k, name) for k, name in enumerate(job.fields) if name not in BASE_FIELDS]
    if not component_rows:
        if components:
            report.extra_components[i] = components
        return True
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
    return True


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
    return job.params.get("period") is not None and _takes_native_rows(job)


def _takes_native_rows(job: Job) -> bool:
    """Whether the method's native rows serve the job (given settings it accepts)."""
    row = get_method(job.method)
    return row.native_rows is not None and (row.native_rows_with_components or not job.keep_components)


def _native_rows(job: Job, layout: SeriesLayout, out: FloatArray) -> ChunkReport | None:
    """The chunk in one native call (the method row's ``native_rows``), or None when it takes
    the per-series path."""
    native_rows = get_method(job.method).native_rows
    if native_rows is None or not has_native_rows(job) or any_scaled(layout.values, layout.offsets):
        return None
    lengths = np.diff(layout.offsets)
    settings_by_length = _settings_by_length(job, layout, lengths)
    if settings_by_length is None:
        return None
    done = native_rows(layout.values, layout.offsets, settings_by_length, out, job.keep_components)
    if done is None:
        return None
    params, series_parts = done
    return ChunkReport(list(params), [0] * lengths.size, {}, {}, {}, [], series_parts)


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
