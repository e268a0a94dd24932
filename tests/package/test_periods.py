"""Default periods: from the index's calendar, else a significant spectral peak, else refused."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

import quorel


def on_index(freq, n, period=None, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    cycle = np.sin(2 * np.pi * t / period) if period else 0.0
    return pd.Series(10 + cycle + rng.normal(0, 0.3, n), index=pd.date_range("2020-01-06", periods=n, freq=freq))


@pytest.mark.parametrize(
    ("freq", "n", "shortest", "periods", "source"),
    [
        ("15min", 96 * 15, 96, [96, 672], "index frequency '15min'"),
        ("30min", 48 * 15, 48, [48, 336], "index frequency '30min'"),
        ("h", 24 * 15, 24, [24, 168], "index frequency 'h'"),
        ("2h", 12 * 15, 12, [12, 84], "index frequency '2h'"),
        ("min", 1440 * 2, 60, [60, 1440], "index frequency 'min'"),
        ("D", 800, 7, [7, 365], "index frequency 'D', 365.25 rounded"),
        ("D", 300, 7, [7], "index frequency 'D'"),  # a year does not fit twice
        ("B", 600, 5, [5, 261], "index frequency 'B', 260.893 rounded"),
        ("W-SUN", 120, 52, [52], "index frequency 'W-SUN', 52.1786 rounded"),
        ("MS", 60, 12, [12], "index frequency 'MS'"),
        ("QS-JAN", 40, 4, [4], "index frequency 'QS-JAN'"),
    ],
)
def test_calendar_periods(freq, n, shortest, periods, source):
    y = on_index(freq, n, period=shortest)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for method in ("std", "stl"):
            result = quorel.decompose(y, method)
            assert result.params["period"] == (periods[0] if len(periods) == 1 else periods)
            assert result.params["period_source"] == source
            assert list(result.seasons) == periods


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("method", ["std", "ssa", "stl"])
def test_white_noise_gets_no_invented_season(method, seed):
    noise = np.random.default_rng(seed).normal(size=600)
    with pytest.raises(ValueError, match=r"^no seasonal period was found in y: .* \(Fisher's g test, p = [0-9.e-]+ >= 0\.01\); pass a period if you know one\.$"):
        quorel.decompose(noise, method)


def test_yearly_series_without_a_cycle_gets_none():
    from statsmodels.datasets import nile

    flow = nile.load_pandas().data
    y = pd.Series(flow["volume"].to_numpy(), index=pd.date_range("1871", periods=len(flow), freq="YS"))
    with pytest.raises(ValueError, match="no seasonal period was found in y"):
        quorel.decompose(y, "std")


def test_a_clear_cycle_is_found_without_an_index():
    y = on_index("D", 300, period=9).to_numpy()
    result = quorel.decompose(y, "std")
    assert result.params["period"] == 9
    assert result.params["period_source"] == "dominant frequency of the detrended series"


def test_a_calendar_period_that_does_not_fit_is_reported():
    y = on_index("MS", 23, period=4)
    y.iloc[:] += 3 * np.sin(2 * np.pi * np.arange(23) / 4)
    message = "the index frequency 'MS' implies period 12, but 23 samples hold fewer than two cycles of it; the period is taken from the spectrum instead."
    with pytest.warns(UserWarning, match=re.escape(message)):
        result = quorel.decompose(y, "std")
    assert result.params["period"] == 4


@pytest.mark.parametrize(
    ("freq", "n", "periods"),
    [("D", 800, [7, 365]), ("h", 24 * 15, [24, 168]), ("B", 600, [5, 261]), ("MS", 60, [12]), ("W-SUN", 120, [52])],
)
@pytest.mark.parametrize("form", ["inferred", "period_index"])
def test_calendar_periods_of_an_inferred_or_period_frequency(freq, n, periods, form):
    """The calendar of an index without a stated frequency (inferred from its timestamps) or of
    a PeriodIndex, without a warning from pandas 2 or 3."""
    if form == "period_index" and freq == "B":
        pytest.skip("pandas deprecates business-day periods (PeriodDtype[B]) and warns about them itself")
    y = on_index(freq, n, period=periods[0])
    if form == "inferred":
        y.index = pd.DatetimeIndex(y.index.to_numpy())
        assert y.index.freq is None
    else:
        y.index = y.index.to_period()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = quorel.decompose(y, "std")
    assert list(result.seasons) == periods
    assert result.params["period_source"].startswith("index frequency")
