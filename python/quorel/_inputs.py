"""Input conversion: user data in, a float64 ndarray plus what is needed to give the data back.

The package accepts NumPy arrays (masked ones included), lists and pandas objects. Everything
that the computation needs is a C-contiguous float64 array; everything that the result needs to
look like the input (index, name, columns) is kept beside it in a :class:`PreparedInput`.
pandas is imported only when the input is a pandas object, so NumPy callers never pay for it.

What is read as a number: booleans, integers and floats (converted to float64). Complex,
datetime, timedelta, text and object values are refused with their type named, never
converted: a datetime's nanosecond count or a complex number's real part is not the series the
caller meant. Masked values are missing values, as NaN is. A time index (dates, periods or
durations) must be in time order with every time given once, since filling gaps and reading
the period both rely on it.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Hashable
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray


FloatArray = NDArray[np.float64]
InputKind = Literal["numpy", "series", "frame"]
MISSING_POLICIES = ("raise", "interpolate")
# "keep" leaves NaN in place for a method that estimates missing samples inside its fit.
KEEP_MISSING = "keep"


@dataclasses.dataclass(frozen=True, slots=True)
class PreparedInput:
    """A series (or aligned channels) ready for computation, with what is needed to wrap results.

    Attributes
    ----------
    values : ndarray of float64
        Shape ``(n,)`` for one series, ``(n, m)`` for m aligned channels; finite everywhere.
        It may share memory with the caller's object, so it is never written to.
    kind : {"numpy", "series", "frame"}
        What the caller passed: NumPy arrays and lists give ``"numpy"``.
    index : pandas.Index or None
        The pandas index of the input, or None for NumPy input.
    name : hashable or None
        The name of a pandas Series.
    columns : pandas.Index or None
        The columns of a pandas DataFrame.
    n_missing : int
        How many missing values were filled by ``missing="interpolate"``.
    gaps : ndarray of bool or None
        Where the filled values are (shape of ``values``), None when nothing was filled.
    """

    values: FloatArray
    kind: InputKind
    index: Any = None
    name: Hashable | None = None
    columns: Any = None
    n_missing: int = 0
    gaps: NDArray[np.bool_] | None = None


def _is_pandas(obj: object) -> bool:
    return type(obj).__module__.partition(".")[0] == "pandas"


def prepare_input(y: object, *, missing: str = "raise", channels: int = 1) -> PreparedInput:
    """Convert ``y`` to a finite float64 array and keep its index, name and columns.

    This is the first of the three stages of :func:`quorel.decompose` (prepare, resolve,
    compute); it can be called on its own, for instance once per series of a batch.

    Parameters
    ----------
    y : array_like, numpy.ma.MaskedArray, pandas.Series or pandas.DataFrame
        One series (``channels=1``) or aligned channels, one per column (``channels=2``).
        Booleans and integers are converted to float64; masked values are missing values.
    missing : {"raise", "interpolate"}
        What to do with missing values (NaN, pandas' NA, masked): raise a ValueError that says
        how many there are and where the first one is, or fill them by linear interpolation in
        time (using the index when it holds times). Leading and trailing gaps take the nearest
        observed value. The caller's object is never changed. Infinite values are an error in
        both modes.
    channels : {1, 2}
        Number of dimensions the computation needs: 1 for a single series, 2 for channels.

    Returns
    -------
    PreparedInput
        The values and what is needed to give results the input's shape and labels.

    Raises
    ------
    ValueError
        If ``y`` does not hold real numbers, has the wrong number of dimensions, holds
        infinite values, holds missing values under ``missing="raise"``, or has a time index
        out of order, with a repeated time or a missing one.
    """
    if missing not in (*MISSING_POLICIES, KEEP_MISSING):
        raise ValueError(f"missing must be 'raise' or 'interpolate', got {missing!r}.")
    if _is_pandas(y):
        return _prepare_pandas(y, missing, channels)
    values = numeric_values(y, "y")
    _check_shape(values, channels, "array")
    values, n_missing, gaps = _handle_missing(values, missing, None, masked=isinstance(y, np.ma.MaskedArray))
    return PreparedInput(np.ascontiguousarray(values), "numpy", n_missing=n_missing, gaps=gaps)


def _prepare_pandas(y: Any, missing: str, channels: int) -> PreparedInput:
    import pandas as pd

    if isinstance(y, pd.Series):
        if channels == 2:
            raise ValueError(
                "y must be a DataFrame (one column per channel) for a multichannel method, got a Series."
            )
        check_time_index(y.index, "y")
        y = _on_regular_grid(y, missing)
        values = series_values(y, "y")
        values, n_missing, gaps = _handle_missing(values, missing, y.index)
        return PreparedInput(values, "series", index=y.index, name=y.name, n_missing=n_missing, gaps=gaps)
    if isinstance(y, pd.DataFrame):
        if y.columns.has_duplicates:
            repeated = y.columns[y.columns.duplicated()][0]
            raise ValueError(f"y must have distinct column names (one per channel), but {repeated!r} repeats.")
        if channels == 1:
            if y.shape[1] != 1:
                raise ValueError(
                    f"y must be one series for this method, got a DataFrame with {y.shape[1]} columns; "
                    "pass one column (df['name']) or use method 'mssa'."
                )
            return _prepare_pandas(y.iloc[:, 0], missing, channels)
        check_time_index(y.index, "y")
        y = _on_regular_grid(y, missing)
        columns = [series_values(y.iloc[:, k], f"column {column!r} of y") for k, column in enumerate(y.columns)]
        values = np.ascontiguousarray(np.stack(columns, axis=1)) if columns else np.empty((y.shape[0], 0))
        _check_shape(values, channels, "DataFrame")
        values, n_missing, gaps = _handle_missing(values, missing, y.index)
        return PreparedInput(values, "frame", index=y.index, columns=y.columns, n_missing=n_missing, gaps=gaps)
    if isinstance(y, pd.Index):
        return prepare_input(numeric_values(y.to_numpy(), "y"), missing=missing, channels=channels)
    raise ValueError(f"y must be an array, a list, a Series or a DataFrame of numbers, got a pandas {type(y).__name__}.")


# The words for the dtype kinds that are not read as numbers.
_REFUSED_KINDS = {
    "c": "complex",
    "M": "datetime",
    "m": "timedelta",
    "U": "text",
    "S": "text (bytes)",
    "O": "object",
    "V": "structured",
}


def _refuse_dtype(what: str, kind: str, dtype: object) -> ValueError:
    label = _REFUSED_KINDS.get(kind, "non-numeric")
    return ValueError(f"{what} must hold numbers (bool, integer or float), got {label} values (dtype {dtype}).")


def numeric_values(data: object, what: str) -> FloatArray:
    """``data`` as a float64 array: booleans, integers and floats converted, masked values NaN.

    Parameters
    ----------
    data : array_like or numpy.ma.MaskedArray
        The caller's values.
    what : str
        How error messages name them (``"y"``, ``"data[3]"``).

    Returns
    -------
    ndarray of float64
        It may share memory with ``data`` (a float64 array comes back as it is).

    Raises
    ------
    ValueError
        For complex, datetime, timedelta, text, object or structured values, for nested
        sequences that do not form an array, and for long-double values beyond float64.
    """
    mask: NDArray[np.bool_] | None = None
    if isinstance(data, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(data)
        raw = np.ma.getdata(data)
    else:
        try:
            raw = np.asarray(data)
        except (TypeError, ValueError):
            raise ValueError(
                f"{what} must be an array of numbers, got a {type(data).__name__} whose items do not form one "
                "(rows of different lengths or nested objects)."
            ) from None
    kind = raw.dtype.kind
    if kind not in "biuf":
        raise _refuse_dtype(what, kind, raw.dtype)
    values: FloatArray = raw.astype(np.float64, copy=False)
    if kind == "f" and raw.dtype.itemsize > 8:
        with np.errstate(over="ignore", invalid="ignore"):
            beyond = np.isinf(values) & np.isfinite(raw)
        if beyond.any():
            position = int(np.argmax(beyond.reshape(beyond.shape[0], -1).any(axis=1)))
            raise ValueError(
                f"{what} holds values beyond the float64 range (about 1.8e308), the first at position {position}; "
                "only values within it can be decomposed."
            )
    if mask is not None and mask.any():
        values = np.array(values, dtype=np.float64, copy=True)
        values[np.broadcast_to(mask, values.shape)] = np.nan
    return values


def series_values(series: Any, what: str) -> FloatArray:
    """The values of a pandas Series as float64: NumPy-backed numbers as they are (no copy),
    pandas' nullable numbers and booleans with NA as NaN, anything else refused by dtype."""
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        return numeric_values(series.to_numpy(), what)
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        converted: FloatArray = series.to_numpy(dtype=np.float64, na_value=np.nan)
        return converted
    kind = "M" if isinstance(dtype, pd.DatetimeTZDtype) else "U" if pd.api.types.is_string_dtype(dtype) else "?"
    raise _refuse_dtype(what, kind, dtype)


def check_time_index(index: Any, what: str) -> None:
    """Refuse a time index (dates, periods, durations) that is out of order, repeats a time or
    lacks one: gaps are filled in time and the period is read from the spacing, and both
    would silently go wrong. The caller sorts (``sort_index()``) or aggregates first.
    """
    import pandas as pd

    if not isinstance(index, (pd.DatetimeIndex, pd.PeriodIndex, pd.TimedeltaIndex)):
        return
    if index.hasnans:
        position = int(np.argmax(np.asarray(index.isna())))
        raise ValueError(f"the index of {what} has a missing time (NaT) at position {position}; every value needs a time.")
    if index.is_monotonic_increasing and index.is_unique:
        return
    codes = index.asi8
    steps = np.diff(codes)
    position = int(np.argmax(steps <= 0)) + 1
    if steps[position - 1] == 0:
        raise ValueError(
            f"the index of {what} repeats the time {index[position]} (positions {position - 1} and {position}); "
            "each time must appear once."
        )
    raise ValueError(
        f"the index of {what} must be in time order, but position {position} ({index[position]}) is earlier than "
        f"position {position - 1} ({index[position - 1]}); sort it first (for example with sort_index())."
    )


# Calendar steps tried for timestamps whose differences vary (months, quarters, business days).
_CALENDAR_STEPS = ("MS", "ME", "QS", "QE", "B", "YS", "YE")


def regular_grid(index: Any) -> Any:
    """The regular time index that ``index`` has gaps in, or None when it has none.

    A DatetimeIndex without a frequency whose timestamps all lie on a regular grid from its
    first to its last timestamp (a fixed step: the most common difference, when every
    difference is a multiple of it; else a calendar step such as month starts or business
    days; the one that adds the fewest timestamps), with at most as many timestamps missing as
    present. Timestamps that miss are gaps in time, not adjacent samples.
    """
    import pandas as pd

    from quorel._frequency import index_offset

    if not isinstance(index, pd.DatetimeIndex) or len(index) < 3 or index_offset(index) is not None:
        return None
    # Integer codes count the index's own unit (nanoseconds, or pandas 3's microseconds).
    differences = np.diff(index.asi8)
    steps, counts = np.unique(differences, return_counts=True)
    step = int(steps[np.argmax(counts)])
    candidates = []
    if step > 0 and not np.any(differences % step):
        fixed = pd.Timedelta(step, unit=index.unit)
        # Whole days as days ("D"), as pandas 2 named them: pandas 3 would call them 24h.
        candidates.append(pd.offsets.Day(fixed.days) if fixed == pd.Timedelta(days=fixed.days) else fixed)
    weekly = f"W-{index[0].day_name()[:3].upper()}"
    candidates.extend([*_CALENDAR_STEPS, weekly])
    best = None
    for freq in candidates:
        grid = pd.date_range(index[0], index[-1], freq=freq, name=index.name, unit=index.unit)
        # The grid that holds every timestamp with the fewest added: business days, not days.
        if len(index) < len(grid) <= 2 * len(index) and (best is None or len(grid) < len(best)) and index.isin(grid).all():
            best = grid
    return best


def _on_regular_grid(y: Any, missing: str) -> Any:
    """``y`` on the regular grid its time index has gaps in (NaN at the missing timestamps)."""
    grid = regular_grid(y.index)
    if grid is None:
        return y
    absent = grid[~grid.isin(y.index)]
    if missing == "raise":
        raise ValueError(
            f"y's index misses {len(absent)} timestamps of its regular step ({grid.freqstr}), the first {absent[0]}; "
            "gaps in time are not adjacent samples: pass missing='interpolate' (or 'ssa', 'stl') to estimate them."
        )
    return y.reindex(grid)


def _check_shape(values: FloatArray, channels: int, what: str) -> None:
    if channels == 1 and values.ndim != 1:
        raise ValueError(
            f"y must be one-dimensional (a single series), got an {what} of shape {values.shape}; "
            "use method 'mssa' for several channels."
        )
    if channels == 2 and (values.ndim != 2 or values.shape[1] < 2):
        raise ValueError(
            f"y must be two-dimensional with at least two channels (one per column), "
            f"got an {what} of shape {values.shape}."
        )


def all_finite(values: FloatArray) -> bool:
    """Whether every value is finite.

    A sum is finite only if every term is, so one fast pass settles the usual clean data; a
    sum of finite values may still overflow, and only then is each value tested.
    """
    with np.errstate(over="ignore", invalid="ignore"):
        total = float(np.add.reduce(values, axis=None))
    return math.isfinite(total) or bool(np.isfinite(values).all())


def _handle_missing(
    values: FloatArray, missing: str, index: Any, *, masked: bool = False
) -> tuple[FloatArray, int, NDArray[np.bool_] | None]:
    """``values`` unchanged when finite, else filled (a new array) with the count and the
    positions filled, or an error."""
    if all_finite(values):
        return values, 0, None
    if np.isinf(values).any():
        position = _first_position(np.isinf(values))
        raise ValueError(
            f"y holds {int(np.isinf(values).sum())} infinite values, the first at {_where(position, index)}; "
            "infinite values cannot be decomposed or filled."
        )
    is_missing = np.isnan(values)
    count = int(is_missing.sum())
    if missing == KEEP_MISSING:
        if count == is_missing.size:
            raise ValueError("y has no observed values; nothing to decompose.")
        return values, count, is_missing
    if missing == "raise":
        start, length = longest_run(is_missing)
        raise ValueError(
            f"y has {count} missing values ({'NaN or masked' if masked else 'NaN'}), the first at "
            f"{_where(_first_position(is_missing), index)}, the longest run {length} values from {_where(start, index)}; "
            "pass missing='stl' (or 'ssa') to estimate them from the series' own season and trend, or pass "
            "missing='interpolate' for a straight line across short gaps (missing ends are left out either way)."
        )
    time = _time_axis(index, values.shape[0])
    filled = values.copy()
    columns = filled.reshape(filled.shape[0], -1)
    for c in range(columns.shape[1]):
        gaps = np.isnan(columns[:, c])
        if gaps.all():
            raise ValueError(
                f"y has no observed values{'' if columns.shape[1] == 1 else f' in channel {c}'}; nothing to interpolate from."
            )
        if gaps.any():
            known = columns[:, c][~gaps]
            # Differences of values near the float64 limit overflow: those are filled in units of
            # a power of two (exact), as the methods decompose them.
            largest = float(np.max(np.abs(known)))
            shift = -math.frexp(largest)[1] if largest > 2.0**64 else 0
            filled_in = np.interp(time[gaps], time[~gaps], np.ldexp(known, shift) if shift else known)
            columns[:, c][gaps] = np.ldexp(filled_in, -shift) if shift else filled_in
    return filled, count, is_missing


def longest_run(mask: NDArray[np.bool_]) -> tuple[int, int]:
    """Start and length of the longest run of rows with a True value (any column), the first if tied."""
    starts, lengths = runs(mask)
    if lengths.size == 0:
        return 0, 0
    best = int(np.argmax(lengths))
    return int(starts[best]), int(lengths[best])


def runs(mask: NDArray[np.bool_]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Starts and lengths of the runs of rows with a True value (any column)."""
    rows = mask.reshape(mask.shape[0], -1).any(axis=1)
    edges = np.flatnonzero(np.diff(np.concatenate(([0], rows.view(np.int8), [0]))))
    return edges[0::2], edges[1::2] - edges[0::2]


def _first_position(mask: NDArray[np.bool_]) -> int:
    return int(np.argmax(mask.reshape(mask.shape[0], -1).any(axis=1)))


def _where(position: int, index: Any) -> str:
    if index is None:
        return f"position {position}"
    return f"position {position} (index {index[position]})"


def _time_axis(index: Any, n: int) -> FloatArray:
    """Sample times for interpolation: the index's times when it holds them, else positions.

    A time index is in order by the time it gets here (:func:`check_time_index`); its integer
    codes count the index's own unit, and a linear fill does not depend on the unit.
    """
    if index is not None:
        import pandas as pd

        if isinstance(index, pd.PeriodIndex):
            index = index.to_timestamp()
        if isinstance(index, (pd.DatetimeIndex, pd.TimedeltaIndex)):
            return np.asarray(index.asi8, dtype=np.float64)
        if pd.api.types.is_numeric_dtype(index.dtype) and not pd.api.types.is_bool_dtype(index.dtype):
            times = np.asarray(index, dtype=np.float64)
            if index.is_monotonic_increasing and np.isfinite(times).all():
                return times
    return np.arange(n, dtype=np.float64)
