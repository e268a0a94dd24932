"""``vmd``: variational mode decomposition, modes grouped by centre frequency."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from quorel import _core
from quorel import _defaults as d
from quorel import _params as p
from quorel._ends import extend_ends
from quorel._grouping import TREND_FREQUENCY_RATIO, group_by_frequency, harmonic_families, harmonic_tolerance, sum_components
from quorel._method import FloatArray, Method, listed
from quorel._periods import resolve_periods
from quorel._result import RawDecomposition
from quorel._several_periods import nested, nested_stages

PARAMS = (
    p.PERIOD,
    p.Param("n_modes", "int", "number of modes (trend, up to three harmonics, the rest)",
          derive=d.default_vmd_modes, low=1, high=64),
    p.Param("alpha", "float", "bandwidth penalty", default=2000.0, low=0.0),
    p.Param("tau", "float", "step of the multiplier update (0: off)", default=0.0, low=0.0),
    p.Param("dc", "bool", "hold the first mode at frequency 0", default=True),
    p.Param("init", "choice", "starting centre frequencies", default="uniform", choices=("zero", "uniform", "random")),
    p.Param("tol", "float", "convergence tolerance", default=1e-7, low=0.0, open_low=True),
    p.Param("max_iter", "int", "iteration limit", default=500, low=2),
    p.SEED,
    *p.COMMON,
)

VMD_INIT = {"zero": 0, "uniform": 1, "random": 2}


def resolve_vmd(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index)
    if len(periods) > 1:
        return nested_stages(resolve_vmd, values, params, periods, source)
    settings: dict[str, Any] = {"period": periods[0], "period_source": source}
    for param in PARAMS[1:]:
        if param not in p.COMMON:
            settings[param.name] = param.value(params.get(param.name))
    if settings["n_modes"] is None:
        settings["n_modes"] = PARAMS[1].derived(periods[0])
    return settings


VMD_END_PERIODS = 2


def compute_vmd(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    n, periods = values.shape[0], listed(settings["period"])
    period = max(periods)
    # The kernel mirrors the series at its ends, which bends the modes there; continuing the
    # series by VMD_END_PERIODS periods each way (line plus season) first keeps the ends true.
    # The native transform works on an even length: the right continuation gets one more
    # sample when needed, and the modes are cut back to the n samples of the series.
    pad = math.ceil(VMD_END_PERIODS * period)
    even = extend_ends(values, pad, pad + (n % 2), max(2, round(period)))
    result = _core.vmd_decompose(
        even, settings["alpha"], settings["tau"], settings["n_modes"], int(settings["dc"]),
        VMD_INIT[settings["init"]], settings["tol"], settings["max_iter"], settings["seed"],
    )
    omega = np.asarray(result["meta"]["omega"])
    order = np.argsort(omega, kind="stable")
    modes, omega = result["modes"][order, pad : pad + n], omega[order]
    tolerance = harmonic_tolerance(min(periods), n)
    trend, season = group_by_frequency(omega, periods, n)
    if not trend:
        trend, season = [0], [k for k in season if k != 0]
    trend_sum, season_sum = sum_components(modes, trend), sum_components(modes, season)
    params = {
        **settings,
        "iterations": result["meta"]["iterations"],
        "omega": omega.tolist(),
        "trend_modes": trend,
        "season_modes": season,
        "trend_below_frequency": TREND_FREQUENCY_RATIO / period,
        "season_tolerance": tolerance,
    }
    seasons = None
    if len(periods) > 1:
        families = harmonic_families(omega, periods, n, season)
        seasons = {q: sum_components(modes, families[q]) for q in periods}
        params["season_by_period"] = {str(q): families[q] for q in periods}
    named = {f"mode_{k}": modes[k] for k in range(modes.shape[0])}
    return RawDecomposition(trend_sum, season_sum, values - trend_sum - season_sum, named, params, seasons=seasons)



ROWS = (Method("vmd", PARAMS, resolve_vmd, nested(compute_vmd), lock_free=True, component_count="n_modes", component_rows=5),)
