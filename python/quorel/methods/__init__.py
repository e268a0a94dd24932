"""The method table: every method's row, from one module per method family.

This is the one place the methods are listed. A method family's module (``stl.py``, ``std.py``,
``ma.py``, ``ssa.py``, ``vmd.py``, ``gabor.py``) holds its parameter declarations, its resolve
and compute functions and its facts as fields of its rows (:class:`quorel._method.Method`);
here each row's computation is put inside the common stage (model, Box-Cox, robustness) and
given what its results offer.
"""

from __future__ import annotations

import dataclasses
import functools
from typing import Any

from quorel._common_stage import common_stage
from quorel._decomposition_forecast import forecast_decomposition
from quorel._method import Method
from quorel._params import Param
from quorel.methods import gabor, ma, ssa, std, stl, vmd

# In the order of the documentation and of the command line's choices.
_ROWS: tuple[Method, ...] = (*ssa.ROWS, *std.ROWS, *ma.ROWS, *vmd.ROWS, *gabor.ROWS, *stl.ROWS)


def _not_offered(what: str, offered_by: tuple[str, ...], result: Any, *args: Any) -> Any:
    allowed = " or ".join(repr(m) for m in offered_by)
    raise ValueError(f"{what}() needs a result of method {allowed}, got method {result.method!r}.")


# What each method's results offer (forecast, wcorrelation), by method name.
_OFFERS: dict[str, dict[str, Any]] = {}


def _offer(method: str, what: str, *args: Any, **kwargs: Any) -> Any:
    # A result holds partials of this function with the method's name, not the row's callables
    # (closures of the common stage), so that results pickle and find their method on return.
    return _OFFERS[method][what](*args, **kwargs)


def _complete(row: Method) -> Method:
    offers: dict[str, Any] = {}
    for what in sorted({what for other in _ROWS for what in other.results}):
        offered_by = tuple(other.name for other in _ROWS if what in other.results)
        offers[what] = row.results.get(what) or functools.partial(_not_offered, what, offered_by)
    compute = common_stage(row.compute, None if row.own_robust else stl.robust_fit, row.ratio_compute)
    completed = dataclasses.replace(row, compute=compute, results={**row.results})
    offers["forecast"] = functools.partial(forecast_decomposition, completed)
    _OFFERS[row.name] = offers
    return dataclasses.replace(completed, results={what: functools.partial(_offer, row.name, what) for what in offers})


METHODS: dict[str, Method] = {row.name: _complete(row) for row in _ROWS}

# The method the command line uses when none is named: a residual that is not zero by design.
DEFAULT_METHOD = "stl"


def get_method(method: object) -> Method:
    """The table row of ``method``, or a ValueError listing the valid names."""
    row = METHODS.get(method) if isinstance(method, str) else None
    if row is None:
        raise ValueError(f"method must be one of {', '.join(repr(m) for m in METHODS)}, got {method!r}.")
    return row


def declared(method: str, name: str) -> Param:
    """The declaration of parameter ``name`` of ``method``."""
    return METHODS[method].declared(name)


__all__ = ["DEFAULT_METHOD", "METHODS", "Method", "declared", "get_method"]
