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
