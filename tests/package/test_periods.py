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
    periods = period if isinstance(period, list) else [period] if period else []
    cycle = sum(np.sin(2 * np.pi * t / p) for p in periods)
    return pd.Series(10 + cycle + rng.normal(0, 0.3, n), index=pd.date_range("2020-01-06", periods=n, freq=freq))


# Each series holds a season at every period expected; five cycles of the longest, so that the
# seasonal strength a season seen that often needs (0.72) is within reach.
@pytest.mark.parametrize(
    ("freq", "n", "seasons", "periods", "rounded", "left_out"),
    [
        ("15min", 672 * 5, [96, 672], [96, 672], "", "the hourly period of 4 samples"),
        ("30min", 336 * 5, [48, 336], [48, 336], "", ""),
        ("h", 168 * 5, [24, 168], [24, 168], "", ""),
        ("2h", 84 * 5, [12, 84], [12, 84], "", ""),
        ("min", 1440 * 5, [60, 1440], [60, 1440], "", ""),
        ("D", 365 * 5 + 1, [7, 365.25], [7, 365], ", 365.25 rounded", ""),
        ("D", 300, [7], [7], "", ""),  # a year does not fit once
        ("B", 261 * 5, [5, 5 * 365.25 / 7], [5, 261], ", 260.893 rounded", ""),
        ("W-SUN", 261, [365.25 / 7], [52], ", 52.1786 rounded", ""),
        ("MS", 60, [12], [12], "", ""),
        ("QS-JAN", 40, [4], [4], "", ""),
    ],
)
def test_calendar_periods(freq, n, seasons, periods, rounded, left_out):
    y = on_index(freq, n, period=seasons)
    for method in ("std", "stl"):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            result = quorel.decompose(y, method)
        assert [str(w.message)[: len(left_out)] for w in record] == ([left_out] if left_out else [])
        assert result.params["period"] == (periods[0] if len(periods) == 1 else periods)
        source = result.params["period_source"]
        assert re.fullmatch(rf"index frequency '{freq}', seasonal strength .*" + re.escape(rounded), source)
        assert source.count("(") == len(periods)
        assert list(result.seasons) == periods


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("method", ["std", "ssa", "stl"])
def test_white_noise_gets_no_invented_season(method, seed):
    noise = np.random.default_rng(seed).normal(size=600)
    with pytest.raises(ValueError, match=r"^no seasonal period was found in y: .* \(AR\(1\) spectrum, phi = -?[0-9.]+; p = [0-9.e-]+ >= 0\.01 over 297 frequencies\); pass a period if you know one\.$"):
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
    assert re.fullmatch(r"spectral peak over an AR\(1\) background \(p = [0-9.e-]+ over 147 frequencies\)", result.params["period_source"])


def test_a_calendar_period_that_does_not_fit_is_reported():
    y = on_index("MS", 23, period=4)
    y.iloc[:] += 3 * np.sin(2 * np.pi * np.arange(23) / 4)
    message = "the index frequency 'MS' implies period 12, but 23 samples hold fewer than two cycles of it; the period is taken from the spectrum instead."
    with pytest.warns(UserWarning, match=re.escape(message)):
        result = quorel.decompose(y, "std")
    assert result.params["period"] == 4


# A season at every period expected, five cycles of the longest (as in test_calendar_periods).
@pytest.mark.parametrize(
    ("freq", "n", "seasons", "periods"),
    [
        ("D", 365 * 5 + 1, [7, 365.25], [7, 365]),
        ("h", 168 * 5, [24, 168], [24, 168]),
        ("B", 261 * 5, [5, 5 * 365.25 / 7], [5, 261]),
        ("MS", 60, [12], [12]),
        ("W-SUN", 261, [365.25 / 7], [52]),
    ],
)
@pytest.mark.parametrize("form", ["inferred", "period_index"])
def test_calendar_periods_of_an_inferred_or_period_frequency(freq, n, seasons, periods, form):
    """The calendar of an index without a stated frequency (inferred from its timestamps) or of
    a PeriodIndex, without a warning from pandas 2 or 3."""
    if form == "period_index" and freq == "B":
        pytest.skip("pandas deprecates business-day periods (PeriodDtype[B]) and warns about them itself")
    y = on_index(freq, n, period=seasons)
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
