"""Many series laid end to end: the input layouts of :func:`quorel.decompose_many`.

Every accepted input (a 2-D array, a sequence of 1-D arrays, a wide DataFrame, a long
DataFrame) becomes one :class:`SeriesLayout`: the values of all series concatenated into one
float64 block, the offsets where each series starts, the labels and what is needed to give each
series back the index it came with. Engines move blocks of this layout, never one array per
series, and the results are stored in the same layout.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Hashable, Sequence
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from quorel._inputs import FloatArray, check_time_index, numeric_values, series_values
from quorel._memory import check_memory

# The rows of a batch result: the series, then its parts; components follow the parts.
BASE_FIELDS = ("observed", "trend", "season", "residual")

IntArray = NDArray[np.int64]
LayoutKind = Literal["array", "list", "wide", "long"]


@dataclasses.dataclass(frozen=True, slots=True)
class SeriesLayout:
    """Several series stored end to end.

    Attributes
    ----------
    values : ndarray of float64
        All series concatenated (missing values still NaN).
    offsets : ndarray of int64
        ``n_series + 1`` positions: series ``i`` is ``values[offsets[i]:offsets[i + 1]]``.
    labels : list
        One label per series: the row number for arrays, the column for a wide DataFrame, the
        id for a long DataFrame.
    kind : {"array", "list", "wide", "long"}
        What the caller passed.
    index : pandas.Index or None
        The index shared by every series of a wide DataFrame.
    times : ndarray or None
        For a long DataFrame, the time of every value, laid out like ``values``. None for a
        long table whose caller gives the table's own times back and whose series need no
        index (periods given, no gaps): such a layout's series are not looked up by time.
    time_name, id_name : hashable or None
        The time and id column names of a long DataFrame (the index name of a wide one).
    """

    values: FloatArray
    offsets: IntArray
    labels: list[Hashable]
    kind: LayoutKind
    index: Any = None
    times: Any = None
    time_name: Hashable | None = None
    id_name: Hashable | None = None
    width: int = 0  # the common length of a 2-D array's or a wide DataFrame's rows, even with none
    # Whether ``values`` are this call's own (a copy made while laying out, or an immutable
    # buffer), which the result may keep without a copy of its own.
    owned: bool = False

    @property
    def n_series(self) -> int:
        """The number of series."""
        return len(self.labels)

    def lengths(self) -> IntArray:
        """The length of every series."""
        return np.diff(self.offsets)

    def equal_length(self) -> int | None:
        """The common length of the series, or None when they differ."""
        lengths = self.lengths()
        if lengths.size == 0:
            return self.width
        return int(lengths[0]) if np.all(lengths == lengths[0]) else None

    def series_index(self, i: int) -> Any:
        """The pandas index of series ``i``, or None for NumPy input."""
        if self.kind == "wide":
            return self.index
        if self.kind == "long":
            import pandas as pd

            return pd.Index(self.times[self.offsets[i] : self.offsets[i + 1]], name=self.time_name)
        return None

    def user_series(self, i: int, values: FloatArray) -> Any:
        """Series ``i`` as the caller would pass it to :func:`quorel.decompose`."""
        if self.kind in ("array", "list"):
            return values
        import pandas as pd

        return pd.Series(values, index=self.series_index(i), name=self.labels[i], copy=False)


def layout_series(
    data: object, *, id_col: Hashable | None = None, time_col: Hashable | None = None, value_col: Hashable | None = None
) -> SeriesLayout:
    """Lay out the caller's series end to end.

    Parameters
    ----------
    data : 2-D array_like, sequence of 1-D arrays, or pandas.DataFrame
        One series per row of an array, per item of a sequence, per column of a wide
        DataFrame, or per id of a long DataFrame (given ``id_col``, ``time_col`` and
        ``value_col``).
    id_col, time_col, value_col : hashable, optional
        The columns of a long DataFrame. Each series is sorted by time.

    Returns
    -------
    SeriesLayout

    Raises
    ------
    ValueError
        If the data are not numeric, have the wrong shape, or a long DataFrame repeats a time
        within one series or lacks a time.
    """
    if isinstance(data, SeriesLayout):  # laid out already (a table read without copies)
        return data
    long_columns = (id_col, time_col, value_col)
    if any(c is not None for c in long_columns):
        if not all(c is not None for c in long_columns):
            missing = ", ".join(n for n, c in zip(("id_col", "time_col", "value_col"), long_columns) if c is None)
            raise ValueError(f"a long DataFrame needs id_col, time_col and value_col; {missing} not given.")
        return _layout_long(data, id_col, time_col, value_col)
    if type(data).__module__.partition(".")[0] == "pandas":
        return _layout_wide(data)
    if isinstance(data, Sequence) and not isinstance(data, (str, bytes)) and len(data) > 0:
        if all(type(row).__module__.partition(".")[0] == "pandas" for row in data):
            return _layout_pandas_list(data)
        rows = [_row_array(row, i) for i, row in enumerate(data)]
        if len({row.shape for row in rows}) > 1 or rows[0].ndim != 1:
            return _layout_list([numeric_values(row, f"data[{i}]") for i, row in enumerate(rows)])
        if any(isinstance(row, np.ma.MaskedArray) for row in rows):
            data = np.stack([numeric_values(row, f"data[{i}]") for i, row in enumerate(rows)])  # masked: NaN
    return _layout_array(data)


def _row_array(row: object, i: int) -> NDArray[Any]:
    if isinstance(row, np.ma.MaskedArray):
        return row
    try:
        return np.asarray(row)
    except (TypeError, ValueError):
        return numeric_values(row, f"data[{i}]")  # raises, naming the item


def _layout_array(data: object) -> SeriesLayout:
    block = numeric_values(data, "data")
    if block.ndim != 2:
        raise ValueError(
            f"data must be two-dimensional (one series per row), got an array of shape {block.shape}; "
            "use quorel.decompose for a single series."
        )
    n_series, n = block.shape
    if not block.flags.c_contiguous:
        check_memory("decompose_many", block.nbytes, "a contiguous copy of data")
    offsets = np.arange(n_series + 1, dtype=np.int64) * n
    return SeriesLayout(np.ascontiguousarray(block).reshape(-1), offsets, list(range(n_series)), "array", width=n)


def _layout_list(rows: list[FloatArray]) -> SeriesLayout:
    for i, row in enumerate(rows):
        if row.ndim != 1:
            raise ValueError(f"data[{i}] must be one-dimensional (one series), got shape {row.shape}.")
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum([row.shape[0] for row in rows], out=offsets[1:])
    check_memory("decompose_many", int(offsets[-1]) * 8, "the series laid end to end")
    values = np.concatenate(rows) if rows else np.empty(0)
    return SeriesLayout(values, offsets, list(range(len(rows))), "list")


def _layout_pandas_list(data: Sequence[Any]) -> SeriesLayout:
    """A sequence of pandas Series, laid out as a long table whose times are their indexes: each
    series is decomposed on its own index (its period read from it) as :func:`quorel.decompose`
    would, and the results are pandas objects on that index."""
    import pandas as pd

    for i, item in enumerate(data):
        if not isinstance(item, pd.Series):
            raise ValueError(f"data[{i}] must be a Series like the other items, got a {type(item).__name__}.")
        check_time_index(item.index, f"data[{i}]")
    rows = [series_values(item, f"data[{i}]") for i, item in enumerate(data)]
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum([row.shape[0] for row in rows], out=offsets[1:])
    check_memory("decompose_many", int(offsets[-1]) * 16, "the series and their times laid end to end")
    times = data[0].index.append([item.index for item in data[1:]]) if len(data) > 1 else data[0].index
    names = {item.index.name for item in data}
    return SeriesLayout(
        np.concatenate(rows), offsets, list(range(len(rows))), "long", times=np.asarray(times),
        time_name=names.pop() if len(names) == 1 else None,
    )


def _layout_wide(data: Any) -> SeriesLayout:
    import pandas as pd

    if isinstance(data, pd.Series):
        raise ValueError(
            "data must hold several series (a wide DataFrame, a 2-D array or a long DataFrame with "
            "id_col, time_col and value_col), got a Series; use quorel.decompose for one series."
        )
    if not isinstance(data, pd.DataFrame):
        raise ValueError(f"data must be a DataFrame, an array or a sequence of arrays, got a {type(data).__name__}.")
    if data.columns.has_duplicates:
        repeated = data.columns[data.columns.duplicated()][0]
        raise ValueError(f"the columns of data must be distinct series labels; {repeated!r} repeats.")
    check_time_index(data.index, "data")
    check_memory("decompose_many", data.shape[0] * data.shape[1] * 8, "the series laid end to end")
    block = np.empty((data.shape[1], data.shape[0]))
    for k, column in enumerate(data.columns):
        block[k] = series_values(data.iloc[:, k], f"column {column!r} of data")
    n_series, n = block.shape
    offsets = np.arange(n_series + 1, dtype=np.int64) * n
    return SeriesLayout(
        block.reshape(-1), offsets, list(data.columns), "wide", index=data.index, time_name=data.index.name,
        id_name=data.columns.name, width=n,
    )


def _layout_long(data: Any, id_col: Hashable, time_col: Hashable, value_col: Hashable) -> SeriesLayout:
    import pandas as pd

    if not isinstance(data, pd.DataFrame):
        raise ValueError(f"data must be a DataFrame when id_col, time_col and value_col are given, got a {type(data).__name__}.")
    for name, column in (("id_col", id_col), ("time_col", time_col), ("value_col", value_col)):
        if column not in data.columns:
            raise ValueError(
                f"{name} {column!r} is not a column of data; its columns are: {', '.join(map(str, data.columns))}."
            )
    if data.columns.has_duplicates:
        repeated = data.columns[data.columns.duplicated()][0]
        raise ValueError(f"the columns of data must have distinct names; {repeated!r} repeats.")
    check_memory("decompose_many", data.shape[0] * 24, "the values, times and order of the long table")
    raw_values = series_values(data[value_col], f"value_col {value_col!r}")
    times = _long_times(data[time_col], time_col)
    if times.isna().any():
        row = data.index[int(np.argmax(times.isna().to_numpy()))]
        raise ValueError(f"time_col {time_col!r} has a missing time (row {row!r}); every value needs a time.")
    grouped = _grouped_ids(data[id_col])
    if grouped is not None:
        codes, ids, new_series = grouped
    else:
        codes, ids = pd.factorize(data[id_col], sort=False, use_na_sentinel=True)
        if (codes < 0).any():
            row = data.index[int(np.argmax(codes < 0))]
            raise ValueError(f"id_col {id_col!r} has a missing id (row {row!r}); every value needs a series id.")
        step = np.diff(codes)
        # Codes in the order of first appearance are grouped exactly when every step is 0 or 1.
        new_series = step == 1 if ((step >= 0) & (step <= 1)).all() else None
        del step
    time_values = times.to_numpy()
    counts = np.bincount(codes, minlength=len(ids))
    offsets = np.zeros(len(ids) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    if new_series is not None and _in_time_order(new_series, time_values):
        # Rows grouped by id and in time order within each series (a table written series by
        # series): the layout is the table's own order, without a sort.
        values, times_sorted = raw_values, time_values
    else:
        # Series in the order their ids first appear; within a series, by time (a stable sort
        # keeps rows with equal times in file order, so that the check below can name the repeat).
        order = np.lexsort((time_values, codes))
        codes_sorted = codes[order]
        times_sorted = time_values[order]
        same_series = codes_sorted[1:] == codes_sorted[:-1]
        repeated = same_series & (times_sorted[1:] == times_sorted[:-1])
        if repeated.any():
            k = int(np.argmax(repeated))
            raise ValueError(
                f"series {ids[codes_sorted[k]]!r} has two values at time {pd.Index(times_sorted[k : k + 1])[0]}; "
                "each series must have one value per time."
            )
        values = raw_values[order]
    return SeriesLayout(
        np.ascontiguousarray(values), offsets, ids.tolist(), "long", times=times_sorted, time_name=time_col,
        id_name=id_col, owned=values is not raw_values,
    )


def _grouped_ids(ids: Any) -> tuple[Any, Any, Any] | None:
    """For a column of ids whose rows come in runs of distinct ids (each series' rows together),
    what ``pandas.factorize`` gives (codes, the ids in the order they first appear) without
    hashing every row, and where a new series starts (True between rows of two series); None
    for any other column (an id in two runs, a missing id), which ``factorize`` handles."""
    import pandas as pd

    values = ids.to_numpy()
    if values.shape[0] < 2:
        return None
    try:
        with np.errstate(invalid="ignore"):
            new_series = np.asarray(values[1:] != values[:-1], dtype=bool)
    except (TypeError, ValueError):  # ids that do not compare as plain values (pandas.NA)
        return None
    starts = np.concatenate(([0], np.flatnonzero(new_series) + 1))
    heads = ids.iloc[starts]
    if heads.isna().any():
        return None
    head_codes, unique = pd.factorize(heads, sort=False)
    if len(unique) != starts.shape[0]:
        return None
    codes = np.repeat(np.arange(starts.shape[0], dtype=head_codes.dtype), np.diff(np.append(starts, values.shape[0])))
    return codes, unique, new_series


def _in_time_order(new_series: Any, times: Any) -> bool:
    """Whether the times of rows grouped by series (``new_series``: True between rows of two
    series) increase strictly within each series."""
    if times.shape[0] < 2:
        return True
    if times.dtype.kind not in "iufmM":  # times that NumPy cannot compare in one pass: sorted
        return False
    return bool((new_series | (times[1:] > times[:-1])).all())


def _long_times(times: Any, time_col: Hashable) -> Any:
    """The time column of a long table, text read as dates.

    Text times are parsed as ISO 8601 dates (``2021-03-04``, ``2021-03-04 05:00``), the one
    text form whose order and meaning are unambiguous; other text (``04/03/2021`` could be
    either day first or month first) is refused, since sorting it as text would put the
    series out of time order without a word.
    """
    import pandas as pd

    dtype = times.dtype
    if not (pd.api.types.is_string_dtype(dtype) or pd.api.types.is_object_dtype(dtype)):
        return times
    present = times.dropna()
    if present.map(lambda value: isinstance(value, str)).all():
        try:
            return pd.to_datetime(times, format="ISO8601")
        except (TypeError, ValueError):
            example = present.iloc[0] if len(present) else ""
            raise ValueError(
                f"time_col {time_col!r} holds text such as {example!r} that is not an ISO 8601 date (2021-03-04); "
                "convert it first (pandas.to_datetime with its format, or numbers)."
            ) from None
    kinds = sorted({type(value).__name__ for value in present})
    raise ValueError(
        f"time_col {time_col!r} must hold dates or numbers of one kind, got values of types {', '.join(kinds)}."
    )
