"""One small valid call of every native function, for tests that vary one argument at a time."""

import numpy as np


def _series(n=64):
    t = np.arange(n, dtype=np.float64)
    return 3.0 + 0.05 * t + np.sin(2 * np.pi * t / 8) + 0.25 * np.cos(2 * np.pi * t / 5)


def _spectrum(qn):
    # A copy: resize needs an array that owns its data.
    return qn.gabor_stft_rfft(_series(), 16, 4, 16, np.hanning(16)).copy()


# Per function: a builder of (first array argument, the other keyword arguments) and
# the names of the optional scalars converted late, inside the kernel. pybind11
# converts every other argument before the function body runs.
CALLS = {
    "std_decompose": (
        lambda qn: (_series(), dict(period=8, variant="STD", max_period_search=32, eps=1e-12)),
        {"period"},
    ),
    "ma_baseline_decompose": (
        lambda qn: (_series(), dict(trend_window=5, season_period=8)),
        {"season_period"},
    ),
    "ssa_decompose": (
        lambda qn: (_series(), dict(window=12, rank=4, fs=1.0, primary_period=8.0, season_freq_tol_ratio=0.25,
                                    trend_freq_threshold=0.02, speed_mode="exact", power_iterations=4, seed=7)),
        {"primary_period", "trend_freq_threshold"},
    ),
    "mssa_decompose": (
        lambda qn: (np.stack([_series(), _series()[::-1].copy()], axis=1),
                    dict(window=12, rank=4, fs=1.0, primary_period=8.0, season_freq_tol_ratio=0.25,
                         trend_freq_threshold=0.02, speed_mode="fast", power_iterations=4, seed=7)),
        {"primary_period", "trend_freq_threshold"},
    ),
    "vmd_decompose": (
        lambda qn: (_series(), dict(alpha=200.0, tau=0.0, K=2, DC=0, init=1, tol=1e-7, max_iter=6, seed=3)),
        set(),
    ),
    "gabor_stft_rfft": (
        lambda qn: (_series(), dict(win_len=16, hop=4, n_fft=16, window=np.hanning(16))),
        set(),
    ),
    "gabor_istft_rfft": (
        lambda qn: (_spectrum(qn), dict(win_len=16, hop=4, n_fft=16, window=np.hanning(16), length=64)),
        set(),
    ),
    "gabor_cluster_decompose": (
        lambda qn: (_series(), dict(centroids=np.array([[0, 0, 0], [1, 1, 1]], np.float32),
                                    mu=np.zeros(3, np.float32), sigma=np.ones(3, np.float32), win_len=16, hop=4,
                                    n_fft=16, window=np.hanning(16), use_log_amp=False, max_clusters=2,
                                    trend_freq_thr=0.08)),
        set(),
    ),
}

# The name of each function's first array argument, when it is not "y".
FIRST_ARRAY_NAME = {"gabor_istft_rfft": "Z", "gabor_stft_rfft": "x", "gabor_cluster_decompose": "x"}


def call(qn, name, first_array, kwargs):
    """Calls function `name` with `first_array` as its first argument."""
    return getattr(qn, name)(**{FIRST_ARRAY_NAME.get(name, "y"): first_array}, **kwargs)


def assert_same(a, b, where="result"):
    """Equal results: the same keys in the same order, arrays equal bit for bit."""
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), where
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.shape == b.shape and a.dtype == b.dtype, where
        assert a.tobytes() == b.tobytes(), where
    elif isinstance(a, float):
        assert np.float64(a).tobytes() == np.float64(b).tobytes(), where
    else:
        assert a == b, where


def array_arguments(name, first_array, kwargs):
    """The names of the call's array arguments, the first one included."""
    return [FIRST_ARRAY_NAME.get(name, "y")] + [k for k, v in kwargs.items() if isinstance(v, np.ndarray)]
