"""quorel.datasets: every shipped series loads, from the installed package as from a build."""

import csv
import os

import numpy as np
import pandas as pd
import pytest

from quorel import datasets
from series_fixtures import ROOT

# loader, file of data/, date column, value column, index frequency, first date, rows
TABLE = [
    (datasets.co2, "co2_monthly.csv", "month", "co2_ppm", "MS", "1958-03-01", 526),
    (datasets.elec_equip, "elec_equip_monthly.csv", "month", "index", "MS", "1995-01-01", 257),
    (datasets.nino12_sst, "nino12_sst_monthly.csv", "month", "sst_c", "MS", "1950-01-01", 732),
    (datasets.sunspots, "sunspots_yearly.csv", "year", "sunspots", "YS-JAN", "1700-01-01", 309),
]


def read_csv_file(name):
    """The file's header and rows, read with the csv module (not the loader's code)."""
    with open(os.path.join(ROOT, "data", name), encoding="utf-8", newline="") as f:
        rows = list(csv.reader(line for line in f if not line.startswith("#")))
    return rows[0], rows[1:]


@pytest.mark.parametrize(("load", "name", "date", "value", "freq", "first", "n"), TABLE)
def test_series_load_with_their_index(load, name, date, value, freq, first, n):
    header, rows = read_csv_file(name)
    assert header == [date, value]
    y = load()
    assert isinstance(y, pd.Series) and y.name == value and y.index.name == date
    assert len(y) == n == len(rows)
    assert y.index.freqstr == freq and y.index[0] == pd.Timestamp(first)
    assert np.array_equal(y.to_numpy(), [float(row[1]) for row in rows])
    assert y.to_numpy().dtype == np.float64


@pytest.mark.parametrize(("load", "name", "date", "value", "freq", "first", "n"), TABLE)
def test_numpy_columns(load, name, date, value, freq, first, n):
    columns = load(as_pandas=False)
    assert list(columns) == [date, value]
    assert columns[date].dtype == np.dtype("datetime64[M]" if date == "month" else "datetime64[Y]")
    assert str(columns[date][0]) == first[: 7 if date == "month" else 4]
    assert np.array_equal(columns[value], load().to_numpy())


def test_long_table_holds_the_three_monthly_series():
    table = datasets.monthly_long()
    assert list(table.columns) == ["series", "month", "value"]
    assert list(pd.unique(table["series"])) == ["co2", "elec_equip", "nino12_sst"]
    for label, load in (("co2", datasets.co2), ("elec_equip", datasets.elec_equip), ("nino12_sst", datasets.nino12_sst)):
        rows = table[table["series"] == label]
        y = load()
        assert np.array_equal(rows["value"].to_numpy(), y.to_numpy())
        assert np.array_equal(rows["month"].to_numpy(), y.index.to_numpy().astype(rows["month"].dtype))


@pytest.mark.parametrize("name", datasets.__all__)
def test_docstrings_name_source_and_licence(name):
    doc = " ".join(getattr(datasets, name).__doc__.split())
    assert "statsmodels" in doc and "public domain" in doc.lower()


def test_without_pandas_the_error_says_what_to_do(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "pandas", None)
    with pytest.raises(ImportError, match=r"needs pandas \(pip install pandas\); pass as_pandas=False"):
        datasets.co2()
    assert datasets.co2(as_pandas=False)["co2_ppm"].shape == (526,)


def test_the_data_travel_with_the_package():
    # In a build the files are copied beside the native modules; in a wheel they are package data.
    import quorel

    found = [d for d in quorel.__path__ if os.path.isfile(os.path.join(d, "_data", "co2_monthly.csv"))]
    assert found, quorel.__path__
    assert os.path.realpath(found[0]) != os.path.realpath(os.path.join(ROOT, "data"))
