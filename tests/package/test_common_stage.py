"""Model, Box-Cox and robustness for every method: outcomes against direct computations."""

import re

import numpy as np
import pytest
from scipy import stats

import quorel

METHODS = ["std", "stdr", "ma", "ssa", "vmd", "gabor", "stl"]
N, PERIOD = 240, 12


def positive_series(seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(N, dtype=float)
    return 100 * np.exp(0.004 * t) * (1 + 0.2 * np.sin(2 * np.pi * t / PERIOD)) * np.exp(rng.normal(0, 0.02, N))


# ma's multiplicative model is the classical one, ratios to an arithmetic moving average
# (test_ma_classical.py); every other method decomposes the logarithm.
@pytest.mark.parametrize("method", [m for m in METHODS if m != "ma"])
def test_multiplicative_parts_are_the_factors_of_the_logarithms_parts(method):
    y = positive_series()
    result = quorel.decompose(y, method, period=PERIOD, model="multiplicative")
    on_logs = quorel.decompose(np.log(y), method, period=PERIOD)
    for name in ("trend", "season", "residual"):
        np.testing.assert_allclose(getattr(result, name), np.exp(getattr(on_logs, name)), rtol=1e-12)
    np.testing.assert_allclose(result.trend * result.season * result.residual, y, rtol=1e-12)
    np.testing.assert_array_equal(result.observed, y)
    assert result.params["model"] == "multiplicative"


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("lmbda", [0.3, "auto"])
def test_box_cox_parts_are_those_of_scipys_transform(method, lmbda):
    y = positive_series(1)
    result = quorel.decompose(y, method, period=PERIOD, lmbda=lmbda)
    used = result.params["lmbda"]
    if lmbda == "auto":
        assert used == pytest.approx(stats.boxcox(y)[1], abs=1e-5)
    transformed = stats.boxcox(y, lmbda=used)
    direct = quorel.decompose(transformed, method, period=PERIOD)
    np.testing.assert_allclose(result.observed, transformed, rtol=1e-12)
    for name in ("trend", "season", "residual"):
        np.testing.assert_allclose(getattr(result, name), getattr(direct, name), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("method", METHODS)
def test_robust_fit_flags_a_spike_and_keeps_it_in_the_residual(method):
    rng = np.random.default_rng(2)
    t = np.arange(N, dtype=float)
    clean = 10 + 0.01 * t + np.sin(2 * np.pi * t / PERIOD) + rng.normal(0, 0.2, N)
    spiked = clean.copy()
    spiked[100] += 8 * 0.2 * 5
    result = quorel.decompose(spiked, method, period=PERIOD, robust=True)
    assert result.weights.shape == (N,) and 0.0 <= result.weights.min() and result.weights.max() <= 1.0
    assert result.weights[100] < 0.01
    np.testing.assert_allclose(result.trend + result.season + result.residual, spiked, rtol=1e-12, atol=1e-12)
    assert result.residual[100] > 5.0  # the spike is in the residual, where people look for it
    assert result.params["robust"] is True


def test_robust_ssa_keeps_the_season_a_spike_would_bend():
    rng = np.random.default_rng(4)
    t = np.arange(N, dtype=float)
    clean = 10 + np.sin(2 * np.pi * t / PERIOD) + rng.normal(0, 0.2, N)
    spiked = clean.copy()
    spiked[100] += 8.0
    reference = quorel.decompose(clean, "ssa", period=PERIOD).season
    plain = quorel.decompose(spiked, "ssa", period=PERIOD).season
    robust = quorel.decompose(spiked, "ssa", period=PERIOD, robust=True)
    assert robust.params["n_outliers"] == 1
    assert np.abs(robust.season - reference).max() < 0.1 * np.abs(plain - reference).max()
    assert quorel.decompose(clean, "ssa", period=PERIOD, robust=True).params["n_outliers"] == 0


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"model": "log"}, "model must be one of 'additive', 'multiplicative', got 'log'."),
        ({"model": "multiplicative", "lmbda": 0.5}, "lmbda must be left out with model='multiplicative' (which decomposes the logarithm), got 0.5."),
        ({"lmbda": float("nan")}, "lmbda must be a finite number, got nan."),
        ({"robust": "yes"}, "robust must be True or False, got 'yes'."),
    ],
)
def test_invalid_common_settings(settings, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(positive_series(), "ssa", period=PERIOD, **settings)


def test_multiplicative_refuses_values_that_are_not_positive():
    y = positive_series()
    y[7] = -1.5
    with pytest.raises(ValueError, match=re.escape("model='multiplicative' needs positive values, got -1.5 at position 7.")):
        quorel.decompose(y, "ma", period=PERIOD, model="multiplicative")
