"""The command line's method options, made from the parameter declarations.

Every declared parameter of every method is one option (``--n-modes`` for ``n_modes``); its
text is read by the declaration of the chosen method, so ``--trend 3,4`` is a list of SSA
components and ``--trend 25`` an STL window. Options that take one value per period
(``--period``, ``--seasonal``) may be repeated.
"""

from __future__ import annotations

import argparse
from typing import Any

from quorel._param_docs import option_help, option_names
from quorel.methods import METHODS


class OptionError(ValueError):
    """An option the chosen method does not take, or text it cannot read."""


def add_method_options(parser: argparse.ArgumentParser, methods: tuple[str, ...] = tuple(METHODS)) -> None:
    """Add one option per parameter name of ``methods``, in a group of its own."""
    group = parser.add_argument_group("method parameters (all optional; see the README)")
    for name, uses in option_names().items():
        uses = [(method, param) for method, param in uses if method in methods]
        if not uses:
            continue
        repeatable = any(param.repeatable for _, param in uses)
        group.add_argument(
            uses[0][1].option, dest=name, default=None, metavar="VALUE",
            action="append" if repeatable else "store",
            help=(option_help(uses) + (" (repeat it for several periods)" if repeatable else "")).replace("%", "%%"),
        )


def method_params(args: argparse.Namespace, method: str) -> dict[str, Any]:
    """The parameters given on the command line, read as ``method`` declares them.

    Raises
    ------
    OptionError
        For an option ``method`` does not take, or text its declaration cannot read.
    """
    declared = {param.name: param for param in METHODS[method].params}
    params: dict[str, Any] = {}
    for name, uses in option_names().items():
        given = getattr(args, name, None)
        if given is None:
            continue
        param = declared.get(name)
        if param is None:
            options = ", ".join(p.option for p in METHODS[method].params)
            raise OptionError(f"{uses[0][1].option} is not an option of method {method!r}; its options are: {options}.")
        texts = given if isinstance(given, list) else [given]
        values = [param.from_text(text) for text in texts]
        params[name] = values[0] if len(values) == 1 else values
    return params
