"""Gabor spectrograms: :func:`stft` and :class:`Spectrogram`, and the framing they share with
the Gabor cluster method.

The native transform starts its first frame at the first sample and drops the samples after
the last full frame, so the ends of a series are covered by fewer frames than its middle (or
none). Here the series is first extended at both ends by odd reflection (``2 y[0] - y[k]``,
which continues a trend instead of folding it back) so that every sample is covered by as many
frames as an interior one, and results are trimmed back to the series afterwards.
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from quorel import _core
from quorel._defaults import _show, real, whole
from quorel._memory import check_memory
from quorel._inputs import FloatArray, prepare_input

if TYPE_CHECKING:
    from matplotlib.figure import Figure

WINDOW_NAMES = ("hann", "hamming", "blackman", "boxcar")
DEFAULT_WINDOW = WINDOW_NAMES[0]
# Frames of at least two samples; transforms of at most 2**24 points.
MIN_WIN_LEN = 2
MAX_N_FFT = 1 << 24


def default_n_fft(win_len: int) -> int:
    """The next power of two >= win_len.

    The fast transform size for frames of ``win_len`` samples.
    """
    return 1 << (win_len - 1).bit_length()


def window_values(window: object, win_len: int) -> FloatArray:
    """The analysis window: a name (periodic form, as for spectral analysis) or an array.

    ``"hann"``, ``"hamming"`` and ``"blackman"`` are the periodic windows of length ``win_len``
    (they overlap-add to a constant at the usual hops); ``"boxcar"`` is all ones. An array must
    hold ``win_len`` finite values whose squares do not all vanish.
    """
    if isinstance(window, str):
        if window not in WINDOW_NAMES:
            raise ValueError(f"window must be one of {', '.join(map(repr, WINDOW_NAMES))} or an array, got {window!r}.")
        phase = 2.0 * np.pi * np.arange(win_len) / win_len
        if window == "hann":
            return 0.5 - 0.5 * np.cos(phase)
        if window == "hamming":
            return 0.54 - 0.46 * np.cos(phase)
        if window == "blackman":
            return 0.42 - 0.5 * np.cos(phase) + 0.08 * np.cos(2.0 * phase)
        return np.ones(win_len)
    expected = f"window must be one of {', '.join(map(repr, WINDOW_NAMES))} or an array of win_len = {win_len} finite real numbers, not all zero"
    if isinstance(window, (int, float)) or window is None or isinstance(window, (bytes, dict, set)):
        raise ValueError(f"{expected}, got {_show(window)}.")
    try:
        raw = np.asarray(window)
    except (TypeError, ValueError):
        raise ValueError(f"{expected}, got a {type(window).__name__} that is not an array of numbers.") from None
    if raw.dtype.kind not in "biuf":
        raise ValueError(f"{expected}, got an array of dtype {raw.dtype}.")
    with np.errstate(over="ignore"):
        values = raw.astype(np.float64)
    if values.shape != (win_len,) or not np.isfinite(values).all() or not np.any(values != 0.0):
        raise ValueError(
            f"window must be a name or an array of win_len = {win_len} finite values, not all zero; "
            f"got an array of shape {values.shape}."
        )
    return np.ascontiguousarray(values)


@dataclasses.dataclass(frozen=True, slots=True)
class Framing:
    """Frame sizes of a Gabor transform and the padding that covers every sample."""

    win_len: int
    hop: int
    n_fft: int
    window: FloatArray
    pad_left: int
    pad_right: int

    def pad(self, values: FloatArray) -> FloatArray:
        """The series extended by odd reflection at both ends."""
        padded: FloatArray = np.pad(values, (self.pad_left, self.pad_right), mode="reflect", reflect_type="odd")
        return padded

    def trim(self, values: FloatArray, length: int) -> FloatArray:
        """The part of a padded-length result that belongs to the series."""
        return values[self.pad_left : self.pad_left + length]


def framing(n: int, win_len: object, hop: object, n_fft: object, window: object) -> Framing:
    """Check frame settings for a series of n samples and work out the padding.

    ``win_len`` must lie in [2, n]; ``hop`` in [1, win_len] so that frames leave no gaps;
    ``n_fft`` (default: the next power of two at least ``win_len``, the fast transform size)
    must be at least ``win_len``. The series is padded by ``win_len - hop`` samples in front and
    as many behind plus what completes the last frame.
    """
    if n < 2:
        raise ValueError(f"y must have at least 2 samples for a spectrogram, got {n}.")
    frame = whole("win_len", win_len, MIN_WIN_LEN, n, f" (len(y) = {n})")
    step = whole("hop", hop, 1, frame, " (win_len; a larger hop leaves samples out of every frame)")
    size = default_n_fft(frame) if n_fft is None else whole("n_fft", n_fft, frame, MAX_N_FFT, " (from win_len)")
    left = frame - step
    right = left + (-(n + 2 * left - frame)) % step
    return Framing(frame, step, size, window_values(window, frame), left, right)


def _overlap_added_squares(window: FloatArray, hop: int) -> FloatArray:
    """The squared window summed over all frames, at each of the hop positions between frames."""
    squares = window * window
    padded = np.concatenate([squares, np.zeros(-squares.size % hop)])
    summed: FloatArray = padded.reshape(-1, hop).sum(axis=0)
    return summed


def _meets_nola(window: FloatArray, hop: int) -> bool:
    summed = _overlap_added_squares(window, hop)
    return bool(summed.min() > 1e-10 * float(summed.max()))


def check_nola(frames: Framing, who: str) -> None:
    """Refuse frame settings whose squared windows leave a sample with no weight.

    The inverse transform divides the overlap-added frames by the overlap-added squared
    window; where that sum is zero (the nonzero overlap-add, NOLA, condition fails, as for a
    Hann window with hop = win_len, whose end samples are zero) the sample cannot be recovered.
    The sentence names a hop that meets the condition: the largest of win_len / 2, / 4, ...
    (and 1) that does.
    """
    if _meets_nola(frames.window, frames.hop):
        return
    hops = [frames.win_len >> shift for shift in range(1, frames.win_len.bit_length())] + [1]
    working = next(h for h in hops if h < frames.hop and _meets_nola(frames.window, h))
    name = next((w for w in WINDOW_NAMES if np.array_equal(frames.window, window_values(w, frames.win_len))), None)
    named = f"window {name!r}" if name else "the given window"
    raise ValueError(
        f"{who} needs frames that meet the NOLA condition (their squared windows must overlap-add to more than zero "
        f"at every sample), which win_len = {frames.win_len}, hop = {frames.hop} and {named} fail; hop = {working} meets it."
    )


@dataclasses.dataclass(frozen=True, slots=True, eq=False)
class Spectrogram:
    """A Gabor spectrogram: complex spectra of overlapping windowed frames.

    Attributes
    ----------
    values : ndarray of complex64, shape (frames, bins)
        The one-sided spectrum of every frame (not normalised).
    times : ndarray or pandas.DatetimeIndex
        The centre of every frame: timestamps for a DatetimeIndex input, else in samples, or in
        seconds (1 / fs) when ``fs`` was given.
    frequencies : ndarray
        The frequency of every bin: cycles per sample, per unit of time when ``fs`` was given,
        and for a DatetimeIndex input cycles per year (weekly or coarser data) or per day.
    time_unit, frequency_unit : str
        The units of the two axes, for labels.
    length : int
        Length of the series.
    framing : Framing
        Frame sizes, window and padding, as needed by :meth:`invert`.
    """

    values: NDArray[np.complex64]
    times: Any
    frequencies: FloatArray
    time_unit: str
    frequency_unit: str
    length: int
    framing: Framing

    def invert(self, length: int | None = None) -> FloatArray:
        """Overlap-add the frames back into a series (the inverse transform).

        Parameters
        ----------
        length : int, optional
            Number of samples to return from the start; by default the series' length.

        Returns
        -------
        ndarray of float64
            The series, to the precision of the single-precision spectrum, at every sample.

        Raises
        ------
        ValueError
            If the frames do not meet the NOLA condition (the squared windows overlap-add to
            zero at some sample, which then cannot be recovered).
        """
        wanted = self.length if length is None else whole("length", length, 0, self.length, " (the series' length)")
        f = self.framing
        check_nola(f, "invert()")
        padded_length = self.length + f.pad_left + f.pad_right
        full = _core.gabor_istft_rfft(self.values, f.win_len, f.hop, f.n_fft, f.window, padded_length)
        return np.array(f.trim(full, wanted))

    def plot(self, *, figsize: tuple[float, float] | None = None) -> Figure:
        """Draw the magnitude in dB over time and frequency; returns the matplotlib Figure."""
        from quorel._plotting import plot_spectrogram

        return plot_spectrogram(self, figsize=figsize)


def stft(
    y: object,
    *,
    win_len: int,
    hop: int,
    n_fft: int | None = None,
    window: str | NDArray[np.float64] = DEFAULT_WINDOW,
    fs: float | None = None,
) -> Spectrogram:
    """Short-time Fourier transform of a series, with every sample covered by full frames.

    Parameters
    ----------
    y : array_like or pandas.Series
        The series (finite values).
    win_len : int
        Frame length in samples, 2 <= win_len <= len(y).
    hop : int
        Step between frames, 1 <= hop <= win_len.
    n_fft : int, optional
        Transform size, at least ``win_len``; by default the next power of two.
    window : str or array, default "hann"
        A window name ("hann", "hamming", "blackman", "boxcar") or ``win_len`` values.
    fs : float, optional
        Sampling rate: times in 1 / fs units and frequencies in cycles per unit.

    Returns
    -------
    Spectrogram
        The spectra, their time and frequency axes, and :meth:`Spectrogram.invert`.
    """
    prepared = prepare_input(y)
    n = prepared.values.shape[0]
    frames = framing(n, win_len, hop, n_fft, window)
    _check_single_precision(prepared.values, frames.window)
    n_frames = (n + frames.pad_left + frames.pad_right - frames.win_len) // frames.hop + 1
    check_memory("stft", n_frames * (frames.n_fft // 2 + 1) * 8 + (n + frames.pad_left + frames.pad_right) * 8, "the spectra")
    values = _core.gabor_stft_rfft(frames.pad(prepared.values), frames.win_len, frames.hop, frames.n_fft, frames.window)
    centres: FloatArray = np.arange(values.shape[0], dtype=np.float64) * frames.hop - frames.pad_left + (frames.win_len - 1) / 2.0
    cycles = np.arange(values.shape[1]) / frames.n_fft
    times: Any = centres
    time_unit, frequency_unit = "samples", "cycles per sample"
    if fs is not None:
        rate = real("fs", fs, 0.0, open_low=True)
        times, cycles = centres / rate, cycles * rate
        time_unit, frequency_unit = "1/fs", "cycles per unit of 1/fs"
    elif prepared.index is not None:
        stamps = _timestamps(prepared.index, centres)
        if stamps is not None:
            times, step_days = stamps
            # Weekly and coarser data read best per year, finer data per day.
            per_year = step_days >= 7.0
            cycles = cycles / (step_days / 365.25 if per_year else step_days)
            time_unit, frequency_unit = "date", "cycles per year" if per_year else "cycles per day"
    return Spectrogram(values, times, cycles, time_unit, frequency_unit, n, frames)


# The spectra are single precision: a series whose windowed frames would sum beyond this has
# spectra that overflow, and one below SMALLEST_SPECTRUM has spectra in float32's subnormal
# range, where digits are lost.
LARGEST_SPECTRUM = float(np.finfo(np.float32).max) / 2.0
SMALLEST_SPECTRUM = float(np.finfo(np.float32).tiny) * 2.0**24


def _check_single_precision(values: FloatArray, window: FloatArray) -> None:
    """Refuse a series whose spectra a single-precision transform cannot hold."""
    largest = max(abs(float(np.max(values))), abs(float(np.min(values)))) if values.size else 0.0
    gain = float(np.sum(np.abs(window)))
    bound = largest * gain
    if largest == 0.0 or SMALLEST_SPECTRUM <= bound <= LARGEST_SPECTRUM:
        return
    low, high = SMALLEST_SPECTRUM / gain, LARGEST_SPECTRUM / gain
    raise ValueError(
        f"y's largest magnitude {largest:.3g} is outside what single-precision spectra with this window hold "
        f"(from {low:.3g} to {high:.3g}); multiply y by a constant first."
    )


# The units of a DatetimeIndex, in ticks per second.
TICKS_PER_SECOND = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}


def _timestamps(index: Any, positions: FloatArray) -> tuple[Any, float] | None:
    """Timestamps at fractional sample positions of a time index (linear, extended at the ends),
    in the index's time zone, and the mean step in days.

    The index's integer codes count its own unit (seconds to nanoseconds); the centres are
    computed in that unit and given back in the finest unit that holds them, so that a centre
    half a sample from a whole second is not rounded to it.
    """
    import pandas as pd

    if isinstance(index, pd.PeriodIndex):
        index = index.to_timestamp()
    if not isinstance(index, pd.DatetimeIndex) or len(index) < 2:
        return None
    unit = str(index.unit)
    ticks_per_day = 86_400.0 * TICKS_PER_SECOND[unit]
    codes = index.asi8.astype(np.float64)
    step = float(codes[-1] - codes[0]) / (len(index) - 1)  # months differ in length: the mean step
    inside = np.interp(positions, np.arange(len(index)), codes)
    before = codes[0] + positions * step
    after = codes[-1] + (positions - (len(index) - 1)) * step
    stamps = np.where(positions < 0, before, np.where(positions > len(index) - 1, after, inside))
    for finer in ("ns", "us", "ms", "s"):
        per_tick = TICKS_PER_SECOND[finer] / TICKS_PER_SECOND[unit]
        if per_tick >= 1.0 and float(np.max(np.abs(stamps))) * per_tick < 2.0**62:
            stamps, unit = stamps * per_tick, finer
            break
    times = pd.DatetimeIndex(np.round(stamps).astype(np.int64).astype(f"datetime64[{unit}]"))
    if index.tz is not None:
        times = times.tz_localize("UTC").tz_convert(index.tz)
    return times, step / ticks_per_day
