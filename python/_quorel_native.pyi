"""Type stub of the native core: the eight functions and the layout of their results."""

from collections.abc import Sequence
from typing import Annotated, SupportsFloat, SupportsIndex, SupportsInt, TypedDict

import numpy
from numpy.typing import ArrayLike, NDArray

_Float64Array = NDArray[numpy.float64]
_Int = SupportsInt | SupportsIndex
_Float = SupportsFloat | SupportsIndex

class SSAMeta(TypedDict):
    method: str
    window: int
    rank: int
    components: int
    singular_values: list[float]
    trend_components: list[int]
    season_components: list[int]
    native_solver: str
    speed_mode: str

class SSAResult(TypedDict):
    trend: _Float64Array
    season: _Float64Array
    residual: _Float64Array
    meta: SSAMeta

class MSSAModes(TypedDict):
    modes: _Float64Array

class MSSAMeta(TypedDict):
    method: str
    window: int
    rank: int
    n_channels: int
    singular_values: list[float]
    trend_components: list[int]
    season_components: list[int]
    dominant_frequencies: list[float]
    native_solver: str
    speed_mode: str

class MSSAResult(TypedDict):
    trend: _Float64Array
    season: _Float64Array
    residual: _Float64Array
    components: MSSAModes
    meta: MSSAMeta

class _STDComponentsBase(TypedDict):
    dispersion: _Float64Array
    seasonal_shape: _Float64Array

class STDComponents(_STDComponentsBase, total=False):
    average_seasonal_shape: _Float64Array

class STDMeta(TypedDict):
    method: str
    period: int
    n_cycles: int
    incomplete_cycle: bool

class STDResult(TypedDict):
    trend: _Float64Array
    season: _Float64Array
    residual: _Float64Array
    components: STDComponents
    meta: STDMeta

class MABaselineParams(TypedDict):
    trend_window: int
    season_period: int | None

class MABaselineMeta(TypedDict):
    method: str
    params: MABaselineParams

class MABaselineResult(TypedDict):
    trend: _Float64Array
    season: _Float64Array
    residual: _Float64Array
    meta: MABaselineMeta

class VMDModes(TypedDict):
    modes: _Float64Array

class VMDMeta(TypedDict):
    method: str
    iterations: int
    omega: list[float]

class VMDResult(TypedDict):
    modes: _Float64Array
    omega: _Float64Array
    components: VMDModes
    meta: VMDMeta

class GaborClusterMeta(TypedDict):
    method: str
    n_clusters: int
    used_clusters: list[int]
    max_clusters: int | None

class GaborClusterResult(TypedDict):
    trend: _Float64Array
    season: _Float64Array
    residual: _Float64Array
    components: dict[str, _Float64Array]
    meta: GaborClusterMeta

def ssa_decompose(
    y: Annotated[ArrayLike, numpy.float64],
    window: _Int,
    rank: _Int,
    trend_components: Sequence[_Int] = [],
    season_components: Sequence[_Int] = [],
    fs: _Float = 1.0,
    primary_period: object = None,
    season_freq_tol_ratio: _Float = 0.25,
    trend_freq_threshold: object = None,
    speed_mode: str = "exact",
    power_iterations: _Int = 12,
    seed: _Int = 42,
) -> SSAResult:
    """Singular spectrum analysis of one series.

    Embeds ``y`` (N samples) in its ``window`` x (N - window + 1) trajectory
    matrix, extracts at most ``rank`` leading singular triples (``speed_mode``
    "exact": NumPy's SVD; "fast": seeded power iteration with
    ``power_iterations`` rounds from ``seed``), reconstructs each triple as a
    series by diagonal averaging and groups the components into trend and
    season: the explicit index lists when either is given, otherwise by
    position (trend 0-1, season 2-3) without ``primary_period``, or by
    dominant frequency around ``fs / primary_period`` with it. The residual
    is what trend and season leave of ``y``; "meta" reports the solver, the
    singular values and the chosen groups.
    """
def std_decompose(
    y: Annotated[ArrayLike, numpy.float64],
    period: object = None,
    variant: str = "STD",
    max_period_search: _Int = 128,
    eps: _Float = 1e-12,
) -> STDResult:
    """Seasonal-trend-dispersion decomposition of one series.

    Cuts ``y`` into consecutive cycles of ``period`` samples (estimated from
    the dominant frequency, searching periods up to ``max_period_search``,
    when None) and describes each cycle by its mean (the trend), its
    dispersion (the norm of its deviations) and its shape (the deviations
    over the dispersion; cycles with dispersion at most ``eps`` are flat).
    With ``variant`` "STD" every cycle keeps its own shape and the residual
    is zero up to rounding; with "STDR" every cycle uses the average shape
    scaled by its own dispersion, and the residual holds what that common
    shape misses.
    """
def ma_baseline_decompose(
    y: Annotated[ArrayLike, numpy.float64], trend_window: _Int, season_period: object = None
) -> MABaselineResult:
    """Moving-average baseline decomposition of one series.

    The trend is a centred moving average of ``y`` over the effective odd
    window derived from ``trend_window``; with a ``season_period`` of at
    least 1 the season is the mean of the detrended series at each phase of
    that period, otherwise it is zero. The residual is what trend and season
    leave. Nothing is estimated: "meta" records the effective window and
    period that were used.
    """
def mssa_decompose(
    y: Annotated[ArrayLike, numpy.float64],
    window: _Int,
    rank: _Int,
    trend_components: Sequence[_Int] = [],
    season_components: Sequence[_Int] = [],
    fs: _Float = 1.0,
    primary_period: object = None,
    season_freq_tol_ratio: _Float = 0.25,
    trend_freq_threshold: object = None,
    speed_mode: str = "exact",
    power_iterations: _Int = 12,
    seed: _Int = 42,
) -> MSSAResult:
    """Multichannel singular spectrum analysis of aligned series.

    ``y`` has shape (N, M): one row per time step, one column per channel.
    The channels' trajectory matrices are stacked into one
    (M * window) x (N - window + 1) matrix, at most ``rank`` leading singular
    triples are extracted as in :func:`ssa_decompose`, and each triple is
    reconstructed channel by channel into an (N, M) component. Components are
    grouped into trend and season by the same rules, using each component's
    dominant frequency over the channel mean; trend, season and residual are
    (N, M) arrays and "components" holds every mode.
    """
def vmd_decompose(
    y: Annotated[ArrayLike, numpy.float64],
    alpha: _Float,
    tau: _Float,
    K: _Int,
    DC: _Int,
    init: _Int,
    tol: _Float,
    max_iter: _Int = 500,
    seed: _Int = 42,
) -> VMDResult:
    """Variational mode decomposition of one series into ``K`` band-limited modes.

    The series (at least 4 samples; an odd last sample is dropped) is
    mirrored at both ends and transformed with NumPy's FFT; mode spectra,
    centre frequencies and a Lagrange multiplier are then updated in turn
    with bandwidth penalty ``alpha`` and dual step ``tau`` until the relative
    change falls below ``tol`` or ``max_iter`` iterations have run. A
    non-zero ``DC`` holds the first mode at frequency zero; ``init``
    chooses the starting centre frequencies (1: evenly spaced, 2: random
    from ``seed``, anything else: all zero). Returns the modes in the time
    domain, shape (max(1, K), n rounded down to even), and their final
    centre frequencies.
    """
def gabor_stft_rfft(
    x: Annotated[ArrayLike, numpy.float64],
    win_len: _Int,
    hop: _Int,
    n_fft: _Int,
    window: Annotated[ArrayLike, numpy.float64],
) -> NDArray[numpy.complex64]:
    """Short-time Fourier transform of a real series.

    Frame t covers samples ``t * hop`` to ``t * hop + win_len - 1``; each
    frame is multiplied by ``window`` (``win_len`` values), zero-padded to
    ``n_fft`` points and transformed with the module's own FFT. Returns a new
    C-contiguous complex64 array of shape (n_frames, n_fft // 2 + 1); nothing
    is centred or padded at the ends and each row's phase refers to the
    first sample of its frame.
    """
def gabor_istft_rfft(
    Z: Annotated[ArrayLike, numpy.complex64],
    win_len: _Int,
    hop: _Int,
    n_fft: _Int,
    window: Annotated[ArrayLike, numpy.float64],
    length: _Int,
) -> _Float64Array:
    """Inverse of :func:`gabor_stft_rfft` by weighted overlap-add.

    Inverts each row of ``Z`` to ``n_fft`` real samples, weights the first
    ``win_len`` of them by ``window``, adds the frames at their offsets of
    ``hop`` samples and divides every output sample by the summed squared
    window there (samples no frame reaches are zero). Returns ``length``
    float64 samples.
    """
def gabor_cluster_decompose(
    x: Annotated[ArrayLike, numpy.float64],
    centroids: Annotated[ArrayLike, numpy.float32],
    mu: Annotated[ArrayLike, numpy.float32],
    sigma: Annotated[ArrayLike, numpy.float32],
    win_len: _Int,
    hop: _Int,
    n_fft: _Int,
    window: Annotated[ArrayLike, numpy.float64],
    use_log_amp: bool,
    max_clusters: _Int = -1,
    trend_freq_thr: _Float = 0.08,
) -> GaborClusterResult:
    """Split a series by clustering the cells of its Gabor spectrogram.

    Computes :func:`gabor_stft_rfft` of ``x``, describes each
    time-frequency cell by its normalised time, normalised frequency and
    amplitude (``log1p`` of it when ``use_log_amp``), standardises these with
    ``mu`` and ``sigma`` and assigns the cell to the nearest of the fitted
    ``centroids``. Each kept cluster (all when ``max_clusters`` is negative,
    else the ``max_clusters`` with most energy) is inverted with :func:`gabor_istft_rfft` into a component under
    "components"; components whose centroid frequency is at most
    ``trend_freq_thr`` form the trend, the others the season, and the
    residual is what they leave of ``x``.
    """
