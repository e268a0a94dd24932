"""Continuing a series past its ends (line plus season), for smoothers and transforms that run past them."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

from quorel._method import FloatArray


def extend_ends(values: FloatArray, left: int, right: int, period: int) -> FloatArray:
    """The series continued ``left`` samples before and ``right`` after: line plus season.

    At each end a line and a season of the given period (one level per phase) are fitted by
    least squares to the last two periods (or to the whole series, if shorter) and continued.
    A smoother that runs past the ends then sees the level go on and the season keep its
    phase, so its trend neither bends towards the end samples nor follows the season there, as
    it does with truncated windows or a reflection about the end samples.
    """
    n = values.shape[0]
    span = min(n, 2 * period)
    pieces = [values]
    if left > 0:
        pieces.insert(0, line_and_season(values[:span], period, -np.arange(left, 0, -1)))
    if right > 0:
        pieces.append(line_and_season(values[n - span :], period, np.arange(span, span + right)))
    extended: FloatArray = np.concatenate(pieces)
    return extended


def line_and_season(segment: FloatArray, period: int, at: NDArray[np.int64]) -> FloatArray:
    """A line plus one level per phase fitted to ``segment`` by least squares, evaluated at
    positions ``at`` of it (integers, any sign).

    The least-squares fit has a closed form: the slope is the within-phase regression
    ``sum (t - mean_p t)(y - mean_p y) / sum (t - mean_p t)**2`` (``mean_p`` the mean over the
    samples of t's phase) and each phase's level is ``mean_p y - slope * mean_p t``. Every sum
    runs in a fixed order (sample order within a phase, exactly rounded across phases), so the
    result has the same bits whatever the machine's BLAS threads or other threads do, which a
    library least-squares solver does not promise.

    When no phase holds two samples (a segment of at most one period) the slope is not
    determined by the data: it is taken as zero, so the segment's last cycle repeats; a phase
    with no sample at all takes the segment's mean.
    """
    n = segment.shape[0]
    t = np.arange(n)
    phases = t % period
    counts = np.bincount(phases, minlength=period).astype(np.float64)
    seen = counts > 0
    t_sums = np.bincount(phases, weights=t.astype(np.float64), minlength=period)
    y_sums = np.bincount(phases, weights=segment, minlength=period)
    t_means = np.divide(t_sums, counts, out=np.zeros(period), where=seen)
    y_means = np.divide(y_sums, counts, out=np.zeros(period), where=seen)
    dt = t - t_means[phases]
    dy = segment - y_means[phases]
    # Sample order within each phase (bincount adds in index order), then an exactly rounded sum.
    numerator = math.fsum(np.bincount(phases, weights=dt * dy, minlength=period).tolist())
    denominator = math.fsum(np.bincount(phases, weights=dt * dt, minlength=period).tolist())
    slope = numerator / denominator if denominator > 0.0 else 0.0
    levels = y_means - slope * t_means
    if not seen.all():
        levels[~seen] = math.fsum(segment.tolist()) / n
    at = np.asarray(at)
    continued: FloatArray = slope * at + levels[at % period]
    return continued
