"""Plain NumPy versions of SSA and MSSA with the exact solver, for comparisons in the tests.

Written independently of the module: trajectory matrices by sliding windows, numpy.linalg.svd,
anti-diagonal means by bincount, periodogram peaks by the FFT.
"""

import numpy as np


def trajectory(y, window):
    k = len(y) - window + 1
    return np.lib.stride_tricks.sliding_window_view(np.asarray(y, dtype=np.float64), k)[:window].copy()


def anti_diagonal_means(rank_one):
    rows, cols = rank_one.shape
    index = np.add.outer(np.arange(rows), np.arange(cols)).ravel()
    sums = np.bincount(index, weights=rank_one.ravel(), minlength=rows + cols - 1)
    counts = np.bincount(index, minlength=rows + cols - 1)
    return sums / counts


def leading_triples(x, rank):
    """(sigma, u, v) for the first min(rank, len(S)) singular values above 1e-12, signs fixed."""
    u_all, s_all, vt_all = np.linalg.svd(x, full_matrices=False)
    triples = []
    for i in range(min(rank, len(s_all))):
        sigma = s_all[i]
        if not np.isfinite(sigma) or sigma <= 1e-12:
            continue
        u, v = u_all[:, i].copy(), vt_all[i].copy()
        if u[np.argmax(np.abs(u))] < 0:
            u, v = -u, -v
        triples.append((sigma, u, v))
    return triples


def ssa_components(y, window, rank):
    """Components (F, N) and singular values of SSA with the exact solver."""
    n = len(y)
    rank = min(window, n - window + 1, max(1, rank))
    triples = leading_triples(trajectory(y, window), rank)
    comps = [anti_diagonal_means(s * np.outer(u, v)) for s, u, v in triples]
    return np.array(comps).reshape(len(comps), n), np.array([t[0] for t in triples])


def mssa_components(y, window, rank):
    """Modes (F, N, M) and singular values of MSSA with the exact solver."""
    n, m = y.shape
    rank = min(n - window + 1, m * window, max(1, rank))
    x = np.vstack([trajectory(y[:, c], window) for c in range(m)])
    triples = leading_triples(x, rank)
    modes = np.zeros((len(triples), n, m))
    for k, (s, u, v) in enumerate(triples):
        for c in range(m):
            modes[k, :, c] = anti_diagonal_means(s * np.outer(u[c * window:(c + 1) * window], v))
    return modes, np.array([t[0] for t in triples])


def dominant_frequency(y, fs):
    n = len(y)
    if n < 4 or fs <= 0:
        return 0.0
    power = np.abs(np.fft.rfft(y)[1:n // 2 + 1]) ** 2
    return (int(np.argmax(power)) + 1) * fs / n


def group_by_frequency(frequencies, primary_period, tol=0.25, threshold=None):
    g = 1.0 / primary_period if primary_period > 0 else 0.0
    h = 0.25 * g if g > 0 else 0.05
    if threshold is not None:
        h = threshold
    trend, season = [], []
    for i, f in enumerate(frequencies):
        if f <= max(1e-8, h):
            trend.append(i)
        elif g > 0 and abs(f - g) <= max(1e-8, g * tol):
            season.append(i)
    if not trend and frequencies:
        trend = [0]
    if not season:
        season = [i for i in range(len(frequencies)) if i not in trend][:1]
    return trend, season
