"""ssa_decompose: checks, conversions, result layout, both solvers, grouping."""

import re

import numpy as np
import pytest

import _subspace_reference as ref
from _support import CAST_MESSAGE, SERIES_MESSAGE, skip_if_sanitized

LENGTH_MSG = "SSA requires series length >= 4."
WINDOW_MSG = "SSA window must satisfy 2 <= window < len(y)."
MODE_MSG = "SSA native speed_mode must be 'exact' or 'fast'."

def seasonal_series(n, rng, period=12, noise=0.2):
    t = np.arange(n, dtype=np.float64)
    return 0.02 * t + 2.0 * np.sin(2 * np.pi * t / period) + noise * rng.standard_normal(n)


@pytest.mark.parametrize(
    "y, window, message",
    [
        (np.ones((1, 6)), 2, SERIES_MESSAGE),
        (np.ones((6, 1)), 2, SERIES_MESSAGE),
        (np.float64(3.0), 2, SERIES_MESSAGE),
        (np.ones(3), 2, LENGTH_MSG),
        (np.ones(3), 99, LENGTH_MSG),
        (np.ones(10), 1, WINDOW_MSG),
        (np.ones(10), 10, WINDOW_MSG),
        (np.ones(10), -3, WINDOW_MSG),
        (np.ones(10), 5, MODE_MSG),
    ],
)
def test_checks_run_in_order(qn, y, window, message):
    # An invalid speed mode is reported only once series and window have passed.
    with pytest.raises(ValueError, match=re.escape(message)):
        qn.ssa_decompose(y, window, 2, speed_mode="bogus", primary_period="not a number")


@pytest.mark.parametrize("mode", ["Fast", "EXACT", "", "fast "])
def test_speed_mode_is_case_sensitive(qn, mode):
    with pytest.raises(ValueError, match=re.escape(MODE_MSG)):
        qn.ssa_decompose(np.arange(10.0), 3, 2, speed_mode=mode)


@pytest.mark.parametrize("n, window", [(4, 2), (4, 3), (30, 29)])
def test_smallest_valid_shapes(qn, n, window, rng):
    y = rng.standard_normal(n)
    for mode in ("exact", "fast"):
        out = qn.ssa_decompose(y, window, 10, speed_mode=mode)
        assert out["meta"]["components"] <= min(window, n - window + 1)
        np.testing.assert_allclose(out["trend"] + out["season"] + out["residual"], y, atol=1e-12)


def test_result_layout_and_meta(qn, rng):
    y = seasonal_series(60, rng)
    out = qn.ssa_decompose(y, 12, 5, speed_mode="fast", seed=7)
    assert list(out) == ["trend", "season", "residual", "meta"]
    for key in ("trend", "season", "residual"):
        assert out[key].dtype == np.float64 and out[key].shape == (60,)
    meta = out["meta"]
    assert list(meta) == ["method", "window", "rank", "components", "singular_values", "trend_components",
                          "season_components", "native_solver", "speed_mode"]
    assert meta["method"] == "SSA_NATIVE"
    assert meta["window"] == 12 and meta["rank"] == 5 and meta["components"] == 5
    assert len(meta["singular_values"]) == 5 and all(type(s) is float for s in meta["singular_values"])
    assert meta["trend_components"] == [0, 1] and meta["season_components"] == [2, 3]
    assert meta["native_solver"] == "power-iteration" and meta["speed_mode"] == "fast"
    assert qn.ssa_decompose(y, 12, 5)["meta"]["native_solver"] == "numpy-svd"


@pytest.mark.parametrize("rank, expected", [(0, 1), (-5, 1), (3, 3), (100, 10)])
def test_rank_is_clamped_but_reported_as_passed(qn, rng, rank, expected):
    y = rng.standard_normal(50)
    for mode in ("exact", "fast"):
        meta = qn.ssa_decompose(y, 10, rank, speed_mode=mode)["meta"]
        assert meta["rank"] == rank
        assert meta["components"] == expected


@pytest.mark.parametrize("n, window, rank", [(40, 8, 4), (97, 30, 6), (200, 100, 10), (120, 110, 11)])
def test_exact_matches_numpy_reference(qn, rng, n, window, rank):
    y = seasonal_series(n, rng, noise=0.5)
    comps, sigmas = ref.ssa_components(y, window, rank)
    trend = [0, 2, 2]
    season = [1, 3, -1, 50]
    out = qn.ssa_decompose(y, window, rank, trend_components=trend, season_components=season)
    np.testing.assert_allclose(out["meta"]["singular_values"], sigmas, rtol=1e-12)
    np.testing.assert_allclose(out["trend"], comps[0] + 2 * comps[2], atol=1e-9)
    np.testing.assert_allclose(out["season"], comps[1] + comps[3], atol=1e-9)
    np.testing.assert_array_equal(out["residual"], (y - out["trend"]) - out["season"])
    assert out["meta"]["trend_components"] == trend and out["meta"]["season_components"] == season


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_full_rank_gives_back_the_series(qn, rng, mode):
    y = rng.standard_normal(30)
    window = 8
    out = qn.ssa_decompose(y, window, window, trend_components=range(window), speed_mode=mode)
    assert out["meta"]["components"] == window
    np.testing.assert_allclose(out["trend"], y, atol=1e-9)
    np.testing.assert_allclose(out["residual"], 0.0, atol=1e-9)


def test_fast_is_reproducible_and_seeded(qn, rng):
    y = seasonal_series(150, rng)
    first = qn.ssa_decompose(y, 40, 6, speed_mode="fast", seed=123)
    again = qn.ssa_decompose(y, 40, 6, speed_mode="fast", seed=123)
    other = qn.ssa_decompose(y, 40, 6, speed_mode="fast", seed=124)
    for key in ("trend", "season", "residual"):
        assert first[key].tobytes() == again[key].tobytes()
    assert first["meta"] == again["meta"]
    assert first["meta"]["singular_values"] != other["meta"]["singular_values"]


def test_fewer_than_two_power_iterations_mean_two(qn, rng):
    y = rng.standard_normal(80)
    results = [qn.ssa_decompose(y, 20, 4, speed_mode="fast", power_iterations=p) for p in (2, 1, 0, -7)]
    for out in results[1:]:
        assert out["trend"].tobytes() == results[0]["trend"].tobytes()
        assert out["meta"]["singular_values"] == results[0]["meta"]["singular_values"]


def test_exact_ignores_seed_and_power_iterations(qn, rng):
    y = seasonal_series(90, rng)
    a = qn.ssa_decompose(y, 24, 5, seed=1, power_iterations=3)
    b = qn.ssa_decompose(y, 24, 5, seed=99, power_iterations=40)
    assert a["trend"].tobytes() == b["trend"].tobytes()
    assert a["meta"]["singular_values"] == b["meta"]["singular_values"]


def test_fast_agrees_with_exact_on_a_separated_spectrum(qn, rng):
    t = np.arange(240.0)
    y = 10 + 0.05 * t + 3 * np.sin(2 * np.pi * t / 12) + 0.05 * rng.standard_normal(240)
    exact = qn.ssa_decompose(y, 24, 3, primary_period=12)
    fast = qn.ssa_decompose(y, 24, 3, primary_period=12, speed_mode="fast", power_iterations=50)
    # The sine gives a pair of nearly equal singular values: the solvers may split the pair's
    # plane differently, but they find the same plane.
    fast_s, exact_s = np.array(fast["meta"]["singular_values"]), np.array(exact["meta"]["singular_values"])
    np.testing.assert_allclose(fast_s[0], exact_s[0], rtol=1e-9)
    np.testing.assert_allclose(np.sum(fast_s[1:] ** 2), np.sum(exact_s[1:] ** 2), rtol=1e-9)
    assert fast["meta"]["trend_components"] == exact["meta"]["trend_components"] == [0]
    assert fast["meta"]["season_components"] == exact["meta"]["season_components"] == [1, 2]
    np.testing.assert_allclose(fast["trend"], exact["trend"], atol=1e-6)
    np.testing.assert_allclose(fast["season"], exact["season"], atol=1e-6)


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_all_zero_series_has_no_components(qn, mode):
    y = np.zeros(40)
    out = qn.ssa_decompose(y, 10, 5, speed_mode=mode, primary_period=12)
    meta = out["meta"]
    assert meta["components"] == 0 and meta["singular_values"] == []
    assert meta["trend_components"] == [] and meta["season_components"] == []
    assert not out["trend"].any() and not out["season"].any()
    np.testing.assert_array_equal(out["residual"], y)
    assert qn.ssa_decompose(y, 10, 5, speed_mode=mode, trend_components=[0])["meta"]["trend_components"] == [0]


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_constant_series_has_one_component(qn, mode):
    # The 3 x 4 trajectory matrix of ones has rank one; the other singular values are at
    # rounding level, below both solvers' cut-offs.
    out = qn.ssa_decompose(np.ones(6), 3, 3, speed_mode=mode)
    assert out["meta"]["components"] == 1
    assert out["meta"]["singular_values"] == pytest.approx([12 ** 0.5], rel=1e-14)
    np.testing.assert_allclose(out["trend"], 1.0, rtol=1e-14)


def test_nan_sample_stops_the_fast_solver_at_once(qn, rng):
    y = rng.standard_normal(30)
    y[7] = np.nan
    out = qn.ssa_decompose(y, 10, 4, speed_mode="fast")
    assert out["meta"]["components"] == 0
    assert not out["trend"].any() and not out["season"].any()
    np.testing.assert_array_equal(out["residual"], y)


def test_explicit_lists_are_summed_unfiltered(qn, rng):
    y = seasonal_series(80, rng)
    comps, _ = ref.ssa_components(y, 20, 4)
    out = qn.ssa_decompose(y, 20, 4, trend_components=[0, 0, -1, 99])
    np.testing.assert_allclose(out["trend"], 2 * comps[0], atol=1e-9)
    assert not out["season"].any()
    assert out["meta"]["trend_components"] == [0, 0, -1, 99] and out["meta"]["season_components"] == []

    only_season = qn.ssa_decompose(y, 20, 4, season_components=[3])
    assert not only_season["trend"].any() and only_season["meta"]["trend_components"] == []


@pytest.mark.parametrize("rank, trend, season", [(1, [0], []), (2, [0, 1], []), (3, [0, 1], [2]), (6, [0, 1], [2, 3])])
def test_grouping_by_position(qn, rng, rank, trend, season):
    y = rng.standard_normal(60)
    comps, _ = ref.ssa_components(y, 15, rank)
    out = qn.ssa_decompose(y, 15, rank, trend_freq_threshold=0.3)  # ignored without a primary period
    assert out["meta"]["trend_components"] == trend and out["meta"]["season_components"] == season
    np.testing.assert_allclose(out["trend"], comps[trend].sum(axis=0), atol=1e-9)
    np.testing.assert_allclose(out["season"], comps[season].sum(axis=0), atol=1e-9)


@pytest.mark.parametrize(
    "fs, primary_period, tol, threshold",
    [(1.0, 12, 0.25, None), (1.0, 12.0, 0.05, None), (2.0, 24, 0.25, None), (1.0, 12, 0.25, 0.2),
     (1.0, 0, 0.25, None), (1.0, -5, 0.25, None), (-1.0, 12, 0.25, None), (1.0, 5, 0.25, None)],
)
def test_grouping_by_frequency_matches_reference(qn, fs, primary_period, tol, threshold):
    t = np.arange(120.0)
    y = 0.03 * t + 3 * np.sin(2 * np.pi * t / 12) + 1.5 * np.cos(2 * np.pi * t / 5) + 0.4 * np.sin(t / 7)
    comps, _ = ref.ssa_components(y, 36, 8)
    frequencies = [ref.dominant_frequency(c, fs) for c in comps]
    trend, season = ref.group_by_frequency(frequencies, primary_period, tol, threshold)
    out = qn.ssa_decompose(y, 36, 8, fs=fs, primary_period=primary_period, season_freq_tol_ratio=tol,
                           trend_freq_threshold=threshold)
    assert out["meta"]["trend_components"] == trend
    assert out["meta"]["season_components"] == season
    np.testing.assert_allclose(out["trend"], comps[trend].sum(axis=0), atol=1e-9)
    np.testing.assert_allclose(out["season"], comps[season].sum(axis=0), atol=1e-9)


def test_grouping_settings_are_converted_lazily(qn, rng):
    y = rng.standard_normal(40)
    unconvertible = "twelve"
    # Explicit lists: the settings are never read.
    qn.ssa_decompose(y, 8, 3, trend_components=[0], primary_period=unconvertible, trend_freq_threshold=[])
    # No primary period: the threshold is never read.
    qn.ssa_decompose(y, 8, 3, trend_freq_threshold=unconvertible)
    with pytest.raises(RuntimeError, match=re.escape(CAST_MESSAGE + "<class 'str'>")):
        qn.ssa_decompose(y, 8, 3, primary_period=unconvertible)
    with pytest.raises(RuntimeError, match=re.escape(CAST_MESSAGE + "<class 'list'>")):
        qn.ssa_decompose(y, 8, 3, primary_period=np.float32(12), trend_freq_threshold=[])
    # Number-like objects convert through __float__ / __index__.
    out = qn.ssa_decompose(y, 8, 3, primary_period=np.int64(4), trend_freq_threshold=np.float32(0.01))
    assert out["meta"]["components"] == 3


class _Recorder:
    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


def test_exact_hands_the_trajectory_matrix_to_numpy(qn, rng, monkeypatch):
    y = rng.standard_normal(20)
    real = np.linalg.svd(ref.trajectory(y, 6), full_matrices=False)
    recorder = _Recorder(result=list(real))  # any sequence is accepted
    monkeypatch.setattr(np.linalg, "svd", recorder)
    out = qn.ssa_decompose(y, 6, 2, trend_components=[0, 1])
    ((args, kwargs),) = recorder.calls
    assert kwargs == {"full_matrices": False} and len(args) == 1
    assert args[0].dtype == np.float64 and args[0].flags.c_contiguous
    np.testing.assert_array_equal(args[0], ref.trajectory(y, 6))
    assert out["meta"]["singular_values"] == list(real[1][:2])


def test_numpy_errors_pass_through_before_grouping(qn, rng, monkeypatch):
    error = np.linalg.LinAlgError("SVD did not converge")
    monkeypatch.setattr(np.linalg, "svd", _Recorder(error=error))
    with pytest.raises(np.linalg.LinAlgError) as info:
        qn.ssa_decompose(rng.standard_normal(20), 6, 2, primary_period="unconvertible")
    assert info.value is error
    # The fast solver never calls NumPy.
    assert qn.ssa_decompose(rng.standard_normal(20), 6, 2, speed_mode="fast")["meta"]["components"] == 2


@pytest.mark.parametrize(
    "factors, exception, message",
    [
        (lambda u, s, vt: (u[0], s, vt), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        (lambda u, s, vt: (u, np.diag(s), vt), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (lambda u, s, vt: (u, s, vt[None]), ValueError, "array has incorrect number of dimensions: 3; expected 2"),
        (lambda u, s, vt: (u[:-1], s, vt), ValueError, "SVD factors do not match the shape of the matrix."),
        (lambda u, s, vt: (u[:, :1], s, vt), ValueError, "SVD factors do not match the shape of the matrix."),
        (lambda u, s, vt: (u, s, vt[:, :-1]), ValueError, "SVD factors do not match the shape of the matrix."),
        (lambda u, s, vt: (u, s), IndexError, "tuple index out of range"),
        (lambda u, s, vt: 42, TypeError, "object is not iterable"),
    ],
)
def test_malformed_svd_results_are_refused(qn, rng, monkeypatch, factors, exception, message):
    y = rng.standard_normal(20)
    real = np.linalg.svd(ref.trajectory(y, 6), full_matrices=False)
    monkeypatch.setattr(np.linalg, "svd", lambda a, full_matrices: factors(*real))
    with pytest.raises(exception, match=re.escape(message)):
        qn.ssa_decompose(y, 6, 3)


def test_converted_svd_factors(qn, rng, monkeypatch):
    # Factors of another dtype, layout or type are converted to float64 arrays.
    y = rng.standard_normal(20)
    u, s, vt = np.linalg.svd(ref.trajectory(y, 6), full_matrices=False)
    expected = qn.ssa_decompose(y, 6, 3)
    monkeypatch.setattr(np.linalg, "svd",
                        lambda a, full_matrices: (np.asfortranarray(u), s.astype(np.longdouble), vt.tolist()))
    converted = qn.ssa_decompose(y, 6, 3)
    np.testing.assert_allclose(converted["trend"], expected["trend"], atol=1e-12)


@skip_if_sanitized
def test_unallocatable_trajectory_matrix_is_memory_error(qn):
    y = np.zeros(2_000_000)
    with pytest.raises(MemoryError):
        qn.ssa_decompose(y, 1_000_000, 3)


def test_fast_matches_independent_power_iteration(qn, rng):
    y = seasonal_series(40, rng)
    window, rank = 9, 6  # K = 32
    modes, sigmas = ref.power_iteration_modes(ref.trajectory(y, window), rank, 3, 77, 40, 1, window)
    out = qn.ssa_decompose(y, window, rank, speed_mode="fast", power_iterations=3, seed=77,
                           trend_components=[0, 1, 2], season_components=[3, 4, 5])
    assert out["meta"]["singular_values"] == sigmas
    assert out["trend"].tobytes() == ((modes[0, :, 0] + modes[1, :, 0]) + modes[2, :, 0]).tobytes()
    assert out["season"].tobytes() == ((modes[3, :, 0] + modes[4, :, 0]) + modes[5, :, 0]).tobytes()
