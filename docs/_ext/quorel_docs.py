"""Sphinx directives of Quorel's documentation.

``.. quorel-parameters:: METHOD`` writes the table of a method's parameters from their
declarations in :mod:`quorel._params`, so the pages show what the code checks.

``.. quorel-command::`` runs a command line of the ``quorel`` program while the pages are built
and shows it with what it printed; the build fails when its exit status is not the expected one.
``.. quorel-files::`` runs the Python code it shows in the directory those commands run in (to
write their input files from :mod:`quorel.datasets`), so the commands need no checkout.

Every code block of the pages and the gallery (what a reader would copy) must fit the page:
a line wider than ``quorel_code_width`` characters is a warning, an error under ``-W``.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

from quorel import methods
from quorel._params import Param
from quorel.methods import METHODS

logger = logging.getLogger(__name__)


def _rst(text: str) -> str:
    """Markdown code spans of the declarations as reStructuredText literals."""
    text = text.replace("\\", "\\\\").replace("*", "\\*")
    return re.sub(r"`([^`]+)`", r"``\1``", text)


# The Python type a value of each kind of declaration takes.
TYPES = {
    "int": "int",
    "odd": "int (odd)",
    "float": "float",
    "bool": "bool",
    "choice": "str",
    "lmbda": 'float, "auto" or None',
    "indices": "list of int",
    "window": "str or array of float",
    "odds": "int or list of int (odd)",
    "period": "int",
    "periods": "int or list of int",
}


def parameter_rows(method: str) -> list[str]:
    """The rows of a list-table: name, type, default, allowed values, meaning."""
    rows = []
    param: Param
    for param in METHODS[method].params:
        rows.append(f"   * - ``{param.name}``")
        rows.append(f"     - {_rst(TYPES[param.kind])}")
        rows.append(f"     - {_rst(param.default_text())}")
        rows.append(f"     - {_rst(param.allowed_text())}")
        rows.append(f"     - {_rst(param.help)}")
    return rows


def _scratch(env: Any) -> Path:
    """The directory the pages' commands run in, outside the checkout's sources."""
    scratch = Path(env.app.outdir).parent / "commands"
    scratch.mkdir(parents=True, exist_ok=True)
    return scratch


def _pythonpath() -> str:
    """PYTHONPATH with its entries (relative to the build's directory) made absolute."""
    entries = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    return os.pathsep.join(str(Path(entry).resolve()) for entry in entries if entry)


def _shown(words: list[str], width: int = 58) -> str:
    """A command as a shell prompt line, continued with backslashes before options past ``width``."""
    lines = ["$"]
    for word in words:
        quoted = shlex.quote(word)
        if word.startswith("--") and len(lines[-1]) + 1 + len(quoted) > width:
            lines[-1] += " \\"
            lines.append("   ")
        lines[-1] += " " + quoted
    return "\n".join(lines)


class ParametersDirective(SphinxDirective):
    """The table of one method's parameters, from its row in ``quorel.methods.METHODS``."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        method = self.arguments[0]
        if method not in METHODS:
            raise self.error(f"quorel-parameters: unknown method {method!r}; known: {', '.join(METHODS)}.")
        for module in (methods, *(sys.modules[row.resolve.__module__] for row in METHODS.values())):
            self.env.note_dependency(module.__file__)  # the table changes with the declarations
        lines = [
            ".. list-table::",
            "   :header-rows: 1",
            "   :widths: 12 12 24 20 32",
            "   :class: quorel-parameters",
            "",
            "   * - parameter",
            "     - type",
            "     - default",
            "     - allowed",
            "     - meaning",
            *parameter_rows(method),
        ]
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=f"quorel.methods.METHODS[{method!r}].params"), 0, container)
        return list(container.children)


class CommandDirective(SphinxDirective):
    """Run ``quorel ARGS`` from the checkout's root and show the command and its output.

    Options: ``:returncode:`` the expected exit status (default 0); ``:lines:`` how many lines
    of the output to show (the rest is elided with a note); ``:image:`` a file the command
    writes, shown below it.
    """

    has_content = True
    option_spec = {
        "returncode": directives.nonnegative_int,
        "lines": directives.positive_int,
        "image": directives.unchanged,
    }

    def run(self) -> list[nodes.Node]:
        self.env.note_reread()  # the command's output can change without this page changing
        command = " ".join(line.strip() for line in self.content if line.strip())
        words = shlex.split(command)
        if not words or words[0] != "quorel":
            raise self.error(f"quorel-command: the command must start with 'quorel', got {command!r}.")
        scratch = _scratch(self.env)
        width = self.config.quorel_code_width
        done = subprocess.run(
            [sys.executable, "-m", "quorel", *words[1:]],
            cwd=scratch, capture_output=True, text=True, timeout=600,
            env={**os.environ, "PYTHONPATH": _pythonpath(), "COLUMNS": str(width + 2)},  # argparse: COLUMNS - 2
        )
        expected = self.options.get("returncode", 0)
        if done.returncode != expected:
            raise self.error(
                f"quorel-command: {command!r} exited with status {done.returncode}, expected {expected}:\n"
                f"{done.stdout}{done.stderr}"
            )
        output = []  # lines wider than the page wrapped, the continuations indented
        for line in (done.stdout + done.stderr).rstrip("\n").splitlines():
            wrapped = textwrap.wrap(line, width, subsequent_indent="    ", break_on_hyphens=False, drop_whitespace=True)
            output.extend(wrapped if len(line) > width else [line])
        shown = self.options.get("lines")
        if shown is not None and len(output) > shown:
            output = output[:shown] + [f"... ({len(output) - shown} more lines)"]
        text = "\n".join([_shown(words), *output])
        if expected:
            text += f"\n$ echo $?\n{done.returncode}"
        block = nodes.literal_block(text, text, language="console")
        result: list[nodes.Node] = [block]
        image = self.options.get("image")
        if image:
            written = scratch / image
            if not written.is_file():
                raise self.error(f"quorel-command: {command!r} did not write {image!r}.")
            docdir = Path(self.env.doc2path(self.env.docname)).parent
            relative = os.path.relpath(written, docdir)
            box = nodes.container()
            lines = [f".. image:: {relative}", f"   :alt: {image}", "   :width: 75%"]
            self.state.nested_parse(StringList(lines), 0, box)
            result.extend(box.children)
        return result


class FilesDirective(SphinxDirective):
    """Run the Python code of the directive in the commands' directory and show it."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        self.env.note_reread()
        code = "\n".join(self.content)
        done = subprocess.run(
            [sys.executable, "-c", code], cwd=_scratch(self.env), capture_output=True, text=True, timeout=600,
            env={**os.environ, "PYTHONPATH": _pythonpath()},
        )
        if done.returncode != 0:
            raise self.error(f"quorel-files: the code failed with status {done.returncode}:\n{done.stdout}{done.stderr}")
        return [nodes.literal_block(code, code, language="python")]


def check_code_width(app: Sphinx, doctree: nodes.document, docname: str) -> None:
    """Warn about code lines wider than the page (``quorel_code_width`` characters)."""
    width = app.config.quorel_code_width
    for block in doctree.findall(nodes.literal_block):
        for number, line in enumerate(block.astext().splitlines(), start=1):
            if len(line) > width:
                logger.warning(
                    "code line %d is %d characters wide, wider than the page (%d): %s",
                    number, len(line), width, line, location=block, type="quorel", subtype="code_width",
                )


class GalleryFigureDirective(SphinxDirective):
    """``.. quorel-figure:: plot_x`` shows the first picture of gallery script ``plot_x.py``
    (``:number:`` another one) with a link to the script.

    A picture the gallery did not draw is an error, except for the STL scripts when the build
    was asked to leave them out (tag ``without_stl``): then a warning box says so on the page.
    """

    required_arguments = 1
    option_spec = {"number": directives.positive_int, "width": directives.unchanged}

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        number = self.options.get("number", 1)
        picture = f"auto_examples/images/sphx_glr_{name}_{number:03d}.png"
        skipped = name in self.config.quorel_stl_scripts and self.env.app.tags.has("without_stl")
        if skipped or not (Path(self.env.srcdir) / picture).is_file():
            if skipped:  # a picture an earlier build drew would be stale
                box = nodes.warning()
                box += nodes.paragraph(
                    text=f"This picture ({name}.py) was not drawn: the documentation was built without "
                    "the STL kernel (QUOREL_DOCS_WITHOUT_STL=1)."
                )
                return [box]
            raise self.error(f"quorel-figure: the gallery did not draw {picture}.")
        lines = [f".. figure:: /{picture}", f"   :width: {self.options.get('width', '100%')}", ""]
        lines.append(f"   From the gallery script :ref:`{name}.py <sphx_glr_auto_examples_{name}.py>`.")
        box = nodes.container()
        self.state.nested_parse(StringList(lines), self.content_offset, box)
        return list(box.children)


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("quorel_stl_scripts", [], "env")
    app.add_config_value("quorel_code_width", 88, "env")
    app.add_directive("quorel-files", FilesDirective)
    app.connect("doctree-resolved", check_code_width)
    app.add_directive("quorel-parameters", ParametersDirective)
    app.add_directive("quorel-figure", GalleryFigureDirective)
    app.add_directive("quorel-command", CommandDirective)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
