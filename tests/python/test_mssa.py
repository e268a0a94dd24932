"""mssa_decompose: checks, result layout, both solvers, frequencies and grouping."""

import re

import numpy as np
import pytest

import _subspace_reference as ref
from _support import CAST_MESSAGE, skip_if_sanitized

INPUT_MSG = "MSSA native input must be a 2D float64 array."
LENGTH_MSG = "MSSA requires length >= 4."
CHANNELS_MSG = "MSSA requires at least two channels."
WINDOW_MSG = "MSSA window must satisfy 2 <= window < len(y)."
MODE_MSG = "MSSA native speed_mode must be 'exact' or 'fast'."


def channels(n, rng, m=3, noise=0.1):
    t = np.arange(n, dtype=np.float64)
    base = np.stack([0.05 * t, 2 * np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 7)], axis=1)
    mix = rng.standard_normal((3, m))
    return base @ mix + noise * rng.standard_normal((n, m))


@pytest.mark.parametrize(
    "shape, window, message",
    [
        ((50,), 5, INPUT_MSG),
        ((10, 2, 2), 5, INPUT_MSG),
        ((), 5, INPUT_MSG),
        ((3, 5), 2, LENGTH_MSG),
        ((2, 100), 2, LENGTH_MSG),
        ((100, 1), 5, CHANNELS_MSG),
        ((3, 1), 5, LENGTH_MSG),
        ((100, 0), 5, CHANNELS_MSG),
        ((10, 2), 1, WINDOW_MSG),
        ((10, 2), 10, WINDOW_MSG),
        ((10, 2), -3, WINDOW_MSG),
        ((10, 2), 5, MODE_MSG),
    ],
)
def test_checks_run_in_order(qn, shape, window, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qn.mssa_decompose(np.ones(shape), window, 2, speed_mode="Exact", primary_period="not a number")


def test_result_layout_and_meta(qn, rng):
    y = channels(60, rng)
    out = qn.mssa_decompose(y, 12, 5, speed_mode="fast", seed=3)
    assert list(out) == ["trend", "season", "residual", "components", "meta"]
    for key in ("trend", "season", "residual"):
        assert out[key].dtype == np.float64 and out[key].shape == (60, 3) and out[key].flags.c_contiguous
    assert list(out["components"]) == ["modes"]
    modes = out["components"]["modes"]
    assert modes.shape == (5, 60, 3) and modes.dtype == np.float64 and modes.flags.c_contiguous
    meta = out["meta"]
    assert list(meta) == ["method", "window", "rank", "n_channels", "singular_values", "trend_components",
                          "season_components", "dominant_frequencies", "native_solver", "speed_mode"]
    assert meta["method"] == "MSSA_NATIVE"
    assert (meta["window"], meta["rank"], meta["n_channels"]) == (12, 5, 3)
    assert len(meta["singular_values"]) == 5 and len(meta["dominant_frequencies"]) == 5
    assert meta["trend_components"] == [0, 1] and meta["season_components"] == [2, 3]
    assert meta["native_solver"] == "power-iteration" and meta["speed_mode"] == "fast"
    np.testing.assert_array_equal(out["trend"], modes[0] + modes[1])
    np.testing.assert_array_equal(out["season"], modes[2] + modes[3])
    np.testing.assert_array_equal(out["residual"], (y - out["trend"]) - out["season"])


@pytest.mark.parametrize("rank, expected", [(1000, 20), (0, 1), (-4, 1), (7, 7)])
def test_reported_rank_is_the_effective_one(qn, rng, rank, expected):
    y = rng.standard_normal((50, 2))
    for mode in ("exact", "fast"):
        meta = qn.mssa_decompose(y, 10, rank, speed_mode=mode)["meta"]
        assert meta["rank"] == expected
        assert len(meta["singular_values"]) == expected


def test_rank_is_bounded_by_columns(qn, rng):
    # N = 12, L = 10: K = 3 columns against M * L = 20 rows.
    assert qn.mssa_decompose(rng.standard_normal((12, 2)), 10, 50)["meta"]["rank"] == 3


@pytest.mark.parametrize("n, m, window, rank", [(40, 2, 8, 5), (90, 3, 30, 8), (64, 4, 50, 15)])
def test_exact_matches_numpy_reference(qn, rng, n, m, window, rank):
    y = channels(n, rng, m=m, noise=0.3)
    modes, sigmas = ref.mssa_components(y, window, rank)
    out = qn.mssa_decompose(y, window, rank, fs=4.0, trend_components=[1, 1, 0, -2], season_components=[2, 30])
    np.testing.assert_allclose(out["meta"]["singular_values"], sigmas, rtol=1e-12)
    np.testing.assert_allclose(out["components"]["modes"], modes, atol=1e-9)
    np.testing.assert_allclose(out["trend"], 2 * modes[1] + modes[0], atol=1e-9)
    np.testing.assert_allclose(out["season"], modes[2], atol=1e-9)
    expected_freqs = [ref.dominant_frequency(mode.mean(axis=1), 4.0) for mode in modes]
    assert out["meta"]["dominant_frequencies"] == expected_freqs
    assert out["meta"]["trend_components"] == [1, 1, 0, -2] and out["meta"]["season_components"] == [2, 30]


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_all_modes_give_back_the_input(qn, rng, mode):
    y = rng.standard_normal((25, 3))
    window = 6  # K = 20 >= M * L = 18
    out = qn.mssa_decompose(y, window, 100, speed_mode=mode)
    assert out["meta"]["rank"] == 18
    np.testing.assert_allclose(out["components"]["modes"].sum(axis=0), y, atol=1e-9)


def test_fast_is_reproducible_and_exact_ignores_the_seed(qn, rng):
    y = channels(80, rng)
    a = qn.mssa_decompose(y, 20, 6, speed_mode="fast", seed=9)
    b = qn.mssa_decompose(y, 20, 6, speed_mode="fast", seed=9)
    assert a["components"]["modes"].tobytes() == b["components"]["modes"].tobytes()
    assert a["meta"] == b["meta"]
    assert a["meta"]["singular_values"] != qn.mssa_decompose(y, 20, 6, speed_mode="fast", seed=10)["meta"][
        "singular_values"]
    e1 = qn.mssa_decompose(y, 20, 6, seed=1, power_iterations=1)
    e2 = qn.mssa_decompose(y, 20, 6, seed=2, power_iterations=50)
    assert e1["components"]["modes"].tobytes() == e2["components"]["modes"].tobytes()


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_all_zero_input_has_no_modes(qn, mode):
    y = np.zeros((30, 2))
    out = qn.mssa_decompose(y, 8, 4, speed_mode=mode, primary_period=12)
    assert out["components"]["modes"].shape == (0, 30, 2)
    meta = out["meta"]
    assert meta["singular_values"] == [] and meta["dominant_frequencies"] == []
    assert meta["trend_components"] == [] and meta["season_components"] == []
    assert not out["trend"].any() and not out["season"].any()
    np.testing.assert_array_equal(out["residual"], y)


def test_frequencies_are_computed_whatever_the_branch(qn, rng):
    y = channels(48, rng)
    explicit = qn.mssa_decompose(y, 12, 4, trend_components=[0])["meta"]
    assert len(explicit["dominant_frequencies"]) == 4
    assert qn.mssa_decompose(y, 12, 4, fs=0.0)["meta"]["dominant_frequencies"] == [0.0] * 4
    assert qn.mssa_decompose(y, 12, 4, fs=-2.0, primary_period=12)["meta"]["trend_components"] == [0, 1, 2, 3]


@pytest.mark.parametrize("primary_period, threshold", [(12, None), (7, None), (12, 0.1), (0, None)])
def test_grouping_by_frequency_matches_reference(qn, primary_period, threshold):
    t = np.arange(84.0)
    base = np.stack([0.05 * t, 2 * np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 7)], axis=1)
    y = base @ np.array([[1.0, 0.5], [1.0, -1.0], [0.3, 1.0]])
    modes, _ = ref.mssa_components(y, 24, 6)
    frequencies = [ref.dominant_frequency(mode.mean(axis=1), 1.0) for mode in modes]
    trend, season = ref.group_by_frequency(frequencies, primary_period, threshold=threshold)
    out = qn.mssa_decompose(y, 24, 6, primary_period=primary_period, trend_freq_threshold=threshold)
    assert out["meta"]["dominant_frequencies"] == frequencies
    assert out["meta"]["trend_components"] == trend and out["meta"]["season_components"] == season
    np.testing.assert_allclose(out["trend"], modes[trend].sum(axis=0), atol=1e-9)
    np.testing.assert_allclose(out["season"], modes[season].sum(axis=0), atol=1e-9)


def test_unconvertible_primary_period_is_reported_after_the_svd(qn, rng, monkeypatch):
    y = channels(40, rng)
    with pytest.raises(RuntimeError, match=re.escape(CAST_MESSAGE + "<class 'str'>")):
        qn.mssa_decompose(y, 8, 3, primary_period="12")
    qn.mssa_decompose(y, 8, 3, season_components=[1], primary_period="12")

    error = np.linalg.LinAlgError("SVD did not converge")

    def failing_svd(a, full_matrices):
        raise error

    monkeypatch.setattr(np.linalg, "svd", failing_svd)
    with pytest.raises(np.linalg.LinAlgError) as info:
        qn.mssa_decompose(y, 8, 3, primary_period="12")
    assert info.value is error


def test_numpy_receives_the_stacked_trajectory_matrix(qn, rng, monkeypatch):
    y = rng.standard_normal((15, 2))
    seen = []
    real_svd = np.linalg.svd

    def recording_svd(a, full_matrices):
        seen.append(a.copy())
        return real_svd(a, full_matrices=full_matrices)

    monkeypatch.setattr(np.linalg, "svd", recording_svd)
    qn.mssa_decompose(y, 4, 2)
    np.testing.assert_array_equal(seen[0], np.vstack([ref.trajectory(y[:, 0], 4), ref.trajectory(y[:, 1], 4)]))


@skip_if_sanitized
def test_unallocatable_trajectory_matrix_is_memory_error(qn):
    with pytest.raises(MemoryError):
        qn.mssa_decompose(np.zeros((1_000_000, 2)), 500_000, 3)


# K = 21 - 5 + 1 = 17 is odd: the second start vector begins with the deviate the first one left over.
@pytest.mark.parametrize("n, m, window, rank, iterations, seed", [(30, 3, 7, 5, 4, 11), (21, 2, 5, 10, 1, 2**32 - 1)])
def test_fast_matches_independent_power_iteration(qn, rng, n, m, window, rank, iterations, seed):
    y = rng.standard_normal((n, m))
    x = np.vstack([ref.trajectory(y[:, c], window) for c in range(m)])
    r = min(n - window + 1, m * window, rank)
    modes, sigmas = ref.power_iteration_modes(x, r, iterations, seed, n, m, window)
    out = qn.mssa_decompose(y, window, rank, speed_mode="fast", power_iterations=iterations, seed=seed)
    assert out["meta"]["singular_values"] == sigmas
    assert out["components"]["modes"].tobytes() == modes.tobytes()
