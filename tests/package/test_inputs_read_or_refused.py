"""Every input read right or refused in one sentence: one row per kind of input that used to be
decomposed wrong without a word or refused with a message that named nothing.

The expected values come from direct formulas: a linear fill between neighbours in time, the
cycle means of a seasonal-trend-dispersion trend, timestamps from the index's own start and
step, the period a series was built with.
"""

import re

import numpy as np
import pandas as pd
import pytest

import quorel
from series_fixtures import seasonal_series

PERIOD = 12
Y = seasonal_series(n=120, period=PERIOD)  # ten whole cycles


def cycle_means(y, period=PERIOD):
    """The seasonal-trend-dispersion trend by its definition: each cycle's mean."""
    return np.repeat(y.reshape(-1, period).mean(axis=1), period)


def masked_with_spike():
    y = np.ma.masked_array(Y.copy(), mask=np.zeros(Y.size, dtype=bool))
    y[5] = 1e6
    y[5] = np.ma.masked
    return y


def stft_times(index, win_len, hop):
    """Frame centres from the index's own start and mean step, in nanoseconds since 1970."""
    start = index[0].value if index.tz is None else index[0].tz_convert("UTC").tz_localize(None).value
    nanoseconds = index.as_unit("ns").asi8
    step = (nanoseconds[-1] - nanoseconds[0]) / (len(index) - 1)
    pad = win_len - hop
    frames = (len(index) + 2 * pad + (-(len(index) + 2 * pad - win_len)) % hop - win_len) // hop + 1
    return start + (np.arange(frames) * hop - pad + (win_len - 1) / 2) * step


def hourly_in_seconds(tz=None):
    return pd.Series(Y[:96], index=pd.date_range("2024-03-01", periods=96, freq="h", unit="s", tz=tz))


def read_right_rows():
    """(row, got, want): ``got()`` must equal ``want()`` to rounding."""
    times = pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-05", "2020-01-06", "2020-01-07", "2020-01-08"])
    gap = pd.Series([0.0, 10.0, np.nan, 20.0, 1.0, 3.0], index=times)
    iso_long = pd.DataFrame({
        "id": ["a"] * 119,
        "day": pd.date_range("2021-01-01", periods=119, freq="D").strftime("%Y-%m-%d"),
        "value": seasonal_series(n=119, period=7),
    })
    listed = [pd.Series(seasonal_series(n=72, seed=k), index=pd.date_range("2001-01-01", periods=72, freq="MS"))
              for k in range(3)]
    return [
        ("masked values are missing values",
         lambda: quorel.decompose(masked_with_spike(), "std", period=PERIOD, missing="interpolate").observed[5],
         lambda: (Y[4] + Y[6]) / 2),
        ("a gap is filled in time",
         lambda: quorel.decompose(gap, "std", period=2, missing="interpolate").observed.loc["2020-01-05"],
         lambda: 10.0 + 3 / 4 * (20.0 - 10.0)),
        ("booleans are read as 0 and 1",
         lambda: quorel.decompose(np.tile([True, False, False], 8), "std", period=3).trend,
         lambda: np.full(24, 1 / 3)),
        ("stft times of a DatetimeIndex in seconds",
         lambda: quorel.stft(hourly_in_seconds(), win_len=24, hop=6).times.as_unit("ns").asi8,
         lambda: stft_times(hourly_in_seconds().index, 24, 6)),
        ("stft frequencies of a DatetimeIndex in seconds (cycles per day)",
         lambda: quorel.stft(hourly_in_seconds(), win_len=24, hop=6).frequencies,
         lambda: np.arange(17) / 32 * 24),
        ("stft times keep the time zone",
         lambda: quorel.stft(hourly_in_seconds("America/Chicago"), win_len=24, hop=6).times.tz_convert("UTC")
         .tz_localize(None).as_unit("ns").asi8,
         lambda: stft_times(hourly_in_seconds("America/Chicago").index, 24, 6)),
        ("ISO text dates of a long table are dates",
         lambda: quorel.decompose_many(iso_long, "std", id_col="id", time_col="day", value_col="value")["a"].trend,
         lambda: cycle_means(iso_long["value"].to_numpy(), 7)),
        ("a long table's text dates give the period of their frequency",
         lambda: quorel.decompose_many(iso_long, "std", id_col="id", time_col="day", value_col="value")["a"].params["period"],
         lambda: 7),
        ("a list of Series keeps each index",
         lambda: [r.trend.index.equals(s.index) and r.params["period_source"][:20] for r, s in
                  zip(quorel.decompose_many(listed, "std", engine="serial"), listed, strict=True)],
         lambda: ["index frequency 'MS'"] * 3),
        ("std parts of values near 1e153 and beyond",
         lambda: quorel.decompose(Y * 1e200, "std", period=PERIOD).trend,
         lambda: cycle_means(Y * 1e200)),
        ("stdr parts of values near the float64 limit",
         lambda: quorel.decompose(Y * 1e305, "stdr", period=PERIOD).trend,
         lambda: cycle_means(Y * 1e305)),
        ("gabor parts of values beyond single precision add up",
         lambda: _sum_of_parts(quorel.decompose(Y * 1e37, "gabor", period=PERIOD)),
         lambda: Y * 1e37),
        ("the period of a series of huge values",
         lambda: quorel.decompose(Y * 1e300, "std").params["period"], lambda: PERIOD),
        ("the period of a series of tiny values",
         lambda: quorel.decompose(Y * 1e-15, "std").params["period"], lambda: PERIOD),
        ("plot on a MultiIndex labels its ticks",
         lambda: [t.get_text() for t in _multiindex_plot().axes[-1].get_xticklabels()][:2],
         lambda: ["a, 0", "a, 17"]),
    ]


def _sum_of_parts(result):
    parts = (np.asarray(result.trend), np.asarray(result.season), np.asarray(result.residual))
    assert all(np.isfinite(p).all() for p in parts)
    return parts[0] + parts[1] + parts[2]


def _multiindex_plot():
    index = pd.MultiIndex.from_product([["a", "b"], range(60)])
    return quorel.decompose(pd.Series(Y, index=index), "std", period=PERIOD).plot()


@pytest.mark.parametrize(("got", "want"), [row[1:] for row in read_right_rows()], ids=[row[0] for row in read_right_rows()])
def test_read_right(got, want):
    value, expected = got(), want()
    if isinstance(expected, list) and expected and isinstance(expected[0], str):
        assert value == expected
    else:
        np.testing.assert_allclose(np.asarray(value, dtype=np.float64), np.asarray(expected, dtype=np.float64),
                                   rtol=1e-12, atol=0)


def huge_rows(tmp_path):
    """A C-contiguous float64 block of 2**37 samples (1 TiB) on a sparse file: nothing is read."""
    path = tmp_path / "huge.f64"
    with open(path, "wb") as file:
        file.truncate(2**40)
    return np.memmap(path, dtype=np.float64, mode="r", shape=(2**21, 2**16))


def refused_rows():
    """(row, call, error type, the message or a part of it)."""
    unsorted = pd.Series([1.0, np.nan, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
                         index=pd.DatetimeIndex(["2020-01-01", "2020-01-03", "2020-01-02", "2020-01-04", "2020-01-05",
                                                 "2020-01-06", "2020-01-07", "2020-01-08"]))
    day_first = pd.DataFrame({"id": ["a"] * 40, "t": pd.date_range("2020-01-01", periods=40).strftime("%d/%m/%Y"),
                              "v": seasonal_series(n=40, period=7)})
    twins = pd.DataFrame(np.c_[Y, Y], columns=["a", "a"])
    return [
        ("masked values under missing='raise'", lambda: quorel.decompose(masked_with_spike(), "std", period=PERIOD),
         ValueError, "y has 1 missing values (NaN or masked), the first at position 5;"),
        ("datetime64 values", lambda: quorel.decompose(np.arange(120).astype("datetime64[D]"), "std", period=PERIOD),
         ValueError, "y must hold numbers (bool, integer or float), got datetime values (dtype datetime64[D])."),
        ("timedelta values", lambda: quorel.decompose(np.arange(120).astype("timedelta64[s]"), "std", period=PERIOD),
         ValueError, "y must hold numbers (bool, integer or float), got timedelta values (dtype timedelta64[s])."),
        ("complex values", lambda: quorel.decompose(Y + 1j, "std", period=PERIOD),
         ValueError, "y must hold numbers (bool, integer or float), got complex values (dtype complex128)."),
        ("numeric strings", lambda: quorel.decompose([str(v) for v in Y], "std", period=PERIOD),
         ValueError, "got text values (dtype <U"),
        ("object values", lambda: quorel.decompose(pd.Series(Y.astype(object)), "std", period=PERIOD),
         ValueError, "y must hold numbers (bool, integer or float), got object values (dtype object)."),
        ("an unsorted DatetimeIndex", lambda: quorel.decompose(unsorted, "std", period=2, missing="interpolate"),
         ValueError, "the index of y must be in time order, but position 2 (2020-01-02 00:00:00) is earlier than "
                     "position 1 (2020-01-03 00:00:00); sort it first (for example with sort_index())."),
        ("stft beyond single precision", lambda: quorel.stft(Y * 1e36, win_len=24, hop=6),
         ValueError, f"y's largest magnitude {np.abs(Y).max() * 1e36:.3g} is outside what single-precision spectra "
                    "with this window hold (from"),
        ("day-first text dates of a long table",
         lambda: quorel.decompose_many(day_first, "std", id_col="id", time_col="t", value_col="v"),
         ValueError, "time_col 't' holds text such as '01/01/2020' that is not an ISO 8601 date"),
        ("vmd with tau=1e300", lambda: quorel.decompose(Y, "vmd", period=PERIOD, tau=1e300),
         ValueError, "tau=1e+300"),
        ("alpha=10**400", lambda: quorel.decompose(Y, "vmd", period=PERIOD, alpha=10**400),
         ValueError, "alpha must be a finite number >= 0, got an int of about 401 digits."),
        ("max_iter=2**31", lambda: quorel.decompose(Y, "vmd", period=PERIOD, max_iter=2**31),
         ValueError, "max_iter must be at most 2147483647 (the largest count a kernel takes), got 2147483648."),
        ("duplicate column names", lambda: quorel.decompose(twins, "mssa", period=PERIOD),
         ValueError, "y must have distinct column names (one per channel), but 'a' repeats."),
        ("duplicate column names of a batch", lambda: quorel.decompose_many(twins, "std", period=PERIOD),
         ValueError, "the columns of data must be distinct series labels; 'a' repeats."),
        ("a window of text", lambda: quorel.decompose(Y, "gabor", period=PERIOD, window=["1", "a"]),
         ValueError, "window must be one of 'hann', 'hamming', 'blackman', 'boxcar' or an array of win_len = 48 "
                     "finite real numbers, not all zero, got an array of dtype <U1."),
        ("a window of another type", lambda: quorel.decompose(Y, "gabor", period=PERIOD, window=object()),
         ValueError, "got an array of dtype object."),
        ("stft spectra beyond memory", lambda: quorel.stft(np.ones(2**16), win_len=2**16, hop=1, n_fft=2**24),
         MemoryError, "stft needs about"),
    ]


@pytest.mark.parametrize(("call", "error", "message"), [row[1:] for row in refused_rows()],
                         ids=[row[0] for row in refused_rows()])
def test_refused_in_one_sentence(call, error, message):
    with pytest.raises(error) as caught:
        call()
    text = str(caught.value)
    assert message in text
    assert "\n" not in text and text.endswith(".")


def test_a_batch_larger_than_memory_is_refused_before_any_work(tmp_path):
    with pytest.raises(MemoryError, match=re.escape("decompose_many needs about 4 TiB")) as caught:
        quorel.decompose_many(huge_rows(tmp_path), "std", period=PERIOD)
    assert "of memory is available" in str(caught.value)


def test_a_strided_batch_larger_than_memory_is_refused_before_it_is_copied():
    spread = np.broadcast_to(np.zeros(1), (2**22, 2**16))  # 2 TiB without memory behind it
    # The copy (2 TiB), the parts (trend, season, residual) and a copy for workers: 5 x 2 TiB.
    with pytest.raises(MemoryError, match=re.escape("decompose_many needs about 10 TiB for 4194304 series laid out, their parts")):
        quorel.decompose_many(spread, "std", period=PERIOD)
