"""The Lanczos solver of ssa_components and mssa_components against a dense SVD written in the test.

Singular values must agree to 1e-10 relative and components to 1e-8 of the series' scale.
Where singular values are nearly equal the single components are not well defined; there
the tests compare the sums of the pair (the reconstruction of their joint subspace).
"""

import re

import numpy as np
import pytest

from quorel import _core
import _subspace_reference as ref
from _support import skip_if_sanitized

SIGMA_RTOL = 1e-10
COMPONENT_TOL = 1e-8


def mixed_series(n, rng, noise=0.5):
    t = np.arange(n, dtype=np.float64)
    return (
        0.002 * t
        + 3.0 * np.sin(2 * np.pi * t / 12)
        + 1.5 * np.cos(2 * np.pi * t / 37 + 0.3)
        + noise * rng.standard_normal(n)
    )


def dense_mssa_components(y, window, rank):
    """Singular values, stacked left vectors and modes (F, N, M) of the stacked trajectory matrix."""
    n, m = y.shape
    x = np.vstack([ref.trajectory(y[:, c], window) for c in range(m)])
    triples = ref.leading_triples(x, rank)
    modes = np.zeros((len(triples), n, m))
    for k, (s, u, v) in enumerate(triples):
        for c in range(m):
            modes[k, :, c] = ref.anti_diagonal_means(s * np.outer(u[c * window:(c + 1) * window], v))
    return np.array([t[0] for t in triples]), np.column_stack([t[1] for t in triples]), modes


def assert_matches_dense(got, sigma, components, scale, groups=None):
    f = len(sigma)
    np.testing.assert_allclose(got["singular_values"][:f], sigma, rtol=SIGMA_RTOL, atol=0)
    groups = groups or [[k] for k in range(f)]
    for group in groups:
        np.testing.assert_allclose(
            got["components"][group].sum(axis=0), components[group].sum(axis=0), rtol=0, atol=COMPONENT_TOL * scale
        )


def separated_groups(sigma, rel_gap=1e-3):
    """Indices grouped so that singular values closer than rel_gap share a group."""
    groups = [[0]]
    for k in range(1, len(sigma)):
        if sigma[k - 1] - sigma[k] <= rel_gap * sigma[k - 1]:
            groups[-1].append(k)
        else:
            groups.append([k])
    return groups


@pytest.mark.parametrize(
    "n, window, rank",
    [
        (4, 2, 2),
        (10, 3, 3),
        (60, 12, 6),
        (300, 20, 10),  # window much shorter than K: lag-covariance products
        (400, 200, 12),  # square trajectory matrix
        (401, 350, 8),  # window longer than K: the transposed problem
        (1000, 60, 25),
        (1500, 750, 30),
        (700, 699, 2),  # K = 2
    ],
)
def test_ssa_lanczos_matches_dense_svd(rng, n, window, rank):
    y = mixed_series(n, rng)
    comps, sigma = ref.ssa_components(y, window, rank)
    got = _core.ssa_components(y, window, rank, solver="lanczos")
    assert len(got["singular_values"]) == len(sigma)
    assert got["components"].shape == (len(sigma), n)
    assert got["left_vectors"].shape == (window, len(sigma))
    assert_matches_dense(got, sigma, comps, np.abs(y).max(), separated_groups(sigma))


@pytest.mark.parametrize(
    "n, m, window, rank",
    [
        (50, 2, 10, 6),  # M * L < K
        (120, 3, 30, 9),
        (80, 4, 60, 12),  # M * L > K: Lanczos on X^T X
        (200, 5, 15, 40),
        (6, 2, 3, 4),
    ],
)
def test_mssa_lanczos_matches_dense_svd(rng, n, m, window, rank):
    mix = rng.standard_normal((3, m))
    t = np.arange(n, dtype=np.float64)
    base = np.stack([0.01 * t, np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 7)], axis=1)
    y = base @ mix + 0.3 * rng.standard_normal((n, m))
    sigma, left, modes = dense_mssa_components(y, window, rank)
    got = _core.mssa_components(y, window, rank, solver="lanczos")
    assert got["components"].shape == modes.shape
    assert got["left_vectors"].shape == (m * window, len(sigma))
    assert_matches_dense(got, sigma, modes, np.abs(y).max(), separated_groups(sigma))


def test_left_vectors_are_orthonormal_singular_vectors(rng):
    y = mixed_series(500, rng)
    got = _core.ssa_components(y, 100, 10, solver="lanczos")
    u, sigma = got["left_vectors"], got["singular_values"]
    x = ref.trajectory(y, 100)
    np.testing.assert_allclose(u.T @ u, np.eye(10), atol=1e-12)
    # X X^T u = sigma^2 u, checked densely.
    np.testing.assert_allclose(x @ (x.T @ u), u * sigma**2, atol=1e-9 * sigma[0] ** 2)


@pytest.mark.parametrize("period, n, window", [(10, 200, 50), (8, 96, 32), (12, 240, 120)])
def test_repeated_singular_values_of_a_pure_sine(period, n, window):
    # A sine's two singular values coincide when L and K span whole periods and nearly
    # coincide otherwise; only their sum is defined, and it must be the sine itself.
    t = np.arange(n, dtype=np.float64)
    y = np.sin(2 * np.pi * t / period)
    got = _core.ssa_components(y, window, 4, solver="lanczos")
    comps, sigma = ref.ssa_components(y, window, 4)
    np.testing.assert_allclose(got["singular_values"][:2], sigma[:2], rtol=SIGMA_RTOL)
    np.testing.assert_allclose(got["components"][:2].sum(axis=0), y, atol=COMPONENT_TOL)


def test_nearly_equal_singular_values_keep_their_subspace(rng):
    # Two sines of close amplitude and frequency: four nearly equal singular values.
    t = np.arange(600, dtype=np.float64)
    y = np.sin(2 * np.pi * t / 20) + 1.0001 * np.sin(2 * np.pi * t / 21) + 1e-3 * rng.standard_normal(600)
    comps, sigma = ref.ssa_components(y, 150, 4)
    got = _core.ssa_components(y, 150, 4, solver="lanczos")
    np.testing.assert_allclose(got["singular_values"], sigma, rtol=SIGMA_RTOL)
    np.testing.assert_allclose(got["components"].sum(axis=0), comps.sum(axis=0), atol=COMPONENT_TOL)


@pytest.mark.parametrize("window", [7, 40, 90])
def test_rank_deficient_series(window):
    # A line and two sines: rank 2 + 2 + 2 = 6; asking for 10 must give the 6 and
    # reconstruct the series, with any further component at rounding level.
    t = np.arange(120, dtype=np.float64)
    y = 0.5 + 0.01 * t + np.sin(2 * np.pi * t / 9) + 0.5 * np.cos(2 * np.pi * t / 17)
    comps, sigma = ref.ssa_components(y, window, 6)
    got = _core.ssa_components(y, window, 10, solver="lanczos")
    assert_matches_dense(got, sigma, comps, 1.0, separated_groups(sigma))
    assert np.all(got["singular_values"][6:] <= 1e-9 * sigma[0])
    np.testing.assert_allclose(got["components"].sum(axis=0), y, atol=1e-9)


def test_rank_one_series_stops_early():
    y = np.full(50, 2.0)
    got = _core.ssa_components(y, 10, 5, solver="lanczos")
    assert got["singular_values"][0] == pytest.approx(2.0 * np.sqrt(10 * 41), rel=1e-12)
    np.testing.assert_allclose(got["components"][0], y, atol=1e-12)
    assert np.all(got["singular_values"][1:] <= 1e-10)


def test_all_zero_series_has_no_components():
    got = _core.ssa_components(np.zeros(30), 8, 3, solver="lanczos")
    assert got["components"].shape == (0, 30)
    assert got["left_vectors"].shape == (8, 0)


def test_same_call_same_bits_and_seed_independent_result(rng):
    y = mixed_series(800, rng)
    a = _core.ssa_components(y, 200, 8, solver="lanczos", seed=3)
    b = _core.ssa_components(y, 200, 8, solver="lanczos", seed=3)
    c = _core.ssa_components(y, 200, 8, solver="lanczos", seed=4)
    for key in a:
        assert np.array_equal(a[key], b[key])
    np.testing.assert_allclose(c["singular_values"], a["singular_values"], rtol=SIGMA_RTOL)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("method", ["SSA", "MSSA"])
def test_non_finite_samples_are_refused(bad, method):
    y = np.ones((40, 2))
    y[5, 1] = bad
    call = _core.ssa_components if method == "SSA" else _core.mssa_components
    series = y[:, 1] if method == "SSA" else y
    with pytest.raises(ValueError, match=re.escape(f"{method} solver 'lanczos' requires finite samples.")):
        call(series, 10, 3, solver="lanczos")


@skip_if_sanitized
def test_huge_component_request_is_memory_error():
    # 10^6 samples, window 5 * 10^5, 5 * 10^5 components: terabytes of components.
    y = np.sin(np.arange(1_000_000) / 7.0)
    with pytest.raises(MemoryError):
        _core.ssa_components(y, 500_000, 500_000, solver="lanczos")
