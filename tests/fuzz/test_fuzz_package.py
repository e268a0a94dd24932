"""The package's entry points called with anything a user can pass.

Series of every dtype (floats of each width, integers, booleans, complex, datetime, timedelta,
text, objects), in every container (lists, arrays, masked arrays, pandas Series with nullable
dtypes and every kind of index, DataFrames with repeated column names), holding NaN, infinities
and magnitudes from the smallest subnormal to the largest float; method settings at the ends
of their ranges and beyond them, of other types, NaN and infinite. Each call must either give a
result whose parts add up to the observed series, finite, that pickles and comes back equal,
with the caller's data unchanged, or raise ValueError, TypeError or MemoryError with a one-line message.

Settings that cost work in proportion to their value (iteration budgets, transform sizes,
component counts) are drawn small or beyond their range, as in the native fuzzing: a large
valid value is a request for a lot of work, not a fault.
"""

import copy
import importlib.util
import math
import os
import pickle
import warnings

import numpy as np
import pandas as pd
from hypothesis import given
from hypothesis import strategies as st

import quorel
from _fuzz_tally import TALLY

# The STL methods and robust fits need the package's native module, built with the package.
HAS_CORE = importlib.util.find_spec("quorel._core") is not None
if HAS_CORE:
    from quorel import _core
ALLOWED = (ValueError, TypeError, MemoryError)
TINY = float(np.finfo(np.float64).smallest_subnormal)
# QUOREL_FUZZ_MESSAGES=N also tallies the first N characters of every message (to see which
# refusals the examples run into).
MESSAGES = int(os.environ.get("QUOREL_FUZZ_MESSAGES", "0"))
METHODS = ("std", "stdr", "ma", "ssa", "vmd", "gabor")

# Values ---------------------------------------------------------------------------------

MAGNITUDES = [5e-324, 1e-310, 1e-300, 1e-150, 1e-20, 1e-15, 1e-5, 1.0, 1.0, 1.0, 1e5, 1e15, 1e20, 1e36, 1e40,
              1e153, 1e200, 1e300, 1e307, 1.7e308]
NUMERIC_DTYPES = ["float64"] * 12 + ["float32", "float16", "longdouble", "int64", "int32", "int8", "uint64", "uint8",
                                     "bool"]
OTHER_DTYPES = ["complex128", "datetime64[ns]", "timedelta64[s]", "str", "object"]


def one_in(count, draw):
    """True once in ``count`` draws (a sampled list, unlike small integers, has no bias)."""
    return bool(draw(st.sampled_from([False] * (count - 1) + [True])))


def weighted(*choices):
    """(weight, strategy) pairs: one strategy drawn in proportion to its weight."""
    pool = [strategy for weight, strategy in choices for _ in range(weight)]
    return st.sampled_from(pool).flatmap(lambda strategy: strategy)


@st.composite
def raw_values(draw, n=None):
    """float64 values: a season and a trend at some magnitude, or anything hypothesis finds,
    with NaN and infinities dropped in now and then."""
    n = draw(weighted((9, st.integers(24, 160)), (1, st.integers(0, 23)))) if n is None else n
    shape = draw(st.sampled_from(["seasonal"] * 5 + ["random", "constant", "steps"]))
    t = np.arange(n, dtype=np.float64)
    period = draw(st.integers(2, 14))
    if shape == "seasonal":
        values = np.sin(2 * np.pi * t / period) + 0.01 * t
    elif shape == "random":
        values = np.array(draw(st.lists(st.floats(allow_nan=False, allow_infinity=False), min_size=n, max_size=n)))
    elif shape == "constant":
        values = np.full(n, draw(st.floats(-10, 10)))
    else:
        values = np.floor(t / max(1, period))
    with np.errstate(over="ignore"):
        values = values * draw(st.sampled_from(MAGNITUDES)) * draw(st.sampled_from([1.0, -1.0]))
    values = np.where(np.isfinite(values), values, 1.0)
    if n and one_in(5 + 1, draw):
        positions = draw(st.lists(st.integers(0, n - 1), max_size=4))
        values[positions] = draw(st.sampled_from([np.nan, np.nan, np.inf, -np.inf]))
    return values


def _as_dtype(values, dtype):
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype == "str":
            return values.astype(str)
        if dtype == "object":
            return values.astype(object)
        if dtype.startswith(("datetime", "timedelta")):
            return np.nan_to_num(values, posinf=0, neginf=0).clip(-1e12, 1e12).astype(np.int64).astype(dtype)
        if dtype == "complex128":
            return values + 1j
        if dtype == "bool":
            return values > np.nanmedian(values) if values.size and not np.isnan(values).all() else values > 0
        if np.dtype(dtype).kind in "iu":
            info = np.iinfo(dtype)
            return np.nan_to_num(values, posinf=0, neginf=0).clip(info.min, info.max).astype(dtype)
        return values.astype(dtype)


def _index(draw, kind, n):
    if kind == "range":
        return pd.RangeIndex(n)
    if kind in ("dates", "unsorted dates", "repeated dates"):
        unit = draw(st.sampled_from(["s", "ms", "us", "ns"]))
        freq = draw(st.sampled_from(["MS", "D", "h", "min", "W", "QS", "s"]))
        tz = draw(st.sampled_from([None, None, "UTC", "Asia/Kolkata"]))
        index = pd.date_range("2001-01-01", periods=n, freq=freq, unit=unit, tz=tz)
        if kind == "unsorted dates" and n > 1:
            index = index[draw(st.permutations(range(n)))]
        if kind == "repeated dates" and n > 1:
            index = index[np.minimum(np.arange(n), n - 2)]
        return index
    if kind == "periods":
        return pd.period_range("2001-01", periods=n, freq=draw(st.sampled_from(["M", "Q", "D"])))
    if kind == "multi":
        return pd.MultiIndex.from_arrays([np.arange(n) // 5, np.arange(n) % 5])
    if kind == "text":
        return pd.Index([f"r{i}" for i in range(n)])
    return pd.Index(np.arange(n) * 0.5)


INDEX_KINDS = ["range"] * 3 + ["dates"] * 5 + ["periods", "multi", "text", "floats", "unsorted dates", "repeated dates"]


@st.composite
def user_series(draw):
    """One series as a user might pass it, with the float64 values it stands for (None when
    they are not numbers) and the positions that are masked."""
    values = draw(raw_values())
    numeric = not one_in(10, draw)
    dtype = draw(st.sampled_from(NUMERIC_DTYPES if numeric else OTHER_DTYPES))
    typed = _as_dtype(values, dtype)
    container = draw(st.sampled_from(["array"] * 3 + ["list", "masked", "series", "series", "nullable", "frame"]))
    if container == "list":
        return typed.tolist()
    if container == "masked":
        mask = np.zeros(typed.shape, dtype=bool)
        if typed.size:
            mask[draw(st.lists(st.integers(0, typed.size - 1), max_size=5))] = True
        return np.ma.masked_array(typed, mask=mask)
    if container in ("series", "nullable", "frame"):
        index = _index(draw, draw(st.sampled_from(INDEX_KINDS)), typed.shape[0])
        if container == "nullable" and numeric and typed.dtype.kind in "fiu":
            target = "Float64" if typed.dtype.kind == "f" else "Int64"
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    return pd.Series(pd.array(typed.astype(np.float64) if target == "Float64" else typed, dtype=target),
                                     index=index)
                except (TypeError, ValueError):
                    return pd.Series(typed, index=index)
        series = pd.Series(typed, index=index, name=draw(st.sampled_from([None, "y", 3])))
        if container == "frame":
            return series.to_frame()
        return series
    return typed


@st.composite
def channels(draw):
    """Aligned channels for mssa: a 2-D array or a DataFrame, columns perhaps repeated."""
    n = draw(st.integers(0, 100))
    width = draw(st.sampled_from([2, 2, 3, 3, 4, 4, 2, 3, 4, 1]))
    block = np.stack([draw(raw_values(n)) for _ in range(width)], axis=1) if n else np.empty((0, width))
    if draw(st.booleans()):
        return block
    names = ["a"] * width if one_in(8, draw) else list("abcd")[:width]
    return pd.DataFrame(block, columns=names, index=_index(draw, draw(st.sampled_from(INDEX_KINDS)), n))


# Settings -------------------------------------------------------------------------------

EDGES = [0, 1, 2, 3, -1, 2**31 - 1, 2**31, 2**63, -(2**63), 10**400]
MISFITS = [None, "3", True, 2.5, 12.0, math.nan, math.inf, -math.inf, 1e300, [], np.int64(4), np.float64(2.0)]


def counts(low, high):
    """A small count in or near its range, an edge of the integer range, or a misfit."""
    return weighted((16, st.integers(low - 1, high + 1)), (1, st.sampled_from(EDGES)), (1, st.sampled_from(MISFITS)))


def budgets():
    """An iteration budget: up to 60, or beyond the range (a large valid budget is a request
    for that much work)."""
    return weighted((9, st.integers(0, 60)), (1, st.sampled_from([2**31, 2**63, -(2**31), 10**400, "3", 2.5])))


def ratios(low, high):
    return weighted((12, st.floats(low, high)), (1, st.floats(allow_nan=True, allow_infinity=True)),
                    (1, st.sampled_from([10**400, -(10**400), 0, 1e300, -1.0])), (1, st.sampled_from(MISFITS)))


def words(*usual):
    return weighted((8, st.sampled_from(usual)), (1, st.sampled_from(["", "EXACT", 3, None])), (1, st.text(max_size=3)))


component_lists = st.lists(counts(0, 6), max_size=4) | st.sampled_from(["0", 3, np.arange(3), [0, 0]])
SETTINGS = {
    "std": {},
    "stdr": {},
    "ma": {"window": counts(1, 40)},
    "ssa": {"window": counts(2, 60), "rank": counts(1, 12), "trend": component_lists, "season": component_lists,
            "solver": words("auto", "exact", "fast", "lanczos"), "seed": counts(0, 10)},
    "vmd": {"n_modes": counts(1, 6), "alpha": ratios(0, 5000), "tau": ratios(0, 1), "dc": st.sampled_from([True, False, 1, "no"]),
            "init": words("zero", "uniform", "random"), "tol": ratios(0, 1e-3), "max_iter": budgets(), "seed": counts(0, 10)},
    "gabor": {"n_clusters": counts(1, 6), "win_len": counts(2, 60), "hop": counts(1, 20),
              "n_fft": weighted((6, st.none()), (3, st.integers(1, 256)), (1, st.sampled_from([2**24 + 1, 2**40, -4, 8.0]))),
              "window": st.sampled_from(["hann", "hamming", "blackman", "boxcar", "bartlett", None, np.ones(4), [1, "a"]]),
              "log_amplitude": st.sampled_from([True, False, 0]), "max_clusters": counts(1, 6),
              "trend_freq": ratios(0, 0.5), "seed": counts(0, 10)},
}
SETTINGS["mssa"] = SETTINGS["ssa"]
SETTINGS["stl"] = SETTINGS["mstl"] = {
    "seasonal": counts(3, 15), "trend": counts(3, 41), "low_pass": counts(3, 41), "seasonal_deg": counts(0, 1),
    "trend_deg": counts(0, 1), "seasonal_jump": counts(1, 5), "trend_jump": counts(1, 5),
}
# The settings every method takes: the model, a Box-Cox transform and a robust fit.
COMMON = {"model": words("additive", "multiplicative"),
          "lmbda": weighted((6, st.floats(-1, 2)), (1, st.just("auto")), (1, st.sampled_from(MISFITS)))}
if HAS_CORE:
    COMMON["robust"] = st.sampled_from([False, True, 1])
    METHODS += ("stl", "mstl")


@st.composite
def settings(draw, method):
    """Some of the method's settings (each present one time in three), sometimes the period,
    and now and then a name the method does not take."""
    chosen = {name: draw(strategy) for name, strategy in SETTINGS[method].items() if one_in(4, draw)}
    chosen.update({name: draw(strategy) for name, strategy in COMMON.items() if one_in(8, draw)})
    if one_in(2, draw):
        chosen["period"] = draw(counts(2, 30))
    if one_in(19 + 1, draw):
        chosen["bogus"] = 1
    return chosen


missing_policies = weighted((6, st.just("raise")), (3, st.just("interpolate")), (1, st.sampled_from(["ssa", "drop", None])))


# Checks ---------------------------------------------------------------------------------


def _snapshot(value):
    if isinstance(value, np.ma.MaskedArray):
        return ("masked", np.ma.getdata(value).tobytes(), np.ma.getmaskarray(value).tobytes(), value.dtype)
    if isinstance(value, np.ndarray):
        return ("array", value.dtype, value.shape, value.tobytes())
    if isinstance(value, (pd.Series, pd.DataFrame)):
        return ("pandas", copy.deepcopy(value))
    return ("object", repr(value))


def _same(a, b):
    if a[0] == "pandas":
        return b[0] == "pandas" and a[1].equals(b[1]) and a[1].index.equals(b[1].index)
    return a == b


def _check_message(error):
    assert type(error) in ALLOWED, f"{type(error).__name__} (a subclass) instead of a ValueError, TypeError or MemoryError"
    text = str(error)
    assert text and "\n" not in text, f"{type(error).__name__} without a one-line message: {text!r}"
    assert "incompatible function arguments" not in text and "could not convert" not in text, text


def _check_pickle(result):
    """The result pickles and comes back equal: its parts, components, seasons and params."""
    again = pickle.loads(pickle.dumps(result))
    assert again.method == result.method and again.params.keys() == result.params.keys(), "params changed in a pickle"
    for name in ("observed", "trend", "season", "residual", "weights"):
        old, new = getattr(result, name), getattr(again, name)
        if old is None:
            assert new is None, f"{name} changed in a pickle"
        elif isinstance(old, (pd.Series, pd.DataFrame)):
            assert type(new) is type(old) and new.equals(old) and new.index.equals(old.index), f"{name} changed in a pickle"
        else:
            np.testing.assert_array_equal(new, old, err_msg=f"{name} changed in a pickle", strict=True)
    for field in ("components", "seasons"):
        old, new = getattr(result, field), getattr(again, field)
        assert list(old) == list(new), f"{field} changed in a pickle"
        for key in old:
            np.testing.assert_array_equal(np.asarray(new[key]), np.asarray(old[key]), err_msg=f"{field}[{key!r}]")


def _check_parts(result):
    _check_pickle(result)
    observed = np.asarray(result.observed, dtype=np.float64)
    parts = [np.asarray(getattr(result, name), dtype=np.float64) for name in ("trend", "season", "residual")]
    assert np.isfinite(observed).all()
    for part in parts:
        assert part.shape == observed.shape
        assert np.isfinite(part).all(), "a part is not finite"
    if result.params.get("model") == "multiplicative":
        # Factors of the logarithms' parts: their product is the series to a few roundings of exp.
        product = parts[0] * parts[1] * parts[2]
        assert np.all(np.abs(product - observed) <= 1e-9 * np.abs(observed) + 4 * TINY), "the factors do not multiply up"
        return
    # The residual is observed - trend - season, so the sum is the series to a few roundings of
    # the largest of the terms (and of the smallest subnormal, for parts that small). Near the
    # float64 limit the sum itself may overflow: it is taken in units of a power of two (exact).
    largest = max(float(np.max(np.abs(p), initial=0.0)) for p in (observed, *parts))
    exponent = -math.frexp(largest)[1] if largest > 1.0 else 0
    observed, parts = np.ldexp(observed, exponent), [np.ldexp(p, exponent) for p in parts]
    total = parts[0] + parts[1] + parts[2]
    assert np.all(np.abs(total - observed) <= 8e-12 * math.ldexp(largest, exponent) + 4 * TINY), "the parts do not add up"


def _fuzz(name, call, arguments, check):
    before = [_snapshot(value) for value in arguments]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = call()
    except ALLOWED as error:
        TALLY[name][type(error).__name__] += 1
        if MESSAGES:
            TALLY[name + " messages"][str(error)[:MESSAGES]] += 1
        _check_message(error)
    else:
        TALLY[name]["returned"] += 1
        check(result)
    for old, value in zip(before, arguments, strict=True):
        assert _same(old, _snapshot(value)), f"{name} changed the caller's data"


# One test per entry point ---------------------------------------------------------------


def _method_test(method):
    data = channels() if method == "mssa" else user_series()

    @given(y=data, params=settings(method), missing=missing_policies)
    def test(y, params, missing):
        _fuzz(f"decompose {method}", lambda: quorel.decompose(y, method, missing=missing, **params), [y], _check_parts)

    test.__name__ = f"test_decompose_{method}"
    return test


test_decompose_std = _method_test("std")
test_decompose_stdr = _method_test("stdr")
test_decompose_ma = _method_test("ma")
test_decompose_ssa = _method_test("ssa")
test_decompose_mssa = _method_test("mssa")
test_decompose_vmd = _method_test("vmd")
test_decompose_gabor = _method_test("gabor")
if HAS_CORE:
    test_decompose_stl = _method_test("stl")
    test_decompose_mstl = _method_test("mstl")


@st.composite
def batches(draw):
    """Many series: a 2-D array, a list (ragged, or of Series), a wide or a long DataFrame."""
    kind = draw(st.sampled_from(["array", "list", "series list", "wide", "long"]))
    count = draw(st.integers(0, 5))
    if kind == "array":
        n = draw(st.integers(0, 80))
        block = np.stack([draw(raw_values(n)) for _ in range(count)]) if count else np.empty((0, n))
        if one_in(4 + 1, draw):
            return _as_dtype(block, draw(st.sampled_from(NUMERIC_DTYPES + OTHER_DTYPES))), {}
        return (np.ma.masked_array(block, mask=block > 0.9 * np.nanmax(np.abs(block), initial=0.0))
                if one_in(5 + 1, draw) else block), {}
    if kind == "list":
        return [draw(raw_values()) for _ in range(max(count, 1))], {}
    if kind == "series list":
        return [draw(user_series()) for _ in range(max(count, 1))], {}
    n = draw(st.integers(0, 60))
    index = _index(draw, draw(st.sampled_from(INDEX_KINDS)), n)
    columns = draw(st.sampled_from([[f"s{k}" for k in range(count)], ["a"] * count]))
    wide = pd.DataFrame({f"c{k}": draw(raw_values(n)) for k in range(count)}, index=index)
    wide.columns = columns
    if kind == "wide":
        return wide, {}
    frame = wide.reset_index(names="when") if not isinstance(index, pd.MultiIndex) else wide.reset_index(drop=True)
    if "when" not in frame.columns:
        frame.insert(0, "when", np.arange(n))
    if len(set(columns)) != len(columns):
        return frame, {"id_col": "a", "time_col": "when", "value_col": "a"}
    long = frame.melt(id_vars="when", var_name="id", value_name="value")
    if draw(st.booleans()):
        text = draw(st.sampled_from(["%Y-%m-%d", "%d/%m/%Y"]))
        times = pd.to_datetime(long["when"], errors="coerce") if long["when"].dtype.kind in "Mm" else None
        if times is not None and not times.isna().any():
            long["when"] = times.dt.strftime(text)
    long = long.sample(frac=1.0, random_state=draw(st.integers(0, 9))) if len(long) else long
    return long, {"id_col": "id", "time_col": "when", "value_col": "value"}


def _check_batch(result):
    for series in result:
        _check_parts(series)


@given(data=batches(), method=st.sampled_from(METHODS), params=st.data(), errors=st.sampled_from(["raise", "collect"]),
       missing=st.sampled_from(["raise", "interpolate"]))
def test_decompose_many(data, method, params, errors, missing):
    values, layout = data
    chosen = params.draw(settings(method))
    _fuzz("decompose_many", lambda: quorel.decompose_many(values, method, engine="serial", errors=errors,
                                                          missing=missing, **layout, **chosen), [values], _check_batch)


def _check_spectrogram(spectrogram):
    frames, bins = spectrogram.values.shape
    assert np.isfinite(spectrogram.values.real).all() and np.isfinite(spectrogram.values.imag).all()
    assert len(spectrogram.times) == frames and len(spectrogram.frequencies) == bins
    try:
        restored = spectrogram.invert()
    except ValueError as error:  # frames that do not overlap enough cannot be inverted
        assert "NOLA condition" in str(error), error
        return
    assert restored.shape == (spectrogram.length,) and np.isfinite(restored).all()


def _length(y):
    try:
        return int(np.shape(y)[0])
    except (IndexError, TypeError, ValueError):
        return 0


@given(y=user_series(), data=st.data(),
       n_fft=weighted((6, st.none()), (3, st.integers(1, 256)), (1, st.sampled_from([2**24 + 1, 2**40, -4, 8.0]))),
       fs=weighted((6, st.none()), (2, st.floats(1e-3, 1e3)), (1, st.sampled_from([0.0, -1.0, math.nan, 10**400, "1"]))))
def test_stft(y, data, n_fft, fs):
    # Frame sizes are drawn mostly within the series (and the hop within the frame), so that
    # most calls get as far as the transform; the rest are anything.
    n = _length(y)
    win_len = data.draw(weighted((8, st.integers(2, max(2, min(n, 40)))), (1, counts(2, 40))))
    # A drawn win_len may be a bool (an int to isinstance) or anything else: the windows drawn
    # below are sized by a plain whole number.
    frame = win_len if type(win_len) is int and 1 <= win_len <= 40 else 4
    hop = data.draw(weighted((8, st.integers(1, frame)), (1, counts(1, 12))))
    window = data.draw(weighted((6, st.sampled_from(["hann", "hamming", "blackman", "boxcar"])),
                                (2, st.sampled_from([np.ones(frame), np.arange(frame, dtype=np.int64) % 3])),
                                (1, st.sampled_from(["bartlett", None, np.zeros(frame), [1, "a"], np.full(frame, np.nan),
                                                     np.ones(frame) + 1j, np.ones(frame + 1)]))))
    _fuzz("stft", lambda: quorel.stft(y, win_len=win_len, hop=hop, n_fft=n_fft, window=window, fs=fs), [y],
          _check_spectrogram)


# The companion module's function that writes into the caller's arrays -------------------


@st.composite
def std_rows_arguments(draw):
    lengths = draw(st.lists(st.integers(0, 40), max_size=6))
    values = np.concatenate([draw(raw_values(n)) for n in lengths]) if lengths else np.empty(0)
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    if one_in(5 + 1, draw):
        offsets = np.array(draw(st.lists(st.integers(-3, 200), max_size=7)), dtype=np.int64)
    periods = np.array([draw(counts(1, 14)) if one_in(9 + 1, draw) else draw(st.integers(1, 14))
                        for _ in lengths], dtype=object)
    try:
        periods = periods.astype(np.int64)
    except (TypeError, ValueError, OverflowError):
        pass
    variant = draw(words("STD", "STDR"))
    size = values.size + draw(weighted((8, st.just(0)), (1, st.integers(-2, 2))))
    layout = draw(st.sampled_from(["fresh"] * 6 + ["float32", "strided", "readonly", "list", "shared"]))

    def output():
        if layout == "float32":
            return np.zeros(max(size, 0), dtype=np.float32)
        if layout == "strided":
            return np.zeros(2 * max(size, 0))[::2]
        if layout == "readonly":
            out = np.zeros(max(size, 0))
            out.flags.writeable = False
            return out
        if layout == "list":
            return [0.0] * max(size, 0)
        return np.full(max(size, 0), np.nan)

    trend, season, residual = output(), output(), output()
    if layout == "shared":
        season = trend
    cycles = int(np.minimum(periods.astype(np.int64), lengths).sum()) if periods.dtype == np.int64 and lengths else 0
    averages = np.empty(cycles + draw(st.sampled_from([0, 0, 0, 1, -1]))) if draw(st.booleans()) and cycles >= 1 else None
    return dict(values=values, offsets=offsets, periods=periods, variant=variant, trend=trend, season=season,
                residual=residual, averages=averages)


ROWS_ALLOWED = (ValueError, TypeError, MemoryError, OverflowError)


if HAS_CORE:

    @given(arguments=std_rows_arguments())
    def test_std_rows(arguments):
        inputs = ("values", "offsets", "periods")
        before = {k: _snapshot(arguments[k]) for k in inputs}
        try:
            not_finite = _core.std_rows(**arguments)
        except ROWS_ALLOWED as error:
            TALLY["quorel._core.std_rows"][type(error).__name__] += 1
            assert str(error), "an error without a message"
        else:
            TALLY["quorel._core.std_rows"]["returned"] += 1
            values, offsets = arguments["values"], arguments["offsets"]
            with np.errstate(over="ignore", invalid="ignore"):
                total = arguments["trend"] + arguments["season"] + arguments["residual"]
            for i in range(offsets.size - 1):
                lo, hi = offsets[i], offsets[i + 1]
                if i in not_finite:
                    assert not np.isfinite(values[lo:hi]).all() or not np.isfinite(total[lo:hi]).all()
                    continue
                largest = float(np.max(np.abs(values[lo:hi]), initial=0.0))
                if largest > 2.0**64:
                    continue  # finite values whose arithmetic overflows give what it gives (the package scales them)
                assert np.all(np.abs(total[lo:hi] - values[lo:hi]) <= 8e-12 * largest + 4 * TINY), "the parts do not add up"
        for key in inputs:
            assert _same(before[key], _snapshot(arguments[key])), f"std_rows changed its argument {key}"


@st.composite
def stl_rows_arguments(draw):
    lengths = draw(st.lists(st.integers(0, 40), max_size=5))
    values = np.concatenate([draw(raw_values(n)) for n in lengths]) if lengths else np.empty(0)
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    k = draw(st.sampled_from([1, 1, 2]))
    odd = st.integers(1, 8).map(lambda h: 2 * h + 1)
    arguments = dict(
        values=values, offsets=offsets, periods=draw(st.lists(st.integers(2, 9), min_size=k, max_size=k)),
        seasonals=draw(st.lists(odd, min_size=k, max_size=k)), trends=draw(st.lists(odd, min_size=k, max_size=k)),
        low_passes=draw(st.lists(odd, min_size=k, max_size=k)), seasonal_deg=draw(st.integers(0, 1)),
        trend_deg=draw(st.integers(0, 1)), low_pass_deg=draw(st.integers(0, 1)), seasonal_jump=draw(st.integers(1, 3)),
        trend_jump=draw(st.integers(1, 3)), low_pass_jump=draw(st.integers(1, 3)), inner_iter=draw(st.integers(0, 3)),
        outer_iter=draw(st.integers(0, 3)), iterate=draw(st.integers(0, 3)),
    )
    if one_in(4, draw):  # one argument replaced by something else
        name = draw(st.sampled_from(sorted(arguments)))
        arguments[name] = draw(st.sampled_from([-1, 0, 2**31, 2**63, 10**400, [], [0], [2**40], "x", None, math.nan,
                                                np.array([0, 5], dtype=np.int64), [4, 4, 4]]))
    size = values.size + draw(weighted((8, st.just(0)), (1, st.integers(-2, 2))))
    rows = len(arguments["periods"]) if isinstance(arguments["periods"], list) else 1
    layout = draw(st.sampled_from(["fresh"] * 6 + ["float32", "strided", "readonly", "list", "shared"]))

    def output(shape):
        shape = tuple(max(side, 0) for side in shape)
        if layout == "float32":
            return np.zeros(shape, dtype=np.float32)
        if layout == "readonly":
            out = np.zeros(shape)
            out.flags.writeable = False
            return out
        if layout == "list":
            return np.zeros(shape).tolist()
        return np.full(shape, np.nan)

    out = dict(trend=output((size,)), seasons=output((rows, size)), residual=output((size,)), weights=output((size,)))
    if layout == "strided":
        out["residual"] = np.zeros(2 * max(size, 0))[::2]
    if layout == "shared" and rows:
        out["residual"] = out["seasons"][0]
    return arguments, out


if HAS_CORE:

    @given(drawn=stl_rows_arguments())
    def test_stl_rows(drawn):
        arguments, out = drawn
        inputs = ("values", "offsets")
        before = {k: _snapshot(arguments[k]) for k in inputs}
        try:
            settings = {k: v for k, v in arguments.items() if k not in inputs}
            failed = _core.stl_rows(arguments["values"], arguments["offsets"], _core.StlSettings(**settings), **out)
        except ROWS_ALLOWED as error:
            TALLY["quorel._core.stl_rows"][type(error).__name__] += 1
            # As for the native functions, a binding's own TypeError (arguments beyond 64 bits) is
            # allowed here: the package checks every value before it calls the module.
            assert str(error), "an error without a message"
        else:
            TALLY["quorel._core.stl_rows"]["returned"] += 1
            values, offsets = np.asarray(arguments["values"], dtype=np.float64), np.asarray(arguments["offsets"])
            with np.errstate(over="ignore", invalid="ignore"):
                total = out["trend"] + out["seasons"].sum(axis=0) + out["residual"]
            for i in range(offsets.size - 1):
                lo, hi = offsets[i], offsets[i + 1]
                observed = np.isfinite(values[lo:hi])
                largest = float(np.max(np.abs(values[lo:hi][observed]), initial=0.0))
                if i in failed or largest > 2.0**64:
                    continue  # refused series, and finite values whose arithmetic overflows
                error = np.abs(total[lo:hi] - values[lo:hi])[observed]
                assert np.all(error <= 8e-12 * largest + 4 * TINY), "the parts do not add up"
        for key in inputs:
            assert _same(before[key], _snapshot(arguments[key])), f"stl_rows changed its argument {key}"
