"""The row of the method table: what a method is, as data.

Each method family's module under :mod:`quorel.methods` declares its rows; the registry
(:mod:`quorel.methods`) is the only place that lists them. Everything that treats methods
differently (the batch engines, the memory estimate, the scaling of parts, the command line,
the documentation) asks a row for the fact it needs instead of naming methods.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from quorel._params import Param
    from quorel._result import RawDecomposition

FloatArray = NDArray[np.float64]
Resolve = Callable[[FloatArray, Mapping[str, object], Any], dict[str, Any]]
Compute = Callable[[FloatArray, Mapping[str, Any]], "RawDecomposition"]
# rows(values, offsets, settings_by_length, out, keep_components) -> (params per series, parts
# per series) or None: a chunk of many series of one length-only setting in one native call.
NativeRows = Callable[
    [FloatArray, NDArray[np.int64], Mapping[int, Mapping[str, Any]], FloatArray, bool],
    "tuple[list[dict[str, Any]], dict[int, dict[str, Any]]] | None",
]


@dataclasses.dataclass(frozen=True, slots=True)
class Method:
    """One row of the method table.

    Attributes
    ----------
    name : str
        The name passed as ``method``.
    params : tuple of Param
        The declarations of the settings the method accepts (``period`` included), in the order
        documented.
    resolve : callable
        ``resolve(values, params, index) -> settings``: checks ``params`` and fills in defaults.
    compute : callable
        ``compute(values, settings) -> RawDecomposition``: runs the method. In a method's module
        this is the method's own computation; the registry wraps it in the common stage (model,
        Box-Cox, robustness).
    channels : int
        1 for a single series, 2 for aligned channels.
    own_robust : bool
        The method computes robustness weights itself (the common stage leaves ``robust`` to it).
    ratio_compute : callable, optional
        The method's own ``model="multiplicative"`` for one period (parts as ratios to an
        arithmetic trend, as the classical decomposition has them); without it (or with
        several periods) the common stage decomposes the logarithm and exponentiates the parts.
    estimates_gaps : bool
        The method fits around missing samples itself (``missing="stl"``).
    lock_free : bool
        Its per-series work runs in native code without the interpreter lock, so threads of one
        process run it in parallel.
    native_rows : callable, optional
        A chunk of many series with a given period in one native call (see :data:`NativeRows`).
    native_rows_with_components : bool
        Whether ``native_rows`` also serves calls that keep components.
    components_on_lookup : bool
        A series decomposes about as fast as its parts are copied: a batch result recomputes a
        series' components when that series is looked up instead of storing them.
    component_count : str, optional
        The parameter that sets how many components a series has.
    component_rows : int
        The most components a series has with the defaults (for memory estimates).
    unitless_components : frozenset of str
        Components that are ratios, not values in the data's units.
    data_unit_params : frozenset of str
        ``params`` entries in the data's units.
    results : mapping of str to callable
        What the method's results offer beyond the parts (``"wcorrelation"``: ``f(decomposition)``;
        ``"recurrent"``: ``f(signal, left_vectors, params, steps)``, the method's own
        continuation of trend + season).
    forecast_trend : str
        How its results forecast by default: ``"ets"`` (seasons continued, the adjusted series
        by exponential smoothing) or ``"recurrent"`` (its own ``"recurrent"`` continuation).
    """

    name: str
    params: tuple[Param, ...]
    resolve: Resolve
    compute: Compute
    channels: int = 1
    own_robust: bool = False
    ratio_compute: Compute | None = None
    estimates_gaps: bool = False
    lock_free: bool = False
    native_rows: NativeRows | None = None
    native_rows_with_components: bool = True
    components_on_lookup: bool = False
    component_count: str | None = None
    component_rows: int = 0
    unitless_components: frozenset[str] = frozenset()
    data_unit_params: frozenset[str] = frozenset()
    results: Mapping[str, Callable[..., Any]] = dataclasses.field(default_factory=dict)
    forecast_trend: str = "ets"

    @property
    def parameters(self) -> tuple[str, ...]:
        """The names of the settings the method accepts, in declaration order."""
        return tuple(param.name for param in self.params)

    def declared(self, name: str) -> Param:
        """The declaration of parameter ``name``."""
        for param in self.params:
            if param.name == name:
                return param
        raise KeyError(f"{self.name}.{name}")


def listed(value: Any) -> list[Any]:
    """A setting that holds one value or a list of them (one per period), as a list."""
    return list(value) if isinstance(value, list) else [value]


def one_or_list(values: list[Any]) -> Any:
    """One value for one period, the list for several."""
    return values[0] if len(values) == 1 else values
