"""Forecasts of many series at once: :meth:`BatchDecomposition.forecast` as a long table.

The table has one row per series and future step: the id, the time (the series' calendar
continued, or positions after the history for arrays), ``mean`` and ``lower_L``/``upper_L`` per
level, the same columns as :meth:`Forecast.to_frame` gives for one series.

Two paths give the same numbers as :meth:`Decomposition.forecast` on each series alone:

* the rows path, where the settings allow it (one period, additive model without Box-Cox, an
  exponential-smoothing trend model, no intervals, no bias adjustment): the seasons are
  continued for all series in one NumPy step (each season's last full cycle repeated), and the
  seasonally adjusted rows are fitted and forecast in one native call per chunk of series
  (:func:`quorel._ets.fit_ets_rows`, which fits each row exactly as :func:`~quorel._ets.fit_ets`
  fits it alone) on ``n_jobs`` threads without the interpreter lock;
* otherwise each series' own :meth:`Decomposition.forecast`, in input order.

The forecast's own options are declared here once (:data:`OPTIONS`); the command line builds
its ``--horizon``, ``--level``, ``--trend-model`` and ``--bias-adjust`` from them.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Hashable, Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from quorel._defaults import whole
from quorel._ets import check_levels, ets_models, fit_ets_rows
from quorel._forecast import _level_label, future_index
from quorel._params import Param

if TYPE_CHECKING:
    from quorel._batch_layout import SeriesLayout
    from quorel._forecast import Forecast
    from quorel._inputs import FloatArray
    from quorel._result import Decomposition


@dataclasses.dataclass(frozen=True)
class Decomposed:
    """What a forecast of many series reads from :class:`~quorel.BatchDecomposition`.

    Attributes
    ----------
    method : str
        The method's name.
    layout : SeriesLayout
        The series end to end, their labels and times.
    positions : list of int
        The decomposed series (by position in the layout), in input order.
    params : list of dict or None
        Each series' params (None for a series that failed).
    observed, season : ndarray
        The decomposed series and their seasons, end to end as the layout lays them.
    decomposition : callable
        Series position -> its :class:`~quorel.Decomposition`.
    """

    method: str
    layout: SeriesLayout
    positions: list[int]
    params: list[dict[str, Any] | None]
    observed: FloatArray
    season: FloatArray
    decomposition: Callable[[int], Decomposition]

HORIZON = Param("horizon", "int", "forecast steps past the end of each series", low=1)
LEVEL = Param("level", "float", "a prediction-interval level in percent (repeat it for several)", low=0, high=100, open_low=True)
TREND_MODEL = Param(
    "trend_model", "choice",
    "the model of the seasonally adjusted series: auto (the smallest AICc among ETS ANN, AAdN and AAN), ets:ANN ... ets:MAdN, "
    "naive, drift or recurrent (ssa, mssa)",
    default="auto",
    choices=("auto", "ets:ANN", "ets:AAN", "ets:AAdN", "ets:MNN", "ets:MAN", "ets:MAdN", "naive", "drift", "recurrent"),
)
BIAS_ADJUST = Param("bias_adjust", "bool", "back-transformed forecasts give the mean rather than the median", default=False)
OPTIONS = (HORIZON, LEVEL, TREND_MODEL, BIAS_ADJUST)

# The methods whose one-period season is continued by repeating its last cycle and whose
# adjusted series is observed minus season.
_ROWS_METHODS = frozenset({"stl", "std", "stdr", "ma"})


def forecast_columns(levels: Sequence[float]) -> list[str]:
    """The forecast columns: ``mean``, then ``lower_L`` and ``upper_L`` per level."""
    columns = ["mean"]
    for level in levels:
        label = _level_label(level)
        columns += [f"lower_{label}", f"upper_{label}"]
    return columns


def forecast_table(
    batch: Decomposed,
    h: int,
    level: float | Iterable[float] | None = None,
    *,
    n_jobs: int = 1,
    **options: Any,
) -> Any:
    """Every decomposed series of ``batch`` forecast ``h`` steps, as one long DataFrame.

    See :meth:`quorel.BatchDecomposition.forecast`, which hands in what it holds as ``batch``.
    """
    import pandas as pd

    steps = whole("h", h, 1)
    levels = check_levels(level)
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, int) or n_jobs < 1:
        raise ValueError(f"n_jobs must be a whole number >= 1; got {n_jobs!r}.")
    positions = list(batch.positions)
    rows = _rows_forecast(batch, positions, steps, levels, n_jobs, options)
    if rows is None:
        rows = _series_forecasts(batch, positions, steps, levels, options)
    values, times = rows
    layout = batch.layout
    labels = np.empty(len(positions), dtype=object)
    labels[:] = [layout.labels[p] for p in positions]
    id_name = layout.id_name if layout.kind == "long" and layout.id_name is not None else "id"
    time_name = layout.time_name if layout.time_name is not None else "time"
    columns: dict[Hashable, Any] = {id_name: np.repeat(labels, steps), time_name: times}
    for k, name in enumerate(forecast_columns(levels)):
        columns[name] = values[:, k, :].reshape(-1)
    return pd.DataFrame(columns)


def series_forecast(decomposition: Decomposition, h: int, levels: Sequence[float], options: dict[str, Any]) -> Forecast:
    """``decomposition.forecast(h, level, **options)``: one series' forecast, as the table's rows repeat it."""
    forecast: Any = decomposition.forecast  # forecast(h, level=None, *, trend_model, bias_adjust)
    result: Forecast = forecast(h, list(levels) or None, **options)
    return result


def _future_times(batch: Decomposed, positions: list[int], steps: int) -> Any:
    """The future labels of every series end to end (positions after each history for arrays)."""
    layout = batch.layout
    lengths = layout.lengths()
    if layout.kind in ("array", "list"):
        return (np.asarray([lengths[p] for p in positions], dtype=np.int64)[:, None] + np.arange(steps)).reshape(-1)
    if layout.kind == "wide":
        future = np.asarray(future_index(layout.index, steps))
        return np.tile(future, len(positions))
    futures = [np.asarray(future_index(layout.series_index(p), steps)) for p in positions]
    return np.concatenate(futures) if futures else np.empty(0)


def _series_forecasts(
    batch: Decomposed, positions: list[int], steps: int, levels: tuple[float, ...], options: dict[str, Any]
) -> tuple[Any, Any]:
    """Each series' own Decomposition.forecast, stacked: (series, columns, steps) and the times."""
    names = forecast_columns(levels)
    values = np.empty((len(positions), len(names), steps))
    times = []
    for i, position in enumerate(positions):
        frame = series_forecast(batch.decomposition(position), steps, levels, options).to_frame()
        values[i] = frame[names].to_numpy(dtype=np.float64).T
        times.append(np.asarray(frame.index))
    return values, (np.concatenate(times) if times else np.empty(0))


def _rows_forecast(
    batch: Decomposed,
    positions: list[int],
    steps: int,
    levels: tuple[float, ...],
    n_jobs: int,
    options: dict[str, Any],
) -> tuple[Any, Any] | None:
    """The one-native-call path, or None where the settings need each series' own forecast."""
    trend_model = options.get("trend_model", TREND_MODEL.default)
    if (
        levels
        or set(options) - {"trend_model", "bias_adjust"}
        or options.get("bias_adjust", False)
        or batch.method not in _ROWS_METHODS
        or not isinstance(trend_model, str)
        or not (trend_model == "auto" or trend_model.startswith("ets:"))
        or not positions
    ):
        return None
    ets_models(trend_model)  # an unknown ETS name is refused here, as one series refuses it
    periods = []
    for position in positions:
        params = batch.params[position]
        assert params is not None
        period = params.get("period")
        if (
            not isinstance(period, (int, np.integer))
            or params.get("model", "additive") != "additive"
            or params.get("lmbda") is not None
        ):
            return None
        periods.append(int(period))
    layout = batch.layout
    offsets = layout.offsets
    starts = np.asarray([offsets[p] for p in positions], dtype=np.int64)
    ends = np.asarray([offsets[p + 1] for p in positions], dtype=np.int64)
    observed, season = batch.observed, batch.season
    if len(positions) == layout.n_series:
        adjusted = observed - season
    else:
        take = np.concatenate([np.arange(a, b) for a, b in zip(starts, ends)])
        adjusted = observed[take] - season[take]
    lengths = ends - starts
    fits = fit_ets_rows(adjusted, lengths, model=trend_model, h=steps, level=None, n_jobs=n_jobs)
    if fits.failed:
        label = layout.labels[positions[fits.failed[0]]]
        raise ValueError(
            f"the seasonally adjusted series {label!r} cannot be fitted by trend_model={trend_model!r} "
            "(too short, or not positive for a multiplicative-error model)."
        )
    # Each season's last full cycle repeated: step j continues at end - period + (j mod period).
    period = np.asarray(periods, dtype=np.int64)
    cycle = np.arange(steps, dtype=np.int64)[None, :] % period[:, None]
    continued = season[(ends - period)[:, None] + cycle]
    values = (fits.mean + continued)[:, None, :]
    return values, _future_times(batch, positions, steps)


# ---------------------------------------------------------------------------------------------
# Dask DataFrames: the forecast table computed partition by partition on the cluster


@dataclasses.dataclass(frozen=True)
class PartitionDecomposition:
    """How each partition of a long Dask DataFrame is decomposed (what its forecast repeats).

    Attributes
    ----------
    decompose_many : callable
        :func:`quorel.decompose_many` (handed in: this module sits below it).
    method, missing : str
        The method and the missing-value rule.
    params : dict
        The method's settings as given.
    id_col, time_col, value_col : hashable
        The columns.
    on_index : bool
        Whether the ids are the partitions' index.
    """

    decompose_many: Callable[..., Any]
    method: str
    missing: str
    params: dict[str, Any]
    id_col: Hashable
    time_col: Hashable
    value_col: Hashable
    on_index: bool

    def run(self, part: Any) -> Any:
        """The partition's series decomposed in this process (the result of ``decompose_many``),
        or None for an empty partition."""
        if self.on_index:
            part = part.reset_index()
        if len(part) == 0:
            return None
        return self.decompose_many(
            part, self.method, engine="serial", missing=self.missing, id_col=self.id_col, time_col=self.time_col,
            value_col=self.value_col, **self.params,
        )


def empty_partition(dtypes: list[tuple[Hashable, Any]]) -> Any:
    """A partition without rows, of the columns and dtypes ``dtypes``."""
    import pandas as pd

    return pd.DataFrame({name: pd.Series([], dtype=dtype) for name, dtype in dtypes})


@dataclasses.dataclass(frozen=True)
class DaskRecipe:
    """A long Dask DataFrame ready to decompose: its series, each whole in one partition, the
    decomposition of a partition and the id and time dtypes of the results."""

    frame: Any
    decomposition: PartitionDecomposition
    id_dtype: Any
    time_dtype: Any

    def forecast(self, h: int, level: float | Iterable[float] | None = None, **options: Any) -> Any:
        """The lazy forecast table of every series (see :func:`decomposed_dask_frame`)."""
        import pandas as pd

        from quorel._decomposition_forecast import _trend_model
        from quorel.methods import get_method

        steps = whole("h", h, 1)
        levels = check_levels(level)
        unknown = sorted(set(options) - {"trend_model", "bias_adjust"}, key=str)
        if unknown:
            raise ValueError(
                f"forecast() of a Dask DataFrame takes trend_model and bias_adjust, got {unknown[0]}={options[unknown[0]]!r}."
            )
        how = self.decomposition
        _trend_model(get_method(how.method), options.get("trend_model", TREND_MODEL.default))  # refused here, not on a worker
        if not isinstance(options.get("bias_adjust", False), bool):
            raise ValueError(f"bias_adjust must be True or False, got {options['bias_adjust']!r}.")
        empty: dict[Hashable, Any] = {how.id_col: pd.Series([], dtype=self.id_dtype), how.time_col: pd.Series([], dtype=self.time_dtype)}
        empty.update({name: pd.Series([], dtype="float64") for name in forecast_columns(levels)})
        meta = pd.DataFrame(empty)
        out = self.frame.map_partitions(
            forecast_partition, how, steps, levels, options, list(meta.dtypes.items()),
            meta=meta, align_dataframes=False, enforce_metadata=False,
        )
        return out.clear_divisions()  # each partition's rows are numbered afresh


def forecast_partition(
    part: Any, how: PartitionDecomposition, steps: int, levels: tuple[float, ...], options: dict[str, Any],
    dtypes: list[tuple[Hashable, Any]],
) -> Any:
    """One partition's series (each whole in it) decomposed and forecast in this process, as a
    table of the columns and dtypes ``dtypes``."""
    result = how.run(part)
    if result is None:
        return empty_partition(dtypes)
    table = result.forecast(steps, list(levels) or None, **options)
    return table.astype(dict(dtypes), copy=False)


_FRAME_CLASSES: dict[type, type] = {}


def decomposed_dask_frame(parts: Any, recipe: DaskRecipe) -> Any:
    """``parts`` (the lazy table of the decomposed series) as a Dask DataFrame that also forecasts.

    Its class derives from the Dask DataFrame's own and adds ``forecast(h, level=None, *,
    trend_model, bias_adjust)``: a lazy Dask DataFrame with one row per series and future step
    (the id, the time, ``mean``, ``lower_L``/``upper_L`` per level; columns and dtypes known
    without computing), each partition's series decomposed again and forecast where they live,
    equal to :meth:`quorel.Decomposition.forecast` of each series alone. Every other operation
    gives a plain Dask DataFrame, as Dask's own do.
    """
    base = type(parts)
    cls = _FRAME_CLASSES.get(base)
    if cls is None:

        def forecast(self: Any, h: int, level: float | Iterable[float] | None = None, **options: Any) -> Any:
            made = self._quorel_recipe.forecast(h, level, **options)
            return made

        forecast.__doc__ = decomposed_dask_frame.__doc__
        cls = type("DecomposedDaskFrame", (base,), {"forecast": forecast, "__module__": __name__})
        _FRAME_CLASSES[base] = cls
    expr = getattr(parts, "expr", None)
    if expr is not None:
        out = cls(expr)
    else:  # Dask's legacy collection (query planning off: dask-expr not installed)
        out = cls(parts.dask, parts._name, parts._meta, parts.divisions)
    object.__setattr__(out, "_quorel_recipe", recipe)
    return out
