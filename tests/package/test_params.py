"""The parameter declarations: the README's table and the command line's reading of option text."""

import re
from pathlib import Path

import pytest

from quorel import _param_docs, methods

README = Path(__file__).resolve().parents[2] / "README.md"


def test_readme_table_is_generated_from_the_declarations():
    text = README.read_text(encoding="utf-8")
    block = re.search(r"<!-- parameters:[^\n]*-->\n(.*?)\n<!-- end of parameters -->", text, re.S)
    assert block is not None
    assert block.group(1) == _param_docs.markdown_table(), (
        "README's parameter table is stale: replace it by the output of "
        "python -c 'import quorel._param_docs as p; print(p.markdown_table())'"
    )


def test_every_method_declares_period_first_and_no_name_twice():
    for method, row in methods.METHODS.items():
        names = [param.name for param in row.params]
        assert names[0] == "period", method
        assert len(set(names)) == len(names), method


@pytest.mark.parametrize(
    ("method", "name", "text", "value"),
    [
        ("ssa", "trend", "0,1", [0, 1]),
        ("stl", "trend", "25", 25),
        ("stl", "period", "24", 24),
        ("stl", "period", "365.25", 365.25),
        ("stl", "robust", "yes", True),
        ("vmd", "dc", "off", False),
        ("vmd", "alpha", "1e3", 1000.0),
        ("stl", "lmbda", "auto", "auto"),
        ("stl", "lmbda", "0", 0.0),
        ("gabor", "window", "hamming", "hamming"),
    ],
)
def test_option_text_is_read_as_the_method_declares(method, name, text, value):
    read = methods.declared(method, name).from_text(text)
    assert read == value and type(read) is type(value)


@pytest.mark.parametrize(
    ("method", "name", "text", "message"),
    [
        ("ssa", "rank", "six", "--rank expects a whole number, got 'six'."),
        ("stl", "robust", "maybe", "--robust expects true or false, got 'maybe'."),
        ("ssa", "trend", "0;1", "--trend expects comma-separated component indices, got '0;1'."),
        ("stl", "lmbda", "log", "--lmbda expects a number or \"auto\", got 'log'."),
    ],
)
def test_unreadable_option_text_names_the_option(method, name, text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        methods.declared(method, name).from_text(text)
