"""stft() and Spectrogram: padded frames, axes, inversion."""

import re

import numpy as np
import pandas as pd
import pytest

import _quorel_native
import quorel
from series_fixtures import seasonal_series


def periodic_hann(m):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(m) / m)


def test_frames_are_the_native_transform_of_the_reflected_series():
    y = seasonal_series(100)
    spectrogram = quorel.stft(y, win_len=16, hop=4)
    left = 12  # win_len - hop
    right = left + (-(100 + 2 * left - 16)) % 4
    padded = np.concatenate([2 * y[0] - y[left:0:-1], y, 2 * y[-1] - y[-2 : -right - 2 : -1]])
    expected = _quorel_native.gabor_stft_rfft(padded, 16, 4, 16, periodic_hann(16))
    np.testing.assert_array_equal(spectrogram.values, expected)
    assert spectrogram.values.dtype == np.complex64


@pytest.mark.parametrize(("n", "win_len", "hop"), [(100, 16, 4), (101, 24, 6), (50, 10, 10), (64, 7, 3)])
def test_inversion_returns_every_sample_including_the_ends(n, win_len, hop):
    y = seasonal_series(n)
    spectrogram = quorel.stft(y, win_len=win_len, hop=hop, window="hann" if hop < win_len else "boxcar")
    np.testing.assert_allclose(spectrogram.invert(), y, rtol=1e-5)
    np.testing.assert_allclose(spectrogram.invert(10), y[:10], rtol=1e-5)


def test_axes_in_samples_and_with_fs():
    spectrogram = quorel.stft(np.arange(40.0), win_len=8, hop=2, n_fft=16)
    # Frame t starts at t * hop - (win_len - hop) in the series; its centre is 3.5 samples later.
    np.testing.assert_array_equal(spectrogram.times[:3], [-2.5, -0.5, 1.5])
    np.testing.assert_array_equal(spectrogram.frequencies, np.arange(9) / 16)
    scaled = quorel.stft(np.arange(40.0), win_len=8, hop=2, n_fft=16, fs=100.0)
    np.testing.assert_allclose(scaled.frequencies, np.arange(9) / 16 * 100.0)
    np.testing.assert_allclose(scaled.times[:3], [-0.025, -0.005, 0.015])


def test_axes_of_a_dated_series():
    index = pd.date_range("2000-01-01", periods=96, freq="D")
    spectrogram = quorel.stft(pd.Series(seasonal_series(96, period=7), index=index), win_len=28, hop=7)
    assert isinstance(spectrogram.times, pd.DatetimeIndex)
    # Centre of frame 3: position 3 * 7 - 21 + 13.5 = 13.5 days after the start.
    assert spectrogram.times[3] == pd.Timestamp("2000-01-14 12:00")
    assert spectrogram.frequency_unit == "cycles per day"
    np.testing.assert_allclose(spectrogram.frequencies[1], 1 / 32)


def test_monthly_frequencies_are_per_year(co2_series):
    spectrogram = quorel.stft(co2_series, win_len=48, hop=12)
    assert spectrogram.frequency_unit == "cycles per year"
    # Bin b is b / 64 cycles per month; a month is about 1/12 year.
    assert spectrogram.frequencies[16] == pytest.approx(16 / 64 * 12, rel=0.01)


@pytest.mark.parametrize(
    ("params", "message"),
    [
        ({"win_len": 1, "hop": 1}, "win_len must be between 2 and 30 (len(y) = 30), got 1."),
        ({"win_len": 8, "hop": 0}, "hop must be between 1 and 8"),
        ({"win_len": 8, "hop": 2, "n_fft": 4}, "n_fft must be between 8 and 16777216 (from win_len), got 4."),
        ({"win_len": 8, "hop": 2, "fs": 0.0}, "fs must be a finite number > 0, got 0.0."),
        ({"win_len": 8, "hop": 2, "window": np.zeros(8)}, "window must be a name or an array of win_len = 8 finite values"),
    ],
)
def test_invalid_settings(params, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        quorel.stft(np.arange(30.0), **params)


def test_invert_length_is_checked():
    spectrogram = quorel.stft(np.arange(30.0), win_len=8, hop=2)
    with pytest.raises(ValueError, match=re.escape("length must be between 0 and 30 (the series' length), got 31.")):
        spectrogram.invert(31)
