"""Shared fixtures of the package tests: small series with a known trend and season."""

import matplotlib
import pytest

from series_fixtures import seasonal_series

matplotlib.use("Agg")


@pytest.fixture
def monthly_series():
    pd = pytest.importorskip("pandas")
    index = pd.date_range("2000-01-01", periods=144, freq="MS")
    return pd.Series(seasonal_series(), index=index, name="sales")


@pytest.fixture(scope="session")
def co2_series():
    """The Mauna Loa CO2 record shipped in data/, as a monthly Series."""
    pd = pytest.importorskip("pandas")
    from series_fixtures import CO2_CSV

    table = pd.read_csv(CO2_CSV, comment="#")
    index = pd.PeriodIndex(table["month"], freq="M").to_timestamp()
    return pd.Series(table["co2_ppm"].to_numpy(), index=index, name="co2_ppm")
