"""No season without evidence: noise that looks like signal is refused, real seasons are kept.

The full calibration (100 seeds per case, lengths 100 to 10,000) is bench/study_periods.py; these
are small seeded versions of its tables.
"""

import re
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.signal import check_NOLA, get_window, lfilter

import quorel
from quorel import _evidence
from series_fixtures import ROOT

REFUSED = r"^no seasonal period was found in y: "


def ar1(rng, n, phi):
    return lfilter([1.0], [1.0, -phi], rng.standard_normal(n + 300))[300:]


NOISE = {
    "white": lambda rng, n: rng.standard_normal(n),
    "ar1 0.5": lambda rng, n: ar1(rng, n, 0.5),
    "ar1 0.8": lambda rng, n: ar1(rng, n, 0.8),
    "ar1 0.95": lambda rng, n: ar1(rng, n, 0.95),
    "random walk": lambda rng, n: np.cumsum(rng.standard_normal(n)),
    "trend + noise": lambda rng, n: 30.0 * np.arange(n) / n + rng.standard_normal(n),
    "exponential trend + ar1": lambda rng, n: 20.0 * np.exp(4.0 * np.arange(n) / n) / np.exp(3.5) + ar1(rng, n, 0.5),
    # Integrated red noise (price indexes, populations): steeper than any AR(1) spectrum, and a
    # cubic leaves a hump a few bins up its periodogram.
    "sum of ar1 0.9": lambda rng, n: np.cumsum(ar1(rng, n, 0.9)),
    "sum of a random walk": lambda rng, n: np.cumsum(np.cumsum(rng.standard_normal(n))),
}


@pytest.mark.parametrize("n", [150, 1200])
@pytest.mark.parametrize("model", list(NOISE))
def test_noise_with_a_red_spectrum_gets_no_period(model, n):
    for seed in range(4):
        y = NOISE[model](np.random.default_rng(seed), n)
        with pytest.raises(ValueError, match=REFUSED):
            quorel.decompose(y, "stl")


def _monthly(name):
    return pd.read_csv(f"{ROOT}/data/{name}", comment="#").iloc[:, 1].to_numpy(dtype=float)


def _spike_season(period=12, cycles=20, seed=0):
    rng = np.random.default_rng(seed)
    n = period * cycles
    return 0.05 * np.arange(n) + 4.0 * (np.arange(n) % period == period - 1) + ar1(rng, n, 0.5)


@pytest.mark.parametrize(
    ("name", "values", "period"),
    [
        ("electrical equipment (strongest peak: its 4th harmonic)", lambda: _monthly("elec_equip_monthly.csv"), 12),
        ("co2 monthly", lambda: _monthly("co2_monthly.csv"), 12),
        ("sst nino 1+2", lambda: _monthly("nino12_sst_monthly.csv"), 12),
        ("sunspots", lambda: _monthly("sunspots_yearly.csv"), 11),
        ("one high month a year (every harmonic as strong)", _spike_season, 12),
        ("a sine of period 7 in ar1 noise", lambda: 1.5 * np.sin(2 * np.pi * np.arange(300) / 7) + ar1(np.random.default_rng(3), 300, 0.5), 7),
    ],
)
def test_a_season_is_found_as_its_fundamental(name, values, period):
    result = quorel.decompose(values(), "std")
    assert result.params["period"] == period
    assert result.params["period_source"].startswith("spectral peak over an AR(1) background")


def _on_index(freq, n, periods=(), seed=0, amplitude=1.0, noise=0.3):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    season = sum(amplitude * np.sin(2 * np.pi * t / p) for p in periods)
    return pd.Series(10 + season + rng.normal(0, noise, n), index=pd.date_range("2020-01-06", periods=n, freq=freq))


@pytest.mark.parametrize(
    ("freq", "candidates"),
    [
        ("10min", [6, 144, 1008, 52596]),
        ("15min", [4, 96, 672, 35064]),
        ("30min", [48, 336, 17532]),
        ("h", [24, 168, 8766]),
        ("2h", [12, 84, 4383]),
        ("7h", [24, 8766 / 7]),  # the day is not a whole number of steps
        ("min", [60, 1440, 10080, 525960]),
        ("D", [7, 365.25]),
        ("B", [5, 260.89285714285717]),
        ("W-SUN", [52.17857142857143]),
        ("MS", [12]),
        ("2MS", [6]),
        ("QS-JAN", [4]),
        ("2QS", []),
        ("YS", []),
    ],
)
def test_the_calendar_offers_day_week_and_year_for_every_step_that_divides_them(freq, candidates):
    offered = _evidence.calendar_candidates(pd.date_range("2020-01-06", periods=10, freq=freq))
    periods = [] if offered is None else [c.period for c in offered[0]]
    np.testing.assert_allclose(periods, candidates, rtol=1e-12)


def test_ten_minute_data_get_the_day_and_the_week():
    y = _on_index("10min", 144 * 7 * 5, periods=(144, 1008))
    with pytest.warns(UserWarning, match=re.escape("the hourly period of 6 samples that the index frequency '10min' implies is left out: its seasonal strength is")):
        result = quorel.decompose(y, "stl")
    assert result.params["period"] == [144, 1008]
    assert re.fullmatch(r"index frequency '10min', seasonal strength 144 \(day\) 0\.\d\d, 1008 \(week\) 0\.\d\d", result.params["period_source"])


@pytest.mark.parametrize(("freq", "n"), [("D", 3 * 365), ("MS", 36), ("h", 24 * 7 * 4)])
def test_calendar_periods_of_noise_are_refused(freq, n):
    y = _on_index(freq, n, noise=1.0)
    with pytest.raises(ValueError, match=REFUSED + re.escape(f"the calendar periods of the index frequency '{freq}' are too weak (seasonal strength")):
        quorel.decompose(y, "stl")


def test_a_weak_calendar_candidate_is_dropped_with_a_warning_naming_it():
    y = _on_index("h", 24 * 7 * 8, periods=(24,))
    with pytest.warns(UserWarning, match=r"the weekly period of 168 samples that the index frequency 'h' implies is left out: its seasonal strength is 0\.\d\d, below the 0\.\d\d that 8 cycles need\.") as record:
        result = quorel.decompose(y, "stl")
    assert len(record) == 1
    assert result.params["period"] == 24


@pytest.mark.parametrize(
    ("freq", "n", "period", "left_out"),
    [
        ("30min", 48 * 10, 48, "the index frequency '30min' implies a weekly period of 336 samples, but 480 samples hold fewer than two cycles of it; it is left out."),
        ("D", 366, 7, "the index frequency 'D' implies a yearly period of 365.25 samples, but 366 samples hold fewer than two cycles of it; it is left out."),
    ],
)
def test_a_calendar_period_covered_once_is_named_when_another_fits(freq, n, period, left_out):
    y = _on_index(freq, n, periods=(period,))
    with pytest.warns(UserWarning, match=re.escape(left_out)):
        result = quorel.decompose(y, "stl")
    assert result.params["period"] == period


def test_a_period_the_caller_passes_is_always_used():
    y = _on_index("D", 3 * 365, noise=1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = quorel.decompose(y, "stl", period=[7, 365])
    assert result.params["period"] == [7, 365]
    assert result.params["period_source"] == "given"


def test_seasonal_strength_is_that_of_a_periodic_fit():
    # A pure fixed pattern plus a line: the strength is 1; pure white noise with many cycles: near 0.
    t = np.arange(240.0)
    pattern = np.resize(np.array([3.0, 1.0, -2.0, 0.5, -1.5, -1.0]), 240)
    assert _evidence.seasonal_strength(0.1 * t + pattern, [6]) == pytest.approx([1.0], abs=1e-9)
    noise = np.random.default_rng(0).standard_normal(2400)
    assert _evidence.seasonal_strength(noise, [6])[0] < 0.02


# ---------------------------------------------------------------------------------------------
# Box-Cox: the maximum-likelihood lambda over the real line, as SciPy's boxcox_normmax.


def _box_cox_cases():
    from statsmodels.datasets import co2, nile

    rng = np.random.default_rng(1)
    z = rng.normal(0.0, 0.002, 400)
    return {
        "co2 monthly": _monthly("co2_monthly.csv"),
        "co2 weekly": co2.load_pandas().data["co2"].dropna().to_numpy(dtype=float),
        "nile": nile.load_pandas().data["volume"].to_numpy(dtype=float),
        "lognormal": np.exp(rng.normal(size=300)),
        "lambda about -19": 300.0 * (1.0 - 8.0 * z) ** (-1.0 / 8.0),
        "lambda about 31": 300.0 * (1.0 + 40.0 * z) ** (1.0 / 40.0),
    }


@pytest.mark.parametrize("case", list(_box_cox_cases()))
def test_box_cox_auto_is_scipys_maximum_likelihood_lambda(case):
    y = _box_cox_cases()[case]
    result = quorel.decompose(y, "std", period=12, lmbda="auto")
    expected = stats.boxcox_normmax(y, method="mle")
    assert result.params["lmbda"] == pytest.approx(expected, abs=1e-4)
    assert stats.boxcox_llf(result.params["lmbda"], y) >= stats.boxcox_llf(expected, y) - 1e-9


# ---------------------------------------------------------------------------------------------
# STFT inversion needs the nonzero overlap-add (NOLA) condition.


@pytest.mark.parametrize(
    ("window", "win_len", "hop"),
    [("hann", 64, 64), ("hann", 64, 32), ("hann", 63, 63), ("boxcar", 64, 64), ("hamming", 64, 64), ("blackman", 64, 60), ("blackman", 64, 64)],
)
def test_inversion_is_refused_exactly_when_nola_fails(window, win_len, hop):
    y = np.sin(np.arange(500) / 5.0) + 0.1 * np.arange(500) / 500
    spectrogram = quorel.stft(y, win_len=win_len, hop=hop, window=window)
    if check_NOLA(get_window(window, win_len), win_len, win_len - hop):
        np.testing.assert_allclose(spectrogram.invert(), y, atol=1e-4)
    else:
        with pytest.raises(ValueError, match=r"^invert\(\) needs frames that meet the NOLA condition .*; hop = \d+ meets it\.$") as caught:
            spectrogram.invert()
        working = int(re.search(r"hop = (\d+) meets it", str(caught.value)).group(1))
        assert check_NOLA(get_window(window, win_len), win_len, win_len - working)


def test_gabor_refuses_frames_that_fail_nola():
    message = (
        "method 'gabor' needs frames that meet the NOLA condition (their squared windows must overlap-add to more than zero "
        "at every sample), which win_len = 40, hop = 40 and window 'hann' fail; hop = 20 meets it."
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(np.sin(np.arange(400) / 3.0), "gabor", period=20, win_len=40, hop=40)


def test_the_spectrum_bridges_gaps_a_method_fills_itself():
    t = np.arange(240.0)
    y = 10 + np.sin(2 * np.pi * t / 12) + np.random.default_rng(0).normal(0, 0.3, 240)
    y[50:53] = np.nan
    assert quorel.decompose(y, "stl", missing="stl").params["period"] == 12


@pytest.mark.parametrize("n", [8, 9, 10, 11])
@pytest.mark.parametrize("scale", [1.0, 5e-324])
def test_short_series_get_an_answer_not_an_internal_error(n, scale):
    # A few periodogram bins (fewer than the five a line's neighbourhood spans) once broke the
    # background fit with an IndexError (found by the package fuzzing).
    y = scale * np.tile([0.0, 1.0, -1.0], 4)[:n]
    try:
        result = quorel.decompose(y, "std")
    except ValueError as error:
        assert "pass a period" in str(error)
    else:
        assert result.params["period"] >= 2
