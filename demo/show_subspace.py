"""SSA of the CO2 record in both speed modes, and MSSA of the record beside its 12-month change."""

from __future__ import annotations

import time

import numpy as np

import _quorel_native as q
from demo.common import component_table, heading, residual_size

WINDOW = 24
RANK = 6
PERIOD = 12


def describe(meta: dict, seconds: float) -> None:
    sigmas = ", ".join(f"{s:.1f}" for s in meta["singular_values"])
    print(f"  solver {meta['native_solver']} ({seconds * 1e3:.1f} ms): {len(meta['singular_values'])} components, "
          f"singular values {sigmas}")
    print(f"  trend components {meta['trend_components']}, season components {meta['season_components']}")


def show(co2) -> None:
    y = co2.values
    heading(f"SSA, window {WINDOW}, rank {RANK}, primary period {PERIOD} months")
    results = {}
    for mode in ("exact", "fast"):
        started = time.perf_counter()
        out = q.ssa_decompose(y, WINDOW, RANK, primary_period=PERIOD, speed_mode=mode)
        seconds = time.perf_counter() - started
        results[mode] = out
        print(f"speed_mode {mode!r}")
        describe(out["meta"], seconds)
        component_table(y, {"trend": out["trend"], "season": out["season"], "residual": out["residual"]})
        residual_size(y, out["residual"])
    gap = float(np.max(np.abs(results["exact"]["trend"] - results["fast"]["trend"])))
    print(f"  largest trend difference between the modes: {gap:.2e} ppm")
    season = results["exact"]["season"]
    months = np.array([int(d[5:7]) for d in co2.dates])
    profile = [float(season[months == m].mean()) for m in range(1, 13)]
    print("  mean season by calendar month (ppm): " + " ".join(f"{v:+.2f}" for v in profile))

    change = y[PERIOD:] - y[:-PERIOD]
    channels = np.stack([y[PERIOD:], change], axis=1)
    heading(f"MSSA of CO2 and its {PERIOD}-month change ({channels.shape[0]} months, 2 channels)")
    started = time.perf_counter()
    out = q.mssa_decompose(channels, WINDOW, 8, primary_period=PERIOD)
    seconds = time.perf_counter() - started
    meta = out["meta"]
    describe(meta, seconds)
    periods = ", ".join("inf" if f == 0 else f"{1 / f:.1f}" for f in meta["dominant_frequencies"])
    print(f"  dominant period of each mode (months): {periods}")
    for c, name in enumerate(["CO2", f"{PERIOD}-month change"]):
        print(f"  channel {name}:")
        component_table(channels[:, c], {"trend": out["trend"][:, c], "season": out["season"][:, c],
                                         "residual": out["residual"][:, c]})
