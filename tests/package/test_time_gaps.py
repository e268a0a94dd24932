"""Gaps in time: timestamps missing from a regular index are missing values, not adjacent samples."""

import re

import numpy as np
import pandas as pd
import pytest

import quorel


def with_gaps(freq, n, period, dropped, seed=0):
    t = np.arange(n)
    season = 3 * np.sin(2 * np.pi * t / period)
    full = pd.Series(10 + season + np.random.default_rng(seed).normal(0, 0.2, n), index=pd.date_range("2024-01-01", periods=n, freq=freq))
    return full, full.drop(full.index[dropped]), season


@pytest.mark.parametrize(
    ("freq", "n", "period", "dropped", "step"),
    [
        ("D", 140, 7, [10, 11, 12, 40, 41, 70, 71, 100], "D"),
        ("h", 24 * 21, 24, [30, 31, 200, 201, 202, 203], "h"),
        ("MS", 72, 12, [17, 40], "MS"),
        ("B", 130, 5, [3, 4, 50], "B"),
    ],
)
@pytest.mark.parametrize("missing", ["interpolate", "stl"])
def test_missing_timestamps_are_filled_on_the_regular_index(freq, n, period, dropped, step, missing):
    full, gappy, season = with_gaps(freq, n, period, dropped)
    result = quorel.decompose(gappy, "stl", period=period, missing=missing)
    assert result.trend.index.equals(full.index)
    assert result.params.get("n_interpolated", result.params.get("n_missing")) == len(dropped)
    assert np.corrcoef(result.season, season)[0, 1] > 0.98  # the weekday (or hour, month) profile holds
    np.testing.assert_allclose(result.observed[~full.index.isin(gappy.index)].notna(), True)


def test_missing_timestamps_are_refused_by_name():
    _, gappy, _ = with_gaps("D", 140, 7, [10, 11, 12, 40, 41, 70, 71, 100])
    message = (
        "y's index misses 8 timestamps of its regular step (D), the first 2024-01-11 00:00:00; gaps in time are not "
        "adjacent samples: pass missing='interpolate' (or 'ssa', 'stl') to estimate them."
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(gappy, "std")


def test_the_calendar_period_comes_from_the_regular_step():
    _, gappy, _ = with_gaps("D", 140, 7, [10, 40, 41])
    result = quorel.decompose(gappy, "std", missing="interpolate")
    assert result.params["period"] == 7 and result.params["period_source"].startswith("index frequency 'D', seasonal strength 7 (week) ")


def test_irregular_timestamps_are_left_as_they_are():
    times = pd.DatetimeIndex(np.cumsum(np.random.default_rng(1).integers(1, 90, 200)) * np.timedelta64(1, "m") + np.datetime64("2024-01-01"))
    y = pd.Series(np.sin(np.arange(200) / 3.0), index=times)
    result = quorel.decompose(y, "std", period=19)
    assert result.trend.index.equals(times)
