"""Missing values: the ``missing`` policies of :func:`quorel.decompose`, before any method runs."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from quorel._inputs import KEEP_MISSING, MISSING_POLICIES, PreparedInput, prepare_input
from quorel._method import Method
from quorel._params import MISSING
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
