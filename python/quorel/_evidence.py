"""Evidence for a season: when a period may be taken from the data rather than from the caller.

Two questions are answered here, each against what could fool it.

* **Is there a cycle in the spectrum?** (:func:`spectral_period`). A periodogram peak counts only
  when it stands out from the series' own background spectrum, an AR(1) (red-noise) spectrum
  fitted to the periodogram, at 1 % after the correction for the number of frequencies searched.
  A flat background (Fisher's g test) lets every red series through: AR(1) noise, random walks
  and what a trend leaves behind all have most of their power at low frequencies.
* **Is a calendar period really a season of this series?** (:func:`calendar_evidence`). The index's
  calendar offers candidates (the hour, day, week and year that its step divides); each is kept
  only when its seasonal strength, measured by a robust STL with a fixed seasonal pattern, passes
  a threshold calibrated on noise and on real seasonal series.

The calibration behind the constants below is ``bench/study_periods.py``; the rates it measured
are quoted where each constant is defined.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from typing import Any

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]

# The level of every test here: a period is claimed when noise would give one this rarely.
SIGNIFICANCE = 0.01

# ---------------------------------------------------------------------------------------------
# The spectrum against its background


@dataclasses.dataclass(frozen=True, slots=True)
class SpectralPeak:
    """The outcome of the background test of a series' periodogram.

    Attributes
    ----------
    period : int
        The period in samples (the fundamental of the strongest significant peak), or 0 when no
        peak is significant.
    p_value : float
        The probability that the background alone gives a peak as high as the strongest one
        anywhere among the ``frequencies`` searched.
    ratio : float
        The strongest peak's power divided by the background's power at its frequency.
    strongest : float
        The period (in samples, not rounded) of the strongest peak.
    phi : float
        The lag-one coefficient of the fitted AR(1) background.
    frequencies : int
        The number of frequencies searched.
    harmonic : int
        The strongest peak is this harmonic of the period (1 when it is the period itself).
    broad : bool
        Whether the bins above the background are a broad excess (what a curved trend leaves at
        low frequencies) with no line standing out from the bins around it.
    differences : int
        How many times the series was differenced before the test (see ``STEEPEST_PHI``).
    background : float
        The share of the periodogram's power in the bins the background was fitted to.
    """

    period: int
    p_value: float
    ratio: float
    strongest: float
    phi: float
    frequencies: int
    harmonic: int
    broad: bool
    differences: int = 0
    background: float = 1.0


def least_squares_residual(basis: FloatArray, values: FloatArray) -> FloatArray:
    """``values`` less their least-squares fit by the columns of ``basis`` (a few, well
    conditioned), by Gram-Schmidt orthogonalisation done twice.

    Every product is an elementwise multiplication and a NumPy sum, never a BLAS call, so the
    result has the same bits whatever the BLAS thread count or other threads (a threaded BLAS
    splits its sums by thread).
    """
    columns: list[FloatArray] = []
    for k in range(basis.shape[1]):
        column = basis[:, k].astype(np.float64)
        for _ in range(2):
            for q in columns:
                column = column - float(np.sum(q * column)) * q
        norm = math.sqrt(float(np.sum(column * column)))
        if norm > 0.0:
            columns.append(column / norm)
    residual = values
    for q in columns:
        residual = residual - float(np.sum(q * residual)) * q
    return residual


def _hann(n: int) -> FloatArray:
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * (np.arange(n) + 0.5) / n)


def _whittle_ar1(power: FloatArray, omega: FloatArray) -> tuple[float, float]:
    """The AR(1) spectrum ``sigma2 / (1 - 2 phi cos(omega) + phi**2)`` that fits ``power`` best.

    Whittle's likelihood (the periodogram's ordinates as independent exponentials around the
    spectrum) profiled over ``sigma2``; ``phi`` by a grid over (-0.999, 0.999), then golden
    sections around the best grid point.
    """
    cos = np.cos(omega)

    def profile(phi: float) -> float:
        shape = 1.0 - 2.0 * phi * cos + phi * phi
        sigma2 = float(np.mean(power * shape))
        return math.log(max(sigma2, 1e-300)) - float(np.mean(np.log(shape)))

    grid = np.tanh(np.linspace(-3.8, 3.8, 41))  # |phi| up to 0.999, dense near +-1
    values = [profile(float(phi)) for phi in grid]
    best = int(np.argmin(values))
    low, high = float(grid[max(best - 1, 0)]), float(grid[min(best + 1, grid.size - 1)])
    ratio = (math.sqrt(5.0) - 1.0) / 2.0
    a, b = high - ratio * (high - low), low + ratio * (high - low)
    fa, fb = profile(a), profile(b)
    for _ in range(40):
        if fa < fb:
            high, b, fb = b, a, fa
            a = high - ratio * (high - low)
            fa = profile(a)
        else:
            low, a, fa = a, b, fb
            b = low + ratio * (high - low)
            fb = profile(b)
    phi = (low + high) / 2.0
    shape = 1.0 - 2.0 * phi * cos + phi * phi
    return phi, float(np.mean(power * shape))


def _family_p(ratio: float, count: int, dof: float) -> float:
    """P(the largest of ``count`` bins' ratios to an estimated background exceeds ``ratio``).

    A bin's power over a background estimated from ``dof`` independent bins is an F(2, 2 dof)
    ratio, whose tail is ``(1 + ratio / dof) ** -dof`` (a unit exponential's as dof grows); the
    largest of ``count`` by Sidak's correction.
    """
    if count < 1 or ratio <= 0.0:
        return 1.0
    tail = math.exp(-dof * math.log1p(ratio / dof))
    return float(-math.expm1(count * math.log1p(-tail))) if tail < 1.0 else 1.0


def _bound(level: float, count: int, dof: float) -> float:
    """The ratio whose :func:`_family_p` is ``level``."""
    tail = -math.expm1(math.log1p(-level) / count)
    return dof * math.expm1(-math.log(tail) / dof)


def _dof(kept: int) -> float:
    """Independent bins in ``kept`` bins of a Hann-tapered periodogram, less the two fitted
    parameters: neighbouring bins are correlated (0.44 at lag one), about two bins count as one."""
    return max(2.0, kept / 2.0 - 2.0)


# The slowest cycle searched completes this many cycles in the series. A series less its cubic
# trend keeps, of a trend a cubic does not follow (exponential growth), a smooth wave of two
# cycles or so, which a periodogram cannot tell from a season seen twice.
LOWEST_BIN = 3

# Subharmonics tried when looking for the fundamental of the strongest peak.
MOST_HARMONICS = 12


def _stands_out(power: FloatArray, ratio: FloatArray, centre_bin: int, threshold: float) -> bool:
    """Whether one of the three bins nearest ``centre_bin`` stands out both from the fitted
    background and from the power of the bins around it (:func:`_above_neighbours`), so that a
    broad excess at low frequencies, which a trend leaves, does not count as a line."""
    low, high = max(centre_bin - 2, 0), min(centre_bin + 1, power.size)  # index = bin - 1
    if low >= high:
        return False
    best = low + int(np.argmax(ratio[low:high]))
    return float(ratio[best]) > threshold and _above_neighbours(power, best, threshold)


# A Hann-tapered line leaks at most 0.07 % of its power (its highest side lobe, -31.5 dB) into
# bins two and more away: a harmonic below this share of the strongest line may be its leakage.
LEAKAGE = 1e-3


def _above_leakage(power: FloatArray, centre_bin: int, strongest: float) -> bool:
    low, high = max(centre_bin - 2, 0), min(centre_bin + 1, power.size)
    return low < high and float(power[low:high].max()) > LEAKAGE * strongest


def _above_neighbours(power: FloatArray, index: int, threshold: float) -> bool:
    """Whether a bin stands above the power around it, on both sides.

    Each side's level is the median of its bins 3 to 10 bins away over ln 2; the level at the
    bin is the two sides' geometric mean. A red spectrum falls with frequency, so the higher
    side alone would flatter any bump at the low-frequency edge of the search, where the
    smooth waves a cubic leaves of a curved trend sit: a bin with fewer than two bins on its
    lower side (bins 1 to 4) is not a line. Near the Nyquist frequency, where the higher side
    has fewer than two bins, the lower side alone is the level.
    """
    lower = power[max(index - 10, 0) : max(index - 2, 0)]
    higher = power[index + 3 : index + 11]
    if lower.size < 2:
        return False
    level = float(np.median(lower))
    if higher.size >= 2:
        level = math.sqrt(level * float(np.median(higher)))
    return float(power[index]) > threshold * level / math.log(2.0)


# The fewest bins the background is fitted to.
FEWEST_BACKGROUND_BINS = 4


def _background_bins(outstanding: NDArray[np.bool_]) -> NDArray[np.bool_]:
    """The bins to fit the background to: all but the outstanding ones and the two bins either
    side of each (the taper spreads a line over them); in a short series that leaves too few,
    all but the outstanding ones, else all."""
    # The full convolution's centre: mode="same" would return the kernel's length for fewer bins.
    size = outstanding.size
    near = np.convolve(outstanding.astype(float), np.ones(5))[2 : 2 + size] > 0
    for keep in (~near, ~outstanding):
        if int(keep.sum()) >= FEWEST_BACKGROUND_BINS:
            return keep
    return np.ones(outstanding.size, dtype=bool)


# A fitted background this close to a random walk's says the spectrum falls faster than an
# AR(1) spectrum can (an integrated series: a price index, a population, a random walk's sum):
# the series is differenced, which leaves a season's line in place and whitens such a
# background, and tested again (at most twice).
STEEPEST_PHI = 0.99
MOST_DIFFERENCES = 2
# A series of lines and a smooth trend alone, without noise, leaves only the taper's leakage in
# the background bins (about 1e-11 of the power; real series 3e-4 and more): nothing to whiten.
LINES_ONLY = 1e-6


def spectral_peak(values: FloatArray) -> SpectralPeak:
    """Test the strongest periodogram peak of a series against its AR(1) background spectrum.

    Steps:

    1. The series (the mean of the channels for two-dimensional input) loses a least-squares
       cubic trend, so that a rising or falling level does not pass for a long cycle.
    2. Its periodogram is taken with a Hann taper, whose side lobes fall fast enough that the
       power of a red spectrum's low frequencies does not leak into the high ones.
    3. An AR(1) spectrum is fitted to the periodogram by Whittle's likelihood; the fit is
       repeated without the bins that stand out at the 1 % level (and their neighbours) until
       those bins no longer change, so that a strong season does not raise its own background.
       The first bins left out are those that stand out from the median level of the first
       fit, since a season rich in harmonics raises the mean level of many bins.
    4. Each bin's power over the background is an F(2, 2 d) ratio under the null hypothesis
       (the series is its background, whose level is estimated from d independent bins: half
       the bins fitted, less two; a unit exponential as d grows). The largest ratio over the
       frequencies of periods between 2 and n / 3 (three cycles: see ``LOWEST_BIN``) is
       significant when its Sidak-corrected p-value is below 1 %. The bin must also be a line:
       its power above the same bound times the level of the bins 3 to 10 bins away on each
       side (each side's median over ln 2, the level their geometric mean; a bin with fewer
       than two such bins below it, that is bins 3 and 4, is not a line). A trend that a cubic
       does not follow (exponential growth, a price index, a population) leaves a broad excess
       at low frequencies that passes the first test but not the second.
    When the fitted background's ``phi`` exceeds ``STEEPEST_PHI`` the spectrum falls faster
    than an AR(1) spectrum can follow (an integrated series, whose cubic-detrended periodogram
    keeps a broad hump a few bins up): the test is repeated on the series' differences, at
    most twice; a season's line survives differencing.

    5. The period is the fundamental of the strongest peak (period ``P``): the longest period
       ``h * P`` (``h`` up to 12, three cycles fitting) most of whose other harmonics
       ``h * P / j``, ``j = 1 .. h - 1``, stand out at 1 % each (the largest ratio of the three
       bins nearest, against the Sidak bound for three), from the fitted background and from
       the bins around them, with at least 0.1 % of the strongest peak's power (more than the
       taper's side lobes leak). A season's second or third harmonic is
       often stronger than the season itself (monthly sales peaking twice a year), whereas a
       lone low-frequency bin (what a trend leaves) does not make a long period.

    Measured by ``bench/study_periods.py`` (100 seeds per case, lengths 100, 300, 1,000, 3,000
    and 10,000): white noise, AR(1) with phi 0.3, 0.5, 0.8 and 0.95, random walks with and
    without drift, a linear trend plus white noise and an exponential trend plus AR(1) noise
    get a period in at most 2 of 100 draws of every case (most cases 0 or 1). Sine seasons of
    period 7, 12 or 24 in AR(1) noise (phi 0.5) with ten cycles are found in 89 to 96 % of draws
    at a season-to-noise ratio of 1 and in all from 2; with forty cycles in 85 to 100 % from a
    ratio of 0.5. Real series: monthly CO2, electrical equipment (whose fourth harmonic is the
    strongest peak) and Nino 1+2 temperatures get 12, weekly CO2 52, yearly sunspots 11, hourly
    electricity demand 168; the Nile's flow and US real GDP get none. Of the 85 monthly and
    quarterly series of R's data packages (``bench/study_periods.py --only rdata``), the 22
    whose season is strong are found as their period; of the 56 with no season to speak of, 9
    get one (4 real cycles, 5 false alarms). Integrated red noise (the sum of AR(1) noise or of
    a random walk) gets a period in at most 1.5 % of 200 draws of lengths 80 to 600.
    """
    n = values.shape[0]
    series = values if values.ndim == 1 else values.mean(axis=1)
    observed = np.isfinite(series)
    if 2 <= int(observed.sum()) < n:
        # Gaps a method fills itself (missing="stl") are bridged by straight lines for the search.
        positions = np.arange(n)
        series = np.interp(positions, positions[observed], series[observed])
    peak = _peak_of(series)
    differences = 0
    while peak.phi > STEEPEST_PHI and peak.background > LINES_ONLY and differences < MOST_DIFFERENCES and series.shape[0] > 8:
        series = np.diff(series)
        differences += 1
        peak = dataclasses.replace(_peak_of(series), differences=differences)
    return peak


def _peak_of(series: FloatArray) -> SpectralPeak:
    n = series.shape[0]
    largest = float(np.max(np.abs(series))) if n else 0.0
    if largest > 0.0 and math.isfinite(largest):
        series = np.ldexp(series, -math.frexp(largest)[1])
    x = np.linspace(-1.0, 1.0, n)
    basis = np.vander(x, 4)
    detrended = least_squares_residual(basis, series)
    taper = _hann(n)
    spectrum = np.abs(np.fft.rfft(detrended * taper)) ** 2 / float(np.sum(taper * taper))
    m = (n - 1) // 2  # bins 1 .. m have two degrees of freedom (the Nyquist bin is left out)
    bins = np.arange(1, m + 1)
    power = spectrum[1 : m + 1]
    if m < 3 or not np.any(power > 1e-24 * max(1.0, float(np.sum(series * series)))):
        raise ValueError("period cannot be inferred: y has no variation beyond its trend; pass a period.")
    omega = 2.0 * np.pi * bins / n
    searched = bins >= LOWEST_BIN  # periods of at most n / 3
    count = int(searched.sum())
    threshold = -math.log1p(-((1.0 - SIGNIFICANCE) ** (1.0 / count)))  # the Sidak bound on the ratio
    # The first level is the median's (a season rich in harmonics raises the mean of many bins):
    # the median of unit exponentials is ln 2.
    phi, _ = _whittle_ar1(power, omega)
    shape = 1.0 - 2.0 * phi * np.cos(omega) + phi * phi
    keep = _background_bins(power * shape / (float(np.median(power * shape)) / math.log(2.0)) > threshold)
    for _ in range(8):
        phi, sigma2 = _whittle_ar1(power[keep], omega[keep])
        background = sigma2 / (1.0 - 2.0 * phi * np.cos(omega) + phi * phi)
        following = _background_bins(power / background > threshold)
        if np.array_equal(following, keep):
            break
        keep = following
    ratio = np.where(searched, power / np.maximum(background, 1e-300), 0.0)
    share = float(np.sum(power[keep]) / np.sum(power))
    dof = _dof(int(keep.sum()))
    threshold = _bound(SIGNIFICANCE, count, dof)
    top = int(np.argmax(ratio))
    broad = False
    if ratio[top] > threshold:
        # The strongest bin that is a line: above the background and above its neighbours.
        for index in np.argsort(ratio)[::-1]:
            if ratio[index] <= threshold:
                broad = True
                break
            if _above_neighbours(power, int(index), threshold):
                top = int(index)
                break
    p_value = _family_p(float(ratio[top]), count, dof)
    k = float(bins[top])
    if 0 < top < m - 1 and ratio[top - 1] > 0.0 and ratio[top + 1] > 0.0:
        # A tapered line is close to a Gaussian in log power: a parabola through three bins
        # places it between them.
        left, centre, right = np.log(power[top - 1 : top + 2])
        bend = left - 2.0 * centre + right
        if bend < 0.0:
            k += float(np.clip(0.5 * (left - right) / bend, -0.5, 0.5))
    strongest = n / k
    if p_value >= SIGNIFICANCE or broad:
        return SpectralPeak(0, p_value, float(ratio[top]), strongest, phi, count, 1, broad, background=share)
    harmonic = 1
    single = _bound(SIGNIFICANCE, 3, dof)  # one harmonic's three bins at 1 %
    for h in range(2, MOST_HARMONICS + 1):
        if LOWEST_BIN * h * strongest > n:
            break
        standing = 0
        for j in range(1, h):
            centre_bin = int(round(k * j / h))
            standing += _stands_out(power, ratio, centre_bin, single) and _above_leakage(power, centre_bin, power[top])
        if 2 * standing > h - 1:
            harmonic = h
    period = min(max(2, int(math.floor(harmonic * strongest + 0.5))), n // 2)
    return SpectralPeak(period, p_value, float(ratio[top]), strongest, phi, count, harmonic, False, background=share)


def _of_differences(peak: SpectralPeak) -> str:
    return {0: "", 1: " of its differences", 2: " of its second differences"}[peak.differences]


def spectral_period(values: FloatArray) -> tuple[int, str]:
    """The period of a significant cycle of the series, with the evidence as a sentence.

    See :func:`spectral_peak` for the test.

    Raises
    ------
    ValueError
        If the series has fewer than 8 samples, no variation beyond its trend, or no peak that
        stands out from its background spectrum.
    """
    n = values.shape[0]
    if n < 8:
        raise ValueError(f"period cannot be inferred from fewer than 8 samples (got {n}); pass a period.")
    peak = spectral_peak(values)
    if peak.broad:
        raise ValueError(
            f"no seasonal period was found in y: the power of its slowest cycles (the strongest at {peak.strongest:.4g} "
            "samples) is a broad excess over its red-noise background, as a curved trend leaves, not a peak above the "
            "frequencies around it; pass a period if you know one."
        )
    if not peak.period:
        raise ValueError(
            f"no seasonal period was found in y: its strongest cycle ({peak.strongest:.4g} samples) does not stand out "
            f"from its red-noise background (AR(1) spectrum{_of_differences(peak)}, phi = {peak.phi:.2f}; p = {peak.p_value:.2g} >= "
            f"{SIGNIFICANCE:g} over {peak.frequencies} frequencies); pass a period if you know one."
        )
    source = (
        f"spectral peak over an AR(1) background{_of_differences(peak)} (p = {peak.p_value:.2g} over {peak.frequencies} frequencies"
        + (f"; the peak at {peak.strongest:.4g} samples is its harmonic {peak.harmonic}" if peak.harmonic > 1 else "")
        + ")"
    )
    return peak.period, source


# ---------------------------------------------------------------------------------------------
# Seasonal strength


def _odd(value: float) -> int:
    number = int(math.ceil(value))
    return number + (number % 2 == 0)


def _strength_settings(n: int, periods: list[int]) -> Any:
    """The native settings of the strength fit of series of ``n`` samples with ``periods``
    (ascending): see :func:`seasonal_strength`."""
    from quorel import _core

    seasonal = 10 * n + 1
    trends = [_odd(1.5 * q / (1.0 - 1.5 / seasonal)) for q in periods]
    low_passes = [_odd(q + 1) for q in periods]
    return _core.StlSettings(
        periods=periods, seasonals=[seasonal] * len(periods), trends=trends, low_passes=low_passes,
        seasonal_deg=0, trend_deg=1, low_pass_deg=1, seasonal_jump=max(1, math.ceil(seasonal / 10)),
        trend_jump=max(1, math.ceil(max(trends) / 10)), low_pass_jump=max(1, math.ceil(max(low_passes) / 10)),
        inner_iter=1, outer_iter=15, iterate=2,
    )


def _strengths(seasons: FloatArray, residual: FloatArray) -> FloatArray:
    """``max(0, 1 - Var(R) / Var(S_k + R))`` along the last axis, for each season ``k`` (the
    first axis of ``seasons``); 0 where ``Var(S_k + R)`` is 0."""
    noise = np.nanvar(residual, axis=-1)
    total = np.nanvar(seasons + residual, axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        strength = 1.0 - noise / total
    strength = np.where(total > 0.0, strength, 0.0)
    return np.where(strength > 0.0, strength, 0.0)


def seasonal_strength(values: FloatArray, periods: list[int]) -> list[float]:
    """The strength of each season, ``max(0, 1 - Var(R) / Var(S_i + R))``, from a robust fit.

    The fit is R's ``stl(..., s.window = "periodic", robust = TRUE)`` (MSTL for several
    periods): the seasonal pattern of each period is the same every cycle (the mean of each
    cycle-subseries, degree 0), the trend and low-pass windows are STL's defaults for the
    period, every smoother fits at every tenth of its window and interpolates between (R's
    jumps: the cost stays linear in the length whatever the period), one inner pass and 15
    robustness passes. A fixed pattern makes the strength of noise predictable: its season
    holds about 1 / c of the noise variance for c cycles, whereas a local seasonal smoother
    lets a few cycles of noise pass for a season. ``values`` may hold NaN (zero weight).
    """
    from quorel import _core

    n = values.shape[0]
    series = np.ascontiguousarray(values if values.ndim == 1 else values.mean(axis=1), dtype=np.float64)
    order = sorted(range(len(periods)), key=lambda i: periods[i])
    fit = _core.mstl(series, _strength_settings(n, [periods[i] for i in order]))
    measured = _strengths(fit["seasons"], fit["residual"])
    strengths = [0.0] * len(periods)
    for k, i in enumerate(order):
        strengths[i] = float(measured[k])
    return strengths


# Series measured by one native call of :func:`seasonal_strength_rows` hold at most this many
# samples together, so that the fit's parts (three rows and one per period) stay small beside
# the series however many there are.
STRENGTH_BLOCK_SAMPLES = 1 << 20


def seasonal_strength_rows(
    values: FloatArray, starts: NDArray[np.int64], n: int, periods: list[int]
) -> tuple[FloatArray, NDArray[np.bool_]]:
    """:func:`seasonal_strength` of many series of ``n`` samples, ``values[start:start + n]``
    for each of ``starts``, the fits of a block of them in one native call without the
    interpreter lock.

    Returns the strengths, shape ``(len(starts), len(periods))``, equal bit for bit to those of
    :func:`seasonal_strength` series by series, and which series were measured: a series with
    a missing or infinite value, or whose fit fails, is left to :func:`seasonal_strength`
    (NaN strengths here).
    """
    from quorel import _core

    count = starts.size
    order = sorted(range(len(periods)), key=lambda i: periods[i])
    settings = _strength_settings(n, [periods[i] for i in order])
    strengths = np.full((count, len(periods)), np.nan)
    measured = np.zeros(count, dtype=bool)
    step = max(1, STRENGTH_BLOCK_SAMPLES // max(n, 1))
    for first in range(0, count, step):
        block_starts = starts[first : first + step]
        lo = int(block_starts[0])
        if np.array_equal(block_starts, lo + n * np.arange(block_starts.size)):  # one after the other
            rows = values[lo : lo + n * block_starts.size].reshape(-1, n)
        else:
            rows = values[block_starts[:, None] + np.arange(n)]
        finite = np.isfinite(rows).all(axis=1)
        if not finite.all():
            rows = rows[finite]
        size = rows.shape[0]
        if size == 0:
            continue
        trend, residual, weights = (np.empty(size * n) for _ in range(3))
        seasons = np.empty((len(periods), size * n))
        offsets = np.arange(0, size * n + 1, n, dtype=np.int64)
        failed = _core.stl_rows(np.ascontiguousarray(rows).reshape(-1), offsets, settings, trend, seasons, residual, weights)
        found = _strengths(seasons.reshape(len(periods), size, n), residual.reshape(size, n))
        ok = np.ones(size, dtype=bool)
        ok[failed] = False
        positions = first + np.flatnonzero(finite)[ok]
        for k, i in enumerate(order):
            strengths[positions, i] = found[k][ok]
        measured[positions] = True
    return strengths, measured


# ---------------------------------------------------------------------------------------------
# Calendar candidates

_SECOND, _MINUTE, _HOUR, _DAY, _WEEK = 1.0, 60.0, 3600.0, 86400.0, 604800.0
_YEAR = 365.25 * _DAY
_CYCLE_NAMES = {_MINUTE: "minute", _HOUR: "hour", _DAY: "day", _WEEK: "week", _YEAR: "year"}
_ADJECTIVES = {"minute": "minutely", "hour": "hourly", "day": "daily", "week": "weekly", "year": "yearly"}
# Periods of calendar frequencies that are not a fixed number of seconds (base code before any
# "-" anchor), for one step, with the cycle's name; a multiple such as "2MS" divides them.
_CALENDAR_CYCLES: dict[str, tuple[tuple[float, str], ...]] = {
    **dict.fromkeys(("MS", "ME", "M", "BMS", "BME", "BM", "CBMS", "CBME"), ((12.0, "year"),)),
    **dict.fromkeys(("QS", "QE", "Q", "BQS", "BQE", "BQ"), ((4.0, "year"),)),
    **dict.fromkeys(("SMS", "SME", "SM"), ((24.0, "year"),)),
    "W": ((_YEAR / _WEEK, "year"),),
    "B": ((5.0, "week"), (5.0 * _YEAR / _WEEK, "year")),
    "C": ((5.0, "week"), (5.0 * _YEAR / _WEEK, "year")),
}
# The shortest calendar period offered, in samples: a cycle of fewer steps is too coarse to
# have a shape.
SHORTEST_CANDIDATE = 4
# The longest candidate tested, in samples. The strength fit evaluates each smoother at a tenth
# of its window and interpolates (R's jumps), so its cost grows with the length, not the
# period: two years of hourly data with the year (8,766) take about a second, two years of
# ten-minute data with the year (52,596) about eight. The bound keeps candidates like the year
# of minute data (525,960 samples a cycle, a series of a million samples at least) out of a
# default; such a candidate is named in a warning and can be passed as a period.
LONGEST_CANDIDATE = 100_000


@dataclasses.dataclass(frozen=True, slots=True)
class Candidate:
    """A calendar period offered by an index: its length in samples and the cycle's name."""

    period: float
    cycle: str


def calendar_candidates(index: Any) -> tuple[list[Candidate], str] | None:
    """The calendar periods an index's frequency offers, shortest first, and the frequency.

    A fixed step (seconds to days) offers the minute (for steps under a
    minute), the hour (steps under a quarter of an hour), the day, the week and the year, each
    when the step divides it (365.25 days for the year, whose period may be a fraction) and it
    is at least four steps long: ten-minute data get 6, 144, 1,008 and 52,596, hourly data 24,
    168 and 8,766, daily data 7 and 365.25. Calendar steps: business days 5 and 260.9, weekly
    52.18, semi-monthly 24, monthly 12, quarterly 4, a multiple dividing them ("2MS": 6);
    yearly data none. The frequency is the index's own or, failing that, the one pandas
    infers from its timestamps.
    """
    if index is None:
        return None
    from quorel._frequency import fixed_step_seconds, index_offset

    offset = index_offset(index)
    if offset is None:
        return None
    freq = str(getattr(index, "freqstr", None) or offset.freqstr)
    step = fixed_step_seconds(offset)
    candidates: list[Candidate] = []
    if step is not None:
        cycles = [_DAY, _WEEK, _YEAR]
        if step < 15 * _MINUTE + 1e-9:
            cycles.insert(0, _HOUR)
        if step < _MINUTE:
            cycles.insert(0, _MINUTE)
        for cycle in cycles:
            period = cycle / step
            whole = abs(period - round(period)) < 1e-9
            if period >= SHORTEST_CANDIDATE and (whole or cycle == _YEAR):
                candidates.append(Candidate(float(round(period)) if whole else period, _CYCLE_NAMES[cycle]))
    else:
        base = offset.rule_code.split("-", 1)[0]
        for period, name in _CALENDAR_CYCLES.get(base, ()):
            divided = period / offset.n
            if divided >= SHORTEST_CANDIDATE and (name == "year" or float(divided).is_integer()):
                candidates.append(Candidate(divided, name))
    return (candidates, freq) if candidates else None


# The strength a calendar season must reach to be kept: STRENGTH_FLOOR + STRENGTH_PER_CYCLE / c
# for c cycles in the series, at most STRENGTH_CEILING. A fixed pattern fitted to noise takes a
# share of its variance that falls like 1 / c (white noise: 1 / c on average; red noise up to
# about 1.7 / c, since the trend cannot take what varies within a cycle), so a single threshold
# either keeps noise seen twice (strengths up to 0.84) or drops real seasons seen often (the
# weekly cycle of 21 weeks of hourly electricity demand: 0.36). Calibrated by
# bench/study_periods.py on noise of every kind tried (white, AR(1) up to phi 0.95, random walks
# with and without drift, linear and exponential trends plus noise; 100 seeds each) on monthly,
# quarterly, weekly, daily, hourly and ten-minute indexes with 2 to 1,008 cycles: 1 of 20,700
# strengths reached the threshold for its cycles. Real seasons keep theirs with room: monthly
# CO2 0.98, electrical equipment 0.90, Nino 1+2 temperatures 0.93 (thresholds 0.24 to 0.32),
# weekly CO2's year 0.90 (0.26), hourly electricity demand's day 0.71 (0.22) and week 0.36
# (0.32); a sine season in AR(1) noise at a season-to-noise ratio of 1 is kept with 10 cycles,
# at 5 with 3 cycles.
STRENGTH_FLOOR = 0.2
STRENGTH_PER_CYCLE = 2.6
STRENGTH_CEILING = 0.95


def strength_threshold(cycles: float) -> float:
    """The seasonal strength a calendar season seen ``cycles`` times must reach to be kept."""
    return min(STRENGTH_CEILING, STRENGTH_FLOOR + STRENGTH_PER_CYCLE / cycles)


@dataclasses.dataclass(frozen=True, slots=True)
class CalendarEvidence:
    """The calendar periods kept for a series and the sentence that records why."""

    periods: list[float | int]
    source: str


def _shown(period: float) -> str:
    return f"{period:.6g}"


def tested_periods(index: Any, n: int) -> list[int]:
    """The periods (rounded to whole samples) whose strengths :func:`calendar_evidence` measures
    for a series of ``n`` samples with ``index``, in the order it expects them; empty when it
    measures none."""
    offered = calendar_candidates(index)
    return [] if offered is None else [_fitted(c) for c in _tested(offered[0], n)]


def _tested(candidates: list[Candidate], n: int) -> list[Candidate]:
    """The candidates whose strength is measured: fitting twice in ``n`` samples, at most
    :data:`LONGEST_CANDIDATE` long."""
    return [c for c in candidates if 2 * c.period <= n and c.period <= LONGEST_CANDIDATE]


def _fitted(candidate: Candidate) -> int:
    """A candidate's period in the strength fit (a fraction rounded)."""
    return max(2, round(candidate.period))


def calendar_evidence(
    values: FloatArray, index: Any, *, stacklevel: int = 4, strengths: list[float] | None = None
) -> CalendarEvidence | None:
    """The calendar periods of the index that the series' seasonal strength supports.

    Candidates (:func:`calendar_candidates`) that fit twice are tested together by
    :func:`seasonal_strength` (a fractional period rounded for the fit) and kept when their
    strength is at least :func:`strength_threshold` of their number of cycles. A candidate that the series covers once
    but not twice, one longer than :data:`LONGEST_CANDIDATE` samples and one whose strength is
    too low each give a ``UserWarning`` that names it. Returns None when the index offers no
    calendar or no candidate fits twice (the caller then falls back on the spectrum).
    ``strengths``, when given, are those :func:`seasonal_strength` gives the series for
    :func:`tested_periods` (measured with other series' by :func:`seasonal_strength_rows`).

    Raises
    ------
    ValueError
        If candidates were tested and none is strong enough.
    """
    offered = calendar_candidates(index)
    if offered is None:
        return None
    candidates, freq = offered
    n = values.shape[0]
    fitting = _tested(candidates, n)
    once = [c for c in candidates if c.period <= n < 2 * c.period]
    costly = [c for c in candidates if 2 * c.period <= n and c.period > LONGEST_CANDIDATE]
    for c in once:
        if fitting:
            warnings.warn(
                f"the index frequency {freq!r} implies a {_ADJECTIVES[c.cycle]} period of {_shown(c.period)} samples, but {n} samples "
                "hold fewer than two cycles of it; it is left out.",
                UserWarning, stacklevel=stacklevel,
            )
    for c in costly:
        warnings.warn(
            f"the {_ADJECTIVES[c.cycle]} period of {_shown(c.period)} samples that the index frequency {freq!r} implies is longer than "
            f"{LONGEST_CANDIDATE} samples and is not tested; pass it as period to fit it.",
            UserWarning, stacklevel=stacklevel,
        )
    if not fitting:
        return None
    if strengths is None:
        strengths = seasonal_strength(values, [_fitted(c) for c in fitting])
    needed = [strength_threshold(n / c.period) for c in fitting]
    tested = list(zip(fitting, strengths, needed, strict=True))
    kept = [(c, s) for c, s, t in tested if s >= t]
    dropped = [(c, s, t) for c, s, t in tested if s < t]
    if not kept:
        listed = ", ".join(f"{c.cycle} {_shown(c.period)}: {s:.2f} < {t:.2f}" for c, s, t in dropped)
        raise ValueError(
            f"no seasonal period was found in y: the calendar periods of the index frequency {freq!r} are too weak "
            f"(seasonal strength against the threshold for their number of cycles: {listed}); pass a period if you know one."
        )
    for c, s, t in dropped:
        warnings.warn(
            f"the {_ADJECTIVES[c.cycle]} period of {_shown(c.period)} samples that the index frequency {freq!r} implies is left out: "
            f"its seasonal strength is {s:.2f}, below the {t:.2f} that {n / c.period:.3g} cycles need.",
            UserWarning, stacklevel=stacklevel,
        )
    periods = sorted({int(c.period) if float(c.period).is_integer() else c.period for c, _ in kept})
    shown = ", ".join(f"{_shown(c.period)} ({c.cycle}) {s:.2f}" for c, s in kept)
    return CalendarEvidence(periods, f"index frequency {freq!r}, seasonal strength {shown}")
