"""``ma`` is the classical decomposition: R's ``decompose`` (and statsmodels' ``seasonal_decompose``,
which computes the same) inside the series, a continuation at its ends."""

import os

import numpy as np
import pytest

import quorel
from series_fixtures import ROOT

pd = pytest.importorskip("pandas")

# R's decompose() of a quarterly series with negative values, as statsmodels' own tests store
# them (tsa/tests/test_seasonal.py: 2 decimals for the parts, 3 or 4 for the residual); the
# multiplicative case decomposes its absolute values.
QUARTERLY = [-50, 175, 149, 214, 247, 237, 225, 329, 729, 809, 530, 489, 540, 457, 195, 176, 337, 239, 128, 102,
             232, 429, 3, 98, 43, -141, -77, -13, 125, 361, -45, 184]
R_ADDITIVE = {
    "figure": [62.46, 86.17, -88.38, -60.25],
    "trend": [np.nan, np.nan, 159.12, 204.00, 221.25, 245.12, 319.75, 451.50, 561.12, 619.25, 615.62, 548.00, 462.12,
              381.12, 316.62, 264.00, 228.38, 210.75, 188.38, 199.00, 207.12, 191.00, 166.88, 72.00, -9.25, -33.12,
              -36.75, 36.25, 103.00, 131.62, np.nan, np.nan],
}
R_MULTIPLICATIVE = {
    "figure": [1.0815, 1.5538, 0.6716, 0.6931],
    "trend": [np.nan, np.nan, 171.62, 204.00, 221.25, 245.12, 319.75, 451.50, 561.12, 619.25, 615.62, 548.00, 462.12,
              381.12, 316.62, 264.00, 228.38, 210.75, 188.38, 199.00, 207.12, 191.00, 166.88, 107.25, 80.50, 79.12,
              78.75, 116.50, 140.00, 157.38, np.nan, np.nan],
}


def _read(name, column):
    table = pd.read_csv(os.path.join(ROOT, "data", name), comment="#")
    return table.iloc[:, column].to_numpy(dtype=float)


@pytest.mark.parametrize(("model", "values", "reference", "decimals"), [
    ("additive", np.array(QUARTERLY, float), R_ADDITIVE, 2),
    ("multiplicative", np.abs(np.array(QUARTERLY, float)), R_MULTIPLICATIVE, 4),
])
def test_ma_equals_rs_decompose(model, values, reference, decimals):
    result = quorel.decompose(values, "ma", period=4, model=model)
    interior = ~np.isnan(reference["trend"])
    np.testing.assert_allclose(result.trend[interior], np.array(reference["trend"])[interior], atol=0.005)
    np.testing.assert_allclose(result.season[:4], reference["figure"], atol=0.5 * 10.0**-decimals)


def _series():
    t = np.arange(150.0)
    rng = np.random.default_rng(7)
    growing = (100 + 2 * t) * (1 + 0.3 * np.sin(2 * np.pi * t / 12)) * np.exp(0.05 * rng.normal(size=150))
    return [
        ("co2", _read("co2_monthly.csv", 1), 12),
        ("elec_equip", _read("elec_equip_monthly.csv", 1), 12),
        ("co2 odd period", _read("co2_monthly.csv", 1)[:200], 7),
        ("growing season", growing, 12),
        ("growing season, odd length", growing[:-1], 12),
    ]


@pytest.mark.parametrize("model", ["additive", "multiplicative"])
@pytest.mark.parametrize(("name", "values", "period"), _series(), ids=[case[0] for case in _series()])
def test_ma_equals_statsmodels_seasonal_decompose(name, values, period, model):
    seasonal = pytest.importorskip("statsmodels.tsa.seasonal")
    reference = seasonal.seasonal_decompose(values, model=model, period=period)
    result = quorel.decompose(values, "ma", period=period, model=model)
    interior = ~np.isnan(reference.trend)
    scale = np.max(np.abs(values))
    np.testing.assert_allclose(result.trend[interior], reference.trend[interior], rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(result.season, reference.seasonal, rtol=0, atol=1e-10 * np.max(np.abs(reference.seasonal)))
    np.testing.assert_allclose(result.residual[interior], reference.resid[interior], rtol=0, atol=1e-10 * scale)
    # The ends, which R leaves NaN, are a continuation: the parts still make the series.
    combined = result.trend * result.season * result.residual if model == "multiplicative" else (
        result.trend + result.season + result.residual)
    np.testing.assert_allclose(combined, values, rtol=1e-12)


def test_multiplicative_trend_keeps_the_level_of_the_data():
    # Averaging logarithms (a geometric mean) put the trend of a strongly seasonal series below
    # the data's level; the arithmetic average keeps it.
    t = np.arange(144.0)
    y = 100 * (1 + 0.8 * np.sin(2 * np.pi * t / 12)) + 0.0 * t
    result = quorel.decompose(y, "ma", period=12, model="multiplicative")
    np.testing.assert_allclose(result.trend, 100.0, rtol=1e-9)
    np.testing.assert_allclose(np.mean(result.season[:12]), 1.0, rtol=1e-12)
