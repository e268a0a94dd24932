"""Forecasts after STL: accuracy on real series and speed, beside statsmodels and statsforecast.

Accuracy: the last two cycles of each real monthly and quarterly series are held out, and the
mean MASE (mean absolute error over the in-sample mean absolute seasonal difference) of four
forecasts is compared: this package's ``stl`` forecast, statsmodels' ``STLForecast`` with
``ETSModel(trend="add", damped_trend=True)``, statsforecast's ``MSTL`` with
``AutoETS(model="ZZN")``, and the seasonal naive forecast (the last cycle repeated). Long series
are also cut five years earlier (a second forecast origin). ``python -m bench.cases_forecast``
prints the table by method and the series used.

Speed: one monthly series of 240 values forecast 24 steps with intervals beside statsmodels'
``STLForecast`` with ``ETSModel``; ten thousand such series decomposed and forecast on two
threads; the time per series at two batch sizes (linear: equal).
"""

from __future__ import annotations

import dataclasses
import inspect
import os
import warnings
from collections.abc import Callable

import numpy as np

from bench.common import ROOT, Case

STATSMODELS = None
try:
    import statsmodels

    STATSMODELS = os.path.dirname(statsmodels.__file__)
except ImportError:
    pass


@dataclasses.dataclass(frozen=True)
class Held:
    """One forecast problem: a history, its period and the held-out values."""

    name: str
    period: int
    history: np.ndarray
    future: np.ndarray


def _csv_column(path: str) -> np.ndarray:
    import pandas as pd

    frame = pd.read_csv(path, comment="#")
    return frame.iloc[:, -1].to_numpy(dtype=np.float64)


def real_series() -> list[tuple[str, int, np.ndarray]]:
    """(name, period, values) of every real monthly and quarterly series at hand."""
    out: list[tuple[str, int, np.ndarray]] = []
    for file in ("co2_monthly.csv", "elec_equip_monthly.csv", "nino12_sst_monthly.csv"):
        out.append((f"data/{file}", 12, _csv_column(os.path.join(ROOT, "data", file))))
    if STATSMODELS is None:
        return out
    import pandas as pd
    from statsmodels.datasets import danish_data, interest_inflation, macrodata

    housing = os.path.join(STATSMODELS, "tsa", "holtwinters", "tests", "results", "housing-data.csv")
    out.append(("statsmodels housing starts (HOUSTNSA)", 12, _csv_column(housing)))
    macro = macrodata.load_pandas().data
    for column in ("realgdp", "realcons", "realinv", "realgovt", "realdpi", "cpi", "m1", "tbilrate", "unemp", "pop",
                   "infl", "realint"):
        out.append((f"statsmodels macrodata.{column}", 4, macro[column].to_numpy(dtype=np.float64)))
    danish = danish_data.load_pandas().data
    for column in ("lrm", "lry", "lpy", "ibo", "ide"):
        out.append((f"statsmodels danish_data.{column}", 4, danish[column].to_numpy(dtype=np.float64)))
    rates = interest_inflation.load_pandas().data
    for column in ("Dp", "R"):
        out.append((f"statsmodels interest_inflation.{column}", 4, rates[column].to_numpy(dtype=np.float64)))
    results = os.path.join(STATSMODELS, "tsa", "tests", "results")
    lutkepohl = pd.read_stata(os.path.join(results, "lutkepohl2.dta"))
    for column in ("inv", "inc", "consump"):
        out.append((f"statsmodels lutkepohl2.{column}", 4, lutkepohl[column].to_numpy(dtype=np.float64)))
    out.append(("statsmodels rgnpq (real GNP, quarterly)", 4, _csv_column(os.path.join(results, "rgnpq.csv"))))
    return out


def held_out() -> list[Held]:
    """The last two cycles of every series held out; long series (at least 5 years plus 10
    cycles of history left) also at an origin five years earlier."""
    problems = []
    for name, period, values in real_series():
        values = values[np.isfinite(values)]
        h = 2 * period
        problems.append(Held(name, period, values[:-h], values[-h:]))
        earlier = values[: -5 * period]
        if len(earlier) - h >= 10 * period:
            problems.append(Held(f"{name} (5 years earlier)", period, earlier[:-h], earlier[-h:]))
    return problems


def mase(history: np.ndarray, future: np.ndarray, forecast: np.ndarray, period: int) -> float:
    scale = np.mean(np.abs(history[period:] - history[:-period]))
    return float(np.mean(np.abs(future - forecast)) / scale)


def _has_forecast() -> bool:
    from quorel._result import Decomposition

    return "trend_model" in inspect.signature(Decomposition.forecast).parameters


def ours(y: np.ndarray, period: int, h: int, level=None) -> np.ndarray:
    """This package's stl forecast (one series)."""
    import quorel

    if _has_forecast():
        return np.asarray(quorel.decompose(y, "stl", period=period).forecast(h, level).mean)
    table = quorel.decompose_many(y[None, :], "stl", period=period, engine="serial").forecast(h)
    return table["mean"].to_numpy()


def statsmodels_stlf(y: np.ndarray, period: int, h: int) -> np.ndarray:
    from statsmodels.tsa.exponential_smoothing.ets import ETSModel
    from statsmodels.tsa.forecasting.stl import STLForecast

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = STLForecast(y, ETSModel, model_kwargs={"trend": "add", "damped_trend": True}, period=period).fit()
        return np.asarray(fit.forecast(h))


def statsforecast_mstl(y: np.ndarray, period: int, h: int) -> np.ndarray:
    from statsforecast.models import MSTL, AutoETS

    model = MSTL(season_length=period, trend_forecaster=AutoETS(model="ZZN"))
    return np.asarray(model.forecast(y=y.astype(np.float64), h=h)["mean"])


def seasonal_naive(y: np.ndarray, period: int, h: int) -> np.ndarray:
    return np.resize(y[-period:], h)


def accuracy() -> tuple[list[Held], dict[str, list[float]]]:
    """MASE per method and problem (NaN where a method failed)."""
    methods: dict[str, Callable[[np.ndarray, int, int], np.ndarray]] = {"quorel stl": ours, "seasonal naive": seasonal_naive}
    if STATSMODELS is not None:
        methods["statsmodels STLForecast+ETS(A,Ad)"] = statsmodels_stlf
    try:
        import statsforecast  # noqa: F401

        methods["statsforecast MSTL+AutoETS(ZZN)"] = statsforecast_mstl
    except ImportError:
        pass
    problems = held_out()
    scores: dict[str, list[float]] = {name: [] for name in methods}
    for problem in problems:
        h = len(problem.future)
        for name, method in methods.items():
            try:
                forecast = method(problem.history, problem.period, h)
                scores[name].append(mase(problem.history, problem.future, forecast, problem.period))
            except Exception:  # a peer's failure counts as a missing score, not a stop
                scores[name].append(float("nan"))
    return problems, scores


def accuracy_table() -> str:
    problems, scores = accuracy()
    monthly = np.array([p.period == 12 for p in problems])
    lines = [f"{len(problems)} forecasts ({monthly.sum()} monthly, {(~monthly).sum()} quarterly), "
             "the last two cycles held out; mean MASE (lower is better)",
             f"{'method':<36} {'all':>7} {'monthly':>8} {'quarterly':>10} {'failed':>7}"]
    for name, values in scores.items():
        v = np.asarray(values)
        lines.append(f"{name:<36} {np.nanmean(v):7.3f} {np.nanmean(v[monthly]):8.3f} {np.nanmean(v[~monthly]):10.3f} "
                     f"{int(np.isnan(v).sum()):7d}")
    return "\n".join(lines)


def cases(q):
    import quorel

    rows = []
    problems, scores = accuracy()
    means = {name: float(np.nanmean(v)) for name, v in scores.items()}
    summary = ", ".join(f"{name} {value:.3f}" for name, value in means.items())
    rows.append(Case("forecast accuracy (MASE)", f"{len(problems)} real series", lambda: None, "", None, repeats=1,
                     note=f"mean MASE: {summary}"))

    rng = np.random.default_rng(27)
    t = np.arange(240)
    y = 100 + 0.1 * t + 5 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(size=240))
    has_forecast = _has_forecast()
    import pandas as pd

    y_series = pd.Series(y)  # STLForecast's prediction summary needs an index

    def one():
        if has_forecast:
            return quorel.decompose(y, "stl", period=12).forecast(24, [80, 95])
        return ours(y, 12, 24)

    def peer():
        from statsmodels.tsa.exponential_smoothing.ets import ETSModel
        from statsmodels.tsa.forecasting.stl import STLForecast

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = STLForecast(y_series, ETSModel, model_kwargs={"trend": "add", "damped_trend": True}, period=12).fit()
            prediction = fit.get_prediction(start=240, end=263)
            return prediction.summary_frame(alpha=0.2), prediction.summary_frame(alpha=0.05)

    def goal(ours_time: float, theirs: float | None) -> str:
        return "" if theirs is None else f"{ours_time / theirs:.4f}x its time (goal <= 0.05x)"

    note = "with 80/95 intervals" if has_forecast else "mean only (rows path; Decomposition.forecast not on this branch)"
    rows.append(Case("stl forecast one series", "n=240 h=24", one,
                     "statsmodels STLForecast+ETSModel" if STATSMODELS else "", peer if STATSMODELS else None,
                     note=note, annotate=goal))

    many = 100 + 0.1 * t + 5 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(size=(10_000, 240)), axis=1)

    def batch(count: int) -> Callable[[], object]:
        def run() -> object:
            result = quorel.decompose_many(many[:count], "stl", period=12, engine="threads", n_jobs=2)
            return result.forecast(24, n_jobs=2)

        return run

    per_series: dict[int, float] = {}

    def linear(count: int) -> Callable[[float, float | None], str]:
        def note_(ours_time: float, _: float | None) -> str:
            per_series[count] = ours_time / count
            text = f"{ours_time / count * 1e6:.0f} us per series"
            if len(per_series) == 2:
                a, b = (per_series[k] for k in sorted(per_series))
                text += f"; per-series time at 10000 / at 2500: {b / a:.2f} (linear: 1)"
            return text

        return note_

    for count in (2_500, 10_000):
        rows.append(Case("stl decompose_many+forecast", f"{count} series n=240 h=24", batch(count), "", None, repeats=1,
                         note="threads, n_jobs=2, mean (goal 10000 in <= 10 s)", annotate=linear(count)))
    return rows


if __name__ == "__main__":
    print(accuracy_table())
    print()
    for problem in held_out():
        print(f"  {problem.name}: period {problem.period}, {len(problem.history)} values + {len(problem.future)} held out")
