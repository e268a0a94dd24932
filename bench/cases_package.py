"""The quorel package over the native core: per-call overhead, and SSA grouping on a long series."""

from __future__ import annotations

import time

import numpy as np
import pandas as pd

import quorel
from bench.common import Case

N_OVERHEAD = 100_000
N_SSA = 20_000
PERIOD_SSA = 12


def bare_std(q, series: pd.Series, period: int):
    """The native call plus the conversions a pandas user cannot avoid: values in, Series out."""

    def run():
        result = q.std_decompose(series.to_numpy(dtype=np.float64), period)
        return [pd.Series(result[k], index=series.index, name=series.name) for k in ("trend", "season", "residual")]

    return run


def within(limit: float):
    def annotate(ours: float, theirs: float | None) -> str:
        if theirs is None:
            return ""
        overhead = ours / theirs
        return f"ours / bare = {overhead:.2f} ({'within' if overhead <= limit else 'NOT within'} {limit}x)"

    return annotate


def native_grouping_figure(q, y: np.ndarray, window: int, rank: int):
    """One run of the native call that groups by primary_period (it may take seconds)."""

    def annotate(ours: float, theirs: float | None) -> str:
        started = time.perf_counter()
        q.ssa_decompose(y, window, rank, primary_period=PERIOD_SSA)
        native = time.perf_counter() - started
        ratio = f"; ours / explicit = {ours / theirs:.2f} ({'within' if ours <= 2 * theirs else 'NOT within'} 2x)" if theirs else ""
        return f"native ssa_decompose(primary_period={PERIOD_SSA}), one run: {native:.3f} s{ratio}"

    return annotate


def cases(q):
    rng = np.random.default_rng(5)
    t = np.arange(N_OVERHEAD)
    daily = pd.Series(
        10 + 0.001 * t + np.sin(2 * np.pi * t / 7) + rng.normal(size=N_OVERHEAD),
        index=pd.date_range("1800-01-01", periods=N_OVERHEAD, freq="D"),
        name="load",
    )
    values = daily.to_numpy()

    t = np.arange(N_SSA)
    co2_like = 400.0 + 3.0 * np.sin(2 * np.pi * t / PERIOD_SSA) + 0.1 * rng.standard_normal(N_SSA)
    automatic = quorel.decompose(co2_like, "ssa", period=PERIOD_SSA)
    window, rank = automatic.params["window"], automatic.params["rank"]
    trend, season = automatic.params["trend"], automatic.params["season"]

    return [
        Case("decompose std (Series)", "n=1e5 daily, period from index", lambda: quorel.decompose(daily, "std"),
             "native call + to_numpy + 3 Series", bare_std(q, daily, 7), annotate=within(1.3)),
        Case("decompose std (ndarray)", "n=1e5 period=7", lambda: quorel.decompose(values, "std", period=7),
             "native std_decompose", lambda: q.std_decompose(values, 7), annotate=within(1.3)),
        Case("decompose ssa, grouped", f"N={N_SSA} L={window} r={rank} p=12",
             lambda: quorel.decompose(co2_like, "ssa", period=PERIOD_SSA),
             "same, explicit trend/season", lambda: quorel.decompose(co2_like, "ssa", period=PERIOD_SSA, trend=trend, season=season),
             annotate=native_grouping_figure(q, co2_like, window, rank)),
    ]
