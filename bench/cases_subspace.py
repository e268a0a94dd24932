"""SSA and MSSA, both solvers, beside NumPy (and scikit-learn's randomized SVD) doing the same work.

The NumPy implementation follows the same algorithm: trajectory matrix, numpy.linalg.svd,
signs fixed, each triple reconstructed by anti-diagonal means (a convolution of u and v
divided by the anti-diagonal lengths), trend and season summed by position.
"""

from __future__ import annotations

import functools

import numpy as np

from bench.common import Case, copy_bandwidth

SSA_N, SSA_L, RANK = 2000, 500, 10
MSSA_N, MSSA_L, MSSA_M = 1000, 200, 4
POWER_ITERATIONS = 12


def test_channels(n: int, m: int) -> np.ndarray:
    rng = np.random.default_rng(7)
    t = np.arange(n, dtype=np.float64)
    base = np.stack([0.01 * t, np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 33)], axis=1)
    return base @ rng.standard_normal((3, m)) + 0.3 * rng.standard_normal((n, m))


def trajectory(y: np.ndarray, window: int) -> np.ndarray:
    return np.lib.stride_tricks.sliding_window_view(y, y.size - window + 1)[:window].copy()


def anti_diagonal_lengths(window: int, n: int) -> np.ndarray:
    return np.convolve(np.ones(window), np.ones(n - window + 1))


def reconstruct(u: np.ndarray, s: np.ndarray, vt: np.ndarray, window: int, n: int, channels: int) -> np.ndarray:
    """Components (F, N, M) of the leading triples, signs fixed as the module does."""
    lengths = anti_diagonal_lengths(window, n)
    comps = np.empty((len(s), n, channels))
    for i, sigma in enumerate(s):
        ui, vi = u[:, i], vt[i]
        if ui[np.argmax(np.abs(ui))] < 0:
            ui, vi = -ui, -vi
        for c in range(channels):
            comps[i, :, c] = sigma * np.convolve(ui[c * window:(c + 1) * window], vi) / lengths
    return comps


def group_by_position(y: np.ndarray, comps: np.ndarray):
    trend = comps[0] + comps[1]
    season = comps[2] + comps[3]
    return trend, season, y - trend - season


def numpy_ssa(y: np.ndarray, window: int, rank: int):
    u, s, vt = np.linalg.svd(trajectory(y, window), full_matrices=False)
    comps = reconstruct(u, s[:rank], vt, window, y.size, 1)[:, :, 0]
    return group_by_position(y, comps)


def sklearn_ssa(randomized_svd, y: np.ndarray, window: int, rank: int):
    u, s, vt = randomized_svd(trajectory(y, window), n_components=rank, n_iter=POWER_ITERATIONS, random_state=0)
    comps = reconstruct(u, s, vt, window, y.size, 1)[:, :, 0]
    return group_by_position(y, comps)


def dominant_frequency(y: np.ndarray) -> float:
    power = np.abs(np.fft.rfft(y)[1:y.size // 2 + 1]) ** 2
    return (int(np.argmax(power)) + 1) / y.size


def numpy_mssa(y: np.ndarray, window: int, rank: int):
    n, m = y.shape
    x = np.vstack([trajectory(y[:, c], window) for c in range(m)])
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    comps = reconstruct(u, s[:rank], vt, window, n, m)
    frequencies = [dominant_frequency(c.mean(axis=1)) for c in comps]
    return group_by_position(y, comps), frequencies


def power_iteration_bytes(rows: int, cols: int, rank: int) -> int:
    """Matrix bytes a fast solver streaming the stored matrix for every product would read:
    2 * rounds + 1 products per component; the deflation between components rides on the
    next component's first product and adds one write of the matrix. The module's solver
    recomputes the entries of the first components from the series instead, so the rate
    derived from this is an equivalent, not a measured bandwidth."""
    matrix = 8 * rows * cols
    return rank * (2 * POWER_ITERATIONS + 1) * matrix + (rank - 1) * matrix


@functools.cache
def machine_copy_bandwidth() -> float:
    return copy_bandwidth()


def bandwidth_note(rows: int, cols: int, rank: int):
    def annotate(ours: float, _theirs: float | None) -> str:
        achieved = power_iteration_bytes(rows, cols, rank) / ours
        return (f"matrix-equivalent {achieved / 1e9:.1f} GB/s (whole call), "
                f"np.copyto {machine_copy_bandwidth() / 1e9:.1f} GB/s")

    return annotate


def cases(q) -> list[Case]:
    from sklearn.utils.extmath import randomized_svd

    y = test_channels(SSA_N, 1)[:, 0].copy()
    ym = test_channels(MSSA_N, MSSA_M)
    k, km = SSA_N - SSA_L + 1, MSSA_N - MSSA_L + 1
    ssa_size = f"N={SSA_N} L={SSA_L} r={RANK}"
    mssa_size = f"N={MSSA_N} M={MSSA_M} L={MSSA_L} r={RANK}"

    def ssa(mode):
        return lambda: q.ssa_decompose(y, SSA_L, RANK, speed_mode=mode, power_iterations=POWER_ITERATIONS)

    def mssa(mode):
        return lambda: q.mssa_decompose(ym, MSSA_L, RANK, speed_mode=mode, power_iterations=POWER_ITERATIONS)

    return [
        Case("ssa_decompose fast", ssa_size, ssa("fast"), "numpy svd + convolve", lambda: numpy_ssa(y, SSA_L, RANK),
             annotate=bandwidth_note(SSA_L, k, RANK)),
        Case("ssa_decompose fast", ssa_size, ssa("fast"), "sklearn randomized_svd",
             lambda: sklearn_ssa(randomized_svd, y, SSA_L, RANK), note="n_iter=12, same reconstruction"),
        Case("ssa_decompose exact", ssa_size, ssa("exact"), "numpy svd + convolve",
             lambda: numpy_ssa(y, SSA_L, RANK)),
        Case("mssa_decompose fast", mssa_size, mssa("fast"), "numpy svd + convolve",
             lambda: numpy_mssa(ym, MSSA_L, RANK), annotate=bandwidth_note(MSSA_M * MSSA_L, km, RANK)),
        Case("mssa_decompose exact", mssa_size, mssa("exact"), "numpy svd + convolve",
             lambda: numpy_mssa(ym, MSSA_L, RANK)),
    ]
