"""Decomposition.forecast, adjusted and strength: every method and model, calibration, formulas."""

import re

import numpy as np
import pandas as pd
import pytest

import quorel
from quorel._ets import fit_ets
from quorel._recurrent_forecast import student_quantile
from quorel.methods import ssa as ssa_methods
from series_fixtures import seasonal_series

METHODS = ["stl", "mstl", "std", "stdr", "ma", "ssa", "mssa", "vmd", "gabor"]
MODELS = [{}, {"model": "multiplicative"}, {"lmbda": 0.5}]


def positive_seasonal(n=144, period=12, seed=0):
    """Positive, growing, with a season proportional to the level."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    level = 20.0 + 0.1 * t
    return level * (1.0 + 0.2 * np.sin(2 * np.pi * t / period)) * np.exp(0.02 * rng.standard_normal(n))


def _data(method, index):
    y = positive_seasonal()
    if method == "mssa":
        return pd.DataFrame({"a": y, "b": positive_seasonal(seed=1)}, index=index)
    return pd.Series(y, index=index, name="y")


@pytest.mark.parametrize("model", MODELS, ids=["additive", "multiplicative", "box-cox"])
@pytest.mark.parametrize("method", METHODS)
def test_every_method_and_model_forecasts(method, model):
    index = pd.date_range("2001-01-01", periods=144, freq="MS")
    result = quorel.decompose(_data(method, index), method, period=12, **model)
    forecast = result.forecast(18, level=[80, 95])
    expected = pd.date_range("2013-01-01", periods=18, freq="MS")
    mean = np.asarray(forecast.mean)
    assert forecast.mean.index.equals(expected) and forecast.upper[95].index.equals(expected)
    assert np.isfinite(mean).all()
    lo80, hi80 = np.asarray(forecast.lower[80]), np.asarray(forecast.upper[80])
    lo95, hi95 = np.asarray(forecast.lower[95]), np.asarray(forecast.upper[95])
    assert (lo95 <= lo80).all() and (lo80 <= mean).all() and (mean <= hi80).all() and (hi80 <= hi95).all()
    if model:  # back-transformed bounds of positive data stay positive (Box-Cox's may reach its limit 0)
        assert (lo95 > 0).all() if "model" in model else (lo95 >= 0).all()
    width = hi95 - lo95
    assert (np.diff(width[::12], axis=0) >= -1e-9 * np.abs(width).max()).all()  # the variances grow with h
    assert forecast.params["levels"] == [80.0, 95.0] and "intervals" in forecast.params


@pytest.mark.parametrize(
    "index, expected",
    [
        (pd.RangeIndex(10, 154), pd.RangeIndex(154, 160)),
        (pd.bdate_range("2024-01-01", periods=144), pd.bdate_range("2024-07-19", periods=6)),
    ],
)
def test_the_future_index_continues_the_calendar(index, expected):
    forecast = quorel.decompose(pd.Series(seasonal_series(), index=index), "stl", period=12).forecast(6, level=80)
    assert forecast.mean.index.equals(expected)
    assert forecast.to_frame().columns.tolist() == ["mean", "lower_80", "upper_80"]


def test_numpy_input_gives_arrays_and_no_levels_no_bounds():
    forecast = quorel.decompose(seasonal_series(), "stl", period=12).forecast(5)
    assert isinstance(forecast.mean, np.ndarray) and forecast.mean.shape == (5,)
    assert forecast.levels == () and "intervals" not in forecast.params


def test_a_known_line_and_season_are_continued():
    t = np.arange(156.0)
    truth = 5.0 + 0.3 * t + np.tile([3.0, -1.0, 0.0, 2.0, -4.0, 0.5, 1.0, -0.5, -2.0, 1.5, 0.5, -1.0], 13)
    result = quorel.decompose(truth[:144], "stl", period=12)
    forecast = result.forecast(12, trend_model="drift")
    np.testing.assert_allclose(forecast.mean, truth[144:], atol=0.05)


@pytest.mark.parametrize("trend_model, model", [("naive", "naive"), ("drift", "drift"), ("ets:AAdN", "AAdN"), ("ets", None)])
def test_trend_models_are_recorded(trend_model, model):
    forecast = quorel.decompose(seasonal_series(), "stl", period=12).forecast(6, level=90, trend_model=trend_model)
    params = forecast.params
    assert params["trend_model"] == (trend_model if trend_model != "ets" else "ets")
    if model is not None:
        assert params["model"] == model
    assert params["sigma2"] > 0 and params["interval_scale"] >= 1.0 and params["interval_origins"] == 24


def test_naive_mean_and_unscaled_variance_follow_the_formula():
    y = seasonal_series(noise=0.5)
    result = quorel.decompose(y, "stl", period=12)
    forecast = result.forecast(4, level=80, trend_model="naive")
    adjusted = y - np.asarray(result.season)
    season = np.asarray(result.season)[-12:][:4]
    np.testing.assert_allclose(forecast.mean, adjusted[-1] + season, rtol=1e-12)
    sigma2 = np.mean(np.diff(adjusted) ** 2)
    half = forecast.upper[80] - forecast.mean
    ratio = half / np.sqrt(sigma2 * np.arange(1, 5))
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-12)  # one scale for every horizon
    assert ratio[0] >= 1.2815  # never narrower than the trend model's own interval


def test_multiplicative_ssa_keeps_the_season():
    y = positive_seasonal(n=168)
    additive = quorel.decompose(y[:144], "ssa", period=12).forecast(24).mean
    multiplicative = quorel.decompose(y[:144], "ssa", period=12, model="multiplicative").forecast(24).mean
    assert np.ptp(multiplicative[:12]) > 0.7 * np.ptp(additive[:12])
    truth = y[144:]
    assert np.mean(np.abs(multiplicative - truth) / truth) < 0.05


@pytest.mark.parametrize("method", ["ssa", "mssa"])
def test_recurrent_is_the_subspace_default_and_records_its_intervals(method):
    y = seasonal_series(noise=0.3)
    data = np.stack([y, 0.5 * y + seasonal_series(noise=0.3, seed=1)], axis=1) if method == "mssa" else y
    result = quorel.decompose(data, method, period=12)
    forecast = result.forecast(12, level=[80, 95])
    params = forecast.params
    assert params["trend_model"] == "recurrent" and params["interval_origins"] == 24
    channels = [params["interval_scale"]] if method == "ssa" else params["interval_scale"]
    assert len(channels) == (1 if method == "ssa" else 2) and min(channels) >= 1.0
    dfs = [params["interval_df"]] if method == "ssa" else params["interval_df"]
    assert all(1 <= df <= 23 for df in dfs)
    np.testing.assert_array_equal(forecast.mean, result.forecast(12).mean)  # intervals do not move the mean
    assert result.forecast(12, trend_model="ets").params["trend_model"] == "ets"


def test_mssa_recurrence_continues_a_signal_of_its_rank():
    # a shared sine/cosine pair and a line in each channel: rank 4, continued exactly
    t = np.arange(160.0)
    wave = np.sin(2 * np.pi * t / 12)
    other = np.cos(2 * np.pi * t / 12)
    truth = np.stack([3 * wave + 0.05 * t + 1, 2 * other - 0.03 * t + 4 - wave], axis=1)
    result = quorel.decompose(truth[:136], "mssa", period=12, rank=4, trend=[0], season=[1, 2, 3])
    forecast = result.forecast(24)
    np.testing.assert_allclose(forecast.mean, truth[136:], atol=1e-8)


def test_mssa_recurrence_of_one_channel_is_the_ssa_recurrence():
    rng = np.random.default_rng(5)
    left = np.linalg.qr(rng.standard_normal((30, 5)))[0]
    signal = rng.standard_normal(80)
    params = {"trend": [0, 1], "season": [2, 3, 4]}
    one = ssa_methods.recurrent(signal, left, params, 10)
    stacked = ssa_methods.recurrent(signal[:, None], left, params, 10)
    np.testing.assert_allclose(stacked[:, 0], one, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "level, df, expected",
    # two-sided quantiles from the t table: t(0.90; 1), t(0.975; 2), t(0.90; 5), t(0.975; 5), t(0.975; 30)
    [(80, 1, 3.077684), (95, 2, 4.302653), (80, 5, 1.475884), (95, 5, 2.570582), (95, 30, 2.042272)],
)
def test_student_quantile_matches_the_table(level, df, expected):
    assert student_quantile(level, df) == pytest.approx(expected, abs=1e-6)


def test_bias_adjustment_follows_the_formula():
    y = positive_seasonal()
    result = quorel.decompose(y, "stl", period=12, model="multiplicative")
    median = result.forecast(6, level=80)
    mean = result.forecast(6, level=80, bias_adjust=True)
    z80 = 1.2815515655446004
    variance = ((np.log(median.upper[80]) - np.log(median.mean)) / z80) ** 2  # on the log scale
    np.testing.assert_allclose(mean.mean, median.mean * (1 + variance / 2), rtol=1e-9)
    np.testing.assert_array_equal(mean.upper[80], median.upper[80])
    assert mean.params["point"] == "mean (bias-adjusted)" and median.params["point"] == "median"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.forecast(0), "h must be >= 1, got 0."),
        (lambda r: r.forecast(3, level=100), "level must hold percentages strictly between 0 and 100; got 100."),
        (lambda r: r.forecast(3, trend_model="arima"), "trend_model must be one of"),
        (lambda r: r.forecast(3, trend_model="recurrent"), "trend_model='recurrent' is not available for method 'stl'"),
        (lambda r: r.forecast(3, bias_adjust=1), "bias_adjust must be True or False, got 1."),
    ],
)
def test_errors(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(quorel.decompose(seasonal_series(), "stl", period=12))


# ---------------------------------------------------------------------------------------------
# Seasonal adjustment and strength


def _direct_strength(trend, seasons, residual):
    def one(part):
        return max(0.0, 1.0 - np.var(residual) / np.var(part + residual))

    return {"trend": one(trend), "season": {p: one(s) for p, s in seasons.items()}}


@pytest.mark.parametrize(
    "method, settings",
    [
        ("stl", {"period": 12}),
        ("mstl", {"period": [7, 30]}),
        ("ma", {"period": 12}),
        ("stl", {"period": 12, "model": "multiplicative"}),
        ("std", {"period": 12, "lmbda": 0.3}),
    ],
)
def test_strength_and_adjusted_follow_the_formulas(method, settings):
    y = positive_seasonal(n=240) + (2.0 * np.sin(2 * np.pi * np.arange(240) / 7) if method == "mstl" else 0.0)
    result = quorel.decompose(y, method, **settings)
    if settings.get("model") == "multiplicative":
        trend, residual = np.log(result.trend), np.log(result.residual)
        seasons = {p: np.log(s) for p, s in result.seasons.items()}
        expected_adjusted = y / result.season
    elif "lmbda" in settings:
        trend, residual, seasons = result.trend, result.residual, dict(result.seasons)
        expected_adjusted = (0.3 * (result.observed - result.season) + 1) ** (1 / 0.3)
    else:
        trend, residual, seasons = result.trend, result.residual, dict(result.seasons)
        expected_adjusted = y - result.season
    expected = _direct_strength(trend, seasons, residual)
    assert result.strength["trend"] == pytest.approx(expected["trend"], rel=1e-12)
    assert result.strength["season"] == pytest.approx(expected["season"], rel=1e-12)
    strength = result.strength
    assert result.params["strength"] == {"trend": strength["trend"], "season": {str(p): v for p, v in strength["season"].items()}}
    np.testing.assert_allclose(result.adjusted, expected_adjusted, rtol=1e-12)
    np.testing.assert_allclose(result.to_frame()["adjusted"], expected_adjusted, rtol=1e-12)


def test_strength_tells_a_season_from_noise():
    rng = np.random.default_rng(3)
    noise = quorel.decompose(rng.standard_normal(240), "stl", period=12).strength
    seasonal = quorel.decompose(seasonal_series(240, noise=0.3), "stl", period=12).strength
    assert noise["season"][12] < 0.5 < 0.9 < seasonal["season"][12]


def test_adjusted_keeps_the_labels(monthly_series):
    adjusted = quorel.decompose(monthly_series, "stl").adjusted
    assert isinstance(adjusted, pd.Series) and adjusted.index.equals(monthly_series.index) and adjusted.name == "sales"


def test_many_series_carry_strength_and_adjusted():
    data = np.stack([positive_seasonal(seed=s) for s in range(3)])
    batch = quorel.decompose_many(data, "stl", period=12)
    for label in range(3):
        alone = quorel.decompose(data[label], "stl", period=12)
        assert batch.strength[label] == alone.strength
        np.testing.assert_array_equal(batch[label].adjusted, alone.adjusted)


# ---------------------------------------------------------------------------------------------
# Calibration: a small seeded study (the full one is bench/forecast_coverage.py)


def simulated(rng, n, h, period=12):
    """A local-level or local-trend series plus a fixed or slowly changing season, noise sd 1."""
    total = n + h
    level = np.cumsum(rng.normal(0.0, rng.uniform(0.2, 1.0), total))
    if rng.random() < 0.5:
        level += np.cumsum(np.cumsum(rng.normal(0.0, 0.02, total)))
    pattern = rng.normal(0.0, rng.uniform(1.0, 5.0), period)
    pattern -= pattern.mean()
    season = np.tile(pattern, total // period + 1)[:total]
    if rng.random() < 0.5:  # a slowly changing season
        season = season * (1.0 + np.cumsum(rng.normal(0.0, 0.01, total)))
    return 50.0 + level + season + rng.standard_normal(total)


def coverage(y_list, h):
    """Shares of held-out values inside the 80 % and 95 % intervals: ours, and the stand-in's
    (ETS of the adjusted series with the continued season treated as known)."""
    ours, stand_in = {80: [], 95: []}, {80: [], 95: []}
    for y in y_list:
        history, actual = y[:-h], y[-h:]
        result = quorel.decompose(history, "stl", period=12)
        forecast = result.forecast(h, level=[80, 95])
        naive = fit_ets(np.asarray(result.adjusted)).forecast(h, [80, 95])
        season = np.tile(np.asarray(result.season)[-12:], h // 12 + 1)[:h]
        for level in (80, 95):
            ours[level].append((forecast.lower[level] <= actual) & (actual <= forecast.upper[level]))
            stand_in[level].append((naive.lower[level] + season <= actual) & (actual <= naive.upper[level] + season))
    return {lv: float(np.mean(v)) for lv, v in ours.items()}, {lv: float(np.mean(v)) for lv, v in stand_in.items()}


def test_intervals_keep_their_promise():
    rng = np.random.default_rng(2024)
    ours, stand_in = coverage([simulated(rng, 144, 24) for _ in range(40)], 24)
    inside80, inside95 = (0.75, 0.87), (0.92, 0.985)  # the goal (80 +- 3, 95 +- 2) widened for 40 series
    assert inside80[0] <= ours[80] <= inside80[1] and inside95[0] <= ours[95] <= inside95[1]
    assert not (inside80[0] <= stand_in[80] and inside95[0] <= stand_in[95])  # the tolerances catch the stand-in


@pytest.mark.parametrize("method, count", [("ssa", 60), ("mssa", 30)])
def test_recurrent_intervals_keep_their_promise(method, count):
    # mssa: two channels sharing one simulated series, each with noise or a series of its own
    rng = np.random.default_rng(2025)
    inside = {80: [], 95: []}
    for _ in range(count):
        y = simulated(rng, 144, 24)
        if method == "mssa":
            y = np.stack([y + 0.5 * rng.standard_normal(168), 0.5 * y + simulated(rng, 144, 24)], axis=1)
        history, actual = y[:-24], y[-24:]
        forecast = quorel.decompose(history, method, period=12).forecast(24, level=[80, 95])
        for level in (80, 95):
            inside[level].append((forecast.lower[level] <= actual) & (actual <= forecast.upper[level]))
    share = {level: float(np.mean(v)) for level, v in inside.items()}
    # the goal (80 +- 3, 95 +- 2) widened by about three standard errors of a share over 60 series;
    # the residual bootstrap (62 %, 82 %) and normal quantiles of the scaled variance (72 %, 89 %)
    # fall outside
    assert 0.73 <= share[80] <= 0.87 and 0.91 <= share[95] <= 0.99
