"""Gabor STFT and inverse beside SciPy's ShortTimeFFT and NumPy's rfft; the direct transform's table beside per-frame trigonometry."""

from __future__ import annotations

import numpy as np

from bench.common import Case

N = 10**6
HOP = 64


def _scipy_pair(window: np.ndarray, n_fft: int, n_frames: int):
    """ShortTimeFFT set up for the same frames: frame t starts at sample t * hop, no padding, phase referred
    to the frame's first sample. SciPy returns complex128 (bins x frames), this module complex64."""
    from scipy.signal import ShortTimeFFT

    stft = ShortTimeFFT(window, HOP, 1.0, mfft=n_fft, phase_shift=None)
    half = window.size // 2
    k_last = (n_frames - 1) * HOP + half - HOP  # the last sample index SciPy's inverse accepts here

    def forward(x):
        return stft.stft(x, p0=0, p1=n_frames, k_offset=half)

    def inverse(S):
        return stft.istft(S, k0=-half, k1=k_last)

    return forward, inverse


def _transform_cases(q, x: np.ndarray, n_fft: int, note: str) -> list[Case]:
    window = np.hanning(n_fft)
    Z = q.gabor_stft_rfft(x, n_fft, HOP, n_fft, window)
    n_frames = Z.shape[0]
    forward, inverse = _scipy_pair(window, n_fft, n_frames)
    S = forward(x)
    if np.max(np.abs(S.T - Z)) > 1e-4 * np.max(np.abs(Z)):
        raise AssertionError("SciPy frames differ from this module's frames")
    size = f"n=1e6 win=n_fft={n_fft} hop={HOP}"
    return [
        Case(kernel="gabor_stft_rfft", size=size, ours=lambda: q.gabor_stft_rfft(x, n_fft, HOP, n_fft, window),
             peer_name="scipy ShortTimeFFT.stft", peer=lambda: forward(x), note=note),
        Case(kernel="gabor_istft_rfft", size=size, ours=lambda: q.gabor_istft_rfft(Z, n_fft, HOP, n_fft, window, N),
             peer_name="scipy ShortTimeFFT.istft", peer=lambda: inverse(S), note=note),
    ]


def _table_case(q) -> Case:
    # The direct transform keeps its cosine/sine table up to 64 MiB: bins x win_len x 16 bytes is
    # 1448 x 2894 x 16 (within) for n_fft = 2894 and 1450 x 2898 x 16 (beyond) for n_fft = 2898, which
    # therefore evaluates every cosine and sine again for every frame.
    frames = 32
    rng = np.random.default_rng(1)
    x = rng.standard_normal(2898 + (frames - 1) * HOP)
    w_table, w_per_frame = np.hanning(2894), np.hanning(2898)
    return Case(
        kernel="gabor_stft_rfft direct",
        size=f"{frames} frames, n_fft~2896",
        ours=lambda: q.gabor_stft_rfft(x, 2894, HOP, 2894, w_table),
        peer_name="same, trig per frame (n=2898)",
        peer=lambda: q.gabor_stft_rfft(x, 2898, HOP, 2898, w_per_frame),
        note="table built once per call (one frame's worth of trig) included",
    )


def _blas_case(q, x: np.ndarray, n_fft: int) -> Case:
    # The direct path's work as one BLAS product: the windowed frames (a strided view,
    # multiplied out once beforehand) times the cosine and the sine matrix.
    window = np.hanning(n_fft)
    frames = np.lib.stride_tricks.sliding_window_view(x, n_fft)[::HOP] * window
    angles = -2 * np.pi * np.outer(np.arange(n_fft), np.arange(n_fft // 2 + 1)) / n_fft
    cos_matrix, sin_matrix = np.cos(angles), np.sin(angles)
    return Case(
        kernel="gabor_stft_rfft direct",
        size=f"n=1e6 win=n_fft={n_fft} hop={HOP}",
        ours=lambda: q.gabor_stft_rfft(x, n_fft, HOP, n_fft, window),
        peer_name="BLAS frames @ cos, frames @ sin",
        peer=lambda: (frames @ cos_matrix, frames @ sin_matrix),
        note="ours: every sum in sample order, blocks of 2 bins x 8 frames in registers",
    )


def _numpy_rfft_case(q, x: np.ndarray, n_fft: int) -> Case:
    # NumPy's rfft over the same frames: a strided view of the series, windowed, one row per frame.
    window = np.hanning(n_fft)
    frames = np.lib.stride_tricks.sliding_window_view(x, n_fft)[::HOP]
    return Case(
        kernel="gabor_stft_rfft",
        size=f"n=1e6 win=n_fft={n_fft} hop={HOP}",
        ours=lambda: q.gabor_stft_rfft(x, n_fft, HOP, n_fft, window),
        peer_name="numpy rfft(strided frames * window)",
        peer=lambda: np.fft.rfft(frames * window, axis=1),
        note="peer returns complex128, ours complex64",
    )


def cases(q) -> list[Case]:
    rng = np.random.default_rng(0)
    x = rng.standard_normal(N)
    return [
        *_transform_cases(q, x, 256, "radix-2, 4 frames per vector"),
        _numpy_rfft_case(q, x, 256),
        *_transform_cases(q, x, 250, "direct O(n_fft^2) per frame"),
        _table_case(q),
        _blas_case(q, x, 250),
    ]
