"""Methods "stl" and "mstl" through quorel.decompose, against statsmodels' STL and MSTL."""

import json
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.tsa.seasonal import MSTL, STL

import quorel

RTOL = 1e-7


def hourly(n=24 * 7 * 6, seed=0):
    """Level, a daily and a weekly cycle and noise, on an hourly index."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    y = 50 + 0.002 * t + 3 * np.sin(2 * np.pi * t / 24) + 2 * np.cos(2 * np.pi * t / 168) + rng.normal(0, 0.5, n)
    return pd.Series(y, index=pd.date_range("2024-01-01", periods=n, freq="h"), name="load")


def assert_parts(result, trend, seasonal, resid, weights):
    np.testing.assert_allclose(np.asarray(result.trend), np.asarray(trend), rtol=RTOL, atol=1e-9)
    np.testing.assert_allclose(np.asarray(result.season), np.asarray(seasonal), rtol=RTOL, atol=1e-9)
    np.testing.assert_allclose(np.asarray(result.residual), np.asarray(resid), rtol=RTOL, atol=1e-9)
    np.testing.assert_allclose(np.asarray(result.weights), np.asarray(weights), rtol=RTOL, atol=1e-9)


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"robust": True},
        {"seasonal": 13, "trend": 31, "low_pass": 25},
        {"seasonal_deg": 0, "trend_deg": 0, "low_pass_deg": 0},
        {"seasonal_jump": 2, "trend_jump": 3, "low_pass_jump": 2, "robust": True},
        {"inner_iter": 1, "outer_iter": 3, "robust": True},
    ],
)
def test_stl_matches_statsmodels(settings):
    y = hourly(24 * 20).to_numpy(copy=True)  # pandas 3 hands out a read-only view
    y[[50, 300]] += 15.0  # outliers, for the robust fits
    result = quorel.decompose(y, "stl", period=24, **settings)
    fit_args = {k: settings[k] for k in ("inner_iter", "outer_iter") if k in settings}
    model = {k: v for k, v in settings.items() if k not in fit_args}
    expected = STL(y, period=24, **model).fit(**fit_args)
    assert_parts(result, expected.trend, expected.seasonal, expected.resid, expected.weights)
    # Every default that was derived is recorded, with the values statsmodels uses.
    reference = STL(y, period=24, **model)
    assert result.params["trend"] == reference.config["trend"]
    assert result.params["low_pass"] == reference.config["low_pass"]
    robust = settings.get("robust", False)
    assert result.params["inner_iter"] == settings.get("inner_iter", 2 if robust else 5)
    assert result.params["outer_iter"] == settings.get("outer_iter", 15 if robust else 0)


def test_mstl_matches_statsmodels_with_pandas_parts():
    y = hourly()
    result = quorel.decompose(y, "mstl", period=[168, 24])
    expected = MSTL(y, periods=(24, 168)).fit()
    assert_parts(result, expected.trend, expected.seasonal.sum(axis=1), expected.resid, expected.weights)
    assert list(result.seasons) == [24, 168]
    for period in (24, 168):
        np.testing.assert_allclose(result.seasons[period], expected.seasonal[f"seasonal_{period}"], rtol=RTOL, atol=1e-9)
        assert isinstance(result.seasons[period], pd.Series) and result.seasons[period].index.equals(y.index)
    assert result.params["period"] == [24, 168] and result.params["seasonal"] == [11, 15]
    assert result.params["iterate"] == 2
    frame = result.to_frame()
    assert list(frame.columns) == ["observed", "trend", "season", "residual", "adjusted", "season_24", "season_168", "weights"]
    np.testing.assert_allclose(frame["trend"] + frame["season"] + frame["residual"], y, rtol=1e-12)
    json.dumps(result.params)


@pytest.mark.parametrize("lmbda", [0.5, "auto"])
def test_box_cox_matches_statsmodels(lmbda):
    y = hourly(24 * 14)
    result = quorel.decompose(y, "mstl", period=[24, 84], lmbda=lmbda, seasonal=[7, 9], iterate=3)
    used = result.params["lmbda"]
    if lmbda == "auto":
        # The likelihood is flat at its maximum: lambdas a few 1e-7 apart are equally good.
        best = stats.boxcox(y.to_numpy())[1]
        assert used == pytest.approx(best, abs=1e-5)
        assert stats.boxcox_llf(used, y.to_numpy()) >= stats.boxcox_llf(best, y.to_numpy()) - 1e-9
    expected = MSTL(y, periods=(24, 84), windows=(7, 9), lmbda=used, iterate=3).fit()
    assert_parts(result, expected.trend, expected.seasonal.sum(axis=1), expected.resid, expected.weights)
    np.testing.assert_allclose(result.observed, expected.observed, rtol=1e-12)


def test_lmbda_zero_is_the_logarithm():
    y = hourly(24 * 14)
    result = quorel.decompose(y, "stl", period=24, lmbda=0)
    expected = STL(np.log(y.to_numpy()), period=24).fit()
    assert_parts(result, expected.trend, expected.seasonal, expected.resid, expected.weights)
    assert result.params["lmbda"] == 0


def test_single_period_methods_agree_and_record_their_source():
    y = hourly(24 * 10)
    alone, named = quorel.decompose(y, "stl"), quorel.decompose(y, "mstl")
    assert alone.params["period"] == 24 and alone.params["period_source"].startswith("index frequency 'h', seasonal strength 24 (day) ")
    np.testing.assert_array_equal(alone.trend, named.trend)
    assert list(alone.seasons) == [24] and alone.params["seasonal"] == 7
    assert "season_24" not in alone.to_frame().columns


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"seasonal": 8}, "seasonal must be an odd whole number >= 3, got 8."),
        ({"seasonal": 1}, "seasonal must be an odd whole number >= 3, got 1."),
        ({"trend": 23}, "trend must be an odd whole number >= 25 (longer than the period 24), got 23."),
        ({"trend": 26}, "trend must be an odd whole number >= 25 (longer than the period 24), got 26."),
        ({"low_pass": 13}, "low_pass must be an odd whole number >= 25 (longer than the period 24), got 13."),
        ({"trend_deg": 2}, "trend_deg must be between 0 and 1, got 2."),
        ({"seasonal_jump": 0}, "seasonal_jump must be >= 1, got 0."),
        ({"inner_iter": 0}, "inner_iter must be >= 1, got 0."),
        ({"outer_iter": -1}, "outer_iter must be >= 0, got -1."),
        ({"robust": 1}, "robust must be True or False, got 1."),
        ({"lmbda": "log"}, "lmbda must be one of 'auto', got 'log'."),
        ({"period": [24, 24]}, "period must not repeat a period, got [24, 24]."),
        ({"period": [24, 168], "seasonal": [7]}, "seasonal must give one window per period (2), got 1."),
        ({"period": [24, 168], "seasonal": [7, 10]}, "seasonal[1] must be an odd whole number >= 3, got 10."),
        ({"period": [24, 400]}, "period must be between 2 and 168 (two cycles must fit in len(y) = 336), got 400."),
        ({"window": 5}, "method 'stl' got an unexpected parameter 'window'"),
    ],
)
def test_invalid_settings_are_refused(settings, message):
    error = TypeError if "unexpected" in message else ValueError
    with pytest.raises(error, match=re.escape(message)):
        quorel.decompose(hourly(336), "stl", **({"period": 24} | settings))


def test_box_cox_refuses_values_that_are_not_positive():
    y = hourly(24 * 10).to_numpy() - 50.0
    with pytest.raises(ValueError, match=r"lmbda \(Box-Cox\) needs positive values, got -?[0-9.e-]+ at position \d+\."):
        quorel.decompose(y, "stl", period=24, lmbda=0.5)


def test_missing_stl_needs_an_stl_method():
    with pytest.raises(ValueError, match=re.escape("missing='stl' estimates gaps inside an STL fit: it needs method 'stl' or 'mstl', got 'ssa'.")):
        quorel.decompose(hourly(), "ssa", missing="stl")


@pytest.mark.parametrize("method", ["stl", "mstl"])
def test_gaps_are_estimated_inside_the_fit(method):
    y = hourly(24 * 30)
    gappy = y.copy()
    gappy.iloc[[100, 101, 102, 400]] = np.nan
    result = quorel.decompose(gappy, method, period=24, missing="stl")
    gaps = gappy.isna().to_numpy()
    assert result.params["n_missing"] == 4 and result.params["missing"] == "stl"
    for part in (result.trend, result.season, result.residual, result.observed):
        assert np.isfinite(part).all()
    np.testing.assert_array_equal(result.residual[gaps], 0.0)
    np.testing.assert_allclose(result.observed[gaps], (result.trend + result.season)[gaps], rtol=1e-12)
    assert np.isnan(gappy.iloc[100])  # the caller's series is left alone
    # The gap's estimates are where the complete series' fit puts those samples.
    complete = quorel.decompose(y, "stl", period=24)
    np.testing.assert_allclose(result.trend[gaps], complete.trend[gaps], atol=0.05)
    np.testing.assert_allclose(result.season[gaps], complete.season[gaps], atol=0.3)
    far = np.ones(y.size, bool)
    far[: 400 + 200] = False
    np.testing.assert_allclose(result.trend[far], complete.trend[far], atol=1e-3)


def test_a_gap_wider_than_the_low_pass_window_is_bridged():
    # Quarterly data: the low-pass window is 5, the gap of a year and a half 6 samples. The low-pass
    # filter smooths the subseries smooth, which has values at the gap, so only the seasonal and
    # trend windows limit a gap.
    t = np.arange(160)
    y = 20 + 0.05 * t + np.sin(2 * np.pi * t / 4) + np.random.default_rng(5).normal(0, 0.1, 160)
    y[80:86] = np.nan
    result = quorel.decompose(y, "stl", period=4, missing="stl")
    assert result.params["low_pass"] == 5 and result.params["n_missing"] == 6
    assert np.isfinite(result.trend).all() and np.isfinite(result.season).all()
    np.testing.assert_allclose(result.trend[80:86], 20 + 0.05 * t[80:86], atol=0.3)  # measured: 0.24
