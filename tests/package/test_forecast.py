"""quorel._forecast: the Forecast result on the continued calendar, its table and its fan chart."""

import re

import numpy as np
import pytest

from quorel._forecast import Forecast, forecast_ets

pd = pytest.importorskip("pandas")


def _walk(n, seed=3):
    return 100 + np.cumsum(0.3 + np.random.default_rng(seed).normal(size=n))


@pytest.mark.parametrize(
    ("index", "expected"),
    [
        (pd.date_range("2020-01-01", periods=60, freq="MS"), pd.date_range("2025-01-01", periods=5, freq="MS")),
        # Friday 2024-03-29 is the last business day: the forecast resumes on Monday
        (pd.bdate_range(end="2024-03-29", periods=60), pd.DatetimeIndex(["2024-04-01", "2024-04-02", "2024-04-03", "2024-04-04", "2024-04-05"])),
        (pd.RangeIndex(10, 130, 2), pd.RangeIndex(130, 140, 2)),
        (pd.period_range("2001Q1", periods=60, freq="Q"), pd.period_range("2016Q1", periods=5, freq="Q")),
    ],
    ids=["month-starts", "business-days", "range", "quarters"],
)
def test_future_index_continues_the_calendar(index, expected):
    forecast = forecast_ets(pd.Series(_walk(60), index=index, name="sales"), 5)
    assert forecast.mean.index.equals(expected)
    assert forecast.lower[80].index.equals(expected) and forecast.upper[95].index.equals(expected)
    assert forecast.mean.name == "sales"


def test_table_and_params():
    y = pd.Series(_walk(80), index=pd.date_range("2010-01-01", periods=80, freq="MS"))
    forecast = forecast_ets(y, 12, model="ets:AAdN", level=[80, 97.5])
    table = forecast.to_frame()
    assert list(table.columns) == ["mean", "lower_80", "upper_80", "lower_97.5", "upper_97.5"]
    assert table.index.equals(forecast.mean.index)
    assert (table["lower_97.5"] < table["lower_80"]).all() and (table["upper_80"] < table["upper_97.5"]).all()
    assert forecast.levels == (80.0, 97.5)
    params = forecast.params
    assert params["trend_model"] == "ets:AAdN" and 0.8 <= params["phi"] <= 0.98
    assert params["aicc"] > params["aic"] and params["sigma2"] > 0 and params["levels"] == [80.0, 97.5]


def test_arrays_in_arrays_out_and_plot():
    matplotlib = pytest.importorskip("matplotlib")
    forecast = forecast_ets(_walk(50), 8)
    assert isinstance(forecast, Forecast) and isinstance(forecast.mean, np.ndarray) and forecast.mean.shape == (8,)
    assert forecast.to_frame().index.equals(pd.RangeIndex(50, 58))
    figure = forecast.plot()
    assert isinstance(figure, matplotlib.figure.Figure)
    axis = figure.axes[0]
    assert len(axis.collections) == 2  # one fan per level
    # the wider band is the paler one: its fill is nearer white in every channel
    by_label = {c.get_label(): np.asarray(c.get_facecolor())[0, :3] for c in axis.collections}
    assert (by_label["95 %"] > by_label["80 %"]).all()
    matplotlib.pyplot.close(figure)


def test_forecast_is_exported():
    import quorel

    assert quorel.Forecast is Forecast and "Forecast" in quorel.__all__


@pytest.mark.parametrize("labelled", [True, False], ids=["DataFrame", "array"])
def test_several_channels_table_and_plot(labelled):
    matplotlib = pytest.importorskip("matplotlib")
    import quorel

    t = np.arange(96)
    values = np.stack([_walk(96, seed=1) + np.sin(2 * np.pi * t / 12), _walk(96, seed=2) - np.cos(2 * np.pi * t / 12)], axis=1)
    index = pd.date_range("2015-01-01", periods=96, freq="MS")
    data = pd.DataFrame(values, index=index, columns=["north", "south"]) if labelled else values
    forecast = quorel.decompose(data, "mssa", period=12).forecast(6, [80, 95])
    names = ["north", "south"] if labelled else [0, 1]
    assert forecast.channels == names
    table = forecast.to_frame()
    assert table.columns.get_level_values(0).unique().tolist() == names
    for c, name in enumerate(names):
        alone = forecast.channel(c)
        np.testing.assert_array_equal(table[name]["upper_95"], np.asarray(forecast.upper[95])[:, c])
        assert list(table[name].columns) == ["mean", "lower_80", "upper_80", "lower_95", "upper_95"]
        assert table[name].equals(alone.to_frame())
    expected = pd.date_range("2023-01-01", periods=6, freq="MS") if labelled else pd.RangeIndex(96, 102)
    assert table.index.equals(expected)
    figure = forecast.plot()
    assert len(figure.axes) == 2 and all(len(axis.collections) == 2 for axis in figure.axes)
    matplotlib.pyplot.close(figure)
    with pytest.raises(ValueError, match=re.escape("c must be a channel position from 0 to 1, got 2.")):
        forecast.channel(2)
