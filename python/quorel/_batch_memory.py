"""The memory a :func:`quorel.decompose_many` call will take, estimated before any copy of its input.

The estimate reads only the input's shape and type (a broadcast array, a view or a lazy table
is never materialised for it), so that a call that cannot fit is refused at once, with the
bytes needed and the bytes available, rather than after copying its input.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping, Sequence

import numpy as np

from quorel._batch_layout import BASE_FIELDS, SeriesLayout
from quorel._memory import check_memory
from quorel._method import Method

# Bytes per row that laying out a long table allocates: the values, the times and the ids'
# codes in series order, and the order itself.
LONG_ROW_BYTES = 32


@dataclasses.dataclass(frozen=True, slots=True)
class Footprint:
    """The size of a call's input, read without copying it.

    Attributes
    ----------
    samples : int
        The values of all series together.
    longest : int
        The longest series (the number of samples when unknown).
    layout_bytes : int
        What laying the series out end to end allocates besides the caller's own data (0 when
        the input is used as it is).
    n_series : int or None
        The number of series, where known without reading the data.
    """

    samples: int
    longest: int
    layout_bytes: int
    n_series: int | None = None


def footprint(data: object, *, long: bool = False) -> Footprint | None:
    """The size of ``data`` as :func:`quorel.decompose_many` lays it out, or None for an input
    whose size cannot be read without converting it (its layout checks it then)."""
    if isinstance(data, SeriesLayout):
        samples = int(data.offsets[-1]) if data.offsets.size else 0
        return Footprint(samples, int(np.max(data.lengths(), initial=0)), 0, data.n_series)
    root = type(data).__module__.partition(".")[0]
    if root == "pandas":
        shape = getattr(data, "shape", None)
        if shape is None or len(shape) != 2:
            return None
        if long:
            return Footprint(int(shape[0]), int(shape[0]), int(shape[0]) * LONG_ROW_BYTES)
        samples = int(shape[0]) * int(shape[1])
        return Footprint(samples, int(shape[0]), samples * 8, int(shape[1]))
    if isinstance(data, np.ndarray):
        if data.ndim != 2:
            return None  # refused by the layout with its own sentence
        in_place = data.dtype == np.float64 and data.flags.c_contiguous and not isinstance(data, np.ma.MaskedArray)
        return Footprint(int(data.size), int(data.shape[1]), 0 if in_place else int(data.size) * 8, int(data.shape[0]))
    if isinstance(data, Sequence) and not isinstance(data, (str, bytes)):
        lengths = []
        for row in data:
            size = getattr(row, "size", None) if isinstance(row, np.ndarray) else None
            if size is None:
                try:
                    size = len(row)
                except TypeError:
                    return None
            lengths.append(int(size))
        samples = sum(lengths)
        # The values end to end, and the times of pandas Series beside them.
        return Footprint(samples, max(lengths, default=0), samples * 16, len(lengths))
    return None


def check_batch_memory(size: Footprint, row: Method, params: Mapping[str, object]) -> None:
    """Refuse, before any work, a :func:`quorel.decompose_many` call that cannot fit.

    The estimate is the series laid out (when the input cannot be used as it is), the result's
    rows (trend, season, residual and the components a series keeps: ``rank``, ``n_modes`` or
    ``n_clusters`` when given, else the largest default), the per-sample weights of methods that
    compute them and the season of each period when several are given, plus one copy of the
    input, which the worker engines share, at 8 bytes per sample each.

    Raises
    ------
    MemoryError
        With the estimate and the memory available.
    """
    given = params.get(row.component_count) if row.component_count is not None else None
    # A count out of its range is refused by the method's own checks, with its own sentence;
    # here it only must not inflate the estimate (no method keeps more components than half
    # a series' length, or 64).
    components = row.component_rows
    if isinstance(given, int) and not isinstance(given, bool) and 0 < given:
        components = min(given, max(64, size.longest // 2))
    periods = params.get("period")
    seasons = len(periods) if isinstance(periods, (list, tuple)) and len(periods) > 1 else 0
    weights = 1 if row.own_robust or params.get("robust") else 0
    rows = len(BASE_FIELDS) - 1 + components + weights + seasons + 1
    needed = size.layout_bytes + rows * size.samples * 8
    series = "the series" if size.n_series is None else f"{size.n_series} series"
    check_memory("decompose_many", needed, f"{series} laid out, their parts and a copy of them")


def table_footprint(rows: int, copied_columns: int) -> Footprint:
    """The size of a long table of ``rows`` rows read through Arrow, ``copied_columns`` of its
    columns copied on the way (several chunks joined, values converted, a lazy table collected),
    plus the laid-out series."""
    return Footprint(rows, rows, rows * (8 * copied_columns + LONG_ROW_BYTES))
