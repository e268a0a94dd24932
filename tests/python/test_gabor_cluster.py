"""gabor_cluster_decompose against a plain NumPy implementation of the assignment."""

import re

import numpy as np
import pytest

from _support import SERIES_MESSAGE

F32 = np.float32


def reference_labels(Z, centroids, mu, sigma, use_log_amp):
    """Labels and linear energies of every cell, by the float32/double rules of the assignment."""
    n_frames, n_bins = Z.shape
    centroids, mu, sigma = (np.asarray(a, dtype=F32) for a in (centroids, mu, sigma))
    scale = np.where(np.abs(sigma) > F32(1e-12), sigma, F32(1.0)).astype(F32)
    t = np.arange(n_frames, dtype=F32) / F32(n_frames - 1) if n_frames > 1 else np.zeros(n_frames, F32)
    f = np.arange(n_bins, dtype=F32) / F32(n_bins - 1) if n_bins > 1 else np.zeros(n_bins, F32)
    amp = np.hypot(Z.real, Z.imag).astype(F32)
    coord_amp = np.log1p(amp) if use_log_amp else amp
    coords = np.stack(np.broadcast_arrays(t[:, None], f[None, :], coord_amp), axis=-1).astype(F32)
    z = ((coords - mu) / scale).astype(F32)
    e = (z[:, :, None, :] - centroids[None, None, :, :]).astype(F32).astype(np.float64)
    d = e[..., 0] * e[..., 0] + e[..., 1] * e[..., 1] + e[..., 2] * e[..., 2]
    # Strict "less than" from +inf: NaN never wins and all-NaN cells get label 0.
    labels = np.argmin(np.where(np.isnan(d), np.inf, d), axis=-1)
    energy = np.bincount(labels.ravel(), weights=amp.astype(np.float64).ravel() ** 2, minlength=len(centroids))
    return labels, energy


def reference_decompose(qn, x, centroids, mu, sigma, win_len, hop, n_fft, window, use_log_amp, max_clusters=-1,
                        trend_freq_thr=0.08):
    Z = qn.gabor_stft_rfft(x, win_len, hop, n_fft, window)
    labels, energy = reference_labels(Z, centroids, mu, sigma, use_log_amp)
    k_all = len(centroids)
    selected = list(range(k_all))
    if 0 <= max_clusters < k_all:
        selected = sorted(np.argsort(-energy, kind="stable")[:max_clusters].tolist())
    sigma32 = np.asarray(sigma, F32)
    s1 = sigma32[1] if abs(sigma32[1]) > F32(1e-12) else F32(1.0)
    trend, season, components = np.zeros(x.size), np.zeros(x.size), {}
    for k in selected:
        if not np.any(labels == k):
            continue
        comp = qn.gabor_istft_rfft(np.where(labels == k, Z, 0).astype(np.complex64), win_len, hop, n_fft, window,
                                   x.size)
        f_k = float(s1 * F32(centroids[k][1]) + F32(mu[1]))
        if trend_freq_thr >= f_k:
            trend += comp
        else:
            season += comp
        components[f"Cluster_{k}"] = comp
    return trend, season, components


def assert_matches_reference(qn, result, x, *args, **kwargs):
    trend, season, components = reference_decompose(qn, x, *args, **kwargs)
    assert list(result) == ["trend", "season", "residual", "components", "meta"]
    assert list(result["components"]) == list(components)
    for key, comp in components.items():
        np.testing.assert_allclose(result["components"][key], comp, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(result["trend"], trend, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(result["season"], season, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(result["residual"], x - trend - season, rtol=1e-12, atol=1e-12)
    assert result["meta"]["used_clusters"] == [int(k.split("_")[1]) for k in components]


@pytest.fixture
def series(rng):
    t = np.arange(240.0)
    return 0.02 * t + np.sin(2 * np.pi * t / 12) + 0.3 * rng.standard_normal(t.size)


MODEL = dict(
    centroids=np.array([[0.0, -1.0, 0.5], [0.0, 1.0, -0.5], [0.5, 0.0, 1.5]], F32),
    mu=np.array([0.5, 0.5, 1.0], F32),
    sigma=np.array([0.3, 0.3, 2.0], F32),
)


@pytest.mark.parametrize("use_log_amp", [False, True])
@pytest.mark.parametrize("win_len, hop, n_fft", [(24, 6, 32), (24, 8, 24)])
def test_decomposition_matches_numpy_reference(qn, series, use_log_amp, win_len, hop, n_fft):
    window = np.hanning(win_len + 2)[1:-1]
    args = (MODEL["centroids"], MODEL["mu"], MODEL["sigma"], win_len, hop, n_fft, window, use_log_amp)
    result = qn.gabor_cluster_decompose(series, *args)
    assert_matches_reference(qn, result, series, *args)
    meta = result["meta"]
    assert list(meta) == ["method", "n_clusters", "used_clusters", "max_clusters"]
    assert meta["method"] == "GABOR_CLUSTER_NATIVE" and meta["n_clusters"] == 3 and meta["max_clusters"] is None


def test_single_centroid_reconstructs_the_series(qn, series):
    window = np.hanning(26)[1:-1]
    result = qn.gabor_cluster_decompose(series, [[0, 0, 0]], [0, 0, 0], [1, 1, 1], 24, 6, 32, window, False)
    assert list(result["components"]) == ["Cluster_0"]
    covered = slice(0, ((series.size - 24) // 6) * 6 + 24)
    np.testing.assert_allclose(result["components"]["Cluster_0"][covered], series[covered], atol=1e-5)


def test_identical_centroids_lower_index_takes_all_cells(qn, series):
    centroids = np.array([[0, 0.9, 0], [0, 0, 0], [0, 0.9, 0]], F32)
    result = qn.gabor_cluster_decompose(series, centroids, [0, 0, 0], [1, 1, 1], 24, 6, 24, np.ones(24), False)
    assert result["meta"]["n_clusters"] == 3
    assert result["meta"]["used_clusters"] == [0, 1]
    assert list(result["components"]) == ["Cluster_0", "Cluster_1"]


@pytest.mark.parametrize("max_clusters, meta_value", [(-1, None), (-7, None), (3, 3), (10, 10)])
def test_max_clusters_selecting_all(qn, series, max_clusters, meta_value):
    args = (MODEL["centroids"], MODEL["mu"], MODEL["sigma"], 24, 6, 32, np.ones(24), False)
    result = qn.gabor_cluster_decompose(series, *args, max_clusters=max_clusters)
    assert result["meta"]["max_clusters"] == meta_value
    assert result["meta"]["used_clusters"] == [0, 1, 2]


def test_max_clusters_zero_leaves_everything_in_residual(qn, series):
    args = (MODEL["centroids"], MODEL["mu"], MODEL["sigma"], 24, 6, 32, np.ones(24), False)
    result = qn.gabor_cluster_decompose(series, *args, max_clusters=0)
    np.testing.assert_array_equal(result["trend"], np.zeros(series.size))
    np.testing.assert_array_equal(result["season"], np.zeros(series.size))
    np.testing.assert_array_equal(result["residual"], series)
    assert result["components"] == {} and result["meta"]["used_clusters"] == [] and result["meta"]["max_clusters"] == 0


def test_max_clusters_keeps_the_most_energetic(qn, series):
    args = (MODEL["centroids"], MODEL["mu"], MODEL["sigma"], 24, 6, 32, np.ones(24), False)
    Z = qn.gabor_stft_rfft(series, 24, 6, 32, np.ones(24))
    _, energy = reference_labels(Z, MODEL["centroids"], MODEL["mu"], MODEL["sigma"], False)
    assert len(set(energy)) == 3
    result = qn.gabor_cluster_decompose(series, *args, max_clusters=2)
    assert result["meta"]["used_clusters"] == sorted(np.argsort(-energy)[:2].tolist())
    assert_matches_reference(qn, result, series, *args, max_clusters=2)


def test_zero_sigma_centres_without_scaling(qn, series):
    # Unscaled coordinates: amplitudes (up to ~10) dominate, separating loud from quiet cells.
    centroids = np.array([[0, 0, 0], [0, 0, 5]], F32)
    args = (centroids, [0, 0, 0], [0, 1e-13, -0.0], 24, 6, 32, np.ones(24), False)
    result = qn.gabor_cluster_decompose(series, *args)
    assert result["meta"]["used_clusters"] == [0, 1]
    assert_matches_reference(qn, result, series, *args)


def test_trend_threshold_is_inclusive_on_the_float32_centroid_frequency(qn, series):
    centroids = np.array([[0, -1, 0], [0, 1, 0]], F32)
    mu, sigma = np.array([0, 0.1, 0], F32), np.array([1, 0.3, 1], F32)
    f0 = float(sigma[1] * centroids[0, 1] + mu[1])  # float32 arithmetic, as in the kernel
    args = (centroids, mu, sigma, 24, 6, 32, np.ones(24), False)
    at = qn.gabor_cluster_decompose(series, *args, trend_freq_thr=f0)
    np.testing.assert_array_equal(at["trend"], at["components"]["Cluster_0"])
    below = qn.gabor_cluster_decompose(series, *args, trend_freq_thr=np.nextafter(f0, -np.inf))
    np.testing.assert_array_equal(below["trend"], np.zeros(series.size))
    nan = qn.gabor_cluster_decompose(series, *args, trend_freq_thr=float("nan"))
    np.testing.assert_array_equal(nan["trend"], np.zeros(series.size))


def test_nan_distances_never_win(qn, series):
    # A NaN centroid gets no cells; with every centroid NaN all cells go to cluster 0.
    centroids = np.array([[np.nan, 0, 0], [0, 0, 0]], F32)
    result = qn.gabor_cluster_decompose(series, centroids, [0, 0, 0], [1, 1, 1], 24, 6, 32, np.ones(24), False)
    assert result["meta"]["used_clusters"] == [1]
    all_nan = np.full((2, 3), np.nan, F32)
    result = qn.gabor_cluster_decompose(series, all_nan, [0, 0, 0], [1, 1, 1], 24, 6, 32, np.ones(24), False,
                                        max_clusters=1)
    assert result["meta"]["used_clusters"] == [0]


def test_nan_energy_ranks_last(qn, series):
    # Cluster 0 owns the NaN cells (all its distances are NaN) and thus a NaN energy.
    x = series.copy()
    x[100] = np.nan
    centroids = np.array([[0, 0, 0], [0, 0, 1], [0, 0, 5]], F32)
    result = qn.gabor_cluster_decompose(x, centroids, [0, 0, 0], [1, 1, 1], 24, 6, 32, np.ones(24), False,
                                        max_clusters=2)
    assert result["meta"]["used_clusters"] == [1, 2]


def test_short_series_and_samples_after_last_frame(qn, rng):
    x = rng.standard_normal(10)
    result = qn.gabor_cluster_decompose(x, [[0, 0, 0]], [0, 0, 0], [1, 1, 1], 16, 4, 16, np.ones(16), False)
    np.testing.assert_allclose(result["components"]["Cluster_0"], x, atol=1e-6)
    y = rng.standard_normal(30)  # frames at 0 and 8 cover samples 0 .. 23
    result = qn.gabor_cluster_decompose(y, [[0, 0, 0]], [0, 0, 0], [1, 1, 1], 16, 8, 16, np.ones(16), False,
                                        trend_freq_thr=1.0)
    assert np.all(result["trend"][24:] == 0.0) and np.all(result["residual"][24:] == y[24:])


MODEL_ERRORS = [
    # x, centroids, mu, sigma, win_len, message
    (np.ones((2, 4)), np.ones(3), np.ones(3), np.ones(3), 0, SERIES_MESSAGE),
    (np.ones(8), np.ones(3), np.ones(2), np.ones(3), 0, "Gabor centroids must have shape (n_clusters, 3)."),
    (np.ones(8), np.ones((2, 4)), np.ones(3), np.ones(3), 4, "Gabor centroids must have shape (n_clusters, 3)."),
    (np.ones(8), np.ones((0, 3)), np.ones(4), np.ones(3), 4, "Gabor mu and sigma must have shape (3,)."),
    (np.ones(8), np.ones((2, 3)), np.ones(3), np.ones((3, 1)), 4, "Gabor mu and sigma must have shape (3,)."),
    (np.ones(8), np.ones((0, 3)), np.ones(3), np.ones(3), 0, "Gabor model must contain at least one centroid."),
    (np.ones(8), np.ones((1, 3)), np.ones(3), np.ones(3), 0,
     "Gabor STFT requires win_len > 0, hop > 0, and n_fft >= win_len."),
    (np.ones(8), np.ones((1, 3)), np.ones(3), np.ones(3), 3, "Gabor window length must match win_len."),
]


@pytest.mark.parametrize("x, centroids, mu, sigma, win_len, message", MODEL_ERRORS)
def test_errors_in_order(qn, x, centroids, mu, sigma, win_len, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qn.gabor_cluster_decompose(x, centroids, mu, sigma, win_len, 1, 4, np.ones(4), False)
