"""Results that can be trusted as returned: checked parts, the same bits on every engine and
beside other threads, arrays of their own that pickle, gaps filled at any magnitude."""

import concurrent.futures
import dataclasses
import multiprocessing
import pickle
import re
import threading
import warnings

import numpy as np
import pytest

import quorel
from quorel import methods
from quorel._ends import line_and_season
from quorel._decompose import resolve_settings
from quorel._evidence import least_squares_residual
from quorel._scaling import compute_scaled
from series_fixtures import seasonal_series

pd = pytest.importorskip("pandas")


# -- every result checked before it is returned ----------------------------------------------


def test_diverging_vmd_is_an_error_naming_the_method_and_settings():
    # The multiplier step tau=5 makes the iteration grow without bound: the trend reached 8.6e85
    # and the parts missed the series by all of it, returned without a word.
    y = seasonal_series(48)
    message = "method 'vmd' cannot decompose y with these settings (period=12, n_modes=5, alpha=2000.0, tau=5.0, "
    with pytest.raises(ValueError, match=re.escape(message)) as caught:
        quorel.decompose(y, "vmd", period=12, tau=5.0)
    assert "diverges: the parts add up to values that miss y by up to" in str(caught.value)
    assert "\n" not in str(caught.value)


def _off_by(part, factor):
    def compute(values, settings):
        raw = methods.METHODS["std"].compute(values, settings)
        return dataclasses.replace(raw, **{part: getattr(raw, part) * factor})

    return compute


@pytest.mark.parametrize(
    ("model", "part", "factor", "fault"),
    [
        ("additive", "trend", 1.0 + 1e-6, "the parts add up to values that miss y"),
        ("additive", "season", 2.0, "the parts add up to values that miss y"),
        ("additive", "season", np.inf, "overflows and the parts would not be finite"),
        ("additive", "residual", np.nan, "overflows and the parts would not be finite"),
        ("multiplicative", "season", 1.0 + 1e-6, "the factors multiply up to values that miss y"),
    ],
)
def test_parts_that_do_not_add_up_are_refused_for_any_method(model, part, factor, fault):
    # The check sits in the shared computation path, so it holds for a method it has never seen.
    row = dataclasses.replace(methods.METHODS["std"], name="made_up", compute=_off_by(part, factor))
    y = seasonal_series(96) + 20.0
    settings = resolve_settings("std", y, {"period": 12, "model": model})
    with np.errstate(invalid="ignore"), pytest.raises(ValueError, match=re.escape(fault)) as caught:
        compute_scaled(row, y, settings)
    assert str(caught.value).startswith("method 'made_up' cannot decompose y with these settings (period=12")


@pytest.mark.parametrize("scale", [1e-300, 1.0, 1e300])
@pytest.mark.parametrize("method", ["std", "ma", "ssa", "vmd", "gabor", "stl"])
def test_sound_results_pass_the_check_at_any_magnitude(method, scale):
    y = seasonal_series(96) * scale
    result = quorel.decompose(y, method, period=12)
    assert np.all(np.isfinite(result.trend))


# -- the same bits on every engine, beside another thread's exact SSA -----------------------

CASES = [
    ("stl", {"period": 12}),
    ("mstl", {"period": [6, 12]}),
    ("std", {"period": 12}),
    ("std", {}),  # the period inferred (a cubic trend fitted first)
    ("stdr", {"period": 12}),
    ("ma", {"period": 12}),
    ("ma", {"period": 365}),
    ("ma", {"period": [7, 365]}),
    ("ssa", {"period": 12}),
    ("ssa", {"period": 12, "solver": "exact"}),
    ("vmd", {"period": 12}),
    ("gabor", {"period": 12}),
    ("mssa", {"period": 12}),
]


def _data(method, params):
    n = 800 if 365 in np.ravel(params.get("period", 0)) else 144
    rows = [seasonal_series(n, seed=seed) for seed in range(3)]
    if 365 in np.ravel(params.get("period", 0)):
        t = np.arange(n)
        rows = [row + 3.0 * np.sin(2 * np.pi * t / 365) + np.sin(2 * np.pi * t / 7) for row in rows]
    if method == "mssa":
        return [np.column_stack([row, row[::-1]]) for row in rows]
    return np.stack(rows)


def _parts(method, data, params, engine):
    """trend, season and residual of every series, as one array."""
    if method == "mssa":  # channels are decomposed one call each: the engines are the standard executors
        if engine == "serial":
            results = [quorel.decompose(block, method, **params) for block in data]
        else:
            context = multiprocessing.get_context("forkserver")
            pool = (concurrent.futures.ThreadPoolExecutor(2) if engine == "threads"
                    else concurrent.futures.ProcessPoolExecutor(2, mp_context=context))
            with pool:
                results = list(pool.map(lambda block: quorel.decompose(block, method, **params), data)
                               if engine == "threads" else
                               [future.result() for future in
                                [pool.submit(quorel.decompose, block, method, **params) for block in data]])
        return np.stack([np.stack([r.trend, r.season, r.residual]) for r in results])
    result = quorel.decompose_many(data, method, engine=engine, n_jobs=1 if engine == "serial" else 2, **params)
    return np.stack([result.trend, result.season, result.residual])


class ExactSsaAlongside:
    """Exact SSA (which runs its SVD with one BLAS thread) in a loop on another thread."""

    def __enter__(self):
        self.stop = threading.Event()
        y = np.random.default_rng(5).normal(size=1200)

        def loop():
            while not self.stop.is_set():
                _ = quorel.decompose(y, "ssa", period=12, window=400, solver="exact")

        self.thread = threading.Thread(target=loop)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize(("method", "params"), CASES, ids=[f"{m}-{p.get('period')}-{p.get('solver', '')}" for m, p in CASES])
def test_bits_do_not_depend_on_engine_or_other_threads(method, params):
    data = _data(method, params)
    reference = _parts(method, data, params, "serial")  # alone, on the calling thread
    with ExactSsaAlongside():
        for engine in ("serial", "threads", "processes"):
            for _ in range(2):
                np.testing.assert_array_equal(_parts(method, data, params, engine), reference, err_msg=engine, strict=True)


@pytest.mark.parametrize(("n", "period"), [(24, 12), (730, 365), (17, 5), (5, 5), (3, 5)])
def test_line_and_season_is_the_least_squares_fit(n, period):
    rng = np.random.default_rng(n)
    segment = 4.0 + 0.3 * np.arange(n) + rng.normal(size=n)
    at = np.r_[-np.arange(7, 0, -1), np.arange(n, n + 7)]
    got = line_and_season(segment, period, at)
    t = np.arange(n)
    if n > period:  # the slope is determined: the least-squares solution is unique
        basis = np.column_stack([t, np.eye(period)[t % period]])
        coefficients = np.linalg.lstsq(basis, segment, rcond=None)[0]
        np.testing.assert_allclose(got, coefficients[0] * at + coefficients[1:][at % period], rtol=1e-12)
    else:  # no phase holds two samples: the last cycle repeats, unseen phases take the mean
        levels = np.full(period, segment.mean())
        levels[t % period] = segment
        np.testing.assert_array_equal(got, levels[at % period])


@pytest.mark.parametrize("n", [9, 200, 20_001])
def test_cubic_detrending_is_the_least_squares_fit(n):
    rng = np.random.default_rng(n)
    basis = np.vander(np.linspace(-1.0, 1.0, n), 4)
    values = basis @ [0.3, -1.0, 2.0, 5.0] + rng.normal(size=n)
    expected = values - basis @ np.linalg.lstsq(basis, values, rcond=None)[0]
    np.testing.assert_allclose(least_squares_residual(basis, values), expected, atol=1e-12)


# -- results own their data and pickle ------------------------------------------------------


def _inputs():
    y = seasonal_series(96)
    index = pd.date_range("2000-01-01", periods=96, freq="MS")
    channels = np.column_stack([y, y[::-1] + 1.0])
    return [
        ("numpy", "std", lambda: y.copy()),
        ("list", "std", lambda: y.tolist()),
        ("series", "std", lambda: pd.Series(y.copy(), index=index, name="sales")),
        ("frame", "std", lambda: pd.DataFrame({"sales": y.copy()}, index=index)),
        ("mssa array", "mssa", lambda: channels.copy()),
        ("mssa frame", "mssa", lambda: pd.DataFrame(channels.copy(), index=index, columns=["a", "b"])),
        ("robust", "ma", lambda: y.copy()),
    ]


def _change_in_place(data):
    if isinstance(data, list):
        data[0] = 999.0
    elif isinstance(data, (pd.Series, pd.DataFrame)):
        data.iloc[0] = 999.0
    else:
        data[0] = 999.0


def _assert_add_up(result):
    observed = np.asarray(result.observed)
    total = np.asarray(result.trend) + np.asarray(result.season) + np.asarray(result.residual)
    np.testing.assert_allclose(total, observed, atol=1e-9)


@pytest.mark.parametrize(("kind", "method", "make"), _inputs(), ids=[case[0] for case in _inputs()])
def test_observed_is_the_results_own(kind, method, make):
    data = make()
    result = quorel.decompose(data, method, period=12, robust=kind == "robust")
    before = np.array(result.observed, copy=True)
    _change_in_place(data)
    np.testing.assert_array_equal(np.asarray(result.observed), before)
    _assert_add_up(result)
    with pytest.raises(ValueError):
        np.asarray(result.observed)[1] = 0.0  # read-only: the parts were computed from it


@pytest.mark.parametrize("kind", ["array", "list", "wide"])
def test_batch_observed_is_the_results_own(kind):
    block = np.stack([seasonal_series(96, seed=s) for s in range(3)])
    data = {"array": block, "list": list(block), "wide": pd.DataFrame(block.T)}[kind]
    result = quorel.decompose_many(data, "std", period=12)
    before = np.array(result.observed, copy=True)
    first = np.array(result[0].observed, copy=True)
    if kind == "wide":
        data.iloc[0, 0] = 999.0
    else:
        block[0, 0] = 999.0
        if kind == "list":
            data[0][1] = 999.0
    np.testing.assert_array_equal(np.asarray(result.observed), before)
    np.testing.assert_array_equal(np.asarray(result[0].observed), first)
    _assert_add_up(result[0])


def _same_result(a, b):
    assert a.method == b.method and a.params == b.params
    for name in ("observed", "trend", "season", "residual"):
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, (pd.Series, pd.DataFrame)):
            assert type(x) is type(y) and x.equals(y) and x.index.equals(y.index)
        else:
            np.testing.assert_array_equal(x, y, strict=True)
    assert list(a.components) == list(b.components)
    for name in a.components:
        np.testing.assert_array_equal(np.asarray(a.components[name]), np.asarray(b.components[name]))
    assert list(a.seasons) == list(b.seasons)


@pytest.mark.parametrize(("kind", "method", "make"), _inputs(), ids=[case[0] for case in _inputs()])
def test_results_pickle(kind, method, make):
    # "Can't pickle local object _labeller.<locals>.as_series" for every result from pandas input.
    result = quorel.decompose(make(), method, period=12, robust=kind == "robust")
    _same_result(pickle.loads(pickle.dumps(result)), result)


@pytest.mark.parametrize("method", ["std", "ma", "ssa"])
def test_batch_results_and_items_pickle(method):
    index = pd.date_range("2000-01-01", periods=96, freq="MS")
    wide = pd.DataFrame({f"s{k}": seasonal_series(96, seed=k) for k in range(3)}, index=index)
    result = quorel.decompose_many(wide, method, period=12)
    for label, item in result.items():
        _same_result(pickle.loads(pickle.dumps(item)), item)
    again = pickle.loads(pickle.dumps(result))
    assert again.labels == result.labels
    assert again.trend.equals(result.trend)
    _same_result(again["s1"], result["s1"])


# -- gaps filled at any magnitude -----------------------------------------------------------


@pytest.mark.parametrize("missing", ["ssa", "interpolate"])
@pytest.mark.parametrize("scale", [1e-300, 1e300, 1.7e308])
def test_gaps_are_filled_at_any_magnitude_without_a_warning(missing, scale):
    # missing="ssa" near 1e300 raised "Lanczos: the operator produced a value that is not
    # finite." and leaked a RuntimeWarning.
    y = seasonal_series(120, amplitude=2.0, slope=0.0) - 10.0
    y = y / np.max(np.abs(y)) * scale
    gapped = y.copy()
    gapped[[5, 6, 50, 51, 52]] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = quorel.decompose(gapped, "std", period=12, missing=missing)
    filled = np.asarray(result.observed)
    keep = ~np.isnan(gapped)
    np.testing.assert_array_equal(filled[keep], y[keep])
    assert np.all(np.isfinite(filled)) and np.all(np.abs(filled) <= 1.01 * scale)


def test_ssa_fill_does_not_depend_on_the_magnitude():
    y = seasonal_series(120)
    y[[5, 6, 50]] = np.nan
    small = quorel.decompose(y, "std", period=12, missing="ssa")
    large = quorel.decompose(np.ldexp(y, 900), "std", period=12, missing="ssa")
    np.testing.assert_allclose(np.ldexp(np.asarray(small.observed), 900), np.asarray(large.observed), rtol=1e-9)
