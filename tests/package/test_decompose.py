"""decompose(): every method and every input type, the sum identity, labels in and out, names."""

import re

import numpy as np
import pandas as pd
import pytest

import _quorel_native
import quorel
from series_fixtures import seasonal_series

SINGLE = ["std", "stdr", "ma", "ssa", "vmd", "gabor"]


def two_channels(n=144):
    return np.column_stack([seasonal_series(n, seed=1), 0.5 * seasonal_series(n, seed=2) + 3.0])


def as_input(kind, values):
    index = pd.date_range("2001-01-01", periods=values.shape[0], freq="MS")
    if kind == "numpy":
        return values
    if kind == "list":
        return values.tolist()
    if values.ndim == 1:
        return pd.Series(values, index=index, name="y")
    return pd.DataFrame(values, index=index, columns=["north", "south"])


CASES = [(m, kind) for m in SINGLE for kind in ("numpy", "list", "pandas")] + [
    ("mssa", kind) for kind in ("numpy", "list", "pandas")
]


@pytest.mark.parametrize(("method", "kind"), CASES)
def test_parts_sum_to_observed_and_keep_the_input_type(method, kind):
    values = two_channels() if method == "mssa" else seasonal_series()
    y = as_input(kind, values)
    result = quorel.decompose(y, method, period=12)
    total = np.asarray(result.trend) + np.asarray(result.season) + np.asarray(result.residual)
    np.testing.assert_allclose(total, values, rtol=0, atol=1e-9 * np.abs(values).max())
    np.testing.assert_array_equal(np.asarray(result.observed), values)
    parts = [result.observed, result.trend, result.season, result.residual, *result.components.values()]
    if kind == "pandas":
        for part in parts:
            assert type(part) is type(y)
            assert part.index.equals(y.index)
            if method == "mssa":
                assert list(part.columns) == ["north", "south"]
            else:
                assert part.name == "y"
    else:
        for part in parts:
            assert type(part) is np.ndarray and part.shape == values.shape
    assert result.method == method
    assert result.params["period"] == 12 and result.params["period_source"] == "given"


@pytest.mark.parametrize("method", SINGLE)
def test_same_call_gives_the_same_bits(method):
    y = seasonal_series()
    first, second = quorel.decompose(y, method), quorel.decompose(y, method)
    for a, b in [(first.trend, second.trend), (first.season, second.season), (first.residual, second.residual)]:
        assert a.tobytes() == b.tobytes()
    assert first.params.keys() == second.params.keys()


@pytest.mark.parametrize("method", SINGLE)
def test_caller_data_is_not_changed(method):
    y = pd.Series(seasonal_series(), index=pd.date_range("2001-01-01", periods=144, freq="MS"))
    y.iloc[5] = np.nan
    before = y.copy()
    quorel.decompose(y, method, missing="interpolate")
    pd.testing.assert_series_equal(y, before)


def test_observed_cannot_be_written_through_the_result():
    y = seasonal_series()
    result = quorel.decompose(y, "std", period=12)
    with pytest.raises(ValueError):
        result.observed[0] = 0.0
    assert y[0] != 0.0


def test_to_frame_holds_every_part_on_the_index(monthly_series):
    result = quorel.decompose(monthly_series, "vmd")
    frame = result.to_frame()
    assert list(frame.columns[:5]) == ["observed", "trend", "season", "residual", "adjusted"]
    assert list(frame.columns[5:]) == list(result.components)
    assert frame.index.equals(monthly_series.index)
    np.testing.assert_array_equal(frame["trend"].to_numpy(), result.trend.to_numpy())


def test_to_frame_of_channels_is_indexed_by_part_and_channel():
    y = as_input("pandas", two_channels())
    frame = quorel.decompose(y, "mssa", period=12).to_frame()
    assert ("trend", "south") in frame.columns
    np.testing.assert_array_equal(frame[("observed", "north")].to_numpy(), y["north"].to_numpy())


@pytest.mark.parametrize(
    ("freq", "period"),
    [("MS", 12), ("ME", 12), ("QS", 4), ("QE-DEC", 4), ("W-SUN", 52), ("D", 7), ("B", 5), ("h", [24, 168]), ("2h", [12, 84])],
)
def test_period_comes_from_the_index_frequency(freq, period):
    # A season at each calendar period: the index offers the periods, the season's strength keeps them.
    n = 1008
    index = pd.date_range("2000-01-01", periods=n, freq=freq)
    t = np.arange(n)
    season = sum(np.sin(2 * np.pi * t / p) for p in (period if isinstance(period, list) else [period]))
    y = season + 0.3 * np.random.default_rng(3).standard_normal(n)
    result = quorel.decompose(pd.Series(y, index=index), "std")
    assert result.params["period"] == period
    assert freq in result.params["period_source"]


@pytest.mark.parametrize(("method", "given", "used", "source"), [
    ("std", 12.0, 12, "given"),
    ("std", 12.4, 12, "given, 12.4 rounded"),  # std fits whole cycles
    ("ssa", 12.4, 12.4, "given"),  # ssa works in frequency
])
def test_a_period_may_be_a_fraction_where_the_method_works_in_frequency(method, given, used, source):
    result = quorel.decompose(seasonal_series(120), method, period=given)
    assert result.params["period"] == used and type(result.params["period"]) is type(used)
    assert result.params["period_source"] == source
    assert list(result.seasons) == [used]


def test_period_comes_from_a_period_index():
    index = pd.period_range("2000-01", periods=96, freq="M")
    result = quorel.decompose(pd.Series(seasonal_series(96), index=index), "std")
    assert result.params["period"] == 12


def test_index_without_frequency_is_inferred_from_its_timestamps():
    index = pd.DatetimeIndex(pd.date_range("2000-01-01", periods=100, freq="QS").to_numpy())
    assert index.freq is None
    result = quorel.decompose(pd.Series(seasonal_series(100, period=4), index=index), "std")
    assert result.params["period"] == 4


@pytest.mark.parametrize("period", [5, 7, 12, 24, 30])
def test_period_of_a_trending_series_comes_from_its_spectrum(period):
    # A strong trend (and a cubic bend) must not pass for a long cycle.
    t = np.arange(360.0)
    y = 300 + 0.3 * t + 1e-4 * (t - 180) ** 3 / 50 + np.sin(2 * np.pi * t / period)
    result = quorel.decompose(y, "std")
    assert result.params["period"] == period
    assert result.params["period_source"].startswith("spectral peak over an AR(1) background (p = ")


def test_native_period_search_is_not_what_the_package_reports():
    # The native search returns its cap on a trending series; the package must not.
    t = np.arange(360.0)
    y = 300 + 0.3 * t + np.sin(2 * np.pi * t / 12)
    assert _quorel_native.std_decompose(y)["meta"]["period"] == 128
    assert quorel.decompose(y, "std").params["period"] == 12


def test_period_cannot_be_inferred_from_a_flat_series():
    with pytest.raises(ValueError, match=re.escape("period cannot be inferred: y has no variation beyond its trend")):
        quorel.decompose(np.full(50, 3.0), "std")


def test_unknown_method_lists_the_valid_ones():
    with pytest.raises(ValueError, match=re.escape("method must be one of 'ssa', 'mssa', 'std', 'stdr', 'ma', 'vmd', 'gabor', 'stl', 'mstl', got 'loess'.")):
        quorel.decompose(seasonal_series(), "loess")


@pytest.mark.parametrize(
    ("method", "name", "hint"),
    [("std", "window", ""), ("ssa", "windw", " (did you mean 'window'?)"), ("vmd", "K", ""), ("ma", "n_clusters", "")],
)
def test_unknown_parameter_is_named_with_the_valid_ones(method, name, hint):
    valid = ", ".join(quorel.methods.METHODS[method].parameters)
    message = f"method {method!r} got an unexpected parameter {name!r}{hint}; its parameters are: {valid}."
    with pytest.raises(TypeError, match=re.escape(message)):
        quorel.decompose(seasonal_series(), method, **{name: 3})


N = 144  # length of seasonal_series()

INVALID = [
    ("std", {"period": 0}, "period must be between 2 and 72 (two cycles must fit in len(y) = 144), got 0."),
    ("std", {"period": 73}, "period must be between 2 and 72 (two cycles must fit in len(y) = 144), got 73."),
    ("std", {"period": True}, "period must be a whole number (an int), got True."),
    ("ssa", {"window": 36.0}, "window must be a whole number (an int), got 36.0 (a float); pass 36."),
    ("ssa", {"window": 1}, "window must be between 2 and 142 (len(y) = 144), got 1."),
    ("ssa", {"window": 143}, "window must be between 2 and 142 (len(y) = 144), got 143."),
    ("ssa", {"window": 36, "rank": 0}, "rank must be between 1 and 36 (the trajectory matrix has rank at most 36), got 0."),
    ("ssa", {"window": 36, "rank": 37}, "rank must be between 1 and 36 (the trajectory matrix has rank at most 36), got 37."),
    ("ssa", {"solver": "svd"}, "solver must be one of 'auto', 'exact', 'fast', 'lanczos', got 'svd'."),
    ("ssa", {"trend": [0, 14]}, "trend[1] must be between 0 and 13 (there are 14 components), got 14."),
    ("ssa", {"trend": [0, 0]}, "trend must not repeat a component, got [0, 0]."),
    ("ssa", {"trend": [0, 1], "season": [1, 2]}, "trend and season must not share a component, got [0, 1] and [1, 2]."),
    ("ssa", {"trend": "01"}, "trend must be a list of component indices, got '01'."),
    ("ma", {"window": 0}, "window must be between 1 and 133"),
    ("ma", {"window": 134}, "window must be between 1 and 133"),
    ("vmd", {"alpha": -1.0}, "alpha must be a finite number >= 0, got -1.0."),
    ("vmd", {"alpha": float("nan")}, "alpha must be a finite number >= 0, got nan."),
    ("vmd", {"n_modes": 0}, "n_modes must be between 1 and 64, got 0."),
    ("vmd", {"tol": 0.0}, "tol must be a finite number > 0, got 0.0."),
    ("vmd", {"init": 1}, "init must be one of 'zero', 'uniform', 'random', got 1."),
    ("vmd", {"dc": 1}, "dc must be True or False, got 1."),
    ("gabor", {"win_len": 1}, "win_len must be between 2 and 144 (len(y) = 144), got 1."),
    ("gabor", {"win_len": 48, "hop": 49}, "hop must be between 1 and 48 (win_len; a larger hop leaves samples out of every frame), got 49."),
    ("gabor", {"win_len": 48, "n_fft": 32}, "n_fft must be between 48 and 16777216 (from win_len), got 32."),
    ("gabor", {"window": "hanning"}, "window must be one of 'hann', 'hamming', 'blackman', 'boxcar' or an array, got 'hanning'."),
    ("gabor", {"window": np.ones(5)}, "window must be a name or an array of win_len = 48 finite values, not all zero; got an array of shape (5,)."),
    ("gabor", {"n_clusters": 65}, "n_clusters must be between 1 and 64 (and at most one per spectrogram cell), got 65."),
    ("gabor", {"n_clusters": 3, "max_clusters": 4}, "max_clusters must be between 1 and 3 (n_clusters), got 4."),
    ("gabor", {"trend_freq": 0.7}, "trend_freq must be a finite number >= 0 and <= 0.5, got 0.7."),
]


@pytest.mark.parametrize(("method", "params", "message"), INVALID)
def test_invalid_values_name_the_parameter_and_the_range(method, params, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        quorel.decompose(seasonal_series(), method, **({"period": 12} | params))


def test_an_error_never_prints_the_series():
    y = seasonal_series(5000, period=12)
    with pytest.raises(ValueError) as caught:
        quorel.decompose(y, "gabor", period=12, window=np.ones(3))
    assert len(str(caught.value)) < 200


@pytest.mark.parametrize(
    ("y", "message"),
    [
        (np.ones((10, 2)), "y must be one-dimensional (a single series), got an array of shape (10, 2)"),
        (["a", "b", "c", "d"], "y must hold numbers"),
        (pd.Series(["a", "b", "c", "d"], dtype=object), "y must hold numbers (bool, integer or float), got object values (dtype object)."),
        (pd.DataFrame({"a": [1.0] * 8, "b": [2.0] * 8}), "y must be one series for this method, got a DataFrame with 2 columns"),
    ],
)
def test_inputs_that_are_not_one_series(y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(y, "std", period=2)


@pytest.mark.parametrize(
    ("y", "message"),
    [
        (np.ones(20), "y must be two-dimensional with at least two channels (one per column), got an array of shape (20,)."),
        (np.ones((20, 1)), "y must be two-dimensional with at least two channels (one per column), got an array of shape (20, 1)."),
        (pd.Series(np.ones(20)), "y must be a DataFrame (one column per channel) for a multichannel method, got a Series."),
    ],
)
def test_mssa_needs_channels(y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(y, "mssa", period=4)


def test_one_column_frame_is_one_series():
    frame = pd.DataFrame({"sales": seasonal_series()}, index=pd.date_range("2001-01-01", periods=144, freq="MS"))
    result = quorel.decompose(frame, "std")
    assert isinstance(result.trend, pd.Series) and result.trend.name == "sales"


def test_repr_is_short():
    assert repr(quorel.decompose(seasonal_series(), "std", period=12)) == (
        "Decomposition(method='std', shape=(144,), components=[dispersion, seasonal_shape])"
    )


def test_pandas_components_are_labelled_once_and_read_only(monthly_series):
    result = quorel.decompose(monthly_series, "vmd")
    first = result.components["mode_0"]
    assert first is result.components["mode_0"]
    assert list(result.components) == [f"mode_{k}" for k in range(len(result.components))]
    with pytest.raises(TypeError):
        result.components["mode_0"] = first
