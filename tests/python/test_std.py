"""Seasonal-trend-dispersion decomposition, variants STD and STDR."""

import re

import numpy as np
import pytest

from _support import CAST_MESSAGE, SERIES_MESSAGE, std_plain_loops

SQ = 1 / np.sqrt(2)


def reference(y, period, robust, eps=1e-12):
    """Plain per-cycle implementation with a given period."""
    y = np.asarray(y, dtype=np.float64)
    n = y.size
    p = max(1, min(period, n))
    trend, disp, shape = np.zeros(n), np.zeros(n), np.zeros(n)
    shapes = []
    for s in range(0, n, p):
        c = y[s:s + p]
        dev = c - c.mean()
        d = np.sqrt(np.sum(dev * dev))
        sh = dev / d if d > eps else np.zeros_like(dev)
        d = d if d > eps else 0.0
        trend[s:s + p], disp[s:s + p], shape[s:s + p] = c.mean(), d, sh
        shapes.append(sh)
    avg = None
    if robust:
        avg = np.array([np.mean([sh[t] for sh in shapes if t < sh.size]) for t in range(p)])
        shape = np.concatenate([avg[:sh.size] for sh in shapes])
    season = disp * shape
    return trend, season, y - trend - season, disp, shape, avg, p


def test_worked_example_alternating(qn):
    for variant in ("STD", "STDR"):
        r = qn.std_decompose([1, 3, 1, 3], 2, variant)
        np.testing.assert_allclose(r["trend"], [2, 2, 2, 2])
        np.testing.assert_allclose(r["season"], [-1, 1, -1, 1], rtol=1e-15)
        np.testing.assert_allclose(r["residual"], 0, atol=1e-15)
        np.testing.assert_allclose(r["components"]["dispersion"], np.sqrt(2), rtol=1e-15)
        np.testing.assert_allclose(r["components"]["seasonal_shape"], [-SQ, SQ, -SQ, SQ], rtol=1e-15)
        assert r["meta"] == {"method": variant + "_NATIVE", "period": 2, "n_cycles": 2, "incomplete_cycle": False}
    r = qn.std_decompose([1, 3, 1, 3], 2, "STDR")
    np.testing.assert_allclose(r["components"]["average_seasonal_shape"], [-SQ, SQ], rtol=1e-15)


def test_stdr_averages_opposite_shapes_away(qn):
    std = qn.std_decompose([1, 3, 3, 1], 2, "STD")
    stdr = qn.std_decompose([1, 3, 3, 1], 2, "STDR")
    np.testing.assert_allclose(std["season"], [-1, 1, 1, -1], rtol=1e-15)
    np.testing.assert_allclose(std["residual"], 0, atol=1e-15)
    assert np.all(stdr["season"] == 0) and np.all(stdr["components"]["seasonal_shape"] == 0)
    np.testing.assert_allclose(stdr["residual"], [-1, 1, 1, -1], rtol=1e-15)
    assert np.array_equal(std["trend"], stdr["trend"])
    assert np.array_equal(std["components"]["dispersion"], stdr["components"]["dispersion"])


def test_key_orders(qn):
    for variant, comps in (("STD", ["dispersion", "seasonal_shape"]),
                           ("STDR", ["average_seasonal_shape", "dispersion", "seasonal_shape"])):
        r = qn.std_decompose(np.arange(10.0), 3, variant)
        assert list(r) == ["trend", "season", "residual", "components", "meta"]
        assert list(r["components"]) == comps
        assert list(r["meta"]) == ["method", "period", "n_cycles", "incomplete_cycle"]


@pytest.mark.parametrize("variant", ["STD", "STDR"])
@pytest.mark.parametrize("n, period", [(10, 4), (48, 12), (7, 7), (100, 1), (31, 30)])
def test_matches_plain_implementation(qn, rng, variant, n, period):
    y = rng.normal(size=n) + np.sin(np.arange(n))
    trend, season, residual, disp, shape, avg, p = reference(y, period, variant == "STDR")
    r = qn.std_decompose(y, period, variant)
    np.testing.assert_allclose(r["trend"], trend, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(r["season"], season, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r["residual"], residual, rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(r["components"]["dispersion"], disp, rtol=1e-13)
    np.testing.assert_allclose(r["components"]["seasonal_shape"], shape, rtol=1e-12, atol=1e-14)
    if avg is not None:
        np.testing.assert_allclose(r["components"]["average_seasonal_shape"], avg, rtol=1e-12, atol=1e-14)
    assert r["meta"]["period"] == p
    assert r["meta"]["n_cycles"] == -(-n // p)
    assert r["meta"]["incomplete_cycle"] == (n % p != 0)


def test_std_shapes_have_unit_norm_and_residual_vanishes(qn, rng):
    y = rng.normal(size=60)
    r = qn.std_decompose(y, 12)
    shapes = r["components"]["seasonal_shape"].reshape(5, 12)
    np.testing.assert_allclose(np.linalg.norm(shapes, axis=1), 1.0, rtol=1e-14)
    np.testing.assert_allclose(r["season"], y - r["trend"], atol=1e-14)


def test_incomplete_last_cycle_and_stdr_counts(qn):
    y = np.array([0, 1, 2, 3, 4, 6, 5, 7, 9, 8], dtype=float)
    r = qn.std_decompose(y, 4, "STDR")
    assert r["meta"]["n_cycles"] == 3 and r["meta"]["incomplete_cycle"] is True
    s0 = np.array([-1.5, -0.5, 0.5, 1.5]) / np.sqrt(5)
    s1 = np.array([-1.5, 0.5, -0.5, 1.5]) / np.sqrt(5)
    s2 = np.array([0.5, -0.5]) * np.sqrt(2)
    expected = [(s0[0] + s1[0] + s2[0]) / 3, (s0[1] + s1[1] + s2[1]) / 3, (s0[2] + s1[2]) / 2, (s0[3] + s1[3]) / 2]
    np.testing.assert_allclose(r["components"]["average_seasonal_shape"], expected, rtol=1e-14)


@pytest.mark.parametrize("variant", ["STD", "STDR"])
def test_empty_series(qn, variant):
    r = qn.std_decompose(np.array([]), None, variant)
    assert r["meta"] == {"method": variant + "_NATIVE", "period": 0, "n_cycles": 0, "incomplete_cycle": False}
    assert list(r["components"]) == ["dispersion", "seasonal_shape"]
    for arr in (r["trend"], r["season"], r["residual"], *r["components"].values()):
        assert arr.shape == (0,) and arr.dtype == np.float64


@pytest.mark.parametrize(
    "y, period, expected_period, n_cycles, incomplete",
    [
        ([5.0], None, 1, 1, False),
        ([1.0, 2.0, 4.0], None, 3, 1, False),
        ([1.0, 2.0], None, 2, 1, False),
        (np.arange(8.0), 0, 1, 8, False),
        (np.arange(8.0), -4, 1, 8, False),
        (np.arange(8.0), 20, 8, 1, False),
        (np.arange(1000.0), 300, 300, 4, True),  # a given period ignores max_period_search
    ],
)
def test_effective_period(qn, y, period, expected_period, n_cycles, incomplete):
    meta = qn.std_decompose(y, period)["meta"]
    assert (meta["period"], meta["n_cycles"], meta["incomplete_cycle"]) == (expected_period, n_cycles, incomplete)


def test_period_one_leaves_everything_in_the_trend(qn, rng):
    y = rng.normal(size=9)
    r = qn.std_decompose(y, 1)
    assert np.array_equal(r["trend"], y)
    for arr in (r["season"], r["residual"], r["components"]["dispersion"]):
        assert np.all(arr == 0)


@pytest.mark.parametrize("max_search, expected", [(128, 8), (8, 8), (5, 5), (1, 2), (-3, 2)])
def test_estimated_period_of_a_sine(qn, max_search, expected):
    y = np.sin(2 * np.pi * np.arange(64) / 8)
    assert qn.std_decompose(y, None, "STD", max_search)["meta"]["period"] == expected


def test_estimated_period_rounds_to_nearest(qn):
    # The strongest bin of 3 cycles over 100 samples is k = 3: 1/f = 33.33 -> 33.
    y = np.cos(2 * np.pi * 3 * np.arange(100) / 100)
    assert qn.std_decompose(y)["meta"]["period"] == 33


def test_estimated_period_without_a_peak_falls_back(qn):
    y = np.full(40, np.nan)
    assert qn.std_decompose(y)["meta"]["period"] == 10  # max(2, min(max(2, 40 // 4), 128))
    assert qn.std_decompose(y, None, "STD", 4)["meta"]["period"] == 4


def test_constant_series_is_all_flat(qn):
    r = qn.std_decompose(np.full(24, 3.5), 6)
    for arr in (r["season"], r["components"]["dispersion"], r["components"]["seasonal_shape"]):
        assert np.all(arr == 0)
    np.testing.assert_allclose(r["residual"], 0, atol=1e-15)


def test_eps_decides_which_cycles_are_flat(qn):
    y = np.array([0.0, 1e-9, 5.0, 7.0])
    r = qn.std_decompose(y, 2, "STD", 128, 1e-6)
    assert list(r["components"]["dispersion"][:2]) == [0.0, 0.0]
    np.testing.assert_allclose(r["residual"][:2], [-5e-10, 5e-10])
    r = qn.std_decompose(y, 2, "STD", 128, float("nan"))  # a NaN eps makes every cycle flat
    assert np.all(r["season"] == 0)


@pytest.mark.parametrize("variant", ["std", "Stdr", "sTd"])
def test_variant_is_case_insensitive(qn, variant):
    assert qn.std_decompose(np.arange(6.0), 2, variant)["meta"]["method"] == variant.upper() + "_NATIVE"


@pytest.mark.parametrize("variant", ["STD ", "", "STL", "stdrr", "ＳＴＤ"])
def test_invalid_variant(qn, variant):
    with pytest.raises(ValueError, match=re.escape("STD native kernel variant must be 'STD' or 'STDR'.")):
        qn.std_decompose(np.arange(6.0), 2, variant)


def test_check_order(qn):
    with pytest.raises(ValueError, match=re.escape(SERIES_MESSAGE)):
        qn.std_decompose(np.zeros((2, 2)), "bad", "bad")
    with pytest.raises(ValueError, match=re.escape("STD native kernel variant")):
        qn.std_decompose(np.arange(4.0), "bad", "bad")
    with pytest.raises(RuntimeError, match=re.escape(CAST_MESSAGE)):
        qn.std_decompose(np.array([]), 12.0)  # converted before the length is looked at


@pytest.mark.parametrize("variant", ["STD", "STDR"])
@pytest.mark.parametrize("n, period", [(23, 5), (36, 12), (9, 9)])
def test_bitwise_equal_to_plain_loops(qn, rng, variant, n, period):
    y = rng.normal(size=n) * 100.0 + np.arange(n)
    trend, season, residual, disp, shape, avg = std_plain_loops(y.tolist(), period, variant == "STDR")
    r = qn.std_decompose(y, period, variant)
    assert r["trend"].tolist() == trend
    assert r["season"].tolist() == season
    assert r["residual"].tolist() == residual
    assert r["components"]["dispersion"].tolist() == disp
    assert r["components"]["seasonal_shape"].tolist() == shape
    if avg is not None:
        assert r["components"]["average_seasonal_shape"].tolist() == avg
