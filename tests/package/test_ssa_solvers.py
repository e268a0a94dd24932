"""solver="lanczos" and solver="auto" in quorel.decompose for SSA and MSSA."""

import numpy as np
import pytest

import quorel
from quorel._decompose import resolve_settings
from series_fixtures import seasonal_series


def two_channels(n=300, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    base = np.stack([0.02 * t, np.sin(2 * np.pi * t / 12)], axis=1)
    return base @ np.array([[1.0, 0.5], [2.0, -1.0]]) + 0.1 * rng.standard_normal((n, 2))


@pytest.mark.parametrize("method, y", [("ssa", seasonal_series(240)), ("mssa", two_channels())])
def test_lanczos_gives_the_exact_decomposition(method, y):
    settings = dict(period=12, window=48, rank=6, trend=[0], season=[1, 2])
    exact = quorel.decompose(y, method, solver="exact", **settings)
    lanczos = quorel.decompose(y, method, solver="lanczos", **settings)
    assert lanczos.params["solver"] == "lanczos"
    np.testing.assert_allclose(lanczos.params["singular_values"], exact.params["singular_values"], rtol=1e-10)
    scale = np.abs(y).max()
    for part in ("trend", "season", "residual"):
        np.testing.assert_allclose(getattr(lanczos, part), getattr(exact, part), rtol=0, atol=1e-8 * scale)


@pytest.mark.parametrize(
    "n, window, expected",
    [
        (120, 48, "exact"),  # 48 x 73 = 3504 entries
        (200, 48, "exact"),  # 48 x 153 = 7344
        (220, 48, "lanczos"),  # 48 x 173 = 8304
        (240, 120, "lanczos"),  # 120 x 121 = 14520
    ],
)
def test_auto_switches_at_8192_entries(n, window, expected):
    # The settings stage alone: it picks the solver without decomposing.
    settings = resolve_settings("ssa", seasonal_series(n), {"period": 12, "window": window, "rank": 4})
    assert settings["solver"] == expected
    rows, cols = window, n - window + 1
    assert (rows * cols >= 8192) == (expected == "lanczos")


def test_auto_counts_every_channel_of_the_stacked_matrix():
    # 2 channels x 60 rows x 81 columns = 9720 entries: one channel alone would stay dense.
    y = two_channels(140)
    params = {"period": 12, "window": 60, "rank": 3}
    assert resolve_settings("mssa", y, params)["solver"] == "lanczos"
    assert resolve_settings("ssa", y[:, 0].copy(), params)["solver"] == "exact"


def test_auto_runs_lanczos_on_a_large_trajectory_matrix():
    y = seasonal_series(6000)
    result = quorel.decompose(y, "ssa", period=12, window=3000, rank=4)
    assert result.params["solver"] == "lanczos"
    assert np.std(result.residual) < 0.12  # noise 0.1 left over


def test_explicit_solver_is_kept():
    y = seasonal_series(4200)
    assert quorel.decompose(y, "ssa", period=12, window=2000, rank=3, solver="fast").params["solver"] == "fast"


def test_left_vectors_are_recorded():
    y = seasonal_series(240)
    result = quorel.decompose(y, "ssa", period=12, window=36, rank=5)
    u = result.arrays["left_vectors"]
    assert u.shape == (36, result.params["components_found"])
    np.testing.assert_allclose(u.T @ u, np.eye(u.shape[1]), atol=1e-12)
