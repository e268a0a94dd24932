"""Parameter declarations as text: the command line's option help and the README's table."""

from __future__ import annotations

from quorel._params import COMMON, Param
from quorel.methods import METHODS


def option_names() -> dict[str, list[tuple[str, Param]]]:
    """Every parameter name with the methods that take it, in declaration order."""
    names: dict[str, list[tuple[str, Param]]] = {}
    for method, params in ((name, row.params) for name, row in METHODS.items()):
        for param in params:
            names.setdefault(param.name, []).append((method, param))
    return names


def option_help(uses: list[tuple[str, Param]]) -> str:
    """The help of a command-line option: each distinct meaning with the methods it belongs to."""
    groups: dict[str, list[str]] = {}
    for method, param in uses:
        groups.setdefault(f"{param.help} (default: {param.default_text().replace('`', '')})", []).append(method)
    if len(groups) == 1 and len(uses) == len(METHODS):
        return next(iter(groups))
    return "; ".join(f"{'/'.join(methods)}: {text}" for text, methods in groups.items())


def markdown_table() -> str:
    """The README's table of every method's parameters, defaults and allowed values."""
    lines = ["| method | parameter | default | allowed | meaning |", "|---|---|---|---|---|"]
    groups: list[tuple[list[str], tuple[Param, ...]]] = []
    for method, params in ((name, row.params) for name, row in METHODS.items()):
        for names, shared in groups:
            if shared == params:
                names.append(method)
                break
        else:
            groups.append(([method], params))
    groups.append((["every method"], COMMON))
    for names, params in groups:
        label = ", ".join(f"`{m}`" if m in METHODS else m for m in names)
        own = [param for param in params if param not in COMMON or params is COMMON]
        for k, param in enumerate(own):
            lines.append(
                f"| {label if k == 0 else ''} | `{param.name}` | {param.default_text()} | {param.allowed_text()} "
                f"| {param.help} |"
            )
    return "\n".join(lines)
