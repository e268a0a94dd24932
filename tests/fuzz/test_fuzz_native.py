"""Every native function called with arbitrary arguments.

Arrays of any dtype, shape and layout (strided, Fortran-ordered, read-only, misaligned,
plain lists), holding NaN, infinities, subnormals and extremes; scalars across the whole
32-bit range and beyond, NaN and infinities, None and strings where objects are taken.
Each call must either return a well-formed result or raise one of the errors a caller
can handle, and must leave its arguments unchanged.

Two kinds of argument are bounded, because a large value is a legitimate request for a
lot of work rather than a fault: iteration budgets (power_iterations, max_iter) stay at
or below 200, and transform sizes (n_fft, VMD's K, the inverse's length) are drawn small
or from the extremes of the range, where the request fails with MemoryError at once
(outside the sanitizer build only, see `sizes`).
"""

import copy
import math
import os

import numpy as np
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _quorel_native as qn
from _fuzz_tally import TALLY

ALLOWED = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError, np.linalg.LinAlgError)

# Scalars -------------------------------------------------------------------------------

INT32_EDGES = [-(2**31), -(2**31) + 1, -1, 0, 1, 2, 3, 4, 2**30, 2**31 - 2, 2**31 - 1]
BEYOND_INT32 = [2**31, -(2**31) - 1, 2**32, 2**63, -(2**63), 2**64]
SPECIAL_FLOATS = [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                  1.7976931348623157e308, -1.7976931348623157e308, 1e-12, 0.5]

floats = st.one_of(st.floats(allow_subnormal=True), st.sampled_from(SPECIAL_FLOATS), st.floats(-64, 64))
beyond = st.sampled_from(BEYOND_INT32)
# Values of other types: NumPy scalars, booleans, strings, None, a list.
odd_scalars = st.one_of(st.sampled_from([None, "3", True, np.float64(2.5), np.int64(5), 1.5, np.uint8(7), []]),
                        st.text(max_size=3))


def weighted(*choices):
    """(weight, strategy) pairs: one strategy drawn in proportion to its weight.
    (st.one_of treats repeated strategies as one and leans towards extreme values.)"""
    pool = [strategy for weight, strategy in choices for _ in range(weight)]
    return st.sampled_from(pool).flatmap(lambda strategy: strategy)


def ints32(low=-3, high=70):
    """Small values mostly, the whole 32-bit range and its edges."""
    return weighted((8, st.integers(low, high)), (1, st.sampled_from(INT32_EDGES)),
                    (1, st.integers(-(2**31), 2**31 - 1)))


def uints32():
    return weighted((6, st.integers(0, 100)), (1, st.integers(0, 2**32 - 1)), (1, st.sampled_from([2**31, 2**32 - 1])))


# AddressSanitizer aborts the process on an allocation it cannot serve instead of letting
# operator new throw, so under the sanitizers sizes stay small; the normal build covers
# the edges, where such requests must end in MemoryError.
SANITIZED = os.environ.get("QUOREL_SANITIZED") == "1"


def sizes(high=70):
    """A size that costs work in proportion: small, or an edge where allocation fails at once."""
    if SANITIZED:
        return st.integers(-3, high)
    return weighted((9, st.integers(-3, high)), (1, st.sampled_from(INT32_EDGES)))


def budgets():
    """An iteration budget: up to 200, and any negative value."""
    return weighted((9, st.integers(-3, 30)), (1, st.integers(-(2**31), 200)))


def reals():
    return weighted((6, st.floats(-64, 64)), (2, st.floats(allow_subnormal=True)), (2, st.sampled_from(SPECIAL_FLOATS)),
                    (1, st.integers(-(2**31), 2**31)))


optional_reals = weighted((1, st.none()), (2, reals()))


def strings(*usual):
    return weighted((8, st.sampled_from(usual)), (1, st.sampled_from(["", "EXACT", "fast\0", "std ", "é"])),
                    (1, st.text(max_size=4)))


speed_modes = strings("exact", "fast")
variants = strings("STD", "STDR", "stdr", "std")
index_lists = st.lists(weighted((6, st.integers(0, 6)), (2, st.integers(-3, 12)), (1, st.sampled_from(INT32_EDGES))),
                       max_size=5)
# What may stand in for any one argument: values beyond the 32-bit range, other types.
misfits = st.one_of(beyond, odd_scalars, index_lists, floats)


@st.composite
def calls(draw, **strategies):
    """Keyword arguments, each from its strategy; in one call of four, one of them is
    replaced by a misfit. (Replacing at random everywhere would have nearly every call
    refused while its arguments are cast.)"""
    return _perturbed(draw, {name: draw(strategy) for name, strategy in strategies.items()})


# Arrays --------------------------------------------------------------------------------

DTYPES = [np.float64, np.float64, np.float64, np.float32, np.float16, np.int64, np.int32, np.int8, np.uint64,
          np.bool_, np.complex128, np.complex64, np.dtype(">f8"), np.dtype(">f4")]
LAYOUTS = ["contiguous"] * 6 + ["strided", "fortran", "readonly", "misaligned", "list"]


def _misaligned(a):
    a = np.ascontiguousarray(a)
    buffer = bytearray(a.nbytes + 1)
    view = np.frombuffer(buffer, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    view[...] = a
    return view


@st.composite
def arrays(draw, shapes, dtypes=st.sampled_from(DTYPES)):
    dtype = np.dtype(draw(dtypes))
    shape = draw(shapes)
    layout = draw(st.sampled_from(LAYOUTS))
    if layout == "strided" and len(shape) > 0:
        shape = (shape[0] * 2,) + tuple(shape[1:])
    values = draw(hnp.arrays(dtype, shape, elements=hnp.from_dtype(dtype) if dtype.kind in "fc" else None))
    if layout == "strided" and values.ndim > 0:
        return values[::2]
    if layout == "fortran":
        return np.asfortranarray(values)
    if layout == "readonly":
        values.flags.writeable = False
        return values
    if layout == "misaligned":
        return _misaligned(values)
    if layout == "list":
        return values.tolist()
    return values


def one_d(high=80):
    return hnp.array_shapes(min_dims=1, max_dims=1, min_side=0, max_side=high)


def any_shape():
    return hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6)


def series(high=80):
    return arrays(weighted((8, one_d(high)), (1, any_shape())))


def matrices(rows=40, cols=4):
    return arrays(weighted((8, st.tuples(st.integers(0, rows), st.integers(0, cols))), (1, any_shape())))


def windows(win_len):
    """A window of win_len samples mostly (when that is small), anything otherwise."""
    exact = int(win_len) if isinstance(win_len, int) and 0 <= win_len <= 80 else 4
    return weighted((6, arrays(st.just((exact,)))), (1, series(20)))


# Checks ---------------------------------------------------------------------------------


def _snapshot(value):
    if isinstance(value, np.ndarray):
        return ("array", value.dtype, value.shape, value.strides, value.flags.writeable, value.tobytes())
    return ("object", copy.deepcopy(value)) if isinstance(value, list) else ("other", id(value))


def _same_snapshot(a, b):
    if a[0] == "object":
        return a[0] == b[0] and repr(a[1]) == repr(b[1])
    return a == b


def _check_array(a, dtype, ndim=None):
    assert isinstance(a, np.ndarray) and a.dtype == dtype, a
    assert a.flags.c_contiguous and a.flags.writeable
    if ndim is not None:
        assert a.ndim == ndim, a.shape


def _check_trend_season_residual(result, shape):
    assert isinstance(result, dict)
    for key in ("trend", "season", "residual"):
        _check_array(result[key], np.float64)
        assert result[key].shape == shape, (key, result[key].shape, shape)


def _fuzz(name, arguments, check):
    before = {k: _snapshot(v) for k, v in arguments.items()}
    try:
        result = getattr(qn, name)(**arguments)
    except ALLOWED as error:
        TALLY[name][type(error).__name__] += 1
    else:
        TALLY[name]["returned"] += 1
        check(result)
    for key, value in arguments.items():
        assert _same_snapshot(before[key], _snapshot(value)), f"{name} changed its argument {key}"


def _length(y):
    return np.asarray(y).shape[0]


# One test per function ------------------------------------------------------------------

SUBSPACE = dict(window=sizes(), rank=ints32(), trend_components=index_lists, season_components=index_lists,
                fs=reals(), primary_period=optional_reals, season_freq_tol_ratio=reals(),
                trend_freq_threshold=optional_reals, speed_mode=speed_modes, power_iterations=budgets(),
                seed=uints32())


@given(kwargs=calls(y=series(), **SUBSPACE))
def test_ssa_decompose(kwargs):
    _fuzz("ssa_decompose", kwargs, lambda r: _check_trend_season_residual(r, (_length(kwargs["y"]),)))


@given(kwargs=calls(y=matrices(), **SUBSPACE))
def test_mssa_decompose(kwargs):
    def check(r):
        _check_trend_season_residual(r, np.asarray(kwargs["y"]).shape)
        _check_array(r["components"]["modes"], np.float64, 3)

    _fuzz("mssa_decompose", kwargs, check)


@given(kwargs=calls(y=series(), period=st.one_of(st.none(), ints32()), variant=variants, max_period_search=ints32(),
                    eps=reals()))
def test_std_decompose(kwargs):
    _fuzz("std_decompose", kwargs, lambda r: _check_trend_season_residual(r, (_length(kwargs["y"]),)))


@given(kwargs=calls(y=series(), trend_window=ints32(), season_period=st.one_of(st.none(), ints32())))
def test_ma_baseline_decompose(kwargs):
    _fuzz("ma_baseline_decompose", kwargs, lambda r: _check_trend_season_residual(r, (_length(kwargs["y"]),)))


@given(kwargs=calls(y=series(), alpha=reals(), tau=reals(), K=sizes(8), DC=ints32(), init=ints32(), tol=reals(),
                    max_iter=budgets(), seed=uints32()))
def test_vmd_decompose(kwargs):
    def check(r):
        _check_array(r["modes"], np.float64, 2)
        _check_array(r["omega"], np.float64, 2)
        assert r["omega"].shape == (1, r["modes"].shape[0])

    _fuzz("vmd_decompose", kwargs, check)


@st.composite
def stft_settings(draw):
    win_len = draw(ints32(-2, 40))
    n_fft = draw(weighted((2, sizes(80)), (1, st.sampled_from([16, 32, 64])),
                          (3, st.integers(0, 8).map(lambda e: min(win_len + e, 2**31 - 1)))))
    return dict(win_len=win_len, hop=draw(ints32()), n_fft=n_fft, window=draw(windows(win_len)))


def _perturbed(draw, arguments):
    if draw(st.integers(0, 3)) == 0:
        arguments[draw(st.sampled_from(sorted(arguments)))] = draw(misfits)
    return arguments


@st.composite
def stft_calls(draw):
    return _perturbed(draw, dict(x=draw(series()), **draw(stft_settings())))


@given(kwargs=stft_calls())
def test_gabor_stft_rfft(kwargs):
    def check(z):
        _check_array(z, np.complex64, 2)
        assert z.shape[1] == kwargs["n_fft"] // 2 + 1

    _fuzz("gabor_stft_rfft", kwargs, check)


@st.composite
def istft_calls(draw):
    settings = draw(stft_settings())
    n_fft = settings["n_fft"]
    bins = n_fft // 2 + 1 if 0 <= n_fft <= 200 else 3
    z_shapes = weighted((6, st.tuples(st.integers(0, 12), st.just(bins))), (1, any_shape()))
    z_types = st.sampled_from([np.complex64, np.complex64, np.complex64, np.complex128, np.float64, np.int8])
    return _perturbed(draw, dict(Z=draw(arrays(z_shapes, z_types)), length=draw(sizes(200)), **settings))


@given(kwargs=istft_calls())
def test_gabor_istft_rfft(kwargs):
    def check(x):
        _check_array(x, np.float64, 1)
        assert x.shape == (kwargs["length"],)

    _fuzz("gabor_istft_rfft", kwargs, check)


@st.composite
def cluster_calls(draw):
    f32 = st.sampled_from([np.float32, np.float32, np.float32, np.float64, np.int8, np.float16])
    k = draw(weighted((6, st.integers(1, 6)), (1, st.just(0))))
    arguments = dict(
        x=draw(series()),
        centroids=draw(arrays(weighted((8, st.just((k, 3))), (1, any_shape())), f32)),
        mu=draw(arrays(weighted((8, st.just((3,))), (1, any_shape())), f32)),
        sigma=draw(arrays(weighted((8, st.just((3,))), (1, any_shape())), f32)),
        use_log_amp=draw(st.booleans()),
        max_clusters=draw(ints32()),
        trend_freq_thr=draw(reals()),
        **draw(stft_settings()),
    )
    return _perturbed(draw, arguments)


@given(kwargs=cluster_calls())
def test_gabor_cluster_decompose(kwargs):
    def check(r):
        _check_trend_season_residual(r, (_length(kwargs["x"]),))
        for component in r["components"].values():
            _check_array(component, np.float64, 1)

    _fuzz("gabor_cluster_decompose", kwargs, check)
