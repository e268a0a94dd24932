"""Input conversion: user data in, a float64 ndarray plus what is needed to give the data back.

The package accepts NumPy arrays, lists and pandas objects. Everything that the computation
needs is a C-contiguous float64 array; everything that the result needs to look like the input
(index, name, columns) is kept beside it in a :class:`PreparedInput`. pandas is imported only
when the input is a pandas object, so NumPy callers never pay for it.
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
    """

    values: FloatArray
    kind: InputKind
    index: Any = None
    name: Hashable | None = None
    columns: Any = None
    n_missing: int = 0


def _is_pandas(obj: object) -> bool:
    return type(obj).__module__.partition(".")[0] == "pandas"


def prepare_input(y: object, *, missing: str = "raise", channels: int = 1) -> PreparedInput:
    """Convert ``y`` to a finite float64 array and keep its index, name and columns.

    This is the first of the three stages of :func:`quorel.decompose` (prepare, resolve,
    compute); it can be called on its own, for instance once per series of a batch.

    Parameters
    ----------
    y : array_like, pandas.Series or pandas.DataFrame
        One series (``channels=1``) or aligned channels, one per column (``channels=2``).
    missing : {"raise", "interpolate"}
        What to do with NaN values: raise a ValueError that says how many there are and where
        the first one is, or fill them by linear interpolation in time (using the index when
        it holds times). Leading and trailing gaps take the nearest observed value. The
        caller's object is never changed. Infinite values are an error in both modes.
    channels : {1, 2}
        Number of dimensions the computation needs: 1 for a single series, 2 for channels.

    Returns
    -------
    PreparedInput
        The values and what is needed to give results the input's shape and labels.

    Raises
    ------
    ValueError
        If ``y`` is not numeric, has the wrong number of dimensions, holds infinite values,
        or holds missing values under ``missing="raise"``.
    """
    if missing not in (*MISSING_POLICIES, KEEP_MISSING):
        raise ValueError(f"missing must be 'raise' or 'interpolate', got {missing!r}.")
    if _is_pandas(y):
        return _prepare_pandas(y, missing, channels)
    try:
        values = np.asarray(y, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"y must hold numbers; it could not be read as float64 ({exc}).") from None
    _check_shape(values, channels, "array")
    values, n_missing = _handle_missing(values, missing, None)
    return PreparedInput(np.ascontiguousarray(values), "numpy", n_missing=n_missing)


def _prepare_pandas(y: Any, missing: str, channels: int) -> PreparedInput:
    import pandas as pd

    if isinstance(y, pd.Series):
        if channels == 2:
            raise ValueError(
                "y must be a DataFrame (one column per channel) for a multichannel method, got a Series."
            )
        nullable = not isinstance(y.dtype, np.dtype) and pd.api.types.is_numeric_dtype(y.dtype)
        # A NumPy-backed Series gives its own array (no copy); pandas' nullable numbers mark gaps with NA.
        raw = y.to_numpy(dtype=np.float64, na_value=np.nan) if nullable else y.to_numpy()
        values = _numeric_values(raw, f"Series {y.name!r}" if y.name is not None else "the Series")
        values, n_missing = _handle_missing(values, missing, y.index)
        return PreparedInput(values, "series", index=y.index, name=y.name, n_missing=n_missing)
    if isinstance(y, pd.DataFrame):
        if channels == 1:
            if y.shape[1] != 1:
                raise ValueError(
                    f"y must be one series for this method, got a DataFrame with {y.shape[1]} columns; "
                    "pass one column (df['name']) or use method 'mssa'."
                )
            return _prepare_pandas(y.iloc[:, 0], missing, channels)
        for column in y.columns:
            if not pd.api.types.is_numeric_dtype(y[column].dtype) or pd.api.types.is_bool_dtype(y[column].dtype):
                raise ValueError(f"y must hold numbers; column {column!r} has dtype {y[column].dtype}.")
        values = _numeric_values(y.to_numpy(dtype=np.float64, na_value=np.nan), "the DataFrame")
        _check_shape(values, channels, "DataFrame")
        values, n_missing = _handle_missing(values, missing, y.index)
        return PreparedInput(values, "frame", index=y.index, columns=y.columns, n_missing=n_missing)
    return prepare_input(np.asarray(y), missing=missing, channels=channels)


def _numeric_values(raw: Any, what: str) -> FloatArray:
    if raw.dtype.kind not in "fiu":
        try:
            raw = raw.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"y must hold numbers; {what} has dtype {raw.dtype}.") from None
    values: FloatArray = np.ascontiguousarray(raw, dtype=np.float64)
    return values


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


def _handle_missing(values: FloatArray, missing: str, index: Any) -> tuple[FloatArray, int]:
    """``values`` unchanged when finite, else filled (a new array) with the count, or an error."""
    if all_finite(values):
        return values, 0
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
        return values, count
    if missing == "raise":
        raise ValueError(
            f"y has {count} missing values (NaN), the first at {_where(_first_position(is_missing), index)}; "
            "fill them first (e.g. series.interpolate()) or pass missing='interpolate'."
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
            columns[:, c][gaps] = np.interp(time[gaps], time[~gaps], columns[:, c][~gaps])
    return filled, count


def _first_position(mask: NDArray[np.bool_]) -> int:
    return int(np.argmax(mask.reshape(mask.shape[0], -1).any(axis=1)))


def _where(position: int, index: Any) -> str:
    if index is None:
        return f"position {position}"
    return f"position {position} (index {index[position]})"


def _time_axis(index: Any, n: int) -> FloatArray:
    """Sample times for interpolation: the index's times when it holds them, else positions."""
    if index is not None:
        import pandas as pd

        if isinstance(index, pd.PeriodIndex):
            index = index.to_timestamp()
        if isinstance(index, pd.DatetimeIndex):
            return np.asarray(index.asi8, dtype=np.float64)
        if pd.api.types.is_numeric_dtype(index.dtype) and index.is_monotonic_increasing:
            return np.asarray(index, dtype=np.float64)
    return np.arange(n, dtype=np.float64)
