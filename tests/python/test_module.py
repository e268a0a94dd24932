"""The module object: docstring, registered functions, their signatures."""

import re

import pytest

import _quorel_native

REGISTRATION_ORDER = [
    "ssa_decompose",
    "std_decompose",
    "ma_baseline_decompose",
    "mssa_decompose",
    "vmd_decompose",
    "gabor_stft_rfft",
    "gabor_istft_rfft",
    "gabor_cluster_decompose",
]


def test_module_docstring():
    assert _quorel_native.__doc__ == "Native C++ kernels for Quorel."


def test_functions_are_registered_in_order():
    present = [name for name in vars(_quorel_native) if name in REGISTRATION_ORDER]
    assert present == [name for name in REGISTRATION_ORDER if name in present]
    assert present, "no function registered"


@pytest.mark.parametrize(
    "name, signature",
    [
        (
            "ma_baseline_decompose",
            "ma_baseline_decompose(y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
            "trend_window: typing.SupportsInt | typing.SupportsIndex, season_period: object = None) -> dict",
        ),
        (
            "std_decompose",
            "std_decompose(y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], period: object = None, "
            "variant: str = 'STD', max_period_search: typing.SupportsInt | typing.SupportsIndex = 128, "
            "eps: typing.SupportsFloat | typing.SupportsIndex = 1e-12) -> dict",
        ),
    ],
)
def test_docstring_is_the_signature_line(name, signature):
    func = getattr(_quorel_native, name)
    assert func.__doc__ == signature + "\n"
    assert func.__module__ == "_quorel_native"


def test_reimport_after_removal_from_sys_modules_works():
    import importlib
    import sys

    saved = sys.modules.pop("_quorel_native")
    try:
        again = importlib.import_module("_quorel_native")
        assert again.__doc__ == "Native C++ kernels for Quorel."
        assert callable(again.ma_baseline_decompose)
    finally:
        sys.modules["_quorel_native"] = saved


def test_version_check_message_is_built_in():
    # The import-time check lives in the binary; its message text is part of it.
    with open(_quorel_native.__file__, "rb") as f:
        blob = f.read()
    assert re.search(rb"Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     rb"incompatible: %s\.", blob)
    assert b"3.14" in blob


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="does not support loading in subinterpreters"):
            interp.exec("import _quorel_native")
    finally:
        interp.close()
