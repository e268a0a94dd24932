"""Scaling: every method's arithmetic on values within a range where nothing overflows or underflows."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from quorel._inputs import all_finite
from quorel._method import FloatArray

if TYPE_CHECKING:
    from quorel._method import Method
    from quorel._result import RawDecomposition

# Within this range of largest magnitudes no method's arithmetic comes near overflow or
# underflow: squares and sums of squares over 2**40 samples stay far inside float64, and
# single-precision spectra (2**-126 to 2**128) keep their full precision. Outside it the values
# are decomposed multiplied by a power of two, which is exact, and the parts multiplied back.
SCALE_LOW = 2.0**-64
SCALE_HIGH = 2.0**64

def scale_exponent(values: FloatArray) -> int:
    """The power of two the values are decomposed multiplied by: 0 when their largest
    magnitude lies in [2**-64, 2**64] (or they are all zero), else the k for which
    ``2**k * max|y|`` lies in [0.5, 1)."""
    if values.size == 0 or np.isnan(values).all():
        return 0
    largest = max(abs(float(np.nanmax(values))), abs(float(np.nanmin(values))))  # gaps a method fills stay NaN
    if largest == 0.0 or SCALE_LOW <= largest <= SCALE_HIGH or not math.isfinite(largest):
        return 0
    return -math.frexp(largest)[1]


def any_scaled(values: FloatArray, offsets: NDArray[np.int64]) -> bool:
    """Whether any series of a batch (``values[offsets[i]:offsets[i + 1]]``) is decomposed
    scaled (see :func:`scale_exponent`); non-finite values count as not scaled."""
    starts = offsets[:-1][np.diff(offsets) > 0]
    if starts.size == 0:
        return False
    with np.errstate(invalid="ignore"):
        largest = np.maximum(np.abs(np.maximum.reduceat(values, starts)), np.abs(np.minimum.reduceat(values, starts)))
    return bool(np.any((largest > SCALE_HIGH) | ((largest < SCALE_LOW) & (largest > 0.0))))


def compute_scaled(row: Method, values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    """``compute(values, settings)`` on values brought into a range where no arithmetic
    overflows or underflows, with the parts scaled back, and refused when a part is still
    not finite.

    Parameters
    ----------
    row : Method
        The method: its compute stage, and which of its components and params are in the
        data's units.
    values : ndarray of float64
        The prepared (finite) series.
    settings : mapping
        The resolved settings.

    Returns
    -------
    RawDecomposition
        As ``compute`` returns it; when the values were scaled, the parts (``seasons`` and
        ``observed`` included), the components in the data's units and ``singular_values`` are
        scaled back and ``params["scale_exponent"]`` records the k of the factor 2**k the values
        were decomposed multiplied by. Values under a multiplicative model or a Box-Cox
        transform are never scaled.

    Raises
    ------
    ValueError
        If trend, season or residual hold a value that is not finite: the settings drive the
        method's arithmetic beyond the float64 range, or the values lie so close to the
        float64 limit that the parts exceed it.
    """
    # A multiplicative model or a Box-Cox transform decomposes a nonlinear function of the
    # values, which a factor would change: those are decomposed as given (logarithms do not
    # overflow; a transform that does is refused below).
    transformed = settings.get("model") == "multiplicative" or settings.get("lmbda") is not None
    exponent = 0 if transformed else scale_exponent(values)
    # Whether the arithmetic overflowed is settled by the parts below, with a sentence.
    with np.errstate(over="ignore", invalid="ignore"):
        raw = row.compute(values if exponent == 0 else np.ldexp(values, exponent), settings)
    if not _parts_finite(raw):
        shown = ", ".join(
            f"{name}={value!r}" for name, value in settings.items()
            if isinstance(value, (int, float)) and not isinstance(value, bool) and name != "seed"
        )
        raise ValueError(
            f"method {row.name!r} cannot decompose y with these settings ({shown}): its arithmetic overflows and "
            "the parts would not be finite; bring the settings into their usual range."
        )
    if exponent != 0:
        with np.errstate(over="ignore"):
            raw = _unscale(raw, exponent, row)
        if not _parts_finite(raw):
            largest = max(abs(float(np.nanmax(values))), abs(float(np.nanmin(values))))
            raise ValueError(
                f"y's largest magnitude {largest:.3g} is too close to the float64 limit for method {row.name!r}: "
                "its parts would exceed 1.8e308; divide y by a constant first."
            )
    return raw


def _unscale(raw: RawDecomposition, exponent: int, row: Method) -> RawDecomposition:
    def back(part: Any) -> Any:
        return np.ldexp(part, -exponent)

    components = {
        name: part if name in row.unitless_components or not isinstance(part, np.ndarray) else back(part)
        for name, part in raw.components.items()
    }
    params = dict(raw.params)
    for name in row.data_unit_params & params.keys():
        params[name] = back(np.asarray(params[name], dtype=np.float64)).tolist()
    params["scale_exponent"] = exponent
    return dataclasses.replace(
        raw, trend=back(raw.trend), season=back(raw.season), residual=back(raw.residual),
        components=components, params=params,
        seasons=None if raw.seasons is None else {key: back(part) for key, part in raw.seasons.items()},
        observed=None if raw.observed is None else back(raw.observed),
    )


def _parts_finite(raw: RawDecomposition) -> bool:
    return all_finite(raw.trend) and all_finite(raw.season) and all_finite(raw.residual)
