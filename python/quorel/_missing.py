"""Missing values: the ``missing`` policies of :func:`quorel.decompose`, before any method runs."""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorel._inputs import KEEP_MISSING, MISSING_POLICIES, PreparedInput, prepare_input, runs
from quorel._method import Method, listed
from quorel._params import MISSING
from quorel._result import RawDecomposition
from quorel.methods import METHODS, ssa


def prepare_missing(y: object, row: Method, missing: object, params: Mapping[str, object]) -> tuple[PreparedInput, dict[str, Any]]:
    """The input prepared under the ``missing`` policy, and what a fill records in ``params``.

    ``"raise"`` and ``"interpolate"`` are the input stage's own; ``"ssa"`` fills the gaps by
    SSA reconstructions (with the method's own window and rank when it is an SSA method, else
    the defaults for the period); ``"stl"`` keeps them for a method that estimates them in its
    fit.
    """
    if missing == "ssa":
        fill_params = params if row.params is ssa.PARAMS else {k: v for k, v in params.items() if k == "period"}
        return ssa.fill_gaps(y, channels=row.channels, params=fill_params)
    if missing == "stl":
        if not row.estimates_gaps:
            allowed = " or ".join(repr(name) for name, other in METHODS.items() if other.estimates_gaps)
            raise ValueError(f"missing='stl' estimates gaps inside an STL fit: it needs method {allowed}, got {row.name!r}.")
        return prepare_input(y, missing=KEEP_MISSING, channels=row.channels), {}
    if missing in MISSING_POLICIES:
        return prepare_input(y, missing=missing, channels=row.channels), {}
    raise ValueError(f"missing must be {MISSING.alternatives()}, got {missing!r}.")


def observed_span(y: object, row: Method, missing: object) -> tuple[PreparedInput, int, int] | None:
    """The input with its missing values kept and the rows [start, stop) from the first to the
    last observed value, when ``missing`` estimates gaps and values are missing at an end; else None.

    Values missing before the first observation or after the last are not between two
    observations: no fill can be checked against the data there, so they are left out rather
    than invented.
    """
    if missing == "raise" or missing not in MISSING.choices:
        return None
    try:
        whole = prepare_input(y, missing=KEEP_MISSING, channels=row.channels)
    except ValueError:
        return None  # the policy's own preparation says what is wrong
    n = whole.values.shape[0]
    absent: NDArray[np.bool_] = np.asarray(np.isnan(whole.values).reshape(n, -1).all(axis=1))
    if not (absent[0] or absent[-1]) or absent.all():
        return None
    seen = np.flatnonzero(~absent)
    return whole, int(seen[0]), int(seen[-1]) + 1


def span_input(whole: PreparedInput, start: int, stop: int) -> object:
    """Rows [start, stop) of a prepared input, as the kind of object the caller passed."""
    values = whole.values[start:stop]
    if whole.kind == "numpy":
        return values
    import pandas as pd

    index = whole.index[start:stop]
    if whole.kind == "series":
        return pd.Series(values, index=index, name=whole.name)
    return pd.DataFrame(values, index=index, columns=whole.columns)


def placed(values: Any, n: int, start: int, stop: int) -> Any:
    """``values`` (rows [start, stop) of a series of n rows) on all n rows, NaN outside them."""
    out = np.full((n, *values.shape[1:]), np.nan)
    out[start:stop] = values
    return out


def pad_ends(raw: RawDecomposition, inner: PreparedInput, whole: PreparedInput, start: int, stop: int) -> tuple[RawDecomposition, PreparedInput]:
    """A decomposition of rows [start, stop) placed on the whole series, NaN outside them."""
    n = whole.values.shape[0]

    def pad(values: Any) -> Any:
        return placed(values, n, start, stop)

    observed = pad(inner.values if raw.observed is None else raw.observed)
    params = {**raw.params, "leading_missing": start, "trailing_missing": n - stop}
    padded = dataclasses.replace(
        raw, trend=pad(raw.trend), season=pad(raw.season), residual=pad(raw.residual),
        components={name: pad(v) for name, v in raw.components.items()}, params=params,
        seasons=None if raw.seasons is None else {q: pad(v) for q, v in raw.seasons.items()},
        weights=None if raw.weights is None else pad(raw.weights), observed=observed,
    )
    gaps = None if inner.gaps is None else np.zeros(whole.values.shape, dtype=bool)
    if gaps is not None and inner.gaps is not None:
        gaps[start:stop] = inner.gaps
    return padded, dataclasses.replace(whole, n_missing=inner.n_missing, gaps=gaps)


def warn_long_fills(prepared: PreparedInput, period: object, offset: int = 0) -> None:
    """A UserWarning for each run of linearly filled values longer than the longest period
    (``offset``: the position of the first prepared value in the caller's series)."""
    if prepared.gaps is None:
        return
    longest = max(float(q) for q in listed(period)) if period is not None else 0.0
    starts, lengths = runs(prepared.gaps)
    long = lengths > longest if longest else np.zeros(lengths.shape, dtype=bool)
    if not long.any():
        return
    at = [(int(a), int(b)) for a, b in zip(starts[long], lengths[long], strict=True)]
    where = ", ".join(
        f"{length} values from position {begin + offset}" + ("" if prepared.index is None else f" (index {prepared.index[begin]})")
        for begin, length in at[:3]
    )
    more = f" and {len(at) - 3} more" if len(at) > 3 else ""
    warnings.warn(
        f"missing='interpolate' drew a straight line over {len(at)} run(s) longer than the period ({longest:g}): "
        f"{where}{more}; the season is flat there. Pass missing='stl' or 'ssa' to estimate them from the season.",
        UserWarning, stacklevel=3,
    )
