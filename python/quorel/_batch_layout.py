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

from quorel._inputs import FloatArray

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
        For a long DataFrame, the time of every value, laid out like ``values``.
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
    long_columns = (id_col, time_col, value_col)
    if any(c is not None for c in long_columns):
        if not all(c is not None for c in long_columns):
            missing = ", ".join(n for n, c in zip(("id_col", "time_col", "value_col"), long_columns) if c is None)
            raise ValueError(f"a long DataFrame needs id_col, time_col and value_col; {missing} not given.")
        return _layout_long(data, id_col, time_col, value_col)
    if type(data).__module__.partition(".")[0] == "pandas":
        return _layout_wide(data)
    if isinstance(data, Sequence) and not isinstance(data, (str, bytes)) and len(data) > 0:
        rows = [np.asarray(row) for row in data]
        if len({row.shape for row in rows}) > 1 or rows[0].ndim != 1:
            return _layout_list(rows)
    return _layout_array(data)


def _layout_array(data: object) -> SeriesLayout:
    try:
        block = np.asarray(data, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"data must hold numbers; it could not be read as float64 ({exc}).") from None
    if block.ndim != 2:
        raise ValueError(
            f"data must be two-dimensional (one series per row), got an array of shape {block.shape}; "
            "use quorel.decompose for a single series."
        )
    n_series, n = block.shape
    offsets = np.arange(n_series + 1, dtype=np.int64) * n
    return SeriesLayout(np.ascontiguousarray(block).reshape(-1), offsets, list(range(n_series)), "array", width=n)


def _layout_list(rows: list[NDArray[Any]]) -> SeriesLayout:
    for i, row in enumerate(rows):
        if row.ndim != 1:
            raise ValueError(f"data[{i}] must be one-dimensional (one series), got shape {row.shape}.")
        if row.dtype.kind not in "fiub":
            try:
                row.astype(np.float64)
            except (TypeError, ValueError):
                raise ValueError(f"data[{i}] must hold numbers; it has dtype {row.dtype}.") from None
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum([row.shape[0] for row in rows], out=offsets[1:])
    values = np.concatenate([row.astype(np.float64, copy=False) for row in rows])
    return SeriesLayout(values, offsets, list(range(len(rows))), "list")


def _layout_wide(data: Any) -> SeriesLayout:
    import pandas as pd

    if isinstance(data, pd.Series):
        raise ValueError(
            "data must hold several series (a wide DataFrame, a 2-D array or a long DataFrame with "
            "id_col, time_col and value_col), got a Series; use quorel.decompose for one series."
        )
    if not isinstance(data, pd.DataFrame):
        raise ValueError(f"data must be a DataFrame, an array or a sequence of arrays, got a {type(data).__name__}.")
    for column in data.columns:
        dtype = data[column].dtype
        if not pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
            raise ValueError(
                f"column {column!r} has dtype {dtype}; a wide DataFrame must hold one numeric series per column "
                "(for a long table pass id_col, time_col and value_col)."
            )
    if data.columns.has_duplicates:
        repeated = data.columns[data.columns.duplicated()][0]
        raise ValueError(f"the columns of data must be distinct series labels; {repeated!r} repeats.")
    block = np.ascontiguousarray(data.to_numpy(dtype=np.float64, na_value=np.nan).T)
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
    raw_values = data[value_col]
    if not pd.api.types.is_numeric_dtype(raw_values.dtype) or pd.api.types.is_bool_dtype(raw_values.dtype):
        raise ValueError(f"value_col {value_col!r} must hold numbers; it has dtype {raw_values.dtype}.")
    times = data[time_col]
    if times.isna().any():
        row = data.index[int(np.argmax(times.isna().to_numpy()))]
        raise ValueError(f"time_col {time_col!r} has a missing time (row {row!r}); every value needs a time.")
    codes, ids = pd.factorize(data[id_col], sort=False, use_na_sentinel=True)
    if (codes < 0).any():
        row = data.index[int(np.argmax(codes < 0))]
        raise ValueError(f"id_col {id_col!r} has a missing id (row {row!r}); every value needs a series id.")
    time_values = times.to_numpy()
    # Series in the order their ids first appear; within a series, by time (a stable sort keeps
    # rows with equal times in file order, so that the check below can name the repeat).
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
    counts = np.bincount(codes, minlength=len(ids))
    offsets = np.zeros(len(ids) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    values = raw_values.to_numpy(dtype=np.float64, na_value=np.nan)[order]
    return SeriesLayout(
        np.ascontiguousarray(values), offsets, ids.tolist(), "long", times=times_sorted, time_name=time_col, id_name=id_col
    )
