"""decompose_many(...).forecast: a long table equal to each series forecast alone, on every engine."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

import quorel
from quorel._ets import fit_ets
from quorel._result import Decomposition
from dask_cluster import dask_client  # noqa: F401  (a fixture)

ENGINES = [("serial", None), ("threads", 2), ("processes", 2)]

needs_forecast = pytest.mark.skipif(
    "trend_model" not in inspect.signature(Decomposition.forecast).parameters,
    reason="Decomposition.forecast(h, level, trend_model=...) is not on this branch yet",
)


def monthly_rows(count=5, n=96, seed=0):
    """Positive monthly series: a drifting level, a season of changing size and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    level = 50 + np.cumsum(0.2 + rng.normal(size=(count, n)), axis=1)
    season = rng.uniform(2, 6, size=(count, 1)) * np.sin(2 * np.pi * t / 12 + rng.uniform(0, 6, size=(count, 1)))
    return level + season + rng.normal(scale=0.5, size=(count, n))


def by_hand(y, period, h, trend_model="auto"):
    """The stl forecast written out: ETS on observed minus season, the last seasonal cycle repeated."""
    result = quorel.decompose(y, "stl", period=period)
    season = np.asarray(result.season)
    adjusted = np.asarray(result.observed) - season
    mean = fit_ets(adjusted, trend_model).forecast(h, None).mean
    return mean + season[len(season) - period + np.arange(h) % period]


@pytest.mark.parametrize("engine, n_jobs", ENGINES)
@pytest.mark.parametrize("trend_model", ["auto", "ets:AAdN"])
def test_means_equal_each_series_forecast_by_hand(engine, n_jobs, trend_model):
    values = monthly_rows()
    table = quorel.decompose_many(values, "stl", period=12, engine=engine, n_jobs=n_jobs).forecast(
        18, trend_model=trend_model, n_jobs=2
    )
    assert list(table.columns) == ["id", "time", "mean"]
    for i, y in enumerate(values):
        rows = table[table["id"] == i]
        np.testing.assert_array_equal(rows["time"].to_numpy(), np.arange(96, 96 + 18))
        np.testing.assert_array_equal(rows["mean"].to_numpy(), by_hand(y, 12, 18, trend_model))


def test_series_of_different_lengths_and_wide_frames_keep_their_calendar():
    values = monthly_rows(count=3, n=84, seed=1)
    index = pd.date_range("2015-01-01", periods=84, freq="MS", name="month")
    wide = pd.DataFrame(values.T, index=index, columns=["north", "south", "east"])
    table = quorel.decompose_many(wide, "stl", period=12).forecast(6)
    assert list(table.columns) == ["id", "month", "mean"]
    assert list(pd.unique(table["id"])) == ["north", "south", "east"]
    expected_times = pd.date_range("2022-01-01", periods=6, freq="MS")
    for name in wide.columns:
        rows = table[table["id"] == name]
        np.testing.assert_array_equal(pd.DatetimeIndex(rows["month"]), expected_times)
        np.testing.assert_array_equal(rows["mean"].to_numpy(), by_hand(wide[name].to_numpy(), 12, 6))
    uneven = [values[0], values[1][:60], values[2][:72]]
    table = quorel.decompose_many(uneven, "stl", period=12).forecast(4)
    for i, y in enumerate(uneven):
        rows = table[table["id"] == i]
        np.testing.assert_array_equal(rows["time"].to_numpy(), np.arange(len(y), len(y) + 4))
        np.testing.assert_array_equal(rows["mean"].to_numpy(), by_hand(y, 12, 4))


def test_long_frame_ids_and_times():
    values = monthly_rows(count=2, n=72, seed=2)
    months = pd.date_range("2018-01-01", periods=72, freq="MS")
    long = pd.concat(
        [pd.DataFrame({"store": f"s{i}", "month": months, "sales": y}) for i, y in enumerate(values)], ignore_index=True
    )
    table = quorel.decompose_many(long, "stl", id_col="store", time_col="month", value_col="sales", period=12).forecast(3)
    assert list(table.columns) == ["store", "month", "mean"]
    assert table["store"].tolist() == ["s0"] * 3 + ["s1"] * 3
    assert pd.DatetimeIndex(table["month"][:3]).equals(pd.date_range("2024-01-01", periods=3, freq="MS"))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.forecast(0), "h must be >= 1, got 0."),
        (lambda r: r.forecast(2.0), "h must be a whole number (an int), got 2.0"),
        (lambda r: r.forecast(3, 120), "level must hold percentages strictly between 0 and 100; got 120"),
        (lambda r: r.forecast(3, trend_model="ets:XYZ"), "model must be"),
    ],
)
def test_refusals_name_the_parameter(call, message):
    result = quorel.decompose_many(monthly_rows(count=2, n=48), "stl", period=12)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(result)


@needs_forecast
@pytest.mark.parametrize("engine, n_jobs", ENGINES)
@pytest.mark.parametrize(
    "method, level, options",
    [
        ("stl", None, {}),
        ("stl", [80, 95], {}),
        ("stl", [90], {"trend_model": "ets:AAdN"}),
        ("stl", [80], {"trend_model": "drift"}),
        ("ma", None, {}),
        ("std", [80, 95], {}),
    ],
)
def test_table_equals_one_series_forecasts(engine, n_jobs, method, level, options):
    values = monthly_rows(count=4, n=96, seed=3)
    index = pd.date_range("2010-01-01", periods=96, freq="MS")
    wide = pd.DataFrame(values.T, index=index, columns=["a", "b", "c", "d"])
    table = quorel.decompose_many(wide, method, period=12, engine=engine, n_jobs=n_jobs).forecast(24, level, **options)
    for name in wide.columns:
        alone = quorel.decompose(wide[name], method, period=12).forecast(24, level, **options).to_frame()
        rows = table[table["id"] == name].set_index("time")
        assert list(rows.columns[1:]) == list(alone.columns)
        np.testing.assert_array_equal(rows.index, alone.index)
        np.testing.assert_array_equal(rows[alone.columns].to_numpy(), alone.to_numpy())


# ---------------------------------------------------------------------------------------------
# Dask DataFrames: a lazy forecast table, computed on a cluster the test starts and stops


def _long_monthly(count=5):
    values = monthly_rows(count=count, n=96, seed=4)
    months = pd.date_range("2012-01-01", periods=96, freq="MS")
    long = pd.concat(
        [pd.DataFrame({"store": f"s{i}", "month": months, "sales": y}) for i, y in enumerate(values)], ignore_index=True
    )
    return long.sample(frac=1.0, random_state=1)  # in no order


def _dask(table, partitions=3):
    dd = pytest.importorskip("dask.dataframe")
    return dd.from_pandas(table, npartitions=partitions, sort=False)


DASK_COLUMNS = {"id_col": "store", "time_col": "month", "value_col": "sales"}


@pytest.mark.filterwarnings("ignore:Passing more than 2 positional arguments:DeprecationWarning")  # dask's set_index
@pytest.mark.parametrize("layout", ["split across partitions", "indexed by id"])
@pytest.mark.parametrize(
    "method, level, options",
    [("stl", [80, 95], {}), ("ssa", [80], {}), ("std", None, {"trend_model": "ets:AAdN"})],
)
def test_dask_forecast_table_equals_one_series_forecasts(dask_client, layout, method, level, options):  # noqa: F811
    long = _long_monthly()
    data = _dask(long)
    if layout == "indexed by id":
        data = data.set_index("store")
        assert data.known_divisions
    table = quorel.decompose_many(data, method, period=12, **DASK_COLUMNS).forecast(12, level, **options)
    got = dask_client.compute(table).result()
    pd.testing.assert_series_equal(table._meta.dtypes, got.dtypes)  # known before computing
    assert sorted(set(got["store"])) == [f"s{i}" for i in range(5)] and len(got) == 5 * 12
    for name, rows in got.groupby("store"):
        series = long[long["store"] == name].set_index("month")["sales"].sort_index()
        alone = quorel.decompose(series, method, period=12).forecast(12, level, **options).to_frame()
        rows = rows.set_index("month").sort_index()
        assert list(rows.columns[1:]) == list(alone.columns)
        np.testing.assert_array_equal(rows.index, alone.index)
        np.testing.assert_array_equal(rows[alone.columns].to_numpy(), alone.to_numpy())


def test_dask_forecast_stays_lazy_and_refuses_on_the_client():
    long = _long_monthly()

    def broken(part):
        raise RuntimeError("a partition was computed")

    data = _dask(long).map_partitions(broken, meta=long.iloc[:0])
    parts = quorel.decompose_many(data, "stl", period=12, **DASK_COLUMNS)
    table = parts.forecast(6, [80, 95])
    assert list(table.columns) == ["store", "month", "mean", "lower_80", "upper_80", "lower_95", "upper_95"]
    with pytest.raises(RuntimeError, match="a partition was computed"):
        table.compute(scheduler="sync")
    for call, message in [
        (lambda: parts.forecast(0), "h must be >= 1, got 0."),
        (lambda: parts.forecast(3, trend_model="recurrant"), "trend_model must be one of"),
        (lambda: parts.forecast(3, n_jobs=2), "forecast() of a Dask DataFrame takes trend_model and bias_adjust, got n_jobs=2."),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


LEGACY_DASK = """
import warnings
warnings.simplefilter("ignore")
import numpy as np, pandas as pd, dask.dataframe as dd, quorel
assert not hasattr(dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1), "expr")
rng = np.random.default_rng(0)
readings = pd.DataFrame({"sensor": np.repeat(np.arange(6), 60),
                         "day": np.tile(pd.date_range("2024-01-01", periods=60, freq="D"), 6),
                         "reading": 20 + np.sin(2 * np.pi * np.arange(360) / 7) + rng.normal(size=360)})
parts = quorel.decompose_many(dd.from_pandas(readings, npartitions=2), "stl", id_col="sensor", time_col="day",
                              value_col="reading", period=7)
ahead = parts.forecast(7, [80]).compute(scheduler="sync").query("sensor == 5")
alone = quorel.decompose(readings.query("sensor == 5").set_index("day")["reading"], "stl", period=7)
print(np.array_equal(ahead["upper_80"].to_numpy(), alone.forecast(7, [80]).upper[80].to_numpy()))
"""


def test_dask_without_query_planning_decomposes_and_forecasts():
    # Dask's legacy collections (dask-expr absent, or query planning turned off) have no `expr`.
    import os
    import subprocess
    import sys

    env = dict(os.environ, DASK_DATAFRAME__QUERY_PLANNING="False", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", LEGACY_DASK], capture_output=True, text=True, env=env, timeout=300)
    if "legacy implementation is no longer supported" in done.stderr:
        pytest.skip("this Dask has no legacy collections (query planning cannot be turned off)")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True"]
