"""quorel forecast and decompose-many --horizon on files made as people make them."""

import inspect

import numpy as np
import pandas as pd
import pytest

import quorel
from quorel._cli import main
from quorel._result import Decomposition

needs_forecast = pytest.mark.skipif(
    "trend_model" not in inspect.signature(Decomposition.forecast).parameters,
    reason="Decomposition.forecast(h, level, trend_model=...) is not on this branch yet",
)


def sales(n=96, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 200 + np.cumsum(0.5 + rng.normal(size=n)) + 12 * np.sin(2 * np.pi * t / 12) + rng.normal(size=n)


@pytest.fixture
def monthly_csv(tmp_path):
    """A spreadsheet export: a 'Month' column of dates (YYYY-MM-DD) and a 'Sales' column."""
    months = pd.date_range("2016-01-01", periods=96, freq="MS")
    frame = pd.DataFrame({"Month": months.strftime("%Y-%m-%d"), "Sales": np.round(sales(), 2)})
    path = tmp_path / "sales.csv"
    frame.to_csv(path, index=False)
    return path, pd.Series(frame["Sales"].to_numpy(), index=pd.DatetimeIndex(months, name="Month"), name="Sales")


@needs_forecast
def test_forecast_writes_the_table_and_the_fan_chart(monthly_csv, tmp_path, capsys):
    path, series = monthly_csv
    out, plot = tmp_path / "forecast.csv", tmp_path / "fan.png"
    status = main(["forecast", str(path), "--method", "stl", "--horizon", "24", "--level", "80", "--level", "95",
                   "--out", str(out), "--plot", str(plot)])
    assert status == 0, capsys.readouterr().err
    written = pd.read_csv(out, index_col=0, parse_dates=True, float_precision="round_trip")
    expected = quorel.decompose(series, "stl").forecast(24, [80, 95]).to_frame()
    assert list(written.columns) == ["mean", "lower_80", "upper_80", "lower_95", "upper_95"]
    assert pd.DatetimeIndex(written.index).equals(pd.date_range("2024-01-01", periods=24, freq="MS"))
    np.testing.assert_array_equal(written.to_numpy(), expected.to_numpy())
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_decompose_many_horizon_writes_the_forecast_table(tmp_path, capsys):
    months = pd.date_range("2016-01-01", periods=96, freq="MS")
    wide = pd.DataFrame({"Month": months.strftime("%Y-%m"), "north": sales(seed=1), "south": sales(seed=2)})
    path = tmp_path / "regions.csv"
    wide.to_csv(path, index=False)
    out, forecast_out = tmp_path / "parts.csv", tmp_path / "forecast.csv"
    status = main(["decompose-many", str(path), "--method", "stl", "--out", str(out), "--horizon", "12",
                   "--forecast-out", str(forecast_out)])
    assert status == 0, capsys.readouterr().err
    written = pd.read_csv(forecast_out, float_precision="round_trip")
    assert list(written.columns) == ["id", "Month", "mean"]
    assert written["id"].tolist() == ["north"] * 12 + ["south"] * 12
    data = wide.set_index(pd.DatetimeIndex(months, name="Month")).drop(columns="Month")
    expected = quorel.decompose_many(data, "stl").forecast(12)
    np.testing.assert_array_equal(written["mean"].to_numpy(), expected["mean"].to_numpy())
    assert pd.to_datetime(written["Month"][:12]).tolist() == list(pd.date_range("2024-01-01", periods=12, freq="MS"))


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--horizon", "0", "--out", "f.csv"], "--horizon must be >= 1, got 0"),
        (["--horizon", "12", "--level", "120", "--out", "f.csv"], "level"),
        (["--horizon", "twelve", "--out", "f.csv"], "--horizon"),
        (["--horizon", "12"], "give at least one"),
        (["--horizon", "12", "--out", "f.csv", "--trend-model", "arima"], "--trend-model"),
    ],
)
def test_forecast_mistakes_are_one_line_and_status_2(monthly_csv, tmp_path, capsys, arguments, message):
    path, _ = monthly_csv
    arguments = [str(tmp_path / a) if a == "f.csv" else a for a in arguments]
    with pytest.raises(SystemExit) as stop:
        status = main(["forecast", str(path), "--method", "stl", *arguments])
        raise SystemExit(status)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and message in err and "Traceback" not in err


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--horizon", "12"], "--horizon and --forecast-out go together"),
        (["--level", "80"], "--level sets the forecast's intervals"),
    ],
)
def test_decompose_many_forecast_mistakes(monthly_csv, tmp_path, capsys, arguments, message):
    path, _ = monthly_csv
    status = main(["decompose-many", str(path), "--method", "stl", "--out", str(tmp_path / "o.csv"), *arguments])
    assert status == 2
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and message in err
