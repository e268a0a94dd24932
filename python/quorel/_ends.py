"""Continuing a series past its ends (line plus season), for smoothers and transforms that run past them."""

from __future__ import annotations

from typing import Any

import numpy as np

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
        pieces.insert(0, _line_and_season(values[:span], period, -np.arange(left, 0, -1)))
    if right > 0:
        pieces.append(_line_and_season(values[n - span :], period, np.arange(span, span + right)))
    extended: FloatArray = np.concatenate(pieces)
    return extended


def _line_and_season(segment: FloatArray, period: int, at: Any) -> FloatArray:
    """A line plus one level per phase fitted to ``segment``, evaluated at positions ``at`` of it."""
    t = np.arange(segment.shape[0])
    phases = np.eye(period)[t % period]
    coefficients, *_ = np.linalg.lstsq(np.column_stack([t, phases]), segment, rcond=None)
    continued: FloatArray = coefficients[0] * at + coefficients[1:][np.asarray(at) % period]
    return continued

