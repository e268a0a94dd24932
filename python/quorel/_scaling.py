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
        If trend, season or residual hold a value that is not finite, or do not add up (multiply
        up, for a multiplicative model) to the series within ``IDENTITY_TOLERANCE`` of its
        largest magnitude (of each value): the settings drive the method's arithmetic beyond
        the float64 range or make it diverge, or the values lie so close to the float64 limit
        that the parts exceed it.
    """
    # A multiplicative model or a Box-Cox transform decomposes a nonlinear function of the
    # values, which a factor would change: those are decomposed as given (logarithms do not
    # overflow; a transform that does is refused below).
    transformed = settings.get("model") == "multiplicative" or settings.get("lmbda") is not None
    exponent = 0 if transformed else scale_exponent(values)
    scaled = values if exponent == 0 else np.ldexp(values, exponent)
    # Whether the arithmetic overflowed or lost the data is settled by the parts below, with a sentence.
    with np.errstate(over="ignore", invalid="ignore"):
        raw = row.compute(scaled, settings)
    fault = parts_fault(raw, scaled, multiplicative=settings.get("model") == "multiplicative")
    if fault is not None:
        shown = ", ".join(
            f"{name}={value!r}" for name, value in settings.items()
            if isinstance(value, (int, float)) and not isinstance(value, bool) and name != "seed"
        )
        raise ValueError(
            f"method {row.name!r} cannot decompose y with these settings ({shown}): its arithmetic {fault}; "
            "bring the settings into their usual range."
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


# How far the parts may miss the series they decompose: a share of the series' largest
# magnitude (additive) or of each value (multiplicative). Rounding stays far below it unless
# the parts are more than about 10**7 times larger than the data and cancel, which loses the
# data's own digits; a diverging method (a multiplier step that grows without bound) misses by
# the whole series.
IDENTITY_TOLERANCE = 1e-8


def parts_fault(raw: RawDecomposition, values: FloatArray, *, multiplicative: bool) -> str | None:
    """None when trend, season and residual are finite and add up (multiply up, for a
    multiplicative model) to the series decomposed; else what is wrong, as the end of a
    sentence.

    The series decomposed is ``raw.observed`` when the method gives it (a transformed series,
    gaps it estimated), else ``values``.
    """
    if not _parts_finite(raw):
        return "overflows and the parts would not be finite"
    observed = values if raw.observed is None else raw.observed
    with np.errstate(over="ignore", invalid="ignore"):
        if multiplicative:
            miss = np.abs(raw.trend * raw.season * raw.residual - observed)
            bound = IDENTITY_TOLERANCE * np.abs(observed)
            if bool(np.all(miss <= bound + _TINY)):
                return None
            worst = float(np.max(np.divide(miss, np.abs(observed), out=np.full(miss.shape, np.inf), where=observed != 0)))
            return f"diverges: the factors multiply up to values that miss y by up to {100 * worst:.3g} % of a value"
        # The sum is taken in units of a power of two near the largest term, so that it cannot overflow.
        largest = max(float(np.max(np.abs(part), initial=0.0)) for part in (observed, raw.trend, raw.season, raw.residual))
        shift = -math.frexp(largest)[1] if largest > 0.0 else 0
        total = np.ldexp(raw.trend, shift) + np.ldexp(raw.season, shift) + np.ldexp(raw.residual, shift)
        miss_scaled = float(np.max(np.abs(total - np.ldexp(observed, shift)), initial=0.0))
    size = math.ldexp(float(np.max(np.abs(observed), initial=0.0)), shift)
    if miss_scaled <= IDENTITY_TOLERANCE * size + _TINY:
        return None
    share = "all" if size == 0.0 else f"{100 * miss_scaled / size:.3g} %"
    return f"diverges: the parts add up to values that miss y by up to {share} of its largest magnitude"


_TINY = 4 * float(np.finfo(np.float64).smallest_subnormal)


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
