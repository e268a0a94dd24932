import numpy as np
import pytest

import quorel
from series_fixtures import seasonal_series


@pytest.mark.parametrize("method", ["std", "stdr", "ma"])
def test_parts_sum_to_observed(method):
    y = seasonal_series()
    result = quorel.decompose(y, method, period=12)
    np.testing.assert_allclose(result.trend + result.season + result.residual, y, rtol=0, atol=1e-9)


def test_series_in_series_out(monthly_series):
    result = quorel.decompose(monthly_series, "std")
    assert result.trend.index.equals(monthly_series.index)
    assert result.trend.name == "sales"
    assert result.params["period"] == 12
