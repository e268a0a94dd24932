"""``gabor``: k-means clusters of the Gabor spectrogram's cells, grouped into trend and season."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from quorel import _core
from quorel import _defaults as d
from quorel import _params as p
from quorel._ends import extend_ends
from quorel._grouping import harmonic_families
from quorel._kmeans import kmeans
from quorel._method import FloatArray, Method, listed, one_or_list
from quorel._periods import resolve_periods
from quorel._result import RawDecomposition
from quorel._several_periods import nested, nested_stages
from quorel._spectrogram import DEFAULT_WINDOW, MAX_N_FFT, MIN_WIN_LEN, WINDOW_NAMES, check_nola, default_n_fft, framing


# A cluster's centre frequency is the mean over its cells, so a trend cluster sits above bin 0:
# clusters centred below half the seasonal frequency form the trend.
GABOR_TREND_RATIO = 0.5


# The time coordinate is scaled by ten times its spread, so that it weighs a hundredth as much as
# frequency and amplitude: clusters become frequency-amplitude bands that may span the whole
# series (a season that lasts) instead of stretches of time.
GABOR_TIME_SCALE = 10.0


def _quarter(win_len: object) -> object:
    """Win_len // 4.

    A quarter frame (75 % overlap), which a periodic Hann window overlap-adds flat.
    """
    return max(1, win_len // 4) if isinstance(win_len, int) and not isinstance(win_len, bool) else win_len


def default_trend_freq(period: float) -> float:
    """0.5 / period.

    Clusters centred below half the seasonal frequency form the trend.
    """
    return GABOR_TREND_RATIO / period


PARAMS = (
    p.PERIOD,
    p.Param("n_clusters", "int", "k-means clusters of spectrogram cells (enough that the lowest band holds the level alone)", default=8, low=1, high=64),
    p.Param("win_len", "int", "frame length (frequency resolution a quarter of the seasonal frequency)",
          derive=d.default_gabor_window, low=MIN_WIN_LEN),
    p.Param("hop", "int", "frame step (75 % overlap adds a periodic Hann window up flat)", derive=_quarter, low=1),
    p.Param("n_fft", "int", "transform size", derive=default_n_fft, low=MIN_WIN_LEN, high=MAX_N_FFT),
    p.Param("window", "window", f"frame window: {', '.join(map(repr, WINDOW_NAMES))} or win_len weights".replace("'", '"'),
            default=DEFAULT_WINDOW),
    p.Param("log_amplitude", "bool", "cluster on log(1 + amplitude)", default=True),
    p.Param("max_clusters", "int", "keep only this many most energetic clusters (others: residual)", none_means="all", low=1),
    p.Param("trend_freq", "float", "the trend: clusters centred below this frequency (cycles per sample), without what they hold above it",
          derive=default_trend_freq, low=0.0, high=0.5),
    p.SEED,
    *p.COMMON,
)
_DECLARED = {param.name: param for param in PARAMS}


def resolve_gabor(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    periods, source = resolve_periods(params.get("period"), values, index)
    if len(periods) > 1:
        return nested_stages(resolve_gabor, values, params, periods, source)
    n = values.shape[0]
    longest = max(periods)
    win_len = d.given(params, "win_len", _DECLARED["win_len"].derived(n, longest))
    window = d.given(params, "window", _DECLARED["window"].default)
    frames = framing(n, win_len, d.given(params, "hop", _DECLARED["hop"].derived(win_len)), params.get("n_fft"), window)
    check_nola(frames, "method 'gabor'")
    cells = ((n + frames.pad_left + frames.pad_right - frames.win_len) // frames.hop + 1) * (frames.n_fft // 2 + 1)
    clusters = _DECLARED["n_clusters"]
    n_clusters = clusters.check(
        d.given(params, "n_clusters", clusters.default), high=min(64, cells), why=" (and at most one per spectrogram cell)"
    )
    max_clusters = params.get("max_clusters")
    return {
        "period": one_or_list(periods),
        "period_source": source,
        "n_clusters": n_clusters,
        "win_len": frames.win_len,
        "hop": frames.hop,
        "n_fft": frames.n_fft,
        "window": window if isinstance(window, str) else frames.window.tolist(),
        "log_amplitude": _DECLARED["log_amplitude"].value(params.get("log_amplitude")),
        "max_clusters": _DECLARED["max_clusters"].value(max_clusters, high=n_clusters, why=" (n_clusters)"),
        "trend_freq": _DECLARED["trend_freq"].value(d.given(params, "trend_freq", _DECLARED["trend_freq"].derived(longest))),
        "seed": p.SEED.value(params.get("seed")),
        "pad": [frames.pad_left, frames.pad_right],
    }


def compute_gabor(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    n = values.shape[0]
    frames = framing(n, settings["win_len"], settings["hop"], settings["n_fft"], settings["window"])
    periods = listed(settings["period"])
    padded = extend_ends(values, frames.pad_left, frames.pad_right, max(2, round(max(periods))))
    spectrum = _core.gabor_stft_rfft(padded, frames.win_len, frames.hop, frames.n_fft, frames.window)
    coordinates = cell_coordinates(spectrum, settings["log_amplitude"])
    mu = coordinates.mean(axis=0, dtype=np.float64).astype(np.float32)
    sigma = coordinates.std(axis=0, dtype=np.float64).astype(np.float32)
    sigma[0] *= np.float32(GABOR_TIME_SCALE)
    scale = np.where(np.abs(sigma) > np.float32(1e-12), sigma, np.float32(1.0))
    standardised = ((coordinates - mu) / scale).astype(np.float64)
    centroids, _, iterations = kmeans(standardised, settings["n_clusters"], seed=settings["seed"])
    centroids = centroids[np.argsort(centroids[:, 1], kind="stable")]  # cluster 0 is the lowest in frequency
    threshold = settings["trend_freq"] * frames.n_fft / (spectrum.shape[1] - 1) if spectrum.shape[1] > 1 else 0.0
    # The lowest cluster holds the level: it is trend even when its centre lies above trend_freq
    # (the native kernel compares the centre it computes in single precision, as here).
    lowest = np.float32(scale[1]) * np.float32(centroids[0, 1]) + np.float32(mu[1])
    threshold = max(threshold, float(lowest))
    result = _core.gabor_cluster_decompose(
        padded, centroids.astype(np.float32), mu, sigma, frames.win_len, frames.hop, frames.n_fft, frames.window,
        settings["log_amplitude"], -1 if settings["max_clusters"] is None else settings["max_clusters"], threshold,
    )
    # A trend cluster is a band of cells; with a short period its band can reach the season's
    # fundamental (the level and the daily cycle of half-hourly data have the same amplitude).
    # What it holds above trend_freq is the season's: the trend keeps only what is slower.
    slow = _below(result["trend"], settings["trend_freq"], frames.win_len)
    moved = result["trend"] - slow
    trend, season = frames.trim(slow, n), frames.trim(result["season"] + moved, n)
    named = {f"cluster_{name.partition('_')[2]}": frames.trim(part, n) for name, part in result["components"].items()}
    centre_frequencies = (centroids[:, 1] * float(scale[1]) + float(mu[1])) * (spectrum.shape[1] - 1) / frames.n_fft
    params = {
        **settings,
        "used_clusters": result["meta"]["used_clusters"],
        "cluster_frequencies": centre_frequencies.tolist(),
        "kmeans_iterations": iterations,
    }
    seasons = None
    if len(periods) > 1:
        # The season's clusters (those the kernel did not put in the trend) by harmonic family.
        centres = np.float32(scale[1]) * centroids[:, 1].astype(np.float32) + np.float32(mu[1])
        chosen = [k for k in range(len(centres)) if f"cluster_{k}" in named and float(centres[k]) > threshold]
        families = harmonic_families(centre_frequencies, periods, n, chosen)
        seasons = {q: _sum_components_named(named, families[q], n) for q in periods}
        seasons[max(periods)] = seasons[max(periods)] + frames.trim(moved, n)
        params["season_by_period"] = {str(q): families[q] for q in periods}
    return RawDecomposition(trend, season, values - trend - season, named, params, seasons=seasons)


def _below(values: FloatArray, frequency: float, win_len: int) -> FloatArray:
    """``values`` without their content above ``frequency`` (cycles per sample).

    A periodic Hann window of ``win_len`` samples, a quarter-frame hop and the fast transform
    size. The series' least-squares line is taken out first and put back, so the level and
    the slope leak nothing upward and the single-precision spectrum holds only the variation
    around them.
    """
    n = values.shape[0]
    t = np.arange(n, dtype=np.float64) - (n - 1) / 2.0
    slope = float(t @ values) / float(t @ t) if n > 1 else 0.0
    line = float(values.mean()) + slope * t
    frames = framing(n, min(win_len, n), max(1, min(win_len, n) // 4), None, "hann")
    padded = frames.pad(values - line)
    spectrum = _core.gabor_stft_rfft(padded, frames.win_len, frames.hop, frames.n_fft, frames.window)
    spectrum[:, np.arange(spectrum.shape[1]) / frames.n_fft > frequency] = 0
    low = _core.gabor_istft_rfft(spectrum, frames.win_len, frames.hop, frames.n_fft, frames.window, padded.shape[0])
    slow: FloatArray = frames.trim(low, n) + line
    return slow


def _sum_components_named(named: Mapping[str, FloatArray], chosen: list[int], n: int) -> FloatArray:
    total = np.zeros(n)
    for k in chosen:
        total += named[f"cluster_{k}"]
    return total


def cell_coordinates(spectrum: Any, log_amplitude: bool) -> Any:
    """The (time, frequency, amplitude) coordinates of every cell, frame-major, in float32.

    Time is t / (frames - 1) and frequency b / (bins - 1) (0 for a single frame or bin); the
    amplitude is |Z| or log(1 + |Z|), computed in single precision as the native kernel does.
    """
    frames, bins = spectrum.shape
    time = np.arange(frames, dtype=np.float32) / np.float32(frames - 1) if frames > 1 else np.zeros(frames, np.float32)
    frequency = np.arange(bins, dtype=np.float32) / np.float32(bins - 1) if bins > 1 else np.zeros(bins, np.float32)
    amplitude = np.hypot(spectrum.real, spectrum.imag)
    if log_amplitude:
        amplitude = np.log1p(amplitude)
    return np.stack(
        [np.repeat(time, bins), np.tile(frequency, frames), amplitude.reshape(-1).astype(np.float32)], axis=1
    )



ROWS = (Method("gabor", PARAMS, resolve_gabor, nested(compute_gabor), lock_free=True, component_count="n_clusters", component_rows=8),)
