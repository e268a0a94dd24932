"""Tables of other libraries in :func:`quorel.decompose_many`: Polars, Arrow and Dask DataFrames.

Each kind comes back as the same kind of table, in long form: one row per sample of each
decomposed series, with the columns of :func:`table_schema`.

- A ``polars.DataFrame``/``LazyFrame`` or a ``pyarrow.Table`` is read through Arrow: the value
  column's buffer is used as it is where its type allows (float64 without nulls), the ids are
  dictionary-encoded rather than turned into Python objects, and the laid-out series go
  through the in-memory long-table path, so every engine works on them as on a pandas table.
  The parts come back as Arrow arrays over the result's own storage.
- A ``dask.dataframe.DataFrame`` stays on the cluster: the table is shuffled by id once
  (unless its index already is the id with known divisions, so that no series spans two
  partitions), and each partition is decomposed where it lives by the in-memory path with
  ``engine="serial"``. The result is a lazy Dask DataFrame whose columns and dtypes are known
  without computing anything; nothing but the task graph passes through the client. Its
  ``forecast(h, level)`` is the lazy forecast table, made in the same way.

Every optional library is imported only here, and only when its kind of table is passed.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from quorel._batch_layout import BASE_FIELDS
from quorel._batch_memory import Footprint, check_batch_memory, table_footprint
from quorel._forecast_many import DaskRecipe, PartitionDecomposition, decomposed_dask_frame, empty_partition
from quorel._inputs import all_finite
from quorel.methods import get_method

if TYPE_CHECKING:
    from quorel._batch_result import BatchDecomposition

# decompose_many itself, handed in by its caller (this module sits below it).
Run = Callable[..., "BatchDecomposition"]

# Libraries whose tables decompose_many takes here, by the top-level module of their types.
TABLE_LIBRARIES = ("polars", "pyarrow", "dask", "dask_expr")


def table_library(data: object) -> str | None:
    """"polars", "arrow" or "dask" for a table this module takes, else None."""
    root = type(data).__module__.partition(".")[0]
    if root not in TABLE_LIBRARIES:
        return None
    if root == "polars":
        import polars as pl

        return "polars" if isinstance(data, (pl.DataFrame, pl.LazyFrame)) else None
    if root == "pyarrow":
        import pyarrow as pa

        return "arrow" if isinstance(data, pa.Table) else None
    from dask.dataframe import DataFrame  # type: ignore[attr-defined]

    return "dask" if isinstance(data, DataFrame) else None


# ---------------------------------------------------------------------------------------------
# The columns of a result table


def table_schema(method: str, params: Mapping[str, Any]) -> list[str]:
    """The value columns of a result table, known from the call alone (a Dask DataFrame's
    columns must be known before any partition is computed).

    ``observed``, ``trend``, ``season``, then ``season_<period>`` for each period when several
    are given, ``residual``, and ``weights`` for robust fits (without robustness every weight is
    1, so the column would hold nothing).
    """
    columns = ["observed", "trend", "season"]
    periods = params.get("period")
    if isinstance(periods, (list, tuple)) and len(periods) > 1:
        columns += [f"season_{period}" for period in periods]
    columns.append("residual")
    if params.get("robust"):  # without robustness iterations every weight is 1
        columns.append("weights")
    return columns


def table_columns(
    result: BatchDecomposition, schema: list[str], *, rows: bool = True, all_times: Any = None
) -> tuple[Any, Any, dict[str, Any]]:
    """The series positions, times and value columns (named by ``schema``) of every
    decomposed series of ``result``, end to end in its order (positions and times only given
    ``rows``; ``all_times``: the times of a long layout that keeps none).

    The observed values and the parts stored in the result's rows are returned as they are
    (views) when every series was decomposed; seasons per period and weights are gathered
    from each series' own parts.
    """
    layout = result._layout
    positions = result._positions
    lengths = layout.lengths()
    every = len(positions) == layout.n_series
    keep: Any = slice(None)
    if not every:
        keep = np.zeros(int(layout.offsets[-1]), dtype=bool)
        for p in positions:
            keep[layout.offsets[p] : layout.offsets[p + 1]] = True
    ids: Any = None
    times: Any = None
    if not rows:
        pass
    elif layout.kind == "long":
        ids = np.repeat(np.arange(layout.n_series), lengths)[keep]
        times = (layout.times if all_times is None else all_times)[keep]
    elif layout.kind == "wide":
        ids = np.repeat(np.arange(layout.n_series), lengths)[keep]
        times = np.tile(np.asarray(layout.index), layout.n_series)[keep]
    else:
        ids = np.repeat(np.arange(layout.n_series), lengths)[keep]
        starts = np.repeat(layout.offsets[:-1], lengths)
        times = (np.arange(layout.offsets[-1]) - starts)[keep]
    columns: dict[str, Any] = {}
    gathered = [name for name in schema if name not in result._rows]
    for name in schema:
        if name in result._rows:
            columns[name] = result._rows[name][keep]
    if gathered:
        out = {name: np.full(int(layout.offsets[-1]), np.nan) for name in gathered}
        for p in positions:
            lo, hi = int(layout.offsets[p]), int(layout.offsets[p + 1])
            own = result._series_parts.get(p, {})
            seasons, weights = own.get("seasons"), own.get("weights")
            if result._recompute_with is not None or ("weights" in out and weights is None) or (
                any(name.startswith("season_") for name in out) and seasons is None
            ):
                one = result._decomposition(p)
                seasons = {q: np.asarray(part) for q, part in one.seasons.items()}
                weights = None if one.weights is None else np.asarray(one.weights)
            for name, column in out.items():
                if name == "weights":
                    if weights is not None:
                        column[lo:hi] = weights
                elif seasons is not None:
                    part = _season_of(seasons, name)
                    if part is not None:
                        column[lo:hi] = part
        columns.update({name: column[keep] for name, column in out.items()})
    return ids, times, {name: columns[name] for name in schema}


def _season_of(seasons: Mapping[Any, Any], name: str) -> Any:
    """The season named ``season_<period>`` in a series' seasons, or None."""
    wanted = name[len("season_") :]
    for period, part in seasons.items():
        if str(period) == wanted:
            return part
    return None


# ---------------------------------------------------------------------------------------------
# Polars and Arrow


def decompose_arrow_table(
    decompose_many: Run, data: Any, library: str, method: str, id_col: Hashable | None, time_col: Hashable | None,
    value_col: Hashable | None, options: dict[str, Any], params: dict[str, Any],
) -> Any:
    """A Polars or Arrow table decomposed in memory; the result as the same kind of table."""
    try:
        import pyarrow as pa
    except ImportError:
        raise ImportError(f"a {library} table needs pyarrow: pip install 'quorel[{library}]'.") from None
    lazy = False
    in_order: dict[str, Any] = {}
    long = id_col is not None or value_col is not None
    if library == "polars":
        import polars as pl

        lazy = isinstance(data, pl.LazyFrame)
        if lazy:
            # The memory is checked before the table is computed: its length is a cheap query.
            columns = len(data.collect_schema())
            rows = int(data.select(pl.len()).collect().item())
            _check_table_memory(method, params, rows, columns - (time_col is not None), columns, long)
            frame = data.collect()
        else:
            frame = data
        table = frame.to_arrow()  # shares the frame's buffers
    else:
        table = data
    names = [str(name) for name in table.column_names]
    if not lazy:
        used = [str(c) for c in (id_col, time_col, value_col) if c is not None and str(c) in names] if long else names
        copied = sum(1 for name in used if _copied(table.column(name), name == str(value_col) or not long))
        _check_table_memory(method, params, table.num_rows, len(names) - (time_col is not None), copied, long)
    if long:
        given = (("id_col", id_col), ("time_col", time_col), ("value_col", value_col))
        absent = [name for name, column in given if column is None]
        if absent:
            raise ValueError(f"a long table needs id_col, time_col and value_col; {', '.join(absent)} not given.")
        for name, column in given:
            if column not in names:
                raise ValueError(f"{name} {column!r} is not a column of data; its columns are: {', '.join(names)}.")
        assert id_col is not None and time_col is not None and value_col is not None
        ids = table.column(str(id_col))
        if ids.null_count:
            row = int(np.argmax(ids.is_null().to_numpy()))
            raise ValueError(f"id_col {id_col!r} has a missing id (row {row}); every value needs a series id.")
        codes, dictionary = _encode(ids)
        del ids
        values = _value_column(table.column(str(value_col)), f"value_col {value_col!r}")
        id_labels = dictionary.to_pylist()
        # With the periods given, no gap to fill and every column of the result one of its rows
        # (no season per period or weights gathered from each series' decomposition), no series
        # needs its times once their order is checked: the result's time column is the table's own.
        keep_times = (
            params.get("period") is None or not set(table_schema(method, params)) <= set(BASE_FIELDS)
            or not all_finite(values)
        )
        laid_out = _layout_in_order(codes, table.column(str(time_col)), values, id_labels, time_col, id_col, keep_times)
        if laid_out is not None:
            frame_in = laid_out
        else:
            import pandas as pd

            # The ids as a categorical: their codes as they are, each id a Python object once.
            categorical = pd.Categorical.from_codes(codes, categories=pd.Index(id_labels, dtype=object))
            times = _numpy_column(table.column(str(time_col)))
            frame_in = _pandas_columns({id_col: categorical, time_col: times, value_col: values})
            del times
        del codes, values
        result = decompose_many(frame_in, method, id_col=id_col, time_col=time_col, value_col=value_col, **options, **params)
        id_name, time_name, labels = str(id_col), str(time_col), dictionary
        # Both layouts keep the series in the order their ids first appear: the dictionary's.
        label_codes = np.arange(len(id_labels))
        if laid_out is not None and len(result) == result._layout.n_series:
            # Rows in the table's own order: its id and time columns are the result's.
            in_order = {id_name: table.column(str(id_col)), time_name: table.column(str(time_col))}
    else:
        if time_col is not None and time_col not in names:
            raise ValueError(f"time_col {time_col!r} is not a column of data; its columns are: {', '.join(names)}.")
        series = [name for name in names if name != time_col]
        if not series:
            raise ValueError("data has no columns of series besides time_col.")
        import pandas as pd

        index = None if time_col is None else pd.Index(_numpy_column(table.column(str(time_col))), name=time_col)
        frame_in = pd.DataFrame(
            {name: _value_column(table.column(name), f"column {name!r} of data") for name in series}, index=index,
            copy=False,
        )
        result = decompose_many(frame_in, method, **options, **params)
        id_name, time_name, labels = "id", "time" if time_col is None else str(time_col), pa.array(series)
        label_codes = np.arange(len(series))
    _report_failures(result)
    schema = table_schema(method, params)
    all_times = None
    if not in_order and result._layout.kind == "long" and result._layout.times is None:
        all_times = _numpy_column(table.column(str(time_col)))
    positions, out_times, out_values = table_columns(result, schema, rows=not in_order, all_times=all_times)
    del all_times
    if in_order:
        arrays = in_order
    else:
        arrays = {id_name: labels.take(pa.array(label_codes[positions])), time_name: pa.array(out_times)}
    del positions, out_times
    arrays.update({name: pa.array(np.ascontiguousarray(column)) for name, column in out_values.items()})
    del out_values
    periods = result.series_periods()
    if periods is not None:  # found per series: each series' own, on each of its rows
        rows_per_series = pa.array(np.repeat(np.arange(len(periods)), result._layout.lengths()[result._positions]))
        if all(len(q) == 1 for q in periods):
            arrays["period"] = pa.array([q[0] for q in periods], pa.float64()).take(rows_per_series)
        else:
            arrays["period"] = pa.array(periods, pa.list_(pa.float64())).take(rows_per_series)
    del result
    out = pa.table(arrays)
    if library == "arrow":
        return out
    import polars as pl

    # Not rechunked: columns shared with a table of several chunks stay shared.
    result_frame = pl.from_arrow(out, rechunk=False)
    assert isinstance(result_frame, pl.DataFrame)
    return result_frame.lazy() if lazy else result_frame


def _encode(ids: Any) -> tuple[Any, Any]:
    """The codes (a NumPy array) and the dictionary of a column of ids, codes in the order the
    ids first appear; the chunks of a column share one dictionary, so only the codes are
    joined, never the ids themselves."""
    runs = _runs_of_ids(ids)
    if runs is not None:
        return runs
    if ids.num_chunks == 0:
        ids = ids.combine_chunks()
        encoded = ids.dictionary_encode()
        return encoded.indices.to_numpy(), encoded.dictionary
    encoded = ids.dictionary_encode()
    chunks = encoded.chunks
    if len(chunks) == 1:
        return chunks[0].indices.to_numpy(), chunks[0].dictionary
    return np.concatenate([chunk.indices.to_numpy() for chunk in chunks]), chunks[0].dictionary


def _runs_of_ids(ids: Any) -> tuple[Any, Any] | None:
    """What :func:`_encode` gives for a column of integer ids whose rows come in runs of
    distinct ids (each series' rows together), found from where the id changes rather than by
    hashing every row; None for any other column."""
    import pyarrow as pa

    if not pa.types.is_integer(ids.type) or ids.null_count or len(ids) == 0:
        return None
    starts: list[Any] = []
    heads: list[Any] = []
    offset, last = 0, None
    for chunk in ids.chunks:
        values = chunk.to_numpy()  # integers without nulls: the buffer itself
        if values.shape[0] == 0:
            continue
        first = np.flatnonzero(values[1:] != values[:-1]) + 1
        if last is None or values[0] != last:
            first = np.concatenate(([0], first))
        starts.append(first + offset)
        heads.append(values[first])
        offset, last = offset + values.shape[0], values[-1]
    start = np.concatenate(starts)
    head = np.concatenate(heads)
    if np.unique(head).shape[0] != head.shape[0]:
        return None  # an id in two runs
    kind = np.int32 if head.shape[0] <= np.iinfo(np.int32).max else np.int64
    codes = np.repeat(np.arange(head.shape[0], dtype=kind), np.diff(np.append(start, offset)))
    return codes, pa.array(head, type=ids.type)


def _copied(column: Any, values: bool) -> bool:
    """Whether reading a column copies it: several chunks are joined, values are converted to
    float64."""
    import pyarrow as pa

    return bool(column.num_chunks != 1 or (values and (column.type != pa.float64() or column.null_count)))


def _check_table_memory(method: str, params: Mapping[str, Any], rows: int, columns: int, copied: int, long: bool) -> None:
    """Refuse a table whose decomposition cannot fit, before anything of it is copied."""
    row = get_method(method)
    if long:
        size = table_footprint(rows, copied)
    else:  # columns of series (the time column, if any, counted out), each copied once
        size = Footprint(rows * columns, rows, rows * columns * 16, columns)
    check_batch_memory(size, row, params)


def _layout_in_order(
    codes: Any, time_column: Any, values: Any, labels: list[Hashable], time_col: Hashable, id_col: Hashable,
    keep_times: bool = True,
) -> Any:
    """The series of a long table whose rows are already grouped by id and in time order
    within each series (as tables written series by series are), laid out over the table's
    own buffers; None for any other table, which the general path sorts (and checks).

    The order is checked chunk by chunk of the Arrow ``time_column``; its chunks are joined
    into the layout's times only given ``keep_times`` (without them, a series cannot be looked
    up with its index: for a caller that gives the table's own times back).
    """
    from quorel._batch_layout import SeriesLayout

    if values.dtype != np.float64 or codes.shape[0] == 0:
        return None
    step = np.diff(codes)
    if (step < 0).any():
        return None
    same = step == 0
    del step
    start = 0
    previous: Any = None
    for chunk in time_column.chunks:
        times = chunk.to_numpy(zero_copy_only=False)
        if times.shape[0] == 0:
            continue
        if times.dtype.kind not in "iuM" or (times.dtype.kind == "M" and np.isnat(times).any()):
            return None  # a missing time (NaT) is named by the general path
        stop = start + times.shape[0]
        if previous is not None and not (times[0] > previous or not same[start - 1]):
            return None
        if not ((times[1:] > times[:-1]) | ~same[start : stop - 1]).all():
            return None
        previous, start = times[-1], stop
    offsets = np.zeros(len(labels) + 1, dtype=np.int64)
    offsets[1:-1] = np.flatnonzero(~same) + 1
    offsets[-1] = codes.shape[0]
    # The values are Arrow's immutable buffer or a copy joined from its chunks: the result keeps them.
    return SeriesLayout(
        values, offsets, labels, "long", times=_numpy_column(time_column) if keep_times else None, time_name=time_col,
        id_name=id_col, owned=True,
    )


def _report_failures(result: BatchDecomposition) -> None:
    """A warning naming the series that failed (``errors="collect"``): a table has no room
    for them, and rows that silently vanish would mislead."""
    if result.errors:
        import warnings

        shown = "; ".join(f"{label!r}: {error}" for label, error in list(result.errors.items())[:3])
        more = f" and {len(result.errors) - 3} more" if len(result.errors) > 3 else ""
        warnings.warn(
            f"{len(result.errors)} series failed and are left out of the table ({shown}{more}).",
            RuntimeWarning, stacklevel=5,
        )


def _pandas_columns(columns: dict[Hashable, Any]) -> Any:
    import pandas as pd

    return pd.DataFrame(columns, copy=False)


def _numpy_column(column: Any) -> Any:
    """A column as a NumPy array (a view of its buffer where Arrow allows it)."""
    return column.combine_chunks().to_numpy(zero_copy_only=False) if column.num_chunks != 1 else column.chunk(0).to_numpy(zero_copy_only=False)


def _value_column(column: Any, what: str) -> Any:
    """A column of values as float64, its nulls NaN: the buffer itself for float64 without
    nulls in one chunk."""
    import pyarrow as pa

    kind = column.type
    if not (pa.types.is_floating(kind) or pa.types.is_integer(kind) or pa.types.is_decimal(kind)):
        raise ValueError(f"{what} must hold numbers, got values of type {kind}.")
    if kind != pa.float64():
        column = column.cast(pa.float64())
    return _numpy_column(column)


# ---------------------------------------------------------------------------------------------
# Dask DataFrames


def decompose_dask_frame(
    decompose_many: Run, data: Any, method: str, id_col: Hashable | None, time_col: Hashable | None, value_col: Hashable | None,
    options: dict[str, Any], params: dict[str, Any],
) -> Any:
    """A lazy Dask DataFrame of the decomposed series of a long Dask DataFrame, computed
    partition by partition on the cluster."""
    import pandas as pd

    given = (("id_col", id_col), ("time_col", time_col), ("value_col", value_col))
    absent = [name for name, column in given if column is None]
    if absent:
        raise ValueError(f"a Dask DataFrame must be a long table: id_col, time_col and value_col; {', '.join(absent)} not given.")
    for name in ("engine", "n_jobs", "chunk_size", "progress", "client"):
        if options.get(name) not in (None, False, "auto", "dask"):
            raise ValueError(
                f"{name} does not apply to a Dask DataFrame, got {name}={options[name]!r}: its partitions are "
                "decomposed on the cluster's workers when the result is computed."
            )
    if options.get("errors") != "raise":
        raise ValueError(
            f"errors must be 'raise' for a Dask DataFrame, got {options.get('errors')!r}: series that failed "
            "would vanish from the table without a word; decompose them in memory to collect their errors."
        )
    meta_in = data._meta
    on_index = meta_in.index.name == id_col and id_col not in meta_in.columns
    for name, column in given:
        if column not in meta_in.columns and not (name == "id_col" and on_index):
            columns = ", ".join(map(str, meta_in.columns))
            raise ValueError(f"{name} {column!r} is not a column of data; its columns are: {columns}.")
    # Each series must be whole in one partition: an index that is the id with known divisions
    # already places every id in one partition; otherwise one shuffle by id does.
    if on_index and not data.known_divisions:
        data = data.reset_index()
        on_index = False
    frame = data[[time_col, value_col]] if on_index else data[[id_col, time_col, value_col]]
    if not on_index:
        frame = frame.shuffle(on=id_col)
    id_dtype = meta_in.index.dtype if on_index else meta_in[id_col].dtype
    time_dtype = meta_in[time_col].dtype
    if pd.api.types.is_string_dtype(time_dtype) or pd.api.types.is_object_dtype(time_dtype):
        time_dtype = np.dtype("datetime64[ns]")  # text times are read as ISO 8601 dates
    schema = table_schema(method, params)
    empty: dict[Hashable, Any] = {id_col: pd.Series([], dtype=id_dtype), time_col: pd.Series([], dtype=time_dtype)}
    empty.update({name: pd.Series([], dtype="float64") for name in schema})
    meta = pd.DataFrame(empty)
    dtypes = list(meta.dtypes.items())
    how = PartitionDecomposition(decompose_many, method, options.get("missing", "raise"), params, id_col, time_col, value_col, on_index)
    out = frame.map_partitions(decompose_partition, how, dtypes, meta=meta, align_dataframes=False, enforce_metadata=False)
    # each partition's rows are numbered afresh: the ids' divisions do not apply
    return decomposed_dask_frame(out.clear_divisions(), DaskRecipe(frame, how, id_dtype, time_dtype))


def decompose_partition(part: Any, how: PartitionDecomposition, dtypes: list[tuple[Hashable, Any]]) -> Any:
    """One partition of a long table (every series in it whole) decomposed in this process,
    as a table of the columns and dtypes ``dtypes``."""
    import pandas as pd

    result = how.run(part)
    if result is None:
        return empty_partition(dtypes)
    schema = [str(name) for name, _ in dtypes[2:]]
    positions, times, values = table_columns(result, schema)
    labels = np.empty(result._layout.n_series, dtype=object)
    labels[:] = result._layout.labels
    columns: dict[Hashable, Any] = {how.id_col: labels[positions], how.time_col: times}
    columns.update(values)
    out = pd.DataFrame(columns, copy=False)
    return out.astype(dict(dtypes), copy=False)


def decompose_table(
    decompose_many: Run, data: Any, library: str, method: str, id_col: Hashable | None, time_col: Hashable | None,
    value_col: Hashable | None, options: dict[str, Any], params: dict[str, Any],
) -> Any:
    """:func:`quorel.decompose_many` on a table of ``library`` (see :func:`table_library`)."""
    if library == "dask":
        return decompose_dask_frame(decompose_many, data, method, id_col, time_col, value_col, options, params)
    return decompose_arrow_table(decompose_many, data, library, method, id_col, time_col, value_col, options, params)
