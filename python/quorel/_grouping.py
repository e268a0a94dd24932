"""Components grouped by frequency: trend below a fraction of the seasonal frequency, season near a harmonic.

SSA components, VMD modes and Gabor clusters are grouped by these rules.
"""

from __future__ import annotations

import numpy as np

from quorel import _core
from quorel import _defaults as d
from quorel._method import FloatArray, listed

# Components whose dominant frequency is below a quarter of the seasonal frequency (cycles longer
# than four periods) form the trend: the native grouping's bound, read from the core library.
TREND_FREQUENCY_RATIO: float = _core.TREND_FREQUENCY_RATIO


def harmonic_tolerance(period: int, n: int) -> float:
    """How far (cycles per sample) a component may lie from a harmonic k / period to be season.

    A tenth of the seasonal frequency, but at least 1.5 periodogram bins of the series so that
    a short series' coarse frequency grid does not miss its own season.
    """
    return max(0.1 / period, 1.5 / n)


# Rows are transformed together, in blocks of about this many values: a call per row costs more
# than the transform of a short row, and all rows at once would double a long series' memory.
SPECTRUM_BLOCK_VALUES = 1 << 18


def dominant_frequencies(components: FloatArray) -> FloatArray:
    """Frequency (cycles per sample) of the strongest periodogram bin, bin 0 included, per row."""
    n = components.shape[-1]
    rows = components.reshape(-1, n)
    block = max(1, SPECTRUM_BLOCK_VALUES // max(1, n))
    peaks = np.zeros(rows.shape[0])
    for first in range(0, rows.shape[0], block):
        spectra = np.fft.rfft(rows[first : first + block], axis=1)
        peaks[first : first + block] = np.argmax(np.abs(spectra), axis=1)
    frequencies: FloatArray = peaks.reshape(components.shape[:-1]) / n
    return frequencies


def group_by_frequency(
    frequencies: FloatArray, periods: int | list[int], n: int, exclude: frozenset[int] = frozenset()
) -> tuple[list[int], list[int]]:
    """Trend: below a quarter of the (longest) seasonal frequency; season: near a harmonic of a period.

    A component is seasonal when it lies within ``harmonic_tolerance`` of a harmonic k / period
    of one of the periods.
    """
    periods = listed(periods)
    trend, season = [], []
    near = np.zeros(frequencies.shape, dtype=bool)
    for period in periods:
        near |= d.harmonic_distance(frequencies, period) <= harmonic_tolerance(period, n)
    for k, frequency in enumerate(frequencies.tolist()):
        if k in exclude:
            continue
        if frequency < TREND_FREQUENCY_RATIO / max(periods):
            trend.append(k)
        elif near[k]:
            season.append(k)
    return trend, season


def trend_components(frequencies: FloatArray, periods: int | list[int], n: int, exclude: frozenset[int]) -> list[int]:
    """Components below a quarter of the seasonal frequency.

    (The trend of :func:`group_by_frequency`.)
    """
    return group_by_frequency(frequencies, periods, n, exclude)[0]


def season_components(frequencies: FloatArray, periods: int | list[int], n: int, exclude: frozenset[int]) -> list[int]:
    """Components within max(0.1 / period, 1.5 / n) of a harmonic.

    (The season of :func:`group_by_frequency`.)
    """
    return group_by_frequency(frequencies, periods, n, exclude)[1]


def harmonic_families(frequencies: FloatArray, periods: list[int], n: int, chosen: list[int]) -> dict[int, list[int]]:
    """The chosen seasonal components by period: each joins the period of the harmonic it is nearest.

    Distances count in units of each period's tolerance, so that a frequency that is a harmonic
    of two periods (1/24 for periods 24 and 168) goes to the shorter, which is tried first.
    """
    families: dict[int, list[int]] = {q: [] for q in periods}
    for k in chosen:
        distances = [float(d.harmonic_distance(frequencies[k], q)) / harmonic_tolerance(q, n) for q in periods]
        families[periods[int(np.argmin(distances))]].append(k)
    return families



def sum_components(components: FloatArray, chosen: list[int]) -> FloatArray:
    """The chosen components added in the order given, starting from zeros."""
    total = np.zeros(components.shape[1:])
    for k in chosen:
        total += components[k]
    return total

