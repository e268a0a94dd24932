"""The periods a method fits: the caller's, else the calendar's, else the spectrum's.

Every method takes one period or a list; ``settings["period"]`` is a number for one period and
an ascending list for several.
"""

from __future__ import annotations

import dataclasses
from typing import Any

from quorel import _params as p
from quorel._method import FloatArray


@dataclasses.dataclass(frozen=True, slots=True)
class DerivedPeriods:
    """The periods derived for one series (:func:`derive_periods`), passed back as its
    ``period`` so that a caller resolving many series can share what depends on the periods
    and the length alone; they are recorded as derived, with their source."""

    periods: tuple[Any, ...]
    source: str


def derive_periods(values: FloatArray, index: Any, strengths: list[float] | None = None) -> DerivedPeriods:
    """The periods a series gets when none is given: its index's calendar, else its spectrum
    (``strengths``: its calendar strengths when measured already, with other series')."""
    periods, source = p.PERIOD.derived(values, index, strengths)
    return DerivedPeriods(tuple(periods), source)


def resolve_periods(value: object, values: FloatArray, index: Any, *, whole: bool = False) -> tuple[list[Any], str]:
    """The periods to use (ascending) and where they came from.

    Methods that fit whole cycles (std, stdr, ma, stl) pass ``whole=True``: a period of 365.25
    samples is rounded for them, and the source says so; the others work in frequency and take
    it as it is.
    """
    n = values.shape[0]
    periods: list[Any]
    if isinstance(value, DerivedPeriods):
        periods, source = list(value.periods), value.source
    elif value is not None:
        periods, source = p.PERIOD.check(value, size=n), "given"
    else:
        periods, source = p.PERIOD.derived(values, index)
    fractions = [q for q in periods if not float(q).is_integer()]
    if whole and fractions:
        rounded = sorted({max(2, round(q)) for q in periods})
        if len(rounded) != len(periods) or any(2 * q > n for q in rounded):
            raise ValueError(f"period {fractions[0]!r} must round to a whole number of samples that fits twice and differs from the others.")
        source += f", {' and '.join(f'{q:.6g}' for q in fractions)} rounded"
        periods = rounded
    return periods, source

