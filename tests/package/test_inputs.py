"""Missing and infinite values, and the filling of gaps in time."""

import re

import numpy as np
import pandas as pd
import pytest

import quorel
from series_fixtures import seasonal_series


def test_missing_values_are_counted_and_located():
    y = seasonal_series()
    y[[17, 40, 41]] = np.nan
    message = (
        "y has 3 missing values (NaN), the first at position 17, the longest run 2 values from position 40; "
        "pass missing='stl' (or 'ssa')"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(y, "std", period=12)


def test_missing_value_is_located_by_its_index_label():
    y = pd.Series(seasonal_series(), index=pd.date_range("2001-01-01", periods=144, freq="MS"))
    y.iloc[4] = np.nan
    with pytest.raises(ValueError, match=re.escape("the first at position 4 (index 2001-05-01 00:00:00)")):
        quorel.decompose(y, "std")


@pytest.mark.parametrize("missing", ["raise", "interpolate"])
def test_infinite_values_are_an_error_in_both_modes(missing):
    y = seasonal_series()
    y[9] = -np.inf
    with pytest.raises(ValueError, match=re.escape("y holds 1 infinite values, the first at position 9")):
        quorel.decompose(y, "std", period=12, missing=missing)


def test_unknown_missing_policy():
    with pytest.raises(ValueError, match=re.escape("missing must be 'raise', 'interpolate', 'ssa' or 'stl', got 'drop'.")):
        quorel.decompose(seasonal_series(), "std", missing="drop")


def test_interpolation_is_linear_in_time_not_in_position():
    # Daily timestamps with two days absent and a NaN: the absent days are gaps too, and every
    # gap is filled by the time-weighted line between its neighbours.
    times = pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-05", "2020-01-06", "2020-01-07", "2020-01-08",
                              "2020-01-09", "2020-01-10"])
    values = np.array([0.0, 1.0, np.nan, 6.0, 1.0, 5.0, 2.0, 4.0])
    result = quorel.decompose(pd.Series(values, index=times), "std", period=2, missing="interpolate")
    # Jan 2 -> 1.0, Jan 6 -> 6.0: Jan 3, 4 and 5 are a quarter, half and three quarters of the way.
    np.testing.assert_allclose(result.observed.loc["2020-01-03":"2020-01-05"], 1.0 + np.array([0.25, 0.5, 0.75]) * 5.0)
    assert result.params["n_interpolated"] == 3 and result.params["missing"] == "interpolate"


def test_interpolation_of_numpy_input_uses_positions_and_leaves_out_the_ends():
    y = np.array([np.nan, 2.0, np.nan, np.nan, 8.0, 1.0, 3.0, 5.0, np.nan])
    result = quorel.decompose(y, "std", period=2, missing="interpolate")
    np.testing.assert_array_equal(result.observed, [np.nan, 2.0, 4.0, 6.0, 8.0, 1.0, 3.0, 5.0, np.nan])
    assert np.isnan(y[0])  # the caller's array is untouched
    assert result.params["n_interpolated"] == 2
    assert (result.params["leading_missing"], result.params["trailing_missing"]) == (1, 1)


def test_interpolation_of_channels_fills_each_channel():
    frame = pd.DataFrame({"a": seasonal_series(60, seed=1), "b": seasonal_series(60, seed=2)})
    frame.iloc[10, 1] = np.nan
    result = quorel.decompose(frame, "mssa", period=12, missing="interpolate")
    assert result.observed.iloc[10, 1] == pytest.approx((frame.iloc[9, 1] + frame.iloc[11, 1]) / 2)
    assert np.isnan(frame.iloc[10, 1])


def test_nothing_to_interpolate_from():
    with pytest.raises(ValueError, match=re.escape("y has no observed values; nothing to interpolate from.")):
        quorel.decompose(np.full(10, np.nan), "std", period=2, missing="interpolate")


def test_clean_input_records_no_filling():
    assert "n_interpolated" not in quorel.decompose(seasonal_series(), "std", missing="interpolate").params


@pytest.mark.parametrize("dtype", ["Float64", "Int64"])
def test_pandas_nullable_missing_values_are_missing(dtype):
    y = pd.Series([1, 2, None, 4, 5, 6, 7, 8], dtype=dtype)
    with pytest.raises(ValueError, match=re.escape("y has 1 missing values (NaN), the first at position 2 (index 2)")):
        quorel.decompose(y, "std", period=2)
    filled = quorel.decompose(y, "std", period=2, missing="interpolate")
    assert filled.observed.iloc[2] == 3.0
