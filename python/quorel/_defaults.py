"""Settings: checking the values a caller gives, and deriving the ones left out.

Every check raises a ValueError that names the parameter, the value given and what is allowed;
nothing is clamped silently. Defaults that depend on the data (the period) or on its length
(window sizes, ranks) are derived here, and each rule is stated in the docstring of the function
that applies it, so the reader of ``params`` can tell where a value came from.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]

# Solver names accepted for SSA and MSSA; "auto" is resolved by ``resolve_solver``.
SOLVERS = ("auto", "exact", "fast", "lanczos")


# "auto" keeps the dense exact solver only for trajectory matrices of fewer than this many
# entries and takes the matrix-free Lanczos solver from there on. Measured with the default
# window and rank (periods 7, 12 and 24, one BLAS thread, N from 40 to 10^4): below about
# 8,000 entries the dense SVD is as fast as Lanczos or up to twice as fast (high rank for
# the window); from 10^4 entries Lanczos is 1.3 to 2 times faster, at N = 730 (L = 119) 10 to
# 14 times and at N = 10^4 13 to 17 times.
AUTO_DENSE_LIMIT_CELLS = 8192


def resolve_solver(solver: str, rows: int, cols: int) -> str:
    """The solver that ``solver="auto"`` stands for, or the solver itself.

    ``"auto"`` is ``"exact"`` while the rows x cols trajectory matrix has fewer than 8192
    entries and ``"lanczos"`` from there on (it never forms the matrix).
    """
    if solver != "auto":
        return solver
    return "exact" if rows * cols < AUTO_DENSE_LIMIT_CELLS else "lanczos"


# ---------------------------------------------------------------------------------------------
# Checks


# The largest count a native kernel takes (a 32-bit int); whole numbers without an upper bound
# of their own are checked against it, so that a larger one is a sentence and not a binding error.
LARGEST_COUNT = 2**31 - 1


def whole(name: str, value: object, low: int, high: int | None = None, why: str = "") -> int:
    """``value`` as an int if it is a whole number (not bool, not float) within [low, high].

    Without ``high`` the bound is :data:`LARGEST_COUNT`.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        if isinstance(value, numbers.Real) and not isinstance(value, bool):
            try:
                as_float = float(value)
            except (OverflowError, ValueError, TypeError):
                as_float = math.nan
            hint = f"; pass {int(as_float)}" if math.isfinite(as_float) and as_float.is_integer() else ""
            raise ValueError(f"{name} must be a whole number (an int), got {_show(value)} (a {type(value).__name__}){hint}.")
        raise ValueError(f"{name} must be a whole number (an int), got {_show(value)}.")
    number = int(value)
    if high is None and number > LARGEST_COUNT:
        raise ValueError(f"{name} must be at most {LARGEST_COUNT} (the largest count a kernel takes), got {_show(number)}.")
    if number < low or (high is not None and number > high):
        allowed = f">= {low}" if high is None else f"between {low} and {high}"
        raise ValueError(f"{name} must be {allowed}{why}, got {_show(number)}.")
    return number


def real(
    name: str, value: object, low: float | None = None, high: float | None = None, *, open_low: bool = False
) -> float:
    """``value`` as a finite float within the given bounds."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, got {_show(value)}.")
    try:
        number = float(value)
    except (OverflowError, ValueError, TypeError):
        number = math.inf  # an int or fraction beyond the float range: out of every bound
    too_low = low is not None and (number <= low if open_low else number < low)
    if not math.isfinite(number) or too_low or (high is not None and number > high):
        bounds = []
        if low is not None:
            bounds.append(f"{'>' if open_low else '>='} {low:g}")
        if high is not None:
            bounds.append(f"<= {high:g}")
        shown = repr(number) if math.isfinite(number) or not isinstance(value, numbers.Rational) else _show(value)
        raise ValueError(f"{name} must be a finite number{' ' + ' and '.join(bounds) if bounds else ''}, got {shown}.")
    return number


def flag(name: str, value: object) -> bool:
    """``value`` as a bool; only True, False and NumPy booleans are accepted."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise ValueError(f"{name} must be True or False, got {_show(value)}.")


def choice(name: str, value: object, allowed: Sequence[str]) -> str:
    """``value`` if it is one of the allowed strings."""
    if isinstance(value, str) and value in allowed:
        return value
    listed = ", ".join(repr(a) for a in allowed)
    raise ValueError(f"{name} must be one of {listed}, got {_show(value)}.")


def index_list(name: str, value: object, count: int) -> list[int]:
    """A list of distinct component indices, each in [0, count)."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence | range | np.ndarray):
        raise ValueError(f"{name} must be a list of component indices, got {_show(value)}.")
    indices = [whole(f"{name}[{i}]", v, 0, count - 1, f" (there are {count} components)") for i, v in enumerate(value)]
    if len(set(indices)) != len(indices):
        raise ValueError(f"{name} must not repeat a component, got {indices}.")
    return indices


def given(params: Mapping[str, object], name: str, default: object) -> object:
    """The caller's value of ``name``, or ``default`` when it is absent or None."""
    value = params.get(name)
    return default if value is None else value


DEFAULT_SEED = 42


def seed(params: Mapping[str, object]) -> int:
    """The seed of a seeded method: a 32-bit unsigned integer, 42 unless given."""
    return whole("seed", given(params, "seed", DEFAULT_SEED), 0, 2**32 - 1)


def period_bound(n: int) -> int:
    """The longest period that fits twice into a series of n samples."""
    return n // 2


def check_period(value: object, n: int) -> int:
    """A period given by the caller: a whole number of samples, at least 2 and at most n // 2."""
    if n < 4:
        raise ValueError(f"y must have at least 4 samples to hold two cycles of a period, got {n}.")
    return whole("period", value, 2, period_bound(n), f" (two cycles must fit in len(y) = {n})")


def check_period_number(value: object, n: int) -> float | int:
    """A period that may be a fraction of a sample (365.25 days): a number >= 2 that fits twice in n."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, numbers.Integral)):
        if n < 4:
            raise ValueError(f"y must have at least 4 samples to hold two cycles of a period, got {n}.")
        number = float(value)
        if not math.isfinite(number) or number < 2.0 or 2.0 * number > n:
            raise ValueError(f"period must be between 2 and {n / 2:g} (two cycles must fit in len(y) = {n}), got {value!r}.")
        return int(number) if number.is_integer() else number
    return check_period(value, n)


def check_ma_window(value: object, n: int, period: int) -> int:
    """A moving-average window that leaves at least one period of samples with a full window."""
    largest = (n - period) // 2 * 2 + 1
    return whole("window", value, 1, largest, f" (with period {period}, a full window must cover {period} of len(y) = {n} samples)")


# ---------------------------------------------------------------------------------------------
# Sizes derived from the length and the period


def default_ssa_window(n: int, period: int) -> int:
    """The largest multiple of the period <= min(n // 2, max(2 period, 120)).

    A multiple of the period lets each seasonal harmonic be captured by a clean pair of
    components; half the length is the usual bound (the trajectory matrix is then as square as
    it gets); the cap keeps the decomposition of long series cheap (10 years of monthly data,
    17 weeks of daily data) without losing the season.
    """
    limit = min(n // 2, max(2 * period, 120))
    return max(2, round(limit // period * period))


def default_ssa_rank(window: int, n_lags: int, period: int) -> int:
    """Period + 2, between 4 and 24.

    Two components per seasonal harmonic, plus the trend.
    """
    return min(window, n_lags, max(4, min(round(period) + 2, 24)))


def check_ssa_window(value: object, n: int) -> int:
    """An SSA embedding window: 2 <= window <= n - 2 (at least 3 lagged copies)."""
    return whole("window", value, 2, n - 2, f" (len(y) = {n})")


def default_vmd_modes(period: int) -> int:
    """2 + min(period // 2, 3).

    A trend mode, one per seasonal harmonic up to the third, and one for the rest.
    """
    return 2 + min(int(period) // 2, 3)


def default_gabor_window(n: int, period: int) -> int:
    """4 x period, at most n.

    Frames of four periods: a frequency resolution of a quarter of the seasonal frequency.
    """
    return min(round(4 * period), n)


def _show(value: object) -> str:
    """A short description of a value for an error message: never a whole array."""
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape}"
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 10**40:
        return f"an int of about {int(value.bit_length() * math.log10(2)) + 1} digits"
    try:
        text = repr(value)
    except Exception:  # a broken __repr__ must not replace the message  # noqa: BLE001
        text = ""
    return text if text and len(text) <= 60 else f"a {type(value).__name__}"


# ---------------------------------------------------------------------------------------------
# The period


@dataclasses.dataclass(frozen=True, slots=True)
class Period:
    """A period in samples and how it was found (recorded in ``params["period_source"]``)."""

    value: int
    source: str


def period_from_spectrum(values: FloatArray) -> Period:
    """The period of a cycle that stands out from the series' own background spectrum.

    The test (a Hann-tapered periodogram of the series less its cubic trend against a fitted
    AR(1) spectrum, 1 % after the correction over frequencies, the fundamental of the strongest
    peak) is :func:`quorel._evidence.spectral_peak`.

    Raises
    ------
    ValueError
        If the series has fewer than 8 samples, no variation beyond its trend, or no
        significant periodic peak.
    """
    from quorel import _evidence

    period, source = _evidence.spectral_period(values)
    return Period(period, source)


def resolve_periods(values: FloatArray, index: Any = None, strengths: list[float] | None = None) -> tuple[list[float | int], str]:
    """The calendar periods of the index that fit twice and show enough seasonal strength, else a
    significant spectral peak.

    ``strengths``, when given, are the series' seasonal strengths for the calendar's tested
    periods, measured already (:func:`quorel._evidence.seasonal_strength_rows`).

    Every calendar candidate of the index that fits twice and whose seasonal strength passes its
    threshold (:func:`quorel._evidence.calendar_evidence`); else the period of the spectrum's peak
    that stands out from its red-noise background (:func:`period_from_spectrum`).
    """
    from quorel import _evidence

    n = values.shape[0]
    evidence = _evidence.calendar_evidence(values, index, strengths=strengths)
    if evidence is not None:
        return evidence.periods, evidence.source
    offered = _evidence.calendar_candidates(index)
    if offered is not None:
        import warnings

        candidates, freq = offered
        warnings.warn(
            f"the index frequency {freq!r} implies period {candidates[0].period:.6g}, but {n} samples "
            "hold fewer than two cycles of it; the period is taken from the spectrum instead.",
            UserWarning,
            stacklevel=3,
        )
    found = period_from_spectrum(values)
    return [found.value], found.source


def harmonic_distance(frequency: float | FloatArray, period: int) -> Any:
    """Distance (cycles per sample) from a frequency to the nearest harmonic h / period, h >= 1."""
    nearest = np.maximum(1.0, np.round(np.asarray(frequency) * period))
    return np.abs(np.asarray(frequency) - nearest / period)
