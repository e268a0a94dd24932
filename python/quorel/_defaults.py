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


def whole(name: str, value: object, low: int, high: int | None = None, why: str = "") -> int:
    """``value`` as an int if it is a whole number (not bool, not float) within [low, high]."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        if isinstance(value, numbers.Real) and not isinstance(value, bool):
            hint = f"; pass {int(float(value))}" if float(value).is_integer() else ""
            raise ValueError(f"{name} must be a whole number (an int), got {value!r} (a float){hint}.")
        raise ValueError(f"{name} must be a whole number (an int), got {_show(value)}.")
    number = int(value)
    if number < low or (high is not None and number > high):
        allowed = f">= {low}" if high is None else f"between {low} and {high}"
        raise ValueError(f"{name} must be {allowed}{why}, got {number}.")
    return number


def real(
    name: str, value: object, low: float | None = None, high: float | None = None, *, open_low: bool = False
) -> float:
    """``value`` as a finite float within the given bounds."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, got {_show(value)}.")
    number = float(value)
    too_low = low is not None and (number <= low if open_low else number < low)
    if not math.isfinite(number) or too_low or (high is not None and number > high):
        bounds = []
        if low is not None:
            bounds.append(f"{'>' if open_low else '>='} {low:g}")
        if high is not None:
            bounds.append(f"<= {high:g}")
        raise ValueError(f"{name} must be a finite number{' ' + ' and '.join(bounds) if bounds else ''}, got {number!r}.")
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


def check_ma_window(value: object, n: int, period: int) -> int:
    """A moving-average window that leaves at least one period of samples with a full window."""
    largest = (n - period) // 2 * 2 + 1
    return whole("window", value, 1, largest, f" (with period {period}, a full window must cover {period} of len(y) = {n} samples)")


# ---------------------------------------------------------------------------------------------
# Sizes derived from the length and the period


def default_ssa_window(n: int, period: int) -> int:
    """The largest multiple of the period that is at most n // 2 and at most max(2 period, 120).

    A multiple of the period lets each seasonal harmonic be captured by a clean pair of
    components; half the length is the usual bound (the trajectory matrix is then as square as
    it gets); the cap keeps the decomposition of long series cheap (10 years of monthly data,
    17 weeks of daily data) without losing the season.
    """
    limit = min(n // 2, max(2 * period, 120))
    return max(2, limit // period * period)


def default_ssa_rank(window: int, n_lags: int, period: int) -> int:
    """period + 2 components (two per seasonal harmonic, plus the trend), between 4 and 24."""
    return min(window, n_lags, max(4, min(period + 2, 24)))


def check_ssa_window(value: object, n: int) -> int:
    """An SSA embedding window: 2 <= window <= n - 2 (at least 3 lagged copies)."""
    return whole("window", value, 2, n - 2, f" (len(y) = {n})")


def default_vmd_modes(period: int) -> int:
    """A trend mode, one per seasonal harmonic up to the third, and one for the rest."""
    return 2 + min(period // 2, 3)


def default_gabor_window(n: int, period: int) -> int:
    """Frames of four periods (frequency resolution a quarter of the seasonal frequency), at most n."""
    return min(4 * period, n)


def _show(value: object) -> str:
    """A short description of a value for an error message: never a whole array."""
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape}"
    text = repr(value)
    return text if len(text) <= 60 else f"a {type(value).__name__}"


# ---------------------------------------------------------------------------------------------
# The period

# Seasonal period implied by a pandas frequency's base code (before any "-" anchor); a multiple
# such as "2h" divides it. Annual and coarser data have no period within the year.
_PERIOD_OF_FREQUENCY = {
    "Q": 4, "QS": 4, "QE": 4, "BQ": 4, "BQS": 4, "BQE": 4,
    "M": 12, "MS": 12, "ME": 12, "BM": 12, "BMS": 12, "BME": 12, "CBMS": 12, "CBME": 12,
    "SM": 24, "SMS": 24, "SME": 24,
    "W": 52,
    "D": 7,
    "B": 5, "C": 5,
    "H": 24, "h": 24,
    "T": 60, "min": 60,
    "S": 60, "s": 60,
}


@dataclasses.dataclass(frozen=True, slots=True)
class Period:
    """A period in samples and how it was found (recorded in ``params["period_source"]``)."""

    value: int
    source: str


def period_from_index(index: Any) -> Period | None:
    """The seasonal period implied by a DatetimeIndex's or PeriodIndex's frequency, if any.

    Monthly data give 12, quarterly 4, weekly 52, daily 7, business-daily 5, hourly 24, minutes
    and seconds 60; a multiple of the frequency divides the period (``"2h"`` gives 12). The
    frequency is the index's own or, failing that, the one pandas infers from its timestamps.
    """
    if index is None:
        return None
    freq = getattr(index, "freqstr", None)
    if freq is None:
        try:
            freq = getattr(index, "inferred_freq", None)
        except (TypeError, ValueError):
            freq = None
    if not freq:
        return None
    digits = len(freq) - len(freq.lstrip("0123456789"))
    multiple = int(freq[:digits]) if digits else 1
    base = freq[digits:].split("-", 1)[0]
    per_unit = _PERIOD_OF_FREQUENCY.get(base)
    if per_unit is None or multiple < 1 or per_unit % multiple:
        return None
    return Period(per_unit // multiple, f"index frequency {freq!r}")


def period_from_spectrum(values: FloatArray) -> Period:
    """The period of the strongest cycle of a series once its trend is removed.

    The series (the mean of the channels for two-dimensional input) loses a least-squares cubic
    trend, so that a rising or falling level does not pass for a long cycle; the period is then
    n / k for the periodogram bin k >= 2 of greatest power, rounded to whole samples and at most
    n // 2.

    Raises
    ------
    ValueError
        If the series has fewer than 8 samples or no variation beyond its trend.
    """
    series = values if values.ndim == 1 else values.mean(axis=1)
    n = series.shape[0]
    if n < 8:
        raise ValueError(f"period cannot be inferred from fewer than 8 samples (got {n}); pass period=.")
    x = np.linspace(-1.0, 1.0, n)
    basis = np.vander(x, 4)
    coefficients, *_ = np.linalg.lstsq(basis, series, rcond=None)
    detrended = series - basis @ coefficients
    power = np.abs(np.fft.rfft(detrended)) ** 2
    candidates = power[2 : n // 2 + 1]
    if candidates.size == 0 or not np.any(candidates > 1e-20 * max(1.0, float(np.dot(series, series)))):
        raise ValueError("period cannot be inferred: y has no variation beyond its trend; pass period=.")
    k = 2 + int(np.argmax(candidates))
    period = min(max(2, int(math.floor(n / k + 0.5))), period_bound(n))
    return Period(period, "dominant frequency of the detrended series")


def resolve_period(value: object, values: FloatArray, index: Any = None) -> Period:
    """The period to use: the caller's, else the index frequency's, else the spectrum's."""
    n = values.shape[0]
    if value is not None:
        return Period(check_period(value, n), "given")
    from_index = period_from_index(index)
    if from_index is not None and from_index.value <= period_bound(n):
        return from_index
    return period_from_spectrum(values)


def harmonic_distance(frequency: float | FloatArray, period: int) -> Any:
    """Distance (cycles per sample) from a frequency to the nearest harmonic h / period, h >= 1."""
    nearest = np.maximum(1.0, np.round(np.asarray(frequency) * period))
    return np.abs(np.asarray(frequency) - nearest / period)
