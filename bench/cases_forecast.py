"""Forecasts after a decomposition: accuracy and calibration on real series, and speed, beside
statsmodels and statsforecast.

Accuracy: the series are the monthly and quarterly ones of data/, of statsmodels' datasets and of
R's datasets (bench/rdatasets.py: R's ``datasets`` and the ``forecast``, ``AER``, ``tseries`` and
``urca`` packages, read from Debian's packages), kept when they have at least four cycles
before the last two and their history holds a season by this package's calendar-period evidence
(on the values or their logarithm). The last two cycles of each are held out (long series also
five years earlier, a second forecast origin), and the mean MASE (mean absolute error over the
in-sample mean absolute seasonal difference) of this package's forecasts after ``stl``, ``ma``,
``std`` and ``ssa`` with the defaults is compared with statsmodels' ``STLForecast`` with
``ETSModel(trend="add", damped_trend=True)``, statsforecast's ``MSTL`` with
``AutoETS(model="ZZN")`` and the seasonal naive forecast (the last cycle repeated). The series
are split in two fixed halves by a checksum of their names (:func:`selection_half`): the
candidates of ``trend_model="auto"`` were chosen on the first and confirmed on the second, and
the table shows both. ``python -m bench.cases_forecast`` prints the table and the series used
(``--all``: on every series with enough cycles, the season tested or not; ``--rules``: first
the candidate rules of ``"auto"`` on each half).

Calibration: the share of held-out values inside the 80 % and 95 % intervals of the ``stl``
forecast, on 1,000 simulated series and on the real forecasts above (bench/forecast_coverage.py).

Speed: one monthly series of 240 values forecast 24 steps with intervals beside statsmodels'
``STLForecast`` with ``ETSModel``; ten thousand such series decomposed and forecast on two
threads; the time per series at two batch sizes (linear: equal).
"""

from __future__ import annotations

import dataclasses
import os
import warnings
import zlib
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


def _statsmodels_series() -> list[tuple[str, int, np.ndarray]]:
    """(name, period, values) of the monthly and quarterly series of data/ and statsmodels."""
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


# R's series that repeat one of data/'s records over a shorter span.
R_REPEATS = frozenset({"datasets/co2"})


def _r_series() -> list[tuple[str, int, np.ndarray]]:
    """(name, period, values) of R's complete monthly and quarterly series (bench/rdatasets.py),
    or none where the packages cannot be read (no apt-get, no rdata)."""
    try:
        from bench import rdatasets

        found = rdatasets.seasonal_candidates(min_cycles=HELD_CYCLES + MIN_CYCLES)
    except Exception as exc:  # the bench runs on without them, and says so
        warnings.warn(f"R's datasets left out of the forecast accuracy: {exc}", stacklevel=2)
        return []
    return [(f"R {s.name}", int(s.frequency), np.asarray(s.values, dtype=np.float64))
            for s in found if s.name not in R_REPEATS]


def real_series() -> list[tuple[str, int, np.ndarray]]:
    """(name, period, values) of every real monthly and quarterly series at hand."""
    return _statsmodels_series() + _r_series()


# Held out: the last HELD_CYCLES cycles; a series needs MIN_CYCLES cycles of history before them.
HELD_CYCLES = 2
MIN_CYCLES = 4


def seasonal(history: np.ndarray, period: int) -> bool:
    """Whether the history holds a season by this package's calendar-period evidence: the
    strength of a fixed seasonal pattern from a robust STL reaches the threshold calibrated on
    noise and real seasons for that many cycles (bench/study_periods.py), on the values or, for
    positive values, on their logarithm (a season that grows with the level). Seasonally
    adjusted and non-seasonal series (most quarterly macroeconomic ones) fail it."""
    from quorel._evidence import seasonal_strength, strength_threshold

    threshold = strength_threshold(len(history) / period)
    scales = [history] + ([np.log(history)] if np.all(history > 0) else [])
    return any(seasonal_strength(np.ascontiguousarray(v, dtype=np.float64), [period])[0] >= threshold for v in scales)


def held_out(only_seasonal: bool = True) -> list[Held]:
    """The last two cycles of every series held out (at least four cycles of history left);
    long series (at least 10 cycles of history left five years earlier) also at an origin five
    years earlier. With ``only_seasonal`` a series is kept when its history passes
    :func:`seasonal`."""
    problems = []
    for name, period, values in real_series():
        values = values[np.isfinite(values)]
        h = HELD_CYCLES * period
        if len(values) - h < MIN_CYCLES * period:
            continue
        if only_seasonal and not seasonal(values[:-h], period):
            continue
        problems.append(Held(name, period, values[:-h], values[-h:]))
        earlier = values[: -5 * period]
        if len(earlier) - h >= 10 * period:
            problems.append(Held(f"{name} (5 years earlier)", period, earlier[:-h], earlier[-h:]))
    return problems


def mase(history: np.ndarray, future: np.ndarray, forecast: np.ndarray, period: int) -> float:
    scale = np.mean(np.abs(history[period:] - history[:-period]))
    return float(np.mean(np.abs(future - forecast)) / scale)


def ours(y: np.ndarray, period: int, h: int, level=None, method: str = "stl") -> np.ndarray:
    """This package's forecast after ``method`` with the defaults (one series)."""
    import quorel

    return np.asarray(quorel.decompose(y, method, period=period).forecast(h, level).mean)


def _ours(method: str) -> Callable[[np.ndarray, int, int], np.ndarray]:
    return lambda y, period, h: ours(y, period, h, method=method)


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


# This package's methods in the table: each forecast with the defaults (the seasons continued,
# the adjusted series by trend_model="auto"; ssa by its own recurrent forecast).
OUR_METHODS = ("stl", "ma", "std", "ssa")
STL_NAME = "quorel stl"


def accuracy(only_seasonal: bool = True) -> tuple[list[Held], dict[str, list[float]]]:
    """MASE per method and problem (NaN where a method failed)."""
    methods: dict[str, Callable[[np.ndarray, int, int], np.ndarray]] = {f"quorel {m}": _ours(m) for m in OUR_METHODS}
    if STATSMODELS is not None:
        methods["statsmodels STLForecast+ETS(A,Ad)"] = statsmodels_stlf
    try:
        import statsforecast  # noqa: F401

        methods["statsforecast MSTL+AutoETS(ZZN)"] = statsforecast_mstl
    except ImportError:
        pass
    methods["seasonal naive"] = seasonal_naive
    problems = held_out(only_seasonal)
    scores: dict[str, list[float]] = {name: [] for name in methods}
    for problem in problems:
        h = len(problem.future)
        for name, method in methods.items():
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    forecast = method(problem.history, problem.period, h)
                scores[name].append(mase(problem.history, problem.future, forecast, problem.period))
            except Exception:  # a failure counts as a missing score, not a stop
                scores[name].append(float("nan"))
    return problems, scores


def series_name(problem: Held) -> str:
    return problem.name.removesuffix(" (5 years earlier)")


def selection_half(problem: Held) -> int:
    """0 for the series on which the trend model's candidates were chosen, 1 for those that
    confirmed the choice: a fixed split by a checksum of the series' name (both forecast
    origins of a series fall in the same half)."""
    return zlib.crc32(series_name(problem).encode()) % 2


def accuracy_table(only_seasonal: bool = True) -> str:
    problems, scores = accuracy(only_seasonal)
    half = np.array([selection_half(p) for p in problems])
    monthly = np.array([p.period == 12 for p in problems])
    subsets = [("all", np.ones(len(problems), bool)), ("monthly", monthly), ("quarterly", ~monthly),
               ("choice", half == 0), ("check", half == 1)]
    counts = ", ".join(
        f"{label} {len({series_name(p) for p, m in zip(problems, mask) if m})}/{int(mask.sum())}" for label, mask in subsets
    )
    lines = [f"mean MASE (lower is better), the last two cycles held out; series/forecasts: {counts}",
             f"{'method':<36}" + "".join(f"{label:>10}" for label, _ in subsets) + f"{'failed':>8}"]
    for name, values in scores.items():
        v = np.asarray(values)
        lines.append(f"{name:<36}" + "".join(f"{np.nanmean(v[mask]):10.3f}" for _, mask in subsets)
                     + f"{int(np.isnan(v).sum()):8d}")
    return "\n".join(lines)


# The rules for trend_model="auto" compared on the choice half (each R's or a peer's), the
# candidates in the order that settles ties.
RULES = {
    "all six forms by AICc (R's ets)": ("ANN", "AAdN", "AAN", "MNN", "MAdN", "MAN"),
    "damped additive trend (statsmodels' STLForecast)": ("AAdN",),
    "additive forms by AICc (R's ets, additive.only)": ("ANN", "AAdN", "AAN"),
}


def rules_table() -> str:
    """Mean MASE of the stl forecast under each rule of RULES, on the choice and check halves."""
    import quorel
    from quorel._ets import fit_ets

    problems = held_out()
    scores: dict[str, list[float]] = {name: [] for name in RULES}
    for problem in problems:
        h = len(problem.future)
        result = quorel.decompose(problem.history, "stl", period=problem.period)
        adjusted = np.asarray(result.adjusted)
        season = np.resize(np.asarray(result.season)[-problem.period:], h)
        fits = {}
        for model in RULES[next(iter(RULES))]:
            try:
                fits[model] = fit_ets(adjusted, model)
            except ValueError:  # multiplicative errors on values <= 0
                pass
        for name, candidates in RULES.items():
            best = min((m for m in candidates if m in fits), key=lambda m: fits[m].aicc)
            forecast = fits[best].forecast(h, None).mean + season
            scores[name].append(mase(problem.history, problem.future, forecast, problem.period))
    half = np.array([selection_half(p) for p in problems])
    lines = [f"{'rule':<52}{'choice':>8}{'check':>8}{'all':>8}"]
    for name, values in scores.items():
        v = np.asarray(values)
        lines.append(f"{name:<52}{v[half == 0].mean():8.3f}{v[half == 1].mean():8.3f}{v.mean():8.3f}")
    return "\n".join(lines)


def cases(q):
    import quorel

    rows = []
    problems, scores = accuracy()
    means = {name: float(np.nanmean(v)) for name, v in scores.items()}
    summary = ", ".join(f"{name} {value:.3f}" for name, value in means.items())
    count = len({series_name(p) for p in problems})
    rows.append(Case("forecast accuracy (MASE)", f"{count} real series, {len(problems)} forecasts", lambda: None, "", None,
                     repeats=1, note=f"mean MASE: {summary} (goal: stl below every peer)"))
    from bench.forecast_coverage import real_problems, simulated_problems, study

    for label, data, goal in (("1000 simulated series", simulated_problems(1000), "77-83 % and 93-97 %"),
                              (f"{count} real series, {len(problems)} forecasts", real_problems(), ">= 75 % and >= 91 %")):
        share, stand_in = study(data, "stl", "auto")
        rows.append(Case("stl forecast interval coverage", label, lambda: None, "", None, repeats=1,
                         note=f"80 %: {100 * share[80.0]:.1f} %, 95 %: {100 * share[95.0]:.1f} % (goal {goal}; "
                              f"season taken as known: {100 * stand_in[80.0]:.1f} %, {100 * stand_in[95.0]:.1f} %)"))

    rng = np.random.default_rng(27)
    t = np.arange(240)
    y = 100 + 0.1 * t + 5 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(size=240))
    import pandas as pd

    y_series = pd.Series(y)  # STLForecast's prediction summary needs an index

    def one():
        return quorel.decompose(y, "stl", period=12).forecast(24, [80, 95])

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

    note = "with 80/95 intervals"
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
    import sys

    # --all: every series with enough cycles, the seasonally adjusted and non-seasonal ones too
    every = "--all" in sys.argv[1:]
    if "--rules" in sys.argv[1:]:
        print(rules_table())
        print()
    print(accuracy_table(not every))
    print()
    for problem in held_out(not every):
        print(f"  {problem.name}: period {problem.period}, {len(problem.history)} values + {len(problem.future)} held out, "
              f"half {selection_half(problem)}")
