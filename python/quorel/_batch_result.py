"""The result of :func:`quorel.decompose_many`: :class:`BatchDecomposition`."""

from __future__ import annotations

import dataclasses

from collections.abc import Hashable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from quorel._adjustment import plain_strength, strength
from quorel._batch_layout import BASE_FIELDS, SeriesLayout
from quorel._decompose import resolve_settings
from quorel._forecast_many import Decomposed, forecast_table
from quorel._inputs import FloatArray, PreparedInput
from quorel._missing import placed
from quorel._result import Decomposition, RawDecomposition, wrap
from quorel._scaling import compute_scaled
from quorel.methods import get_method

if TYPE_CHECKING:
    from quorel._batch_chunk import ChunkReport


class BatchDecomposition:
    """Many series decomposed with one method.

    A mapping from series label to :class:`~quorel.Decomposition` (in input order), plus the
    parts of all series stacked in the input's own shape.

    The series are those that were decomposed: with ``errors="collect"``, the series that
    failed are left out of ``len()``, iteration and indexing, and listed in :attr:`errors`.

    Attributes
    ----------
    method : str
        The method name.
    labels : list
        The labels of the decomposed series, in input order: row numbers for an array or a
        sequence, column names for a wide DataFrame, ids for a long DataFrame.
    errors : dict
        Label -> "ExceptionType: message" of every series that failed (empty unless
        ``errors="collect"``).
    exceptions : dict
        Label -> the exception itself of every series that failed.

    Notes
    -----
    ``result[key]`` accepts a label, or else a position among the decomposed series. The
    stacked parts (:attr:`observed`, :attr:`trend`, :attr:`season`, :attr:`residual`) need
    series of equal length; for series of different lengths use indexing or :meth:`to_frame`.

    For the methods whose decomposition costs about as much as copying its parts ("std",
    "stdr", "ma"), the components of a series are not stored: they are computed again from the
    series when it is looked up, and are identical to those of the first run.
    """

    def __init__(
        self,
        method: str,
        layout: SeriesLayout,
        fields: tuple[str, ...],
        block: FloatArray,
        observed: FloatArray,
        params: list[dict[str, Any] | None],
        n_missing: list[int],
        extra_components: Mapping[int, dict[str, FloatArray]],
        absent_components: Mapping[int, list[str]],
        exceptions: dict[Hashable, Exception],
        recompute_with: dict[str, Any] | None = None,
        series_parts: Mapping[int, dict[str, Any]] | None = None,
        inputs: Mapping[int, FloatArray] | None = None,
    ) -> None:
        self.method = method
        self._layout = layout
        self._rows = {name: block[k] for k, name in enumerate(fields)}
        self._rows[BASE_FIELDS[0]] = observed
        self._components = fields[len(BASE_FIELDS) - 1 :]
        self._params = params
        self._n_missing = n_missing
        self._extra = extra_components
        self._absent = absent_components
        self.exceptions = exceptions
        self.errors: dict[Hashable, str] = {label: f"{type(e).__name__}: {e}" for label, e in exceptions.items()}
        self._recompute_with = recompute_with
        self._series_parts = series_parts or {}
        self._inputs = inputs or {}
        self._positions = [i for i, p in enumerate(params) if p is not None]
        self.labels: list[Hashable] = [layout.labels[i] for i in self._positions]
        self._by_label: dict[Hashable, int] | None = None

    @classmethod
    def from_reports(
        cls,
        method: str,
        layout: SeriesLayout,
        fields: tuple[str, ...],
        block: FloatArray,
        reports: Mapping[int, ChunkReport],
        *,
        recompute_with: dict[str, Any] | None = None,
    ) -> BatchDecomposition:
        """Assemble the result from the parts in ``block`` (one row per field) and the chunks'
        reports (keyed by their first series).

        Given ``recompute_with`` (the caller's method settings), the components were not
        stored: a series' components are computed again, from its observed values, when the
        series is looked up.
        """
        params: list[dict[str, Any] | None] = [None] * layout.n_series
        n_missing = [0] * layout.n_series
        extra: dict[int, dict[str, FloatArray]] = {}
        absent: dict[int, list[str]] = {}
        exceptions: dict[Hashable, Exception] = {}
        series_parts: dict[int, dict[str, Any]] = {}
        inputs: dict[int, FloatArray] = {}  # the series decomposed, where observed shows another
        # The result's own copy: the layout's values may be the caller's memory (a C-ordered
        # float64 array is laid out as it is), which the caller may change later; values the
        # layout owns are kept as they are unless filled values or another scale go in.
        rewritten = any(report.filled or any("observed" in parts for parts in report.series_parts.values())
                        for report in reports.values())
        observed = layout.values if layout.owned and not rewritten else layout.values.copy()
        for start, report in reports.items():
            params[start : start + len(report.params)] = report.params
            n_missing[start : start + len(report.n_missing)] = report.n_missing
            for position, parts in report.extra_components.items():
                extra[start + position] = parts
            for position, names in report.absent_components.items():
                absent[start + position] = names
            for position, exc in report.failures:
                exceptions[layout.labels[start + position]] = exc
            for position, filled in report.filled.items():
                lo = int(layout.offsets[start + position])
                observed[lo : lo + filled.shape[0]] = filled
            for position, parts in report.series_parts.items():
                series_parts[start + position] = parts
                if "observed" in parts:
                    lo, hi = int(layout.offsets[start + position]), int(layout.offsets[start + position + 1])
                    inputs[start + position] = observed[lo:hi].copy()
                    observed[lo:hi] = parts["observed"]
        return cls(
            method, layout, fields, block, observed, params, n_missing, extra, absent, exceptions, recompute_with,
            series_parts, inputs,
        )

    # -- the mapping -------------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._positions)

    def __iter__(self) -> Iterator[Decomposition]:
        for position in self._positions:
            yield self._decomposition(position)

    def __getitem__(self, key: Hashable) -> Decomposition:
        return self._decomposition(self._position(key))

    def __contains__(self, key: object) -> bool:
        return isinstance(key, Hashable) and key in self._label_positions()

    def __repr__(self) -> str:
        length = self._layout.equal_length()
        shape = "lengths vary" if length is None else f"length {length}"
        failed = f", {len(self.errors)} failed" if self.errors else ""
        return f"BatchDecomposition(method={self.method!r}, {len(self)} series, {shape}{failed})"

    def items(self) -> Iterator[tuple[Hashable, Decomposition]]:
        """(label, decomposition) pairs in input order."""
        for position in self._positions:
            yield self._layout.labels[position], self._decomposition(position)

    @property
    def params(self) -> dict[Hashable, dict[str, Any]]:
        """Label -> the ``params`` of that series' decomposition (settings used, diagnostics)."""
        return {self._layout.labels[p]: self._series_params(p) for p in self._positions}

    @property
    def strength(self) -> dict[Hashable, dict[str, Any]]:
        """Label -> the strength of that series' trend and seasons (see :attr:`Decomposition.strength`)."""
        return {self._layout.labels[p]: self._strength(p, self._own_params(p)) for p in self._positions}

    def _strength(self, position: int, params: dict[str, Any]) -> dict[str, Any]:
        period = params.get("period")
        if isinstance(period, list):  # several seasons: the series' own, as its decomposition holds them
            return self._decomposition(position).strength
        lo, hi = int(self._layout.offsets[position]), int(self._layout.offsets[position + 1])
        rows = {name: self._rows[name][lo:hi] for name in ("trend", "season", "residual")}
        return strength(rows["trend"], {period: rows["season"]}, rows["residual"], params)

    def _label_positions(self) -> dict[Hashable, int]:
        if self._by_label is None:
            self._by_label = {self._layout.labels[p]: p for p in self._positions}
        return self._by_label

    def _position(self, key: Hashable) -> int:
        by_label = self._label_positions()
        if key in by_label:
            return by_label[key]
        if key in self.errors:
            raise KeyError(f"series {key!r} was not decomposed: {self.errors[key]}")
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool) and -len(self) <= key < len(self):
            return self._positions[int(key)]
        raise KeyError(f"no series {key!r}; the labels are {_show_labels(self.labels)}.")

    def _series_params(self, position: int) -> dict[str, Any]:
        params = self._own_params(position)
        params["strength"] = plain_strength(self._strength(position, params))
        if self._n_missing[position]:
            params.update(missing="interpolate", n_interpolated=self._n_missing[position])
        return params

    def _own_params(self, position: int) -> dict[str, Any]:
        """A copy of series ``position``'s params: series decomposed together may share them."""
        params = self._params[position]
        assert params is not None
        return {key: value.copy() if isinstance(value, np.ndarray) else value for key, value in params.items()}

    def _decomposition(self, position: int) -> Decomposition:
        """Series ``position`` as :func:`quorel.decompose` returns it (its own copies of the parts)."""
        layout = self._layout
        lo, hi = int(layout.offsets[position]), int(layout.offsets[position + 1])
        rows = {name: row[lo:hi].copy() for name, row in self._rows.items()}
        absent = self._absent.get(position, ())
        own = self._series_parts.get(position, {})
        seasons, weights, arrays = own.get("seasons"), own.get("weights"), own.get("arrays")
        if self._recompute_with is None:
            components = {name: rows[name] for name in self._components if name not in absent}
            components.update(self._extra.get(position, {}))
        else:
            again = self._recomputed(position, self._inputs.get(position, rows["observed"]))
            components, seasons, weights, arrays = again.components, again.seasons, again.weights, again.arrays
        raw = RawDecomposition(
            rows["trend"], rows["season"], rows["residual"], components, self._own_params(position),
            seasons=None if seasons is None else {period: part.copy() for period, part in seasons.items()},
            weights=None if weights is None else weights.copy(),
            arrays=None if arrays is None else {name: array.copy() for name, array in arrays.items()},
        )
        if layout.kind in ("array", "list"):
            prepared = PreparedInput(rows["observed"], "numpy", n_missing=self._n_missing[position])
        else:
            prepared = PreparedInput(
                rows["observed"], "series", index=layout.series_index(position), name=layout.labels[position],
                n_missing=self._n_missing[position],
            )
        return wrap(self.method, prepared, raw, get_method(self.method).results)

    def _recomputed(self, position: int, observed: FloatArray) -> RawDecomposition:
        """Series ``position`` decomposed again from its (filled) values, for its components,
        seasons and weights: the methods are deterministic, so they are the very ones the
        first run computed."""
        assert self._recompute_with is not None
        index = self._layout.series_index(position)
        n = observed.shape[0]
        seen = np.flatnonzero(np.isfinite(observed))
        start, stop = (int(seen[0]), int(seen[-1]) + 1) if seen.size else (0, n)
        whole = (start, stop) == (0, n)
        # Missing ends were left out of the fit (as decompose does): so they are again.
        inner = observed[start:stop]
        span_index = index if whole or index is None else index[start:stop]
        settings = resolve_settings(self.method, inner, self._recompute_with, index=span_index)
        raw = compute_scaled(get_method(self.method), inner, settings)
        if whole:
            return raw

        def pad(values: FloatArray) -> FloatArray:
            padded: FloatArray = placed(values, n, start, stop)
            return padded

        return dataclasses.replace(
            raw, components={name: pad(part) for name, part in raw.components.items()},
            seasons=None if raw.seasons is None else {q: pad(part) for q, part in raw.seasons.items()},
            weights=None if raw.weights is None else pad(raw.weights),
        )

    def forecast(self, h: int, level: float | Iterable[float] | None = None, *, n_jobs: int = 1, **options: Any) -> Any:
        """Every decomposed series forecast ``h`` steps, as one long table.

        Parameters
        ----------
        h : int
            Steps past the end of each series.
        level : float or sequence of float, optional
            Prediction-interval levels in percent.
        n_jobs : int
            Threads for the exponential-smoothing fits where all series are fitted in one
            native call; the results do not depend on it.
        **options
            As :meth:`Decomposition.forecast` takes them (``trend_model``, ``bias_adjust``).

        Returns
        -------
        pandas.DataFrame
            One row per series and step, in input order: the id, the time (each series'
            calendar continued; positions after the history for arrays), ``mean`` and
            ``lower_L``/``upper_L`` per level. Each series' rows equal
            ``result[label].forecast(h, level, **options).to_frame()``.
        """
        decomposed = Decomposed(
            self.method, self._layout, list(self._positions), self._params, self._rows["observed"],
            self._rows["season"], self._decomposition,
        )
        return forecast_table(decomposed, h, level, n_jobs=n_jobs, **options)

    # -- stacked parts -----------------------------------------------------------------------

    @property
    def observed(self) -> Any:
        """The decomposed series (after any filling), stacked like the input."""
        return self._stacked("observed")

    @property
    def trend(self) -> Any:
        """The trends, stacked like the input: an array of shape (series, samples) for array
        input, a DataFrame of the same index and columns for a wide DataFrame."""
        return self._stacked("trend")

    @property
    def season(self) -> Any:
        """The seasons, stacked like the input (see :attr:`trend`)."""
        return self._stacked("season")

    @property
    def residual(self) -> Any:
        """The residuals, stacked like the input (see :attr:`trend`)."""
        return self._stacked("residual")

    def _stacked(self, name: str) -> Any:
        layout = self._layout
        length = layout.equal_length()
        if length is None:
            raise ValueError(
                f"the series have different lengths, so {name} cannot be stacked; "
                "use result[label] for one series or result.to_frame() for all."
            )
        # Read-only views: the rows are the storage of every series' parts.
        part = self._rows[name].reshape(layout.n_series, length).view()
        part.flags.writeable = False
        if layout.kind in ("array", "list"):
            return part
        import pandas as pd

        if layout.kind == "wide":
            columns = pd.Index(layout.labels, name=layout.id_name)
            return pd.DataFrame(part.T, index=layout.index, columns=columns, copy=False)
        times = layout.times.reshape(layout.n_series, length)
        if not (times == times[:1]).all():
            raise ValueError(
                f"the series have different times, so {name} cannot be stacked on one index; "
                "use result[label] for one series or result.to_frame() for all."
            )
        index = pd.Index(times[0], name=layout.time_name)
        return pd.DataFrame(part.T, index=index, columns=pd.Index(layout.labels, name=layout.id_name), copy=False)

    def to_frame(self) -> Any:
        """Every decomposed series in long format.

        Returns
        -------
        pandas.DataFrame
            One row per sample of each decomposed series, in input order, with columns: the id
            (``id_col`` for a long input, else ``"id"``), the time (``time_col``, the index
            name, or ``"time"``; sample numbers for arrays), ``observed``, ``trend``,
            ``season`` and ``residual``; and ``period``, each series' own, when the periods were
            left to be found per series (float64, or a list per row where some series have
            several).
        """
        import pandas as pd

        layout = self._layout
        keep = np.zeros(layout.offsets[-1], dtype=bool)
        lengths = layout.lengths()
        for p in self._positions:
            keep[layout.offsets[p] : layout.offsets[p + 1]] = True
        labels = np.empty(layout.n_series, dtype=object)
        labels[:] = layout.labels
        ids = np.repeat(labels, lengths)[keep]
        if layout.kind == "long":
            times: Any = layout.times[keep]
        elif layout.kind == "wide":
            times = np.tile(np.asarray(layout.index), layout.n_series)[keep]
        else:
            starts = np.repeat(layout.offsets[:-1], lengths)
            times = (np.arange(layout.offsets[-1]) - starts)[keep]
        id_name = layout.id_name if layout.kind == "long" and layout.id_name is not None else "id"
        time_name = layout.time_name if layout.time_name is not None else "time"
        columns: dict[Hashable, Any] = {id_name: ids, time_name: times}
        for name in BASE_FIELDS:
            columns[name] = self._rows[name][keep]
        period = self.period_column()
        if period is not None:
            columns["period"] = period
        return pd.DataFrame(columns)

    def series_periods(self) -> list[list[float]] | None:
        """The periods of each decomposed series (in order), or None when the call gave them:
        then they are the same for every series."""
        found: list[list[float]] = []
        derived = False
        for position in self._positions:
            params = self._params[position]
            assert params is not None
            derived = derived or not str(params.get("period_source", "given")).startswith("given")
            period: Any = params.get("period")
            found.append([float(q) for q in period] if isinstance(period, list) else [float(period)])
        return found if derived else None

    def period_column(self) -> Any:
        """The period of every sample's series, laid out like the rows of :meth:`to_frame`:
        float64 when every series has one period, else one list per sample; None when the call
        gave the periods."""
        periods = self.series_periods()
        if periods is None:
            return None
        counts = self._layout.lengths()[self._positions]
        if all(len(q) == 1 for q in periods):
            return np.repeat(np.array([q[0] for q in periods], dtype=np.float64), counts)
        lists = np.empty(len(periods), dtype=object)
        lists[:] = periods
        return np.repeat(lists, counts)


def _show_labels(labels: list[Hashable]) -> str:
    shown = ", ".join(repr(label) for label in labels[:5])
    return f"[{shown}{', ...' if len(labels) > 5 else ''}] ({len(labels)} series)"
