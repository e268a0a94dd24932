"""Every method parameter, declared once: name, kind, default, allowed values and help.

A declaration is the one home of these facts: each method's module (:mod:`quorel.methods`)
declares its own parameters, and this module the class and the parameters several methods
share. The methods check callers' values with them, the command line builds its options and
reads their text with them, and the README's table of defaults is generated from them
(:mod:`quorel._param_docs`), so a parameter cannot be missing from any of the three.

Bounds that depend on the data (a window at most the series' length, a rank at most the
matrix's) are passed to :meth:`Param.check` by the method that knows them; the declaration
holds the bounds that do not.
"""

from __future__ import annotations

import dataclasses
import numbers
from collections.abc import Callable, Sequence
from typing import Any, Literal

import numpy as np

from quorel import _defaults as d
from quorel._inputs import MISSING_POLICIES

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
    derive : callable, optional
        The function that derives the default from the data (or from other settings) when
        ``default`` is None; the method's resolve calls it through the declaration. The first
        sentence of its docstring states the rule, and is the default the documentation and
        the command line's help show.
    none_means : str
        What leaving out a parameter without a default or a derive function means (``"none"``:
        nothing is done; ``"all"``: no limit).
    low, high : float, optional
        Bounds that hold whatever the data (``high`` None: no upper bound).
    open_low : bool
        Whether ``low`` itself is excluded.
    choices : tuple of str
        The accepted strings of a ``"choice"``, or the names an ``"odds"`` also accepts.
    """

    name: str
    kind: Kind
    help: str
    default: object = None
    derive: Callable[..., Any] | None = None
    none_means: str = "none"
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

    def value(
        self, given: object, *, low: float | None = None, high: float | None = None, why: str = "", size: int | None = None
    ) -> Any:
        """The caller's value checked, or the declared default when it is None.

        ``low``/``high`` replace the declared bounds where the data narrows them; ``why`` says
        where such a bound comes from. A derived parameter (``default`` None) left out stays
        None: the method derives it.
        """
        if given is None:
            return self.default
        return self.check(given, low=low, high=high, why=why, size=size)

    def derived(self, *data: Any) -> Any:
        """The default that ``derive`` gives for ``data`` (the arguments it takes)."""
        if self.derive is None:
            raise TypeError(f"parameter {self.name!r} declares no derive function.")
        return self.derive(*data)

    def check(
        self, value: object, *, low: float | None = None, high: float | None = None, why: str = "", size: int | None = None
    ) -> Any:
        """``value`` converted to its kind, or a ValueError naming the parameter.

        ``size`` is the size the data gives a value of this kind: the series' length for
        ``"period"`` and ``"periods"`` (a list for ``"periods"``, ascending), the number of
        periods for ``"odds"``, the number of components for ``"indices"``, the frame length
        for ``"window"`` (whose value is returned as given once its weights are valid).
        """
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
        if size is None:
            raise TypeError(f"checking {self.name!r} ({self.kind}) needs the size the data gives it.")
        if self.kind == "indices":
            return d.index_list(self.name, value, size)
        if self.kind == "odds":
            if isinstance(value, str) and self.choices:
                return d.choice(self.name, value, self.choices)
            return odd_list(self, value, size, int(lo if lo is not None else 1))
        if self.kind == "period":
            return d.check_period_number(value, size)
        if self.kind == "periods":
            if isinstance(value, (list, tuple, np.ndarray)):
                return period_list(value, size)
            return [d.check_period_number(value, size)]
        from quorel._spectrogram import window_values  # the window's weights: the check framing runs

        window_values(value, size)
        return value

    def alternatives(self) -> str:
        """The choices as a sentence names them: ``'a', 'b' or 'c'``."""
        shown = [repr(c) for c in self.choices]
        return shown[0] if len(shown) == 1 else f"{', '.join(shown[:-1])} or {shown[-1]}"

    def from_text(self, text: str) -> object:
        """The value of a command-line option's text, or a ValueError naming the option."""
        try:
            if self.kind == "odds" and text in self.choices:
                return text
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
            return rule_text(self.derive) if self.derive is not None else self.none_means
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
        named = "".join(f' or `"{c}"`' for c in self.choices) if self.kind == "odds" else ""
        return base + (" " + ", ".join(bounds) if bounds else "") + named


def rule_text(derive: Callable[..., Any]) -> str:
    """The rule a derive function applies, as its docstring's first sentence states it (its
    first paragraph, without the closing full stop and with a lower-case first word)."""
    summary = " ".join((derive.__doc__ or "").strip().split("\n\n")[0].split())
    if not summary:
        raise ValueError(f"{derive.__qualname__} states no rule: its docstring is empty.")
    summary = summary.removesuffix(".")
    if len(summary) > 1 and summary[0].isupper() and summary[1].islower():
        summary = summary[0].lower() + summary[1:]
    return summary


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
# other methods get them from the common stage (quorel._common_stage).
MODEL = Param(
    "model", "choice",
    "additive: observed = trend + season + residual; multiplicative: observed = trend x season x residual "
    "(positive data; ma: ratios to the moving average, as the classical decomposition; the others decompose the "
    "logarithm)",
    default="additive", choices=("additive", "multiplicative"),
)
LMBDA = Param(
    "lmbda", "lmbda", 'Box-Cox transform before decomposing, parts on that scale (0: logarithm; "auto": maximum likelihood)',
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
    derive=d.resolve_periods, low=2,
)
SEED = Param("seed", "int", "seed of the random start", default=d.DEFAULT_SEED, low=0, high=2**32 - 1)

# The missing-value policies of quorel.decompose: those of the input stage, SSA's fill and STL's
# own estimate.
MISSING = Param(
    "missing", "choice", "what to do with missing values (stl: estimated inside the STL fit)",
    default="raise", choices=(*MISSING_POLICIES, "ssa", "stl"),
)
