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

# Calendar cycles (in seconds) that sampling steps imply: the two cycles people mean for data
# of that step. Below a minute: the minute and the hour; below a quarter hour: the hour and the
# day; below a day: the day and the week; daily and coarser fixed steps: the week and the year.
_MINUTE, _HOUR, _DAY, _WEEK = 60.0, 3600.0, 86400.0, 604800.0
_YEAR = 365.25 * _DAY
_CYCLES_BY_STEP = ((_MINUTE, (_MINUTE, _HOUR)), (15 * _MINUTE, (_HOUR, _DAY)), (_DAY, (_DAY, _WEEK)))
# Periods of calendar frequencies that are not a fixed number of seconds (base code before any
# "-" anchor), for one step; a multiple such as "2MS" divides them. Annual data have none.
_CALENDAR_PERIODS: dict[str, tuple[float, ...]] = {
    "MS": (12.0,), "ME": (12.0,), "M": (12.0,), "BMS": (12.0,), "BME": (12.0,), "BM": (12.0,),
    "CBMS": (12.0,), "CBME": (12.0,),
    "QS": (4.0,), "QE": (4.0,), "Q": (4.0,), "BQS": (4.0,), "BQE": (4.0,), "BQ": (4.0,),
    "SMS": (24.0,), "SME": (24.0,), "SM": (24.0,),
    "W": (_YEAR / _WEEK,),
    "B": (5.0, 5.0 * _YEAR / _WEEK), "C": (5.0, 5.0 * _YEAR / _WEEK),
}
# Fisher's g test: the periodogram's peak must be significant at this level for the spectrum to
# give a period.
PERIOD_SIGNIFICANCE = 0.01


@dataclasses.dataclass(frozen=True, slots=True)
class Period:
    """A period in samples and how it was found (recorded in ``params["period_source"]``)."""

    value: int
    source: str


@dataclasses.dataclass(frozen=True, slots=True)
class Calendar:
    """The seasonal periods a regular time index implies, in samples, shortest first.

    ``periods`` may hold non-whole values (365.25 days in a year, 52.18 weeks); ``frequency``
    is the index's frequency text.
    """

    periods: tuple[float, ...]
    frequency: str


def _index_frequency(index: Any) -> str | None:
    freq = getattr(index, "freqstr", None)
    if freq is None:
        try:
            freq = getattr(index, "inferred_freq", None)
        except (TypeError, ValueError):
            freq = None
    return freq or None


def calendar_periods(index: Any) -> Calendar | None:
    """The seasonal periods implied by a DatetimeIndex's or PeriodIndex's frequency, if any.

    15 minutes: 96 and 672 (day, week); 30 minutes: 48 and 336; hourly: 24 and 168; minutes:
    60 and 1,440 (hour, day); seconds: 60 and 3,600; daily: 7 and 365.25; business days: 5 and
    260.9; weekly: 52.18; semi-monthly 24, monthly 12, quarterly 4; yearly: none. A multiple of
    a step divides them, keeping only whole periods (the year's excepted). The frequency is the
    index's own or, failing that, the one pandas infers from its timestamps.
    """
    if index is None:
        return None
    freq = _index_frequency(index)
    if freq is None:
        return None
    import pandas as pd

    offset = getattr(index, "freq", None)
    if not isinstance(offset, pd.DateOffset):
        try:
            offset = pd.tseries.frequencies.to_offset(freq)
        except ValueError:
            return None
    if isinstance(offset, pd.offsets.Tick):
        step = offset.nanos / 1e9
        cycles = next((c for limit, c in _CYCLES_BY_STEP if step < limit), (_WEEK, _YEAR))
        found = [cycle / step for cycle in cycles]
        yearly = [cycle == _YEAR for cycle in cycles]
    else:
        base = offset.name.split("-", 1)[0]
        per_step = _CALENDAR_PERIODS.get(base, ())
        found = [period / offset.n for period in per_step]
        yearly = [not float(period).is_integer() for period in per_step]
    periods = tuple(p for p, year in zip(found, yearly, strict=True) if p >= 2 and (year or float(p).is_integer()))
    return Calendar(periods, freq) if periods else None


def period_from_spectrum(values: FloatArray) -> Period:
    """The period of the strongest significant cycle of a series once its trend is removed.

    The series (the mean of the channels for two-dimensional input) loses a least-squares cubic
    trend, so that a rising or falling level does not pass for a long cycle; the period is then
    n / k for the periodogram bin k >= 2 of greatest power, rounded to whole samples and at most
    n // 2. The peak must pass Fisher's g test at the 1 % level (the share of the peak in the
    periodogram's total over bins 1 .. (n - 1) // 2; p-value by the first term of Fisher's
    series, which is exact to within its square), so that white noise gets no invented season.

    Raises
    ------
    ValueError
        If the series has fewer than 8 samples, no variation beyond its trend, or no
        significant periodic peak.
    """
    n = values.shape[0]
    if n < 8:
        raise ValueError(f"period cannot be inferred from fewer than 8 samples (got {n}); pass a period.")
    # The values are brought to a largest magnitude in [0.5, 1) by a power of two (exact), so that
    # the mean of channels cannot overflow and the fit, the powers and the threshold below are the
    # same for y and for any 2**k * y.
    largest = float(np.max(np.abs(values))) if values.size else 0.0
    if largest > 0.0 and math.isfinite(largest):
        values = np.ldexp(values, -math.frexp(largest)[1])
    series = values if values.ndim == 1 else values.mean(axis=1)
    x = np.linspace(-1.0, 1.0, n)
    basis = np.vander(x, 4)
    scale = float(np.max(np.abs(series))) if n else 0.0
    scaled = series / scale if scale > 0.0 and math.isfinite(scale) else series
    detrended = least_squares_residual(basis, scaled)
    power = np.abs(np.fft.rfft(detrended)) ** 2
    m = (n - 1) // 2
    candidates = power[2 : n // 2 + 1]
    total = float(power[1 : m + 1].sum())
    if candidates.size == 0 or not np.any(candidates > 1e-20 * max(1.0, float(np.sum(scaled * scaled)))) or total <= 0.0:
        raise ValueError("period cannot be inferred: y has no variation beyond its trend; pass a period.")
    k = 2 + int(np.argmax(candidates))
    g = min(1.0, float(power[k]) / total) if k <= m else 1.0
    p_value = min(1.0, m * (1.0 - g) ** (m - 1)) if m > 1 else 1.0
    if p_value >= PERIOD_SIGNIFICANCE:
        raise ValueError(
            f"no seasonal period was found in y: its strongest cycle ({n / k:.4g} samples) is not significant "
            f"(Fisher's g test, p = {p_value:.2g} >= {PERIOD_SIGNIFICANCE:g}); pass a period if you know one."
        )
    period = min(max(2, int(math.floor(n / k + 0.5))), period_bound(n))
    return Period(period, "dominant frequency of the detrended series")


def resolve_periods(values: FloatArray, index: Any = None) -> tuple[list[float | int], str]:
    """The calendar periods of the index that fit, else a significant spectral peak.

    Every calendar period of the index that fits twice (365.25 days stays a fraction), else the
    period of the spectrum's significant peak (:func:`period_from_spectrum`).
    """
    n = values.shape[0]
    calendar = calendar_periods(index)
    if calendar is not None:
        fitting = [p for p in calendar.periods if 2 * p <= n]
        if fitting:
            periods = sorted({int(p) if float(p).is_integer() else p for p in fitting})
            return periods, f"index frequency {calendar.frequency!r}"
        import warnings

        warnings.warn(
            f"the index frequency {calendar.frequency!r} implies period {calendar.periods[0]:.6g}, but {n} samples "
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
