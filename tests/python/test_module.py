"""The module object: docstring, registered functions, their signatures and argument conversion."""

import re

import numpy as np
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
    assert [name for name in vars(_quorel_native) if not name.startswith("__")] == REGISTRATION_ORDER


F64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
F32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
C64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.complex64]"
INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
INTS = "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]"
SUBSPACE_ARGS = (
    f"y: {F64}, window: {INT}, rank: {INT}, trend_components: {INTS} = [], season_components: {INTS} = [], "
    f"fs: {FLOAT} = 1.0, primary_period: object = None, season_freq_tol_ratio: {FLOAT} = 0.25, "
    f"trend_freq_threshold: object = None, speed_mode: str = 'exact', power_iterations: {INT} = 12, "
    f"seed: {INT} = 42"
)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("ssa_decompose", f"ssa_decompose({SUBSPACE_ARGS}) -> dict"),
        (
            "std_decompose",
            f"std_decompose(y: {F64}, period: object = None, variant: str = 'STD', max_period_search: {INT} = 128, "
            f"eps: {FLOAT} = 1e-12) -> dict",
        ),
        (
            "ma_baseline_decompose",
            "ma_baseline_decompose(y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
            "trend_window: typing.SupportsInt | typing.SupportsIndex, season_period: object = None) -> dict",
        ),
        ("mssa_decompose", f"mssa_decompose({SUBSPACE_ARGS}) -> dict"),
        (
            "vmd_decompose",
            f"vmd_decompose(y: {F64}, alpha: {FLOAT}, tau: {FLOAT}, K: {INT}, DC: {INT}, init: {INT}, tol: {FLOAT}, "
            f"max_iter: {INT} = 500, seed: {INT} = 42) -> dict",
        ),
        (
            "gabor_stft_rfft",
            f"gabor_stft_rfft(x: {F64}, win_len: {INT}, hop: {INT}, n_fft: {INT}, window: {F64}) "
            "-> numpy.typing.NDArray[numpy.complex64]",
        ),
        (
            "gabor_istft_rfft",
            f"gabor_istft_rfft(Z: {C64}, win_len: {INT}, hop: {INT}, n_fft: {INT}, window: {F64}, length: {INT}) "
            "-> numpy.typing.NDArray[numpy.float64]",
        ),
        (
            "gabor_cluster_decompose",
            f"gabor_cluster_decompose(x: {F64}, centroids: {F32}, mu: {F32}, sigma: {F32}, win_len: {INT}, "
            f"hop: {INT}, n_fft: {INT}, window: {F64}, use_log_amp: bool, max_clusters: {INT} = -1, "
            f"trend_freq_thr: {FLOAT} = 0.08) -> dict",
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
        assert again is saved  # the interpreter's module cache hands back the initialised module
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


SERIES = np.sin(np.arange(48) * 2 * np.pi / 12) + 0.05 * np.arange(48)
SIGNAL = np.sin(np.arange(64.0))
CLUSTER_ARGS = (SIGNAL, np.array([[0, 0, 0], [1, 1, 1]], np.float32), np.zeros(3, np.float32), np.ones(3, np.float32),
                16, 4, 16, np.hanning(16))
SSA_ARGS = (SERIES, 12, 4)
MA_SERIES = np.arange(5.0)
VMD_ARGS = (SERIES, 2000.0, 0.0, 2, 0, 1, 1e-7, 5)
# Integer-valued samples, so that integer containers of them convert to the same doubles.
WHOLE_SERIES = np.arange(40.0) % 7
WHOLE_SSA = {"window": 6, "rank": 4}
FRAMES = np.arange(20.0)[::2]
FRAME_GEOMETRY = {"win_len": 4, "hop": 2, "n_fft": 4}
# The one-sided spectra of FRAMES' frames (win_len 4, hop 2, n_fft 4, all-ones window).
FRAME_SPECTRA = np.fft.rfft(np.lib.stride_tricks.sliding_window_view(FRAMES, 4)[::2]).astype(np.complex64)


# (function, positional arguments, keyword arguments under test, the canonical keyword
# arguments they must be equivalent to, or None when the binding layer must refuse them).
@pytest.mark.parametrize(
    "name, args, kwargs, canonical",
    [
        ("ssa_decompose", SSA_ARGS, {"speed_mode": "fast", "seed": -1}, None),
        ("ssa_decompose", SSA_ARGS, {"speed_mode": "fast", "seed": 2**32}, None),
        ("ssa_decompose", SSA_ARGS, {"speed_mode": "fast", "seed": 2**32 - 1}, {"speed_mode": "fast", "seed": 2**32 - 1}),
        ("vmd_decompose", VMD_ARGS, {"seed": -1}, None),
        ("vmd_decompose", VMD_ARGS, {"seed": np.uint32(2**32 - 1)}, {"seed": 2**32 - 1}),
        ("vmd_decompose", VMD_ARGS[:3], {"K": 2.0, "DC": 0, "init": 1, "tol": 1e-7}, None),
        ("vmd_decompose", VMD_ARGS[:7], {"max_iter": 3.5}, None),
        ("vmd_decompose", (SERIES,), {"alpha": "1", "tau": 0.0, "K": 2, "DC": 0, "init": 1, "tol": 1e-7}, None),
        ("ssa_decompose", (SERIES, 12.0, 4), {}, None),
        ("ssa_decompose", (SERIES, np.int64(12), 4), {}, {}),
        ("ssa_decompose", SSA_ARGS, {"trend_components": (0, 1)}, {"trend_components": [0, 1]}),
        ("ssa_decompose", SSA_ARGS, {"trend_components": range(2)}, {"trend_components": [0, 1]}),
        ("ssa_decompose", SSA_ARGS, {"trend_components": {0, 1}}, {"trend_components": [0, 1]}),
        ("ssa_decompose", SSA_ARGS, {"trend_components": (k for k in (1, 0))}, {"trend_components": [1, 0]}),
        ("ssa_decompose", SSA_ARGS, {"trend_components": "01"}, None),
        ("ssa_decompose", SSA_ARGS, {"trend_components": b"\x00\x01"}, None),
        ("ssa_decompose", SSA_ARGS, {"speed_mode": b"fast"}, {"speed_mode": "fast"}),
        ("gabor_cluster_decompose", CLUSTER_ARGS, {"use_log_amp": None}, {"use_log_amp": False}),
        ("gabor_cluster_decompose", CLUSTER_ARGS, {"use_log_amp": np.float64(2.5)}, {"use_log_amp": True}),
        ("gabor_cluster_decompose", CLUSTER_ARGS, {"use_log_amp": []}, None),
        ("gabor_cluster_decompose", CLUSTER_ARGS, {"use_log_amp": "yes"}, None),
        ("std_decompose", (SERIES,), {"eps": "1e-12"}, None),
        ("std_decompose", (SERIES, 12, "STD", 128), {"eps": 1}, {"eps": 1.0}),
        ("std_decompose", (SERIES, 12, "STD", 128), {"eps": np.float32(0.5)}, {"eps": 0.5}),
        ("std_decompose", (SERIES, 12, "STD", 128), {"eps": np.int64(2)}, {"eps": 2.0}),
        # Floats, strings and values beyond 32 bits are refused for int32 arguments.
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": 12.0}, None),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": "3"}, None),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": 2**31}, None),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": -(2**31) - 1}, None),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": 3, "bogus": 1}, None),
        ("ma_baseline_decompose", (MA_SERIES,), {}, None),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": np.int64(3)}, {"trend_window": 3}),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": np.int32(3)}, {"trend_window": 3}),
        ("ma_baseline_decompose", (MA_SERIES,), {"trend_window": True}, {"trend_window": 1}),
        ("std_decompose", (SERIES,), {"variant": bytearray(b"stdr")}, {"variant": "STDR"}),
        ("std_decompose", (np.arange(6.0), 2), {"variant": b"stdr"}, {"variant": "STDR"}),
        ("ssa_decompose", SSA_ARGS, {"rank": 2**31}, None),
        ("ssa_decompose", SSA_ARGS, {"trend_components": [0.5]}, None),
        ("ssa_decompose", SSA_ARGS, {"fs": "1"}, None),
        ("ssa_decompose", SSA_ARGS, {"speed_mode": 3}, None),
        ("ssa_decompose", SSA_ARGS, {"trend_components": np.array([0, 1])}, {"trend_components": [0, 1]}),
        # Series given as a list of ints, an int64 array or a strided view.
        ("ssa_decompose", (), {"y": [int(v) for v in WHOLE_SERIES]} | WHOLE_SSA, {"y": WHOLE_SERIES} | WHOLE_SSA),
        (
            "ssa_decompose",
            (),
            {"y": WHOLE_SERIES.astype(np.int64), "window": np.int64(6), "rank": 4},
            {"y": WHOLE_SERIES} | WHOLE_SSA,
        ),
        ("ssa_decompose", (), {"y": np.repeat(WHOLE_SERIES, 2)[::2]} | WHOLE_SSA, {"y": WHOLE_SERIES} | WHOLE_SSA),
        # Array arguments of other element types convert to the native ones.
        (
            "gabor_stft_rfft",
            (),
            {"x": [int(v) for v in FRAMES], "window": np.ones(4, dtype=np.int64)} | FRAME_GEOMETRY,
            {"x": FRAMES, "window": np.ones(4)} | FRAME_GEOMETRY,
        ),
        ("gabor_stft_rfft", (FRAMES,), {"win_len": 4.0, "hop": 2, "n_fft": 4, "window": np.ones(4)}, None),
        (
            "gabor_istft_rfft",
            (),
            {"Z": FRAME_SPECTRA.astype(np.complex128), "window": np.ones(4), "length": 10} | FRAME_GEOMETRY,
            {"Z": FRAME_SPECTRA, "window": np.ones(4), "length": 10} | FRAME_GEOMETRY,
        ),
    ],
)
def test_argument_conversion(name, args, kwargs, canonical):
    func = getattr(_quorel_native, name)
    if canonical is None:
        with pytest.raises(TypeError, match=re.escape(f"{name}(): incompatible function arguments.")):
            func(*args, **kwargs)
        return
    got, expected = func(*args, **kwargs), func(*args, **canonical)
    if isinstance(expected, np.ndarray):  # the STFT pair returns a bare array
        assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes()
        return
    assert got["meta"] == expected["meta"]
    first = next(iter(expected))  # "trend", or "modes" for VMD
    assert np.array_equal(got[first], expected[first])
