"""Every method parameter, declared once: name, kind, default, allowed values and help.

The declarations below are the one home of these facts. The method table
(:mod:`quorel._methods`) checks callers' values with them, the command line builds its options
and reads their text with them, and the README's table of defaults is generated from them
(:func:`markdown_table`), so a parameter cannot be missing from any of the three.

Bounds that depend on the data (a window at most the series' length, a rank at most the
matrix's) are passed to :meth:`Param.check` by the method that knows them; the declaration
holds the bounds that do not.
"""

from __future__ import annotations

import dataclasses
import numbers
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np

from quorel import _defaults as d

Kind = Literal["int", "float", "bool", "choice", "indices", "window", "period", "periods", "odd", "odds", "lmbda"]


@dataclasses.dataclass(frozen=True, slots=True)
class Param:
    """One parameter of one or more methods.

    Attributes
    ----------
    name : str
        The keyword of :func:`quorel.decompose`; the command-line option is ``--`` followed by
        the name with dashes for underscores.
    kind : str
        How a value is checked and read from text: ``"int"`` (a whole number), ``"odd"`` (an
        odd whole number), ``"odds"`` (one or several odd whole numbers), ``"float"``,
        ``"bool"``, ``"choice"`` (one of ``choices``), ``"indices"`` (a list of component
        indices), ``"window"`` (a window name or an array of weights), ``"period"`` (one period),
        ``"periods"`` (one or several periods), ``"lmbda"`` (a number or ``"auto"``).
    help : str
        What it means, one phrase.
    default : object
        The value used when the parameter is left out, or None when it is derived.
    derived : str
        How the default is derived from the data when ``default`` is None.
    low, high : float, optional
        Bounds that hold whatever the data (``high`` None: no upper bound).
    open_low : bool
        Whether ``low`` itself is excluded.
    choices : tuple of str
        The accepted strings of a ``"choice"``.
    """

    name: str
    kind: Kind
    help: str
    default: object = None
    derived: str = ""
    low: float | None = None
    high: float | None = None
    open_low: bool = False
    choices: tuple[str, ...] = ()

    @property
    def option(self) -> str:
        """The command-line option: ``--n-modes`` for ``n_modes``."""
        return "--" + self.name.replace("_", "-")

    @property
    def repeatable(self) -> bool:
        """Whether the option may be given several times (a list of values)."""
        return self.kind in ("periods", "odds")

    def value(self, given: object, *, low: float | None = None, high: float | None = None, why: str = "") -> Any:
        """The caller's value checked, or the declared default when it is None.

        ``low``/``high`` replace the declared bounds where the data narrows them; ``why`` says
        where such a bound comes from. A derived parameter (``default`` None) left out stays
        None: the method derives it.
        """
        if given is None:
            return self.default
        return self.check(given, low=low, high=high, why=why)

    def check(self, value: object, *, low: float | None = None, high: float | None = None, why: str = "") -> Any:
        """``value`` converted to its kind, or a ValueError naming the parameter."""
        lo = self.low if low is None else low
        hi = self.high if high is None else high
        if self.kind == "int":
            return d.whole(self.name, value, int(lo if lo is not None else -(2**63)), None if hi is None else int(hi), why)
        if self.kind == "odd":
            return _odd(self.name, value, int(lo if lo is not None else 1), why)
        if self.kind == "float":
            return d.real(self.name, value, lo, hi, open_low=self.open_low)
        if self.kind == "bool":
            return d.flag(self.name, value)
        if self.kind == "choice":
            return d.choice(self.name, value, self.choices)
        if self.kind == "lmbda":
            if isinstance(value, str):
                return d.choice(self.name, value, ("auto",))
            return d.real(self.name, value, lo, hi)
        return value  # lists, windows and periods are checked by the methods that know their sizes

    def from_text(self, text: str) -> object:
        """The value of a command-line option's text, or a ValueError naming the option."""
        try:
            if self.kind in ("int", "odd", "odds"):
                return int(text)
            if self.kind == "float":
                return float(text)
            if self.kind == "bool":
                lowered = text.lower()
                if lowered in ("1", "true", "yes", "on"):
                    return True
                if lowered in ("0", "false", "no", "off"):
                    return False
                raise ValueError
            if self.kind == "indices":
                return [int(part) for part in text.split(",") if part.strip()]
            if self.kind in ("period", "periods"):
                number = float(text)
                return int(number) if number.is_integer() and "." not in text else number
            if self.kind == "lmbda":
                return text if text == "auto" else float(text)
        except ValueError:
            raise ValueError(f"{self.option} expects {_TEXT_FORMS[self.kind]}, got {text!r}.") from None
        return text

    def default_text(self) -> str:
        """The default as the documentation shows it."""
        if self.default is None:
            return self.derived or "none"
        if isinstance(self.default, bool):
            return str(self.default)
        if isinstance(self.default, str):
            return f'`"{self.default}"`'
        return f"{self.default:g}" if isinstance(self.default, float) else str(self.default)

    def allowed_text(self) -> str:
        """The accepted values as the documentation shows them."""
        if self.kind == "choice":
            return ", ".join(f'`"{c}"`' for c in self.choices)
        if self.kind == "bool":
            return "True, False"
        if self.kind == "lmbda":
            return 'a number or `"auto"`'
        if self.kind == "int" and self.low is not None and self.high is not None and self.high - self.low == 1:
            return f"{_number(self.low)} or {_number(self.high)}"
        bounds = []
        if self.low is not None:
            bounds.append(f"{'>' if self.open_low else '>='} {_number(self.low)}")
        if self.high is not None:
            bounds.append(f"<= {_number(self.high)}")
        base = _TEXT_FORMS[self.kind]
        return base + (" " + ", ".join(bounds) if bounds else "")


def _number(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:g}"


_TEXT_FORMS: dict[str, str] = {
    "int": "a whole number",
    "odd": "an odd whole number",
    "odds": "odd whole numbers (one per period)",
    "float": "a number",
    "bool": "true or false",
    "choice": "one of the listed names",
    "indices": "comma-separated component indices",
    "window": "a window name or an array of weights",
    "period": "a whole number of samples",
    "periods": "one or several whole numbers of samples",
    "lmbda": 'a number or "auto"',
}


def _odd(name: str, value: object, low: int, why: str) -> int:
    number = d.whole(name, value, -(2**63))
    if number < low or number % 2 == 0:
        raise ValueError(f"{name} must be an odd whole number >= {low}{why}, got {number}.")
    return number


def odd_list(param: Param, value: object, count: int, low: int = 3) -> list[int]:
    """One odd window per period: a single number for one period, else a sequence of ``count``."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        values: list[object] = [value]
    elif isinstance(value, (list, tuple, np.ndarray)):
        values = list(value)
    else:
        raise ValueError(f"{param.name} must be an odd whole number or a list of them (one per period), got {d._show(value)}.")
    if len(values) != count:
        raise ValueError(f"{param.name} must give one window per period ({count}), got {len(values)}.")
    return [_odd(f"{param.name}[{i}]" if count > 1 else param.name, v, low, "") for i, v in enumerate(values)]


def period_list(value: object, n: int) -> list[float | int]:
    """Several periods given by the caller, each checked like a single one, sorted ascending."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise ValueError(f"period must be a whole number or a list of them, got {d._show(value)}.")
    periods = [d.check_period_number(v, n) for v in value]
    if not periods:
        raise ValueError("period must name at least one period, got an empty list.")
    if len(set(periods)) != len(periods):
        raise ValueError(f"period must not repeat a period, got {periods}.")
    return sorted(periods)


# ---------------------------------------------------------------------------------------------
# The declarations. Parameters shared by several methods are one object.

# Every method takes these three; STL computes its robustness weights and Box-Cox itself, the
# other methods get them from the method table's common stage (quorel._methods).
MODEL = Param(
    "model", "choice",
    "additive: observed = trend + season + residual; multiplicative: observed = trend x season x residual "
    "(the logarithm is decomposed; positive data)",
    default="additive", choices=("additive", "multiplicative"),
)
LMBDA = Param(
    "lmbda", "lmbda", 'Box-Cox transform before decomposing, parts on that scale (0: logarithm; "auto": maximum likelihood)',
    derived="none",
)
ROBUST = Param(
    "robust", "bool",
    "robustness weights: outliers get weight near 0 and stay in the residual (stl: bisquare weights of its fit; "
    "other methods: samples more than 9 median absolute residuals from a robust STL fit are replaced by that fit "
    "before decomposing)",
    default=False,
)
COMMON = (MODEL, LMBDA, ROBUST)

PERIOD = Param(
    "period", "periods", "seasonal period(s) in samples (two cycles of each must fit)",
    derived="the calendar periods of the index that fit, else a significant spectral peak", low=2,
)
SEED = Param("seed", "int", "seed of the random start", default=d.DEFAULT_SEED, low=0, high=2**32 - 1)

SSA_WINDOW = Param(
    "window", "int", "embedding window (a multiple of the period gives each harmonic a clean pair of components)",
    derived="the largest multiple of the period <= min(n // 2, max(2 period, 120))", low=2,
)
SSA_RANK = Param(
    "rank", "int", "number of elementary components (a pair per harmonic plus the trend)",
    derived="period + 2, between 4 and 24", low=1,
)
SSA_TREND = Param(
    "trend", "indices", "trend component indices",
    derived="components below a quarter of the seasonal frequency",
)
SSA_SEASON = Param(
    "season", "indices", "season component indices",
    derived="components within max(0.1 / period, 1.5 / n) of a harmonic",
)
SOLVER = Param(
    "solver", "choice", 'SVD solver: "exact" (NumPy), "fast" (seeded power iteration), "lanczos" (matrix-free)',
    default="auto", choices=d.SOLVERS,
)
SUBSPACE = (PERIOD, SSA_WINDOW, SSA_RANK, SSA_TREND, SSA_SEASON, SOLVER, SEED, *COMMON)

MA_WINDOW = Param(
    "window", "int", "moving-average window (a whole period cancels the season; even: 2 x window average)",
    derived="the period", low=1,
)

VMD = (
    PERIOD,
    Param("n_modes", "int", "number of modes (trend, up to three harmonics, the rest)",
          derived="2 + min(period // 2, 3)", low=1, high=64),
    Param("alpha", "float", "bandwidth penalty", default=2000.0, low=0.0),
    Param("tau", "float", "step of the multiplier update (0: off)", default=0.0, low=0.0),
    Param("dc", "bool", "hold the first mode at frequency 0", default=True),
    Param("init", "choice", "starting centre frequencies", default="uniform", choices=("zero", "uniform", "random")),
    Param("tol", "float", "convergence tolerance", default=1e-7, low=0.0, open_low=True),
    Param("max_iter", "int", "iteration limit", default=500, low=2),
    SEED,
    *COMMON,
)

GABOR = (
    PERIOD,
    Param("n_clusters", "int", "k-means clusters of spectrogram cells (enough that the lowest band holds the level alone)", default=8, low=1, high=64),
    Param("win_len", "int", "frame length (frequency resolution a quarter of the seasonal frequency)",
          derived="4 x period, at most n", low=1),
    Param("hop", "int", "frame step (75 % overlap adds a periodic Hann window up flat)", derived="win_len // 4", low=1),
    Param("n_fft", "int", "transform size", derived="the next power of two >= win_len", low=1),
    Param("window", "window", 'frame window: "hann", "hamming", "blackman", "boxcar" or win_len weights', default="hann"),
    Param("log_amplitude", "bool", "cluster on log(1 + amplitude)", default=True),
    Param("max_clusters", "int", "keep only this many most energetic clusters (others: residual)", derived="all", low=1),
    Param("trend_freq", "float", "clusters centred below this frequency (cycles per sample) form the trend",
          derived="0.5 / period", low=0.0, high=0.5),
    SEED,
    *COMMON,
)

STL = (
    PERIOD,
    Param("seasonal", "odds", "seasonal smoother length in cycles (one per period)",
          derived="7; with several periods 7 + 4 i for the i-th shortest", low=3),
    Param("trend", "odd", "trend smoother length in samples",
          derived="the smallest odd integer >= 1.5 period / (1 - 1.5 / seasonal)", low=3),
    Param("low_pass", "odd", "low-pass filter length in samples", derived="the smallest odd integer > period", low=3),
    Param("seasonal_deg", "int", "degree of the seasonal LOESS", default=1, low=0, high=1),
    Param("trend_deg", "int", "degree of the trend LOESS", default=1, low=0, high=1),
    Param("low_pass_deg", "int", "degree of the low-pass LOESS", default=1, low=0, high=1),
    Param("seasonal_jump", "int", "fit the seasonal LOESS every this many points, interpolate between", default=1, low=1),
    Param("trend_jump", "int", "fit the trend LOESS every this many points", default=1, low=1),
    Param("low_pass_jump", "int", "fit the low-pass LOESS every this many points", default=1, low=1),
    ROBUST,
    Param("inner_iter", "int", "passes of the inner loop", derived="2 when robust, else 5", low=1),
    Param("outer_iter", "int", "robustness passes", derived="15 when robust, else 0", low=0),
    Param("iterate", "int", "passes over the periods (several periods only)", default=2, low=1),
    LMBDA,
    MODEL,
)

PARAMETERS: dict[str, tuple[Param, ...]] = {
    "ssa": SUBSPACE,
    "mssa": SUBSPACE,
    "std": (PERIOD, *COMMON),
    "stdr": (PERIOD, *COMMON),
    "ma": (PERIOD, MA_WINDOW, *COMMON),
    "vmd": VMD,
    "gabor": GABOR,
    "stl": STL,
    "mstl": STL,
}


def declared(method: str, name: str) -> Param:
    """The declaration of ``name`` for ``method``."""
    for param in PARAMETERS[method]:
        if param.name == name:
            return param
    raise KeyError(f"{method}.{name}")


def option_names() -> dict[str, list[tuple[str, Param]]]:
    """Every parameter name with the methods that take it, in declaration order."""
    names: dict[str, list[tuple[str, Param]]] = {}
    for method, params in PARAMETERS.items():
        for param in params:
            names.setdefault(param.name, []).append((method, param))
    return names


def option_help(uses: list[tuple[str, Param]]) -> str:
    """The help of a command-line option: each distinct meaning with the methods it belongs to."""
    groups: dict[str, list[str]] = {}
    for method, param in uses:
        groups.setdefault(f"{param.help} (default: {param.default_text().replace('`', '')})", []).append(method)
    if len(groups) == 1 and len(uses) == len(PARAMETERS):
        return next(iter(groups))
    return "; ".join(f"{'/'.join(methods)}: {text}" for text, methods in groups.items())


def markdown_table() -> str:
    """The README's table of every method's parameters, defaults and allowed values."""
    lines = ["| method | parameter | default | allowed | meaning |", "|---|---|---|---|---|"]
    groups: list[tuple[list[str], tuple[Param, ...]]] = []
    for method, params in PARAMETERS.items():
        for names, shared in groups:
            if shared == params:
                names.append(method)
                break
        else:
            groups.append(([method], params))
    groups.append((["every method"], COMMON))
    for names, params in groups:
        label = ", ".join(f"`{m}`" if m in PARAMETERS else m for m in names)
        own = [param for param in params if param not in COMMON or params is COMMON]
        for k, param in enumerate(own):
            lines.append(
                f"| {label if k == 0 else ''} | `{param.name}` | {param.default_text()} | {param.allowed_text()} "
                f"| {param.help} |"
            )
    return "\n".join(lines)
