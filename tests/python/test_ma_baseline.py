"""Moving-average baseline: centred trend with zero continuation, per-phase season."""

import re

import numpy as np
import pytest

from _support import CAST_MESSAGE, SERIES_MESSAGE


def reference(y, trend_window, season_period):
    """Plain implementation: explicit window sums, phase means, profile mean over samples."""
    y = np.asarray(y, dtype=np.float64)
    n = y.size
    w = max(trend_window, 1)
    w += 1 - w % 2
    h = (w - 1) // 2
    trend = np.array([y[max(j - h, 0):min(j + h + 1, n)].sum() / w for j in range(n)]) if w > 1 else y.copy()
    d = y - trend
    season = np.zeros(n)
    p = season_period if season_period is not None and season_period >= 1 else None
    if p is not None and n:
        raw = np.array([d[i % p::p].mean() for i in range(n)])
        season = raw - raw.mean()
    return trend, season, y - trend - season, w, p


def test_worked_example(qn):
    r = qn.ma_baseline_decompose([0, 1, 0, 1, 0, 1], 3, 2)
    np.testing.assert_allclose(r["trend"], [1 / 3, 1 / 3, 2 / 3, 1 / 3, 2 / 3, 1 / 3], rtol=1e-15)
    np.testing.assert_allclose(r["season"], [-11 / 18, 11 / 18] * 3, rtol=1e-14)
    assert r["meta"] == {"method": "MA_BASELINE_NATIVE", "params": {"trend_window": 3, "season_period": 2}}
    assert list(r) == ["trend", "season", "residual", "meta"]
    assert list(r["meta"]) == ["method", "params"]
    assert list(r["meta"]["params"]) == ["trend_window", "season_period"]


@pytest.mark.parametrize(
    "y, window, expected",
    [
        ([1, 2, 3, 4, 5], 4, [1.2, 2.0, 3.0, 2.8, 2.4]),  # even window grows to 5; edges taper
        ([1, 1, 1, 1, 1], 3, [2 / 3, 1, 1, 1, 2 / 3]),
        ([1, 2, 3, 4, 5], 101, [15 / 101] * 5),  # window longer than the series
    ],
)
def test_trend_divides_by_the_full_window(qn, y, window, expected):
    np.testing.assert_allclose(qn.ma_baseline_decompose(y, window)["trend"], expected, rtol=1e-15)


@pytest.mark.parametrize("window", [0, 1, -7])
def test_window_below_two_copies_the_series(qn, rng, window):
    y = rng.normal(size=50)
    r = qn.ma_baseline_decompose(y, window)
    assert np.array_equal(r["trend"], y)
    assert np.all(r["residual"] == 0.0)
    assert r["meta"]["params"]["trend_window"] == 1


@pytest.mark.parametrize("n", [1, 7, 100, 1001])
@pytest.mark.parametrize("window, period", [(3, 2), (13, 12), (12, None), (7, 1), (5, 200), (2, 3)])
def test_matches_plain_implementation(qn, rng, n, window, period):
    y = rng.normal(size=n).cumsum()
    trend, season, residual, w, p = reference(y, window, period)
    r = qn.ma_baseline_decompose(y, window, period)
    np.testing.assert_allclose(r["trend"], trend, rtol=1e-11, atol=1e-11)
    np.testing.assert_allclose(r["season"], season, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(r["residual"], residual, rtol=1e-10, atol=1e-10)
    assert r["meta"]["params"] == {"trend_window": w, "season_period": p}


def test_prefix_sums_in_sample_order(qn, rng):
    # The trend is a difference of prefix sums accumulated left to right, divided by w.
    y = rng.normal(size=200) * 1e3
    w, h = 9, 4
    prefix = np.concatenate([[0.0], np.cumsum(y)])  # sequential accumulation, as the kernel
    j = np.arange(y.size)
    expected = (prefix[np.minimum(j + h + 1, y.size)] - prefix[np.maximum(j - h, 0)]) / w
    assert np.array_equal(qn.ma_baseline_decompose(y, w)["trend"], expected)


@pytest.mark.parametrize("period", [None, 3])
def test_empty_series(qn, period):
    r = qn.ma_baseline_decompose(np.array([]), 4, period)
    for key in ("trend", "season", "residual"):
        assert r[key].shape == (0,) and r[key].dtype == np.float64
    assert r["meta"]["params"] == {"trend_window": 5, "season_period": period}


@pytest.mark.parametrize("period", [0, -3])
def test_non_positive_period_means_no_season(qn, period):
    r = qn.ma_baseline_decompose(np.arange(10.0), 3, period)
    assert np.all(r["season"] == 0.0)
    assert r["meta"]["params"]["season_period"] is None


def test_period_true_counts_as_one(qn, rng):
    r = qn.ma_baseline_decompose(rng.normal(size=30), 3, True)
    assert r["meta"]["params"]["season_period"] == 1
    np.testing.assert_allclose(r["season"], 0.0, atol=1e-15)


def test_period_longer_than_series_leaves_constant_residual(qn, rng):
    y = rng.normal(size=20)
    r = qn.ma_baseline_decompose(y, 5, 50)
    d = y - r["trend"]
    np.testing.assert_allclose(r["season"], d - d.mean(), atol=1e-14)
    np.testing.assert_allclose(r["residual"], d.mean(), atol=1e-14)


def test_phase_mean_weighs_samples_not_phases(qn):
    # n = 5, p = 2: phase 0 occurs three times and weighs 3/5 in the mean.
    # The widest window makes the trend a constant near zero, which the season ignores.
    y = np.array([1.0, 0.0, 1.0, 0.0, 1.0])
    r = qn.ma_baseline_decompose(y, 2**31 - 1, 2)
    np.testing.assert_allclose(r["season"], [0.4, -0.6, 0.4, -0.6, 0.4], atol=1e-12)


def test_nan_propagates_through_prefix_sums(qn):
    y = np.arange(20.0)
    y[8] = np.nan
    trend = qn.ma_baseline_decompose(y, 5)["trend"]
    assert not np.isnan(trend[:6]).any() and np.isnan(trend[6:]).all()
    only = qn.ma_baseline_decompose(y, 1)["trend"]
    assert np.isnan(only[8]) and np.isnan(only).sum() == 1
    r = qn.ma_baseline_decompose(y, 5, 4)
    assert np.isnan(r["season"]).all() and np.isnan(r["residual"]).all()


@pytest.mark.parametrize("period", [12.0, "12", [12]])
def test_bad_period_is_a_cast_error(qn, period):
    with pytest.raises(RuntimeError, match=re.escape(CAST_MESSAGE)):
        qn.ma_baseline_decompose(np.arange(30.0), 3, period)


def test_bad_series_reported_before_bad_period(qn):
    with pytest.raises(ValueError, match=re.escape(SERIES_MESSAGE)):
        qn.ma_baseline_decompose(np.zeros((3, 3)), 3, "x")


def test_numpy_integer_period_and_keyword_call(qn, rng):
    y = rng.normal(size=40)
    a = qn.ma_baseline_decompose(season_period=np.int64(12), trend_window=5, y=y)
    b = qn.ma_baseline_decompose(y, 5, 12)
    for key in ("trend", "season", "residual"):
        assert np.array_equal(a[key], b[key])


def test_int32_limits_of_window_and_period(qn, rng):
    y = rng.normal(size=10)
    r = qn.ma_baseline_decompose(y, 2**31 - 1, 2**31 - 1)
    assert r["meta"]["params"] == {"trend_window": 2**31 - 1, "season_period": 2**31 - 1}
    np.testing.assert_allclose(r["trend"], y.sum() / (2**31 - 1), rtol=1e-12)
    r = qn.ma_baseline_decompose(y, 2**31 - 2)  # even: grows to the largest odd int32
    assert r["meta"]["params"]["trend_window"] == 2**31 - 1
    with pytest.raises(TypeError):
        qn.ma_baseline_decompose(y, 2**31)
    with pytest.raises(RuntimeError):
        qn.ma_baseline_decompose(y, 3, 2**31)



def plain_loops(y, w, p):
    """The decomposition with Python floats, every sum in sample order with one accumulator."""
    n, h = len(y), (w - 1) // 2
    prefix = [0.0]
    for v in y:
        prefix.append(prefix[-1] + v)
    trend = [(prefix[min(j + h + 1, n)] - prefix[max(j - h, 0)]) / w for j in range(n)]
    d = [y[i] - trend[i] for i in range(n)]
    sums, counts = [0.0] * p, [0] * p
    for i in range(n):
        sums[i % p] = sums[i % p] + d[i]
        counts[i % p] += 1
    raw = [sums[i % p] / counts[i % p] for i in range(n)]
    total = 0.0
    for v in raw:
        total = total + v
    season = [v - total / n for v in raw]
    return trend, season, [d[i] - season[i] for i in range(n)]


@pytest.mark.parametrize("n, w, p", [(23, 5, 4), (40, 9, 12), (7, 3, 30)])
def test_bitwise_equal_to_plain_loops(qn, rng, n, w, p):
    y = rng.normal(size=n) * 10.0 + np.arange(n)
    r = qn.ma_baseline_decompose(y, w, p)
    for key, expected in zip(("trend", "season", "residual"), plain_loops(y.tolist(), w, p)):
        assert r[key].tolist() == expected, key


def test_period_conversion_that_writes_to_the_series_does_not_change_the_result(qn, rng):
    # The kernel reads a float64 series in place; a period whose __index__ overwrites the
    # series must see the series as it was when the call began.
    y = rng.normal(size=30)
    expected = qn.ma_baseline_decompose(y.copy(), 5, 4)

    class Meddling:
        def __index__(self):
            y[:] = 1e6
            return 4

    r = qn.ma_baseline_decompose(y, 5, Meddling())
    for key in ("trend", "season", "residual"):
        assert np.array_equal(r[key], expected[key]), key
