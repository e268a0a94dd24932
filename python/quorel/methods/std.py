"""Seasonal-trend-dispersion: ``std`` (per-cycle shape) and ``stdr`` (average shape)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorel import _core
from quorel import _params as p
from quorel._method import Compute, FloatArray, Method, NativeRows, one_or_list
from quorel._periods import resolve_periods
from quorel._result import RawDecomposition
from quorel._several_periods import backfitting, with_period


def resolve_std(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index, whole=True)
    return {"period": one_or_list(periods), "period_source": source}


def cycle_params(settings: Mapping[str, Any], n: int) -> dict[str, Any]:
    """The settings and the cycles of a series of n samples: whole cycles plus a short last one."""
    period = settings["period"]
    params = {**settings, "n_cycles": -(-n // period), "incomplete_cycle": bool(n % period)}
    if n % period:
        params["last_cycle_from"] = n - period
    return params


def _compute_std(variant: str) -> Compute:
    def compute_std(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        n, period = values.shape[0], settings["period"]
        tail = n % period
        result = _core.std_decompose(values[: n - tail], period, variant)
        parts = result["components"]
        names = ("trend", "season", "residual")
        arrays = {"trend": result["trend"], "season": result["season"], "residual": result["residual"]}
        components = {"dispersion": parts["dispersion"], "seasonal_shape": parts["seasonal_shape"]}
        if tail:
            # A short last cycle's mean is not its level (it holds part of the season only): its
            # samples take the decomposition of the last whole period, which ends with them.
            last = _core.std_decompose(values[n - period :], period, "STD")
            lower = {**arrays, **components}
            upper = {"trend": last["trend"][-tail:], "season": last["season"][-tail:], "residual": last["residual"][-tail:]}
            upper.update(dispersion=last["components"]["dispersion"][-tail:])
            if variant == "STD":
                upper["seasonal_shape"] = last["components"]["seasonal_shape"][-tail:]
            else:
                # STDR: the tail takes the average shape of the whole cycles at its phases.
                shape = parts["average_seasonal_shape"][:tail]
                upper["seasonal_shape"] = shape.copy()
                upper["season"] = upper["dispersion"] * shape
                upper["residual"] = (values[n - tail :] - upper["trend"]) - upper["season"]
            joined = {name: np.concatenate([lower[name], upper[name]]) for name in lower}
            arrays = {name: joined[name] for name in names}
            components = {name: joined[name] for name in components}
        params = cycle_params(settings, n)
        if "average_seasonal_shape" in parts:
            params["average_seasonal_shape"] = parts["average_seasonal_shape"].tolist()
        return RawDecomposition(arrays["trend"], arrays["season"], arrays["residual"], components, params)

    return compute_std



def _std_rows(variant: str) -> NativeRows:
    def std_rows(
        values: FloatArray, offsets: NDArray[np.int64], settings_by_length: Mapping[int, Mapping[str, Any]],
        out: FloatArray, keep_components: bool,
    ) -> tuple[list[dict[str, Any]], dict[int, dict[str, Any]]] | None:
        """A chunk of std or stdr with a given period in one native call, written into ``out``.

        The native loop runs the kernel :func:`quorel.decompose` calls, series by series with the
        same arithmetic, but leaves out the per-series packaging, which costs more than the
        decomposition itself. It applies when every series can be decomposed with one period and
        no outliers, and it reports series with missing or infinite values; in those cases
        (None) the chunk takes the per-series path, which handles or reports them series by
        series.
        """
        if keep_components:
            return None
        lengths = np.diff(offsets)
        params_by_length: dict[int, dict[str, Any]] = {}
        for n, settings in settings_by_length.items():
            if isinstance(settings["period"], list) or settings["robust"]:
                return None  # several periods or outliers: the per-series path
            params_by_length[n] = cycle_params(settings, n)
        periods = np.empty(lengths.size, dtype=np.int64)
        for n, params in params_by_length.items():
            periods[lengths == n] = params["period"]
        cycle_lengths = np.minimum(periods, lengths)
        averages = np.empty(int(cycle_lengths.sum())) if variant == "STDR" else None
        not_finite = _core.std_rows(values, offsets, periods, variant, out[0], out[1], out[2], averages)
        if not_finite:  # missing values are handled (or reported) series by series
            return None
        shared = [params_by_length[int(n)] for n in lengths]
        if averages is not None:
            ends = np.cumsum(cycle_lengths).tolist()
            shared = [
                {**params, "average_seasonal_shape": averages[end - cycle : end].tolist()}
                for params, end, cycle in zip(shared, ends, cycle_lengths.tolist(), strict=True)
            ]
        return list(shared), {}

    return std_rows


PARAMS = (p.PERIOD, *p.COMMON)
ROWS = tuple(
    Method(
        name, PARAMS, resolve_std, backfitting(_compute_std(name.upper()), with_period),
        native_rows=_std_rows(name.upper()), native_rows_with_components=False, lock_free=True,
        components_on_lookup=True, unitless_components=frozenset({"seasonal_shape"}),
    )
    for name in ("std", "stdr")
)
