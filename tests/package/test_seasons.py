"""Several periods, every method: each season recovered, and the parts still add up."""

import re

import numpy as np
import pandas as pd
import pytest

import quorel

N = 24 * 7 * 8


@pytest.fixture(scope="module")
def hourly():
    t = np.arange(N)
    daily = 3 * np.sin(2 * np.pi * t / 24) + np.cos(4 * np.pi * t / 24)
    weekly = 2 * np.cos(2 * np.pi * t / 168) + np.sin(4 * np.pi * t / 168)
    noise = np.random.default_rng(0).normal(0, 0.3, N)
    y = pd.Series(50 + 0.01 * t + daily + weekly + noise, index=pd.date_range("2024-01-01", periods=N, freq="h"))
    return y, daily, weekly


@pytest.mark.parametrize("method", ["std", "stdr", "ma", "ssa", "vmd", "gabor", "stl"])
def test_two_seasons_are_recovered_from_the_calendar(hourly, method):
    y, daily, weekly = hourly
    result = quorel.decompose(y, method)  # hourly index: periods 24 and 168
    assert result.params["period"] == [24, 168]
    assert list(result.seasons) == [24, 168]
    assert np.corrcoef(result.seasons[24], daily)[0, 1] > 0.95
    assert np.corrcoef(result.seasons[168], weekly)[0, 1] > 0.85
    np.testing.assert_allclose(result.seasons[24] + result.seasons[168], result.season, atol=1e-12)
    np.testing.assert_allclose(result.trend + result.season + result.residual, y, rtol=1e-12)
    frame = result.to_frame()
    np.testing.assert_array_equal(frame["season_168"], result.seasons[168])


def test_a_harmonic_of_both_periods_belongs_to_the_shorter(hourly):
    y, daily, _ = hourly
    result = quorel.decompose(y, "ssa", period=[168, 24])
    by_period = result.params["season_by_period"]
    frequencies = np.asarray(result.params["component_frequencies"])
    daily_fundamental = [k for k in by_period["24"] + by_period["168"] if abs(frequencies[k] - 1 / 24) < 1 / N]
    assert daily_fundamental and all(k in by_period["24"] for k in daily_fundamental)


def test_ma_takes_one_window_per_period():
    message = "window must be left out with several periods (each gets a window of its own length), got 5."
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(np.arange(400.0), "ma", period=[7, 28], window=5)


@pytest.mark.parametrize("method", ["std", "stdr", "ma", "ssa", "vmd", "gabor", "stl"])
@pytest.mark.parametrize("settings", [{}, {"robust": True}, {"lmbda": "auto"}, {"period": [12, 24]}])
def test_params_are_plain_data(method, settings):
    import json

    t = np.arange(240.0)
    y = 20 + 0.05 * t + np.sin(2 * np.pi * t / 12) + np.random.default_rng(1).normal(0, 0.2, 240)
    result = quorel.decompose(y, method, **({"period": 12} | settings))
    assert json.loads(json.dumps(result.params)) == result.params
    if method == "ssa":
        assert result.arrays["left_vectors"].shape[1] == result.params["components_found"]


@pytest.mark.parametrize(("method", "periods"), [("ssa", [7, 365.25]), ("vmd", [7, 365.25]), ("gabor", [7, 365.25]),
                                                  ("stl", [7, 365]), ("ma", [7, 365])])
def test_a_year_of_days_is_365_25_where_the_method_works_in_frequency(method, periods):
    n = 365 * 3 + 1
    t = np.arange(n)
    yearly, weekly = 3 * np.sin(2 * np.pi * t / 365.25), np.cos(2 * np.pi * t / 7)
    noise = np.random.default_rng(2).normal(0, 0.3, n)
    y = pd.Series(20 + yearly + weekly + noise, index=pd.date_range("2020-01-01", periods=n, freq="D"))
    result = quorel.decompose(y, method)
    assert result.params["period"] == periods
    source = r"index frequency 'D', seasonal strength 7 \(week\) 0\.\d\d, 365\.25 \(year\) 0\.\d\d"
    assert re.fullmatch(source + (", 365.25 rounded" if 365 in periods else ""), result.params["period_source"])
    assert np.corrcoef(result.seasons[periods[1]], yearly)[0, 1] > 0.95
    assert np.corrcoef(result.seasons[7], weekly)[0, 1] > 0.9
