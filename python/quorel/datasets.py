"""Public-domain series shipped with Quorel, for examples and tests.

Each loader returns a pandas Series on a regular DatetimeIndex (month starts, or year starts
for the sunspots), named after the file's value column, or with ``as_pandas=False`` a dict of
NumPy arrays, one per column of the file (dates as ``datetime64``). The files travel inside the
package (``quorel/_data``), so the loaders work from an installed wheel as well as from a build
of the source tree.

- :func:`~quorel.datasets.co2`: Mauna Loa atmospheric CO2, monthly, March 1958 to December 2001 (526 values);
- :func:`~quorel.datasets.elec_equip`: euro-area electrical-equipment turnover, monthly, 1995 to 2016 (257);
- :func:`~quorel.datasets.nino12_sst`: Nino 1+2 sea surface temperature, monthly, 1950 to 2010 (732);
- :func:`~quorel.datasets.sunspots`: yearly mean sunspot number, 1700 to 2008 (309);
- :func:`~quorel.datasets.monthly_long`: the three monthly series in one long table (1,515 rows).
"""

from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import Any, Literal, overload

import numpy as np
from numpy.typing import NDArray

import quorel

__all__ = ["co2", "elec_equip", "monthly_long", "nino12_sst", "sunspots"]

Columns = dict[str, NDArray[Any]]


def _data_file(name: str) -> Path:
    # An installed package holds _data/ beside its modules; a development build puts it in the
    # build directory's quorel/, which is part of the package's __path__.
    for directory in quorel.__path__:
        candidate = Path(directory) / "_data" / name
        if candidate.is_file():
            return candidate
    raise FileNotFoundError(
        f"the data file {name} is not in quorel/_data of {list(quorel.__path__)}; the package is "
        "incomplete (install it from a wheel, or build it with `make build`)."
    )


def _read_columns(name: str, date_column: str, unit: Literal["M", "D", "Y"]) -> Columns:
    """The columns of a shipped CSV file (``#`` comment lines, then a header row)."""
    text = _data_file(name).read_text(encoding="utf-8")
    rows = list(csv.reader(line for line in io.StringIO(text) if not line.startswith("#")))
    header, body = rows[0], rows[1:]
    columns: Columns = {}
    for k, column in enumerate(header):
        cells = [row[k] for row in body]
        if column == date_column:
            columns[column] = np.array(cells, dtype=f"datetime64[{unit}]")
        else:
            try:
                columns[column] = np.array(cells, dtype=np.float64)
            except ValueError:
                columns[column] = np.array(cells, dtype=str)
    return columns


def _pandas() -> Any:
    try:
        import pandas as pd
    except ImportError:
        raise ImportError(
            "quorel.datasets returns pandas objects and needs pandas (pip install pandas); pass "
            "as_pandas=False for a dict of NumPy arrays instead."
        ) from None
    return pd


def _series(name: str, date_column: str, unit: Literal["M", "Y"], as_pandas: bool) -> Any:
    columns = _read_columns(name, date_column, unit)
    if not as_pandas:
        return columns
    pd = _pandas()
    times = columns.pop(date_column)
    ((value_column, values),) = columns.items()
    freq = "MS" if unit == "M" else "YS-JAN"
    index = pd.date_range(str(times[0]), periods=len(times), freq=freq, name=date_column)
    # The files hold one row per step without gaps; the index is built from that fact and
    # checked against the dates written in the file.
    if not np.array_equal(index.to_numpy().astype(times.dtype), times):
        raise RuntimeError(f"the data file {name} is damaged: its dates are not one per step without gaps.")
    return pd.Series(values, index=index, name=value_column)


@overload
def co2(*, as_pandas: Literal[True] = ...) -> Any: ...
@overload
def co2(*, as_pandas: Literal[False]) -> Columns: ...
def co2(*, as_pandas: bool = True) -> Any:
    """Mauna Loa atmospheric CO2 concentration (ppm), monthly, March 1958 to December 2001.

    The monthly means of the weekly record of the Mauna Loa Observatory (Scripps Institution of
    Oceanography and NOAA), from the copy bundled with statsmodels (``statsmodels.datasets.co2``);
    the 5 months without any weekly value (of 526) are interpolated linearly from their
    neighbours. Licence: public domain. A rising trend with a yearly cycle of about 6 ppm.

    Parameters
    ----------
    as_pandas : bool, default True
        Return a pandas Series (needs pandas); False returns the file's columns as NumPy arrays.

    Returns
    -------
    pandas.Series or dict of ndarray
        The Series ``co2_ppm`` on a month-start DatetimeIndex named ``month`` (frequency
        ``"MS"``), or ``{"month": datetime64[M] array, "co2_ppm": float64 array}``.

    Raises
    ------
    ImportError
        When ``as_pandas`` is True and pandas is not installed.

    Examples
    --------
    >>> from quorel import datasets
    >>> y = datasets.co2()
    >>> len(y), y.index.freqstr, float(y.iloc[0])
    (526, 'MS', 316.1)
    """
    return _series("co2_monthly.csv", "month", "M", as_pandas)


@overload
def elec_equip(*, as_pandas: Literal[True] = ...) -> Any: ...
@overload
def elec_equip(*, as_pandas: Literal[False]) -> Columns: ...
def elec_equip(*, as_pandas: bool = True) -> Any:
    """Euro-area turnover index of the manufacture of electrical equipment, monthly, 1995 to 2016.

    Total turnover index (2010 = 100) of the euro area (18 countries, fixed composition),
    working-day adjusted and not seasonally adjusted, January 1995 to May 2016. Source: Eurostat,
    from the copy bundled with statsmodels (``statsmodels.datasets.elec_equip``). Licence: public
    domain, as statsmodels states. A yearly cycle with the summer dip, and the 2008-2009 slump.

    Parameters
    ----------
    as_pandas : bool, default True
        Return a pandas Series (needs pandas); False returns the file's columns as NumPy arrays.

    Returns
    -------
    pandas.Series or dict of ndarray
        The Series ``index`` on a month-start DatetimeIndex named ``month``, or
        ``{"month": datetime64[M] array, "index": float64 array}``.

    Raises
    ------
    ImportError
        When ``as_pandas`` is True and pandas is not installed.
    """
    return _series("elec_equip_monthly.csv", "month", "M", as_pandas)


@overload
def nino12_sst(*, as_pandas: Literal[True] = ...) -> Any: ...
@overload
def nino12_sst(*, as_pandas: Literal[False]) -> Columns: ...
def nino12_sst(*, as_pandas: bool = True) -> Any:
    """Sea surface temperature (degrees Celsius) of the Nino 1+2 region, monthly, 1950 to 2010.

    The region 0-10 S, 90-80 W, from NOAA's Extended Reconstructed Sea Surface Temperature
    (ERSST.V3B), from the copy bundled with statsmodels (``statsmodels.datasets.elnino``),
    one row per month. Licence: public domain. A yearly cycle with irregular El Nino warmings.

    Parameters
    ----------
    as_pandas : bool, default True
        Return a pandas Series (needs pandas); False returns the file's columns as NumPy arrays.

    Returns
    -------
    pandas.Series or dict of ndarray
        The Series ``sst_c`` on a month-start DatetimeIndex named ``month``, or
        ``{"month": datetime64[M] array, "sst_c": float64 array}``.

    Raises
    ------
    ImportError
        When ``as_pandas`` is True and pandas is not installed.
    """
    return _series("nino12_sst_monthly.csv", "month", "M", as_pandas)


@overload
def sunspots(*, as_pandas: Literal[True] = ...) -> Any: ...
@overload
def sunspots(*, as_pandas: Literal[False]) -> Columns: ...
def sunspots(*, as_pandas: bool = True) -> Any:
    """Yearly mean sunspot number, 1700 to 2008.

    The Wolfer (Zurich) numbers before the 2015 recalibration, from NOAA's National Geophysical
    Data Center, from the copy bundled with statsmodels (``statsmodels.datasets.sunspots``).
    Licence: public domain. A cycle of about eleven years whose length and height vary.

    Parameters
    ----------
    as_pandas : bool, default True
        Return a pandas Series (needs pandas); False returns the file's columns as NumPy arrays.

    Returns
    -------
    pandas.Series or dict of ndarray
        The Series ``sunspots`` on a year-start DatetimeIndex named ``year`` (frequency
        ``"YS-JAN"``), or ``{"year": datetime64[Y] array, "sunspots": float64 array}``.

    Raises
    ------
    ImportError
        When ``as_pandas`` is True and pandas is not installed.
    """
    return _series("sunspots_yearly.csv", "year", "Y", as_pandas)


@overload
def monthly_long(*, as_pandas: Literal[True] = ...) -> Any: ...
@overload
def monthly_long(*, as_pandas: Literal[False]) -> Columns: ...
def monthly_long(*, as_pandas: bool = True) -> Any:
    """The three monthly series (CO2, electrical equipment, Nino 1+2) in one long table.

    One row per value with the columns ``series`` (``"co2"``, ``"elec_equip"`` or
    ``"nino12_sst"``), ``month`` and ``value``: the layout ``quorel.decompose_many`` reads with
    ``id_col="series", time_col="month", value_col="value"``. The values and their sources are
    those of :func:`~quorel.datasets.co2`, :func:`~quorel.datasets.elec_equip` and :func:`~quorel.datasets.nino12_sst`: copies bundled with
    statsmodels of NOAA's and Eurostat's records (public domain).

    Parameters
    ----------
    as_pandas : bool, default True
        Return a pandas DataFrame (needs pandas); False returns its columns as NumPy arrays.

    Returns
    -------
    pandas.DataFrame or dict of ndarray
        1,515 rows: ``series`` (str), ``month`` (datetime64) and ``value`` (float64).

    Raises
    ------
    ImportError
        When ``as_pandas`` is True and pandas is not installed.
    """
    columns = _read_columns("monthly_long.csv", "month", "D")
    if not as_pandas:
        return columns
    pd = _pandas()
    return pd.DataFrame(
        {
            "series": columns["series"],
            "month": pd.to_datetime(columns["month"].astype("datetime64[ns]")),
            "value": columns["value"],
        }
    )
