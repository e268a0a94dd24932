"""Gabor spectrogram of the CO2 residual, and a cluster decomposition with a k-means model fitted here."""

from __future__ import annotations

import numpy as np

import _quorel_native as q
from demo.common import component_table, heading, residual_size

WIN = 60  # five years of months; bin b is b/60 cycles per month, so bin 5 is the annual cycle
HOP = 6


def _window() -> np.ndarray:
    # A Hann shape without its zero end points, so every sample keeps some synthesis weight.
    return np.hanning(WIN + 2)[1:-1]


def _detrended(co2) -> tuple[np.ndarray, list[str]]:
    """The series minus its centred 13-month moving average, without the 6 months at each end."""
    y = co2.values
    trend = np.convolve(y, np.ones(13) / 13, mode="same")
    return (y - trend)[6:-6], co2.dates[6:-6]


def _spectrogram_summary(residual: np.ndarray, dates: list[str]) -> None:
    Z = q.gabor_stft_rfft(residual, WIN, HOP, WIN, _window())
    power = np.abs(Z.astype(np.complex128)) ** 2
    print(f"  residual after a 13-month moving average: {residual.size} months -> spectrogram "
          f"{Z.shape[0]} frames x {Z.shape[1]} bins (win {WIN}, hop {HOP}, n_fft {WIN})")
    peak = np.argmax(power[:, 1:], axis=1) + 1
    periods = WIN / peak
    common = np.bincount(peak).argmax()
    print(f"  strongest bin per frame: period {WIN / common:.1f} months in {np.mean(peak == common):.0%} of frames")
    share = power[:, [5, 10]].sum() / power[:, 1:].sum()
    print(f"  annual + semi-annual bins hold {share:.1%} of the non-DC spectral power")
    amplitude = 2 * np.abs(Z[:, 5]) / _window().sum()
    for t in (0, Z.shape[0] // 2, Z.shape[0] - 1):
        print(f"  frame from {dates[t * HOP]}: annual amplitude {amplitude[t]:.2f} ppm, "
              f"strongest period {periods[t]:.1f} months")


def _kmeans(points: np.ndarray, k: int, iterations: int = 30, seed: int = 3) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = points[rng.choice(points.shape[0], k, replace=False)]
    for _ in range(iterations):
        labels = np.argmin(((points[:, None, :] - centres[None, :, :]) ** 2).sum(axis=-1), axis=1)
        for j in range(k):
            if np.any(labels == j):
                centres[j] = points[labels == j].mean(axis=0)
    return centres


def _cluster_summary(y: np.ndarray) -> None:
    window = _window()
    Z = q.gabor_stft_rfft(y, WIN, HOP, WIN, window)
    n_frames, n_bins = Z.shape
    time = np.repeat(np.arange(n_frames) / (n_frames - 1), n_bins)
    freq = np.tile(np.arange(n_bins) / (n_bins - 1), n_frames)
    amp = np.log1p(np.abs(Z).ravel())
    cells = np.stack([time, freq, amp], axis=1).astype(np.float32)
    mu, sigma = cells.mean(axis=0), cells.std(axis=0)
    sigma[0] *= 20  # a wide time scale: cells group by frequency and amplitude, not by era
    sigma[1] /= 10 # and a narrow frequency scale, so that frequency weighs most
    centroids = _kmeans((cells - mu) / sigma, k=4).astype(np.float32)

    result = q.gabor_cluster_decompose(y, centroids, mu, sigma, WIN, HOP, WIN, window, True, max_clusters=2,
                                       trend_freq_thr=0.12)
    meta = result["meta"]
    print(f"  k-means (k=4) on {cells.shape[0]} standardised cells (time, frequency, log amplitude); "
          f"the 2 most energetic kept: {meta['used_clusters']}")
    for k in meta["used_clusters"]:
        f = float(sigma[1] * centroids[k, 1] + mu[1])  # in units of the frequency coordinate
        cycles = f * (n_bins - 1) / WIN
        period = f"{1 / cycles:.1f} months" if cycles > 0 else "no cycle"
        kind = "trend" if f <= 0.12 else "season"
        print(f"  Cluster_{k}: centroid frequency {cycles:.4f} cycles/month ({period}) -> {kind}")
    # Away from the ends, where the synthesis weight of the tapered window is tiny and
    # divides partial spectra up.
    covered = slice(WIN // 2, (n_frames - 1) * HOP + WIN // 2)
    print(f"  months {covered.start} .. {covered.stop - 1} of the residual:")
    component_table(y[covered], {"trend": result["trend"][covered], "season": result["season"][covered],
                                 "residual": result["residual"][covered]})
    residual_size(y[covered], result["residual"][covered])


def show(co2) -> None:
    residual, dates = _detrended(co2)
    heading("Gabor STFT (gabor_stft_rfft) of the CO2 residual")
    _spectrogram_summary(residual, dates)
    heading("Gabor cluster decomposition (gabor_cluster_decompose) of the CO2 residual")
    _cluster_summary(residual)
