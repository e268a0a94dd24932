"""ssa_components and mssa_components: checks, layout, and equality with the decompositions' components."""

import re

import numpy as np
import pytest

from quorel import _core
import _subspace_reference as ref
from _support import skip_if_sanitized


def seasonal_series(n, rng, period=12):
    t = np.arange(n, dtype=np.float64)
    return 0.02 * t + 2.0 * np.sin(2 * np.pi * t / period) + 0.3 * rng.standard_normal(n)


def seasonal_channels(n, m, rng):
    t = np.arange(n, dtype=np.float64)
    base = np.stack([0.01 * t, np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 7)], axis=1)
    return base @ rng.standard_normal((3, m)) + 0.2 * rng.standard_normal((n, m))


@pytest.mark.parametrize(
    "y, window, rank, solver, message",
    [
        (np.ones((6, 1)), 2, 2, "exact", "Input series must be a 1D float64 array."),
        (np.ones(3), 2, 2, "exact", "SSA requires series length >= 4."),
        (np.ones(10), 1, 2, "exact", "SSA window must satisfy 2 <= window < len(y)."),
        (np.ones(10), 10, 2, "exact", "SSA window must satisfy 2 <= window < len(y)."),
        (np.ones(10), 5, 0, "exact", "SSA rank must be >= 1."),
        (np.ones(10), 5, 2, "Exact", "SSA solver must be 'exact', 'fast' or 'lanczos'."),
    ],
)
def test_ssa_checks_in_order(y, window, rank, solver, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.ssa_components(y, window, rank, solver=solver)


@pytest.mark.parametrize(
    "shape, window, rank, solver, message",
    [
        ((10,), 3, 2, "exact", "MSSA native input must be a 2D float64 array."),
        ((3, 5), 2, 2, "exact", "MSSA requires length >= 4."),
        ((10, 1), 3, 2, "exact", "MSSA requires at least two channels."),
        ((10, 2), 10, 2, "exact", "MSSA window must satisfy 2 <= window < len(y)."),
        ((10, 2), 3, -1, "exact", "MSSA rank must be >= 1."),
        ((10, 2), 3, 2, "svd", "MSSA solver must be 'exact', 'fast' or 'lanczos'."),
    ],
)
def test_mssa_checks_in_order(shape, window, rank, solver, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.mssa_components(np.ones(shape), window, rank, solver=solver)


@pytest.mark.parametrize("solver", ["exact", "fast"])
@pytest.mark.parametrize("n, window, rank", [(4, 2, 2), (60, 12, 5), (97, 40, 8), (50, 49, 3)])
def test_ssa_components_are_the_decomposition_components(qn, rng, solver, n, window, rank):
    y = seasonal_series(n, rng)
    got = _core.ssa_components(y, window, rank, solver=solver)
    assert list(got) == ["singular_values", "left_vectors", "components"]
    f = len(got["singular_values"])
    assert got["components"].shape == (f, n)
    assert got["left_vectors"].shape == (window, f)
    meta = qn.ssa_decompose(y, window, rank, speed_mode=solver)["meta"]
    assert got["singular_values"].tolist() == meta["singular_values"]
    for k in range(f):
        trend = qn.ssa_decompose(y, window, rank, trend_components=[k], season_components=[], speed_mode=solver)
        assert np.array_equal(got["components"][k], trend["trend"])


@pytest.mark.parametrize("solver", ["exact", "fast"])
@pytest.mark.parametrize("n, m, window, rank", [(50, 2, 10, 6), (80, 3, 20, 9), (30, 4, 5, 40)])
def test_mssa_components_are_the_decomposition_modes(qn, rng, solver, n, m, window, rank):
    y = seasonal_channels(n, m, rng)
    got = _core.mssa_components(y, window, rank, solver=solver)
    native = qn.mssa_decompose(y, window, rank, speed_mode=solver)
    f = len(got["singular_values"])
    assert got["left_vectors"].shape == (m * window, f)
    assert np.array_equal(got["components"], native["components"]["modes"])
    assert got["singular_values"].tolist() == native["meta"]["singular_values"]


def test_ssa_left_vectors_are_the_dense_svd_vectors(rng):
    y = seasonal_series(120, rng)
    got = _core.ssa_components(y, 30, 6)
    triples = ref.leading_triples(ref.trajectory(y, 30), 6)
    expected = np.column_stack([u for _, u, _ in triples])
    np.testing.assert_allclose(got["left_vectors"], expected, atol=1e-10)
    # Each component is sigma * u v^T averaged over anti-diagonals, with v = X^T u / sigma.
    x = ref.trajectory(y, 30)
    for k, (sigma, u, _) in enumerate(triples):
        v = x.T @ got["left_vectors"][:, k] / got["singular_values"][k]
        np.testing.assert_allclose(got["components"][k], ref.anti_diagonal_means(sigma * np.outer(u, v)), atol=1e-10)


def test_mssa_left_vectors_are_stacked_channel_blocks(rng):
    y = seasonal_channels(60, 3, rng)
    got = _core.mssa_components(y, 8, 5)
    x = np.vstack([ref.trajectory(y[:, c], 8) for c in range(3)])
    u = got["left_vectors"]
    sigma = got["singular_values"]
    np.testing.assert_allclose(u.T @ u, np.eye(len(sigma)), atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(x.T @ u, axis=0), sigma, rtol=1e-12)


def test_all_zero_series_has_no_components():
    got = _core.ssa_components(np.zeros(20), 5, 3)
    assert got["components"].shape == (0, 20)
    assert got["left_vectors"].shape == (5, 0)
    assert got["singular_values"].shape == (0,)


@skip_if_sanitized
def test_huge_dense_request_is_memory_error():
    # The dense solvers form the trajectory matrix: 10^6 x 10^6 doubles cannot be allocated.
    with pytest.raises(MemoryError):
        _core.ssa_components(np.broadcast_to(1.0, 2_000_001), 1_000_000, 2)
