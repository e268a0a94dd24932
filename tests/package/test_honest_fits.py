"""Gaps, too few cycles, MSTL's windows, the periodic season and params passed back (issue 25)."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quorel

statsmodels_seasonal = pytest.importorskip("statsmodels.tsa.seasonal")

RNG = np.random.default_rng(25)
N = 240
T = np.arange(N, dtype=float)
SERIES = 10 + 0.05 * T + np.sin(2 * np.pi * T / 12) + RNG.normal(0, 0.2, N)


def _with_gaps(*spans: tuple[int, int]) -> np.ndarray:
    y = SERIES.copy()
    for lo, hi in spans:
        y[lo:hi] = np.nan
    return y


@pytest.mark.parametrize(
    ("missing", "lead", "trail"),
    [("interpolate", 30, 0), ("interpolate", 0, 17), ("ssa", 25, 5), ("stl", 13, 13)],
)
def test_missing_ends_are_left_out_not_invented(missing: str, lead: int, trail: int) -> None:
    y = _with_gaps((0, lead), (N - trail, N))
    result = quorel.decompose(y, "stl", period=12, missing=missing)
    inner = quorel.decompose(SERIES[lead : N - trail], "stl", period=12)
    for part in ("trend", "season", "residual", "observed"):
        values = getattr(result, part)
        assert np.isnan(values[:lead]).all() and np.isnan(values[N - trail :]).all()
    np.testing.assert_allclose(result.trend[lead : N - trail], inner.trend, rtol=0, atol=1e-12)
    assert (result.params["leading_missing"], result.params["trailing_missing"]) == (lead, trail)


def test_a_long_interpolated_run_is_named_and_a_short_one_is_not() -> None:
    with pytest.warns(UserWarning, match=r"15 values from position 100.*missing='stl' or 'ssa'"):
        quorel.decompose(_with_gaps((100, 115)), "stl", period=12, missing="interpolate")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorel.decompose(_with_gaps((100, 110)), "stl", period=12, missing="interpolate")


def test_raise_names_the_longest_run_and_every_choice() -> None:
    with pytest.raises(ValueError, match=r"longest run 15 values from position 100.*missing='stl' \(or 'ssa'\).*missing='interpolate'"):
        quorel.decompose(_with_gaps((3, 5), (100, 115)), "stl", period=12)


@pytest.mark.parametrize(
    ("method", "n", "settings"),
    [("stl", 24, {"period": 12}), ("mstl", 48, {"period": [12, 24]}), ("ssa", 24, {"period": 12})],
)
def test_a_residual_zero_by_construction_is_said(method: str, n: int, settings: dict[str, object]) -> None:
    y = SERIES[:n]
    with pytest.warns(UserWarning, match="zero by construction"):
        result = quorel.decompose(y, method, **settings)
    assert np.abs(result.residual).max() < 1e-9


def test_mstl_windows_stay_with_their_periods_as_statsmodels_pairs_them() -> None:
    t = np.arange(24 * 7 * 6.0)
    y = 10 + 0.01 * t + np.sin(2 * np.pi * t / 12) + 2 * np.sin(2 * np.pi * t / 24) + 3 * np.sin(2 * np.pi * t / 168)
    y += np.random.default_rng(3).normal(0, 0.3, t.size)
    result = quorel.decompose(y, "mstl", period=[12, 168, 24], seasonal=[11, 19, 15])
    expected = statsmodels_seasonal.MSTL(y, periods=[12, 168, 24], windows=[11, 19, 15]).fit()
    np.testing.assert_allclose(result.trend, expected.trend, rtol=0, atol=1e-8)
    assert (result.params["period"], result.params["seasonal"]) == ([12, 24, 168], [11, 15, 19])


@pytest.mark.parametrize(("n", "period"), [(96, 12), (100, 7)])
def test_periodic_season_is_rs_cycle_means(n: int, period: int) -> None:
    y = SERIES[:n]
    result = quorel.decompose(y, "stl", period=period, seasonal="periodic")
    # R's stl with s.window="periodic": degree 0 over 10 n + 1 cycles, then each phase's mean.
    fit = statsmodels_seasonal.STL(
        y, period=period, seasonal=10 * n + 1, seasonal_deg=0, trend=result.params["trend"], low_pass=result.params["low_pass"]
    ).fit()
    phase = np.arange(n) % period
    season = (np.bincount(phase, fit.seasonal) / np.bincount(phase))[phase]
    np.testing.assert_allclose(result.season, season, rtol=0, atol=1e-10)
    np.testing.assert_allclose(result.trend, fit.trend, rtol=0, atol=1e-10)
    assert result.params["seasonal"] == "periodic" and result.params["seasonal_deg"] == 0


@pytest.mark.parametrize(
    ("method", "settings"),
    [
        ("stl", {}), ("stl", {"robust": True, "lmbda": "auto"}), ("mstl", {"period": [12, 24]}),
        ("std", {}), ("stdr", {"model": "multiplicative"}), ("ma", {"robust": True}), ("ssa", {}),
        ("vmd", {}), ("gabor", {}), ("stl", {"missing": "interpolate", "y": _with_gaps((0, 5), (50, 53))}),
        ("ssa", {"missing": "ssa", "y": _with_gaps((50, 53))}),
    ],
)
def test_params_passed_back_reproduce_the_result_bit_for_bit(method: str, settings: dict[str, object]) -> None:
    settings = dict(settings)
    y = settings.pop("y", SERIES)
    settings.setdefault("period", 12)
    first = quorel.decompose(y, method, **settings)
    again = quorel.decompose(y, method, **first.params)
    for part in ("trend", "season", "residual"):
        np.testing.assert_array_equal(getattr(again, part), getattr(first, part))
    assert again.params == first.params


def test_an_unknown_parameter_is_still_refused() -> None:
    with pytest.raises(TypeError, match="unexpected parameter 'perod'"):
        quorel.decompose(SERIES, "stl", perod=12)


@pytest.mark.parametrize(
    ("settings", "limit"),
    [({"trend": 23}, 20), ({"trend": 35}, 32), ({"trend": 301, "seasonal": 7}, 48), ({"trend": 301, "seasonal": 11}, 96)],
)
def test_missing_stl_names_its_real_limit(settings: dict[str, int], limit: int) -> None:
    y = np.tile(SERIES, 2)
    y[200 : 200 + limit] = np.nan
    quorel.decompose(y, "stl", period=12, missing="stl", **settings)
    y[200 + limit] = np.nan
    with pytest.raises(ValueError, match=f"at most {limit} missing samples .* the longest run is {limit + 1} samples"):
        quorel.decompose(y, "stl", period=12, missing="stl", **settings)
