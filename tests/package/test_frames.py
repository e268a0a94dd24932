"""decompose_many on Polars, Arrow and Dask tables: the same kind of table back, each series'
rows equal to decompose on that series."""

import re

import numpy as np
import pytest

import quorel
from dask_cluster import dask_client  # noqa: F401  (a fixture)
from series_fixtures import seasonal_series

pd = pytest.importorskip("pandas")

PERIOD = 7
COLUMNS = {"id_col": "sensor", "time_col": "when", "value_col": "reading"}
# (method, settings, the value columns of the table)
METHODS = {
    "stl": ("stl", {"period": PERIOD}, ["observed", "trend", "season", "residual"]),
    "stl-robust": ("stl", {"period": PERIOD, "robust": True}, ["observed", "trend", "season", "residual", "weights"]),
    "mstl": ("mstl", {"period": [PERIOD, 30]}, ["observed", "trend", "season", "season_7", "season_30", "residual"]),
    "std": ("std", {"period": PERIOD}, ["observed", "trend", "season", "residual"]),
    "ma-robust": ("ma", {"period": PERIOD, "robust": True}, ["observed", "trend", "season", "residual", "weights"]),
}


def long_table(lengths=(96, 70, 120, 65, 96), gap=False):
    """A long pandas table in no order: string ids, daily dates, one series per id."""
    pieces = []
    for i, n in enumerate(lengths):
        y = seasonal_series(n=n, period=PERIOD, noise=0.5, seed=i)
        if gap and i == 1:
            y[10:13] = np.nan
        pieces.append(pd.DataFrame({"sensor": f"s{i}", "when": pd.date_range("2023-03-01", periods=n, freq="D"),
                                    "reading": y}))
    return pd.concat(pieces, ignore_index=True).sample(frac=1.0, random_state=3)


def expected_rows(table, method, settings, columns, **options):
    """Every series of ``table`` decomposed on its own, as rows of a long table."""
    frames = []
    for label in pd.unique(table["sensor"]):  # series in the order their ids first appear
        rows = table[table["sensor"] == label].sort_values("when")
        series = pd.Series(rows["reading"].to_numpy(), index=pd.Index(rows["when"], name="when"), name=label)
        parts = quorel.decompose(series, method, **options, **settings).to_frame()
        frames.append(parts[columns].assign(sensor=label).reset_index())
    return pd.concat(frames, ignore_index=True)[["sensor", "when", *columns]]


def assert_rows_equal(got, want):
    assert list(got.columns) == list(want.columns)
    got = got.sort_values(["sensor", "when"], ignore_index=True)
    want = want.sort_values(["sensor", "when"], ignore_index=True)
    np.testing.assert_array_equal(got["sensor"].astype(str).to_numpy(), want["sensor"].to_numpy())
    np.testing.assert_array_equal(got["when"].to_numpy(), want["when"].to_numpy())
    for name in want.columns[2:]:
        np.testing.assert_array_equal(got[name].to_numpy(), want[name].to_numpy(), err_msg=name)


# ---------------------------------------------------------------------------------------------
# Polars and Arrow


def to_polars(table):
    pl = pytest.importorskip("polars")
    return pl.from_pandas(table)


def to_polars_lazy(table):
    return to_polars(table).lazy()


def to_arrow(table):
    pa = pytest.importorskip("pyarrow")
    return pa.Table.from_pandas(table, preserve_index=False)


KINDS = {"polars": to_polars, "polars-lazy": to_polars_lazy, "arrow": to_arrow}


def back_to_pandas(out, kind):
    if kind == "arrow":
        return out.to_pandas()
    if kind == "polars-lazy":
        out = out.collect()
    return out.to_pandas()


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("engine", ["serial", "threads"])
@pytest.mark.parametrize("case", list(METHODS))
@pytest.mark.parametrize("order", ["shuffled", "in order"])  # in order: read in place, no sort
def test_polars_and_arrow_long_tables(kind, engine, case, order):
    method, settings, columns = METHODS[case]
    table = long_table()
    if order == "in order":
        table = table.sort_values(["sensor", "when"])
    data = KINDS[kind](table)
    out = quorel.decompose_many(data, method, engine=engine, **COLUMNS, **settings)
    assert type(out) is type(data)
    assert_rows_equal(back_to_pandas(out, kind), expected_rows(table, method, settings, columns))


@pytest.mark.parametrize("swap", [None, 36, 37, 100])  # two rows swapped across a chunk boundary (at 37, 74, ...) or not
@pytest.mark.parametrize("case", ["stl", "std", "stl-found"])
@pytest.mark.parametrize("ids", ["text", "integers"])
def test_tables_of_several_chunks(swap, case, ids):
    """A table in chunks of 37 rows, in order or with two rows of one series swapped, gives
    each series' decomposition whatever the chunks (the order is checked across them)."""
    pa = pytest.importorskip("pyarrow")
    method, settings = ("stl", {}) if case == "stl-found" else (case, {"period": PERIOD})
    table = long_table().sort_values(["sensor", "when"], ignore_index=True)
    if swap is not None:
        table.iloc[[swap, swap + 1]] = table.iloc[[swap + 1, swap]].to_numpy()
    given = table.assign(sensor=table["sensor"].str[1:].astype(np.int64)) if ids == "integers" else table
    data = pa.Table.from_batches(pa.Table.from_pandas(given, preserve_index=False).to_batches(max_chunksize=37))
    assert data.column("when").num_chunks > 1
    out = quorel.decompose_many(data, method, **COLUMNS, **settings).to_pandas()
    out["sensor"] = "s" + out["sensor"].astype(str) if ids == "integers" else out["sensor"]
    want = expected_rows(table, method, settings, ["observed", "trend", "season", "residual"])
    assert_rows_equal(out[list(want.columns)], want)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("several", [False, True])
def test_periods_found_per_series_are_a_column(kind, several):
    """Without a period, each series' own (from its calendar) is the column ``period``: a number,
    or a list where some series have several."""
    pieces = []
    for i, (freq, n) in enumerate([("D", 70), ("MS", 60), ("D", 800 if several else 84)]):
        y = seasonal_series(n=n, period=7 if freq == "D" else 12, noise=0.3, seed=i)
        pieces.append(pd.DataFrame({"sensor": f"s{i}", "when": pd.date_range("2020-01-01", periods=n, freq=freq), "reading": y}))
    table = pd.concat(pieces, ignore_index=True)
    out = back_to_pandas(quorel.decompose_many(KINDS[kind](table), "stl", **COLUMNS), kind)
    assert list(out.columns) == ["sensor", "when", "observed", "trend", "season", "residual", "period"]
    for piece in pieces:
        label = piece["sensor"].iloc[0]
        series = pd.Series(piece["reading"].to_numpy(), index=pd.Index(piece["when"], name="when"))
        want = quorel.decompose(series, "stl").params["period"]
        for got in out.loc[out["sensor"] == label, "period"]:
            assert list(np.atleast_1d(got)) == list(np.atleast_1d(want))


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("order", ["shuffled", "in order"])
def test_missing_values_are_nulls_or_nan(kind, order):
    """A null value (Polars, Arrow) or NaN is a missing sample, as in decompose."""
    table = long_table(gap=True)
    if order == "in order":
        table = table.sort_values(["sensor", "when"])
    data = KINDS[kind](table)
    if kind != "arrow":
        import polars as pl

        data = data.with_columns(pl.col("reading").fill_nan(None))  # nulls, not NaN
    settings = {"period": PERIOD, "missing": "interpolate"}
    out = back_to_pandas(quorel.decompose_many(data, "stl", **COLUMNS, **settings), kind)
    want = expected_rows(table, "stl", {"period": PERIOD}, METHODS["stl"][2], missing="interpolate")
    assert_rows_equal(out, want)


@pytest.mark.parametrize("kind", ["polars", "arrow"])
def test_wide_tables(kind):
    """One series per column, the time in time_col: a long table back, id the column name."""
    index = pd.date_range("2024-01-01", periods=84, freq="D", name="day")
    wide = pd.DataFrame({f"store{i}": seasonal_series(n=84, period=PERIOD, seed=i) for i in range(4)}, index=index)
    data = KINDS[kind](wide.reset_index())
    out = back_to_pandas(quorel.decompose_many(data, "stl", time_col="day", period=PERIOD, robust=True), kind)
    assert list(out.columns[:2]) == ["id", "day"]
    for label in wide.columns:
        rows = out[out["id"] == label]
        parts = quorel.decompose(wide[label], "stl", period=PERIOD, robust=True)
        np.testing.assert_array_equal(rows["day"].to_numpy(), index.to_numpy())
        np.testing.assert_array_equal(rows["trend"].to_numpy(), parts.trend.to_numpy())
        np.testing.assert_array_equal(rows["weights"].to_numpy(), parts.weights.to_numpy())


@pytest.mark.parametrize(
    ("change", "options", "message"),
    [
        (None, {"id_col": "sensor", "value_col": "reading"},
         "a long table needs id_col, time_col and value_col; time_col not given."),
        (None, {**COLUMNS, "value_col": "level"},
         "value_col 'level' is not a column of data; its columns are: sensor, when, reading."),
        ("null id", COLUMNS, "id_col 'sensor' has a missing id (row 4); every value needs a series id."),
        ("text values", COLUMNS, "value_col 'reading' must hold numbers, got values of type string."),
        ("repeated time", COLUMNS, "series 's0' has two values at time 2023-03-02 00:00:00; each series must have one"),
    ],
)
def test_refusals(change, options, message):
    pa = pytest.importorskip("pyarrow")
    ordered = long_table().sort_values(["sensor", "when"], ignore_index=True)
    if change == "repeated time":
        ordered.loc[2, "when"] = ordered.loc[1, "when"]
    table = to_arrow(ordered)
    if change == "null id":
        ids = table.column("sensor").to_pylist()
        ids[4] = None
        table = table.set_column(0, "sensor", pa.array(ids))
    elif change == "text values":
        table = table.set_column(2, "reading", table.column("reading").cast(pa.string()))
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose_many(table, "stl", period=PERIOD, **options)


@pytest.mark.parametrize("order", ["shuffled", "in order"])
def test_failed_series_are_named_in_a_warning(order):
    table = long_table(lengths=(96, 9, 70))  # the second is too short for the period
    if order == "in order":
        table = table.sort_values(["sensor", "when"])
    data = to_arrow(table)
    with pytest.warns(RuntimeWarning, match=r"^1 series failed and are left out of the table \('s1': ValueError"):
        out = quorel.decompose_many(data, "stl", errors="collect", period=PERIOD, **COLUMNS).to_pandas()
    assert sorted(set(out["sensor"])) == ["s0", "s2"]


# ---------------------------------------------------------------------------------------------
# Dask DataFrames


def _dask_frame(table, partitions=3):
    dd = pytest.importorskip("dask.dataframe")
    return dd.from_pandas(table, npartitions=partitions, sort=False)


@pytest.mark.filterwarnings("ignore:Passing more than 2 positional arguments:DeprecationWarning")  # dask's set_index
@pytest.mark.parametrize("layout", ["split across partitions", "indexed by id"])
@pytest.mark.parametrize("case", ["stl", "mstl"])
def test_dask_frames_on_a_cluster(dask_client, layout, case):  # noqa: F811
    method, settings, columns = METHODS[case]
    table = long_table()
    data = _dask_frame(table)
    if layout == "indexed by id":
        data = data.set_index("sensor")
        assert data.known_divisions
    out = quorel.decompose_many(data, method, **COLUMNS, **settings)
    assert list(out.columns) == ["sensor", "when", *columns]
    assert not out.known_divisions  # the result's index numbers rows, it is not the id
    got = dask_client.compute(out).result()
    # The columns and dtypes known before computing are those computed.
    pd.testing.assert_series_equal(out._meta.dtypes, got.dtypes)
    assert_rows_equal(got, expected_rows(table, method, settings, columns))


def test_dask_parquet_to_parquet(dask_client, tmp_path):  # noqa: F811
    dd = pytest.importorskip("dask.dataframe")
    table = long_table()
    _dask_frame(table, partitions=4).to_parquet(tmp_path / "in", compute_kwargs={"scheduler": dask_client})
    data = dd.read_parquet(tmp_path / "in")
    out = quorel.decompose_many(data, "stl", period=PERIOD, **COLUMNS)
    out.to_parquet(tmp_path / "out", compute_kwargs={"scheduler": dask_client})
    got = pd.read_parquet(tmp_path / "out")
    assert_rows_equal(got, expected_rows(table, "stl", {"period": PERIOD}, METHODS["stl"][2]))


def test_dask_frames_stay_lazy():
    """Nothing is computed when the call returns: a partition that fails only fails later."""
    table = long_table()

    def broken(part):
        raise RuntimeError("a partition was computed")

    data = _dask_frame(table).map_partitions(broken, meta=table.iloc[:0])
    out = quorel.decompose_many(data, "stl", period=PERIOD, **COLUMNS)
    assert list(out.columns) == ["sensor", "when", *METHODS["stl"][2]]
    with pytest.raises(RuntimeError, match="a partition was computed"):
        out.compute(scheduler="sync")


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"errors": "collect"}, "errors must be 'raise' for a Dask DataFrame, got 'collect'"),
        ({"engine": "threads"}, "engine does not apply to a Dask DataFrame, got engine='threads'"),
        ({"id_col": None}, "a Dask DataFrame must be a long table: id_col, time_col and value_col; id_col not given."),
    ],
)
def test_dask_refusals(options, message):
    data = _dask_frame(long_table())
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose_many(data, "stl", period=PERIOD, **{**COLUMNS, **options})
