"""Native kernels of the quorel package: STL and MSTL, SSA and MSSA components, STD over many series,
exponential smoothing, the period search and trend bound the package shares with the kernels, and
the spectral kernels (an FFT of any length, VMD on it, the Gabor transforms and clusters, k-means).

Every function computes with the interpreter lock released once its arguments are converted.
"""

from collections.abc import Sequence
from typing import TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorel_native import GaborClusterResult, STDResult, VMDResult

class STLResult(TypedDict):
    trend: NDArray[np.float64]
    season: NDArray[np.float64]
    residual: NDArray[np.float64]
    weights: NDArray[np.float64]

class MSTLResult(TypedDict):
    trend: NDArray[np.float64]
    seasons: NDArray[np.float64]
    residual: NDArray[np.float64]
    weights: NDArray[np.float64]

class StlSettings:
    """The settings of a seasonal-trend decomposition by LOESS, by name.

    ``periods``, ``seasonals``, ``trends`` and ``low_passes`` hold one value per period, in
    the order the seasons are fitted; the degrees, jumps and iteration counts apply to every
    period; ``iterate`` is the number of passes over the periods (one is made for a single
    period). Every field is given by keyword and can be read and set by name (the lists are
    copied in and out: assign a new list to change one). The values are checked when a
    decomposition uses them, which raises ValueError naming the first invalid one.
    """

    periods: list[int]
    seasonals: list[int]
    trends: list[int]
    low_passes: list[int]
    seasonal_deg: int
    trend_deg: int
    low_pass_deg: int
    seasonal_jump: int
    trend_jump: int
    low_pass_jump: int
    inner_iter: int
    outer_iter: int
    iterate: int

    def __init__(
        self,
        *,
        periods: Sequence[int],
        seasonals: Sequence[int],
        trends: Sequence[int],
        low_passes: Sequence[int],
        seasonal_deg: int,
        trend_deg: int,
        low_pass_deg: int,
        seasonal_jump: int,
        trend_jump: int,
        low_pass_jump: int,
        inner_iter: int,
        outer_iter: int,
        iterate: int,
    ) -> None: ...

def loess(
    y: ArrayLike,
    window: int,
    degree: int,
    jump: int = 1,
    weights: ArrayLike | None = None,
    direct: bool = False,
) -> NDArray[np.float64]:
    """STL's LOESS smoother of ``y``: local fits of degree 0 or 1 with tricube weights.

    Each fit uses the ``window`` samples nearest the point (all of ``y`` when it is shorter),
    times ``weights`` when given (>= 0); a NaN in ``y`` is a missing sample of weight zero.
    Fits are made at every ``jump``-th point and the last, and interpolated linearly between
    them. A point whose window holds no sample of positive weight keeps its own value; when
    that value is missing, ValueError says that a gap is wider than the window. Windows of
    2,001 samples and more (1,001 with weights or gaps) have their centred fits computed by
    FFT convolution and their end fits (those of windows longer than the series too) from
    prefix sums of moments, in O(N log N + window) rather than O(N * window), equal to the
    direct sums to about 1e-12 of the series' scale. ``direct=True`` computes every fit from
    its own window's weights instead, the reference for comparisons.
    """

def stl(y: ArrayLike, settings: StlSettings) -> STLResult:
    """Seasonal-trend decomposition by LOESS of ``y`` with the one period of ``settings``.

    Returns a dict with "trend", "season", "residual" and "weights" (float64 arrays of
    ``len(y)``), exactly the single row of :func:`mstl` with the same settings. NaN marks a
    missing sample: it has zero weight in every local fit, and its weight and residual are
    0. The robustness iterations are ``settings.outer_iter``. Raises ValueError when the
    settings hold more or fewer than one period, naming the first invalid setting, for a
    series shorter than two periods or holding an infinity, and when a gap of missing values
    is wider than a window.
    """

def mstl(y: ArrayLike, settings: StlSettings) -> MSTLResult:
    """Seasonal-trend decomposition by LOESS of ``y`` with the periods of ``settings``.

    ``settings.iterate`` passes refit each season on the series less the others (one pass
    for a single period). Returns a dict with "trend", "seasons" (shape
    ``(len(settings.periods), len(y))``), "residual" and "weights"; trend and weights come
    from the last fit.
    """

def stl_rows(
    values: ArrayLike,
    offsets: ArrayLike,
    settings: StlSettings,
    trend: NDArray[np.float64],
    seasons: NDArray[np.float64],
    residual: NDArray[np.float64],
    weights: NDArray[np.float64],
) -> list[int]:
    """The decomposition of many series laid end to end, into the caller's arrays.

    Series i is ``values[offsets[i]:offsets[i + 1]]``, decomposed exactly as :func:`mstl`
    decomposes it alone with ``settings``; its parts are written at the same positions of
    ``trend``, ``residual``, ``weights`` (one-dimensional, C-contiguous, aligned, writeable
    float64 arrays as long as ``values``) and of each row of ``seasons`` (shape
    ``(len(settings.periods), len(values))``). The arrays share no memory and are checked
    before anything is written. Returns the positions of the series that could not be
    decomposed (shorter than two periods, an infinity, a gap wider than a window), whose
    parts are NaN.
    """

class Components(TypedDict):
    """Elementary components in extraction order (F of them)."""

    singular_values: NDArray[np.float64]
    """Shape (F,), non-increasing for the "exact" and "lanczos" solvers."""
    left_vectors: NDArray[np.float64]
    """Shape (L, F) for SSA, (M * L, F) for MSSA (channel c's block in rows c * L to c * L + L - 1)."""
    components: NDArray[np.float64]
    """Shape (F, N) for SSA, (F, N, M) for MSSA."""

def ssa_components(
    y: ArrayLike,
    window: int,
    rank: int,
    solver: str = "exact",
    power_iterations: int = 12,
    seed: int = 42,
) -> Components:
    """Elementary SSA components of one series.

    Returns "singular_values" (F,), "left_vectors" (L, F) with column k the
    left singular vector of component k, and "components" (F, N) with
    component k the diagonal average of sigma_k * u_k * v_k^T, where
    F <= min(rank, L, N - L + 1) (fewer when the solver finds nothing more
    above its floor). ``solver`` "exact" (NumPy's SVD) and "fast" (seeded
    power iteration, ``power_iterations`` rounds per component) give exactly
    the components that ``ssa_decompose`` sums with the same ``speed_mode``;
    "lanczos" never forms the trajectory matrix but runs Lanczos with full
    reorthogonalisation on FFT-applied products (start vector from ``seed``),
    in O(N log N) per product and O(N) memory beside the components; it
    needs finite samples.
    """
def mssa_components(
    y: ArrayLike,
    window: int,
    rank: int,
    solver: str = "exact",
    power_iterations: int = 12,
    seed: int = 42,
) -> Components:
    """Elementary MSSA components of aligned series ``y`` of shape (N, M).

    Returns "singular_values" (F,), "left_vectors" (M * L, F) with column k
    the left singular vector of the stacked trajectory matrix (channel c's
    block in rows c * L to c * L + L - 1), and "components" (F, N, M), for
    "exact" and "fast" exactly the modes of ``mssa_decompose`` with the same
    ``speed_mode``; "lanczos" works as in :func:`ssa_components`.
    F <= min(rank, M * L, N - L + 1).
    """

def std_decompose(y: ArrayLike, period: int, variant: str = "STD", eps: float = 1e-12) -> STDResult:
    """Seasonal-trend-dispersion decomposition of one series with a given period.

    The kernel and the result of ``_quorel_native.std_decompose(y, period, variant, eps=eps)``,
    computed on a copy of ``y`` without the interpreter lock, answering Ctrl-C.
    """

def std_rows(
    values: ArrayLike,
    offsets: ArrayLike,
    periods: ArrayLike,
    variant: str,
    trend: NDArray[np.float64],
    season: NDArray[np.float64],
    residual: NDArray[np.float64],
    averages: NDArray[np.float64] | None = None,
    eps: float = 1e-12,
) -> list[int]:
    """Seasonal-trend-dispersion decomposition of many series in one call.

    Series i is ``values[offsets[i]:offsets[i + 1]]``; it is decomposed with period
    ``periods[i]`` exactly as ``std_decompose(series, periods[i], variant, eps=eps)``
    decomposes it, and its trend, season and residual are written into the same
    positions of ``trend``, ``season`` and ``residual`` (one-dimensional, C-contiguous,
    writeable float64 arrays as long as ``values``, sharing no memory with it or with
    each other). For "STDR", ``averages`` receives each non-empty series' average
    seasonal shape in turn (``min(period, length)`` values per series); for "STD" it
    is None. Returns the positions of the series that hold a NaN or an infinity (their
    parts are what the arithmetic gives), so that no separate pass over the values is
    needed. Raises ValueError for inconsistent offsets, periods or output sizes, with
    nothing written before the check.
    """

class ETSFilterResult(TypedDict):
    states: NDArray[np.float64]
    fitted: NDArray[np.float64]
    residuals: NDArray[np.float64]
    loglik: float

def ets_filter(
    y: ArrayLike,
    model: str,
    *,
    alpha: float,
    beta: float = ...,
    phi: float = ...,
    level: float,
    slope: float = ...,
) -> ETSFilterResult:
    """The exponential-smoothing filter of ``y`` for given parameters and initial states.

    ``model`` is "ANN", "AAN", "AAdN", "MNN", "MAN" or "MAdN"; ``beta``, ``phi`` and ``slope``
    (NaN by default) are ignored by models without them. Returns "states" (shape
    ``(len(y) + 1, k)``: row t the level [and slope] after t values), "fitted" (one-step
    forecasts), "residuals" (``y - fitted``, or ``(y - fitted) / fitted`` for multiplicative
    errors) and "loglik" (concentrated over the noise variance, without constants, as R's
    ``ets``).
    """

class ETSFitResult(TypedDict):
    model: str
    alpha: float
    beta: float
    phi: float
    level: float
    slope: float
    loglik: float
    aic: float
    aicc: float
    bic: float
    sigma2: float
    evaluations: int
    converged: bool
    states: NDArray[np.float64]
    fitted: NDArray[np.float64]
    residuals: NDArray[np.float64]
    mean: NDArray[np.float64]
    variance: NDArray[np.float64]

def ets_fit(
    y: ArrayLike,
    models: Sequence[str],
    criterion: str = "aicc",
    horizon: int = 0,
    max_evaluations: int = 2000,
    restarts: int = 2,
) -> ETSFitResult:
    """The maximum-likelihood fit of one model, or the choice among several.

    With one name in ``models`` that model is fitted (ValueError saying why it cannot be);
    with several, each that can be fitted is, and the smallest ``criterion`` ("aicc", "aic"
    or "bic") wins, ties going to the earlier name. Parameters a model does not have are NaN.
    Returns the parameters and initial states, the criteria, sigma2, the filter at the fitted
    parameters and the forecast mean and variance for ``1..horizon`` steps.
    """

class ETSForecastResult(TypedDict):
    mean: NDArray[np.float64]
    variance: NDArray[np.float64]

def ets_forecast(
    model: str,
    *,
    alpha: float,
    beta: float = ...,
    phi: float = ...,
    level: float,
    slope: float = ...,
    sigma2: float,
    horizon: int,
) -> ETSForecastResult:
    """Forecast means and variances ``1..horizon`` steps past the states ``(level, slope)``:
    analytic, class 1 (additive errors) or class 2 (multiplicative errors)."""

class ETSRowsResult(TypedDict):
    model: NDArray[np.int64]
    parameters: NDArray[np.float64]
    statistics: NDArray[np.float64]
    states: NDArray[np.float64]
    mean: NDArray[np.float64]
    variance: NDArray[np.float64]
    failed: list[int]

def ets_rows(
    values: ArrayLike,
    offsets: ArrayLike,
    models: Sequence[str],
    criterion: str = "aicc",
    horizon: int = 0,
    max_evaluations: int = 2000,
    restarts: int = 2,
) -> ETSRowsResult:
    """Many series laid end to end, each chosen, fitted and forecast as :func:`ets_fit` does alone.

    Series i is ``values[offsets[i]:offsets[i + 1]]``. Returns "model" (position in
    ``models``, -1 when none can be fitted), "parameters" (alpha, beta, phi, level, slope per
    row), "statistics" (loglik, aic, aicc, bic, sigma2), "states" (the last level and slope),
    "mean" and "variance" (shape ``(series, horizon)``) and "failed" (the rows with model -1,
    whose values are NaN).
    """

TREND_FREQUENCY_RATIO: float
"""Components below this share of the primary period's frequency (cycles longer than four
periods) form the trend when SSA and MSSA group their components by frequency."""

def dominant_frequency(y: ArrayLike, fs: float = 1.0) -> tuple[float, float]:
    """The strongest discrete Fourier bin of ``y`` as ``(frequency, power)``.

    Bins k = 1 .. ``len(y) // 2`` are compared; the frequency is ``k * fs / len(y)`` and the
    power ``|X_k|**2``. The earliest bin wins ties; fewer than 4 samples or ``fs <= 0`` give
    ``(0.0, 0.0)``, and a series with NaN samples gives ``(0.0, -1.0)``.
    """

def dominant_period(y: ArrayLike, max_period: int) -> int:
    """The period of the strongest discrete Fourier bin of ``y``, as ``std_decompose`` finds it.

    ``1 / frequency`` rounded to whole samples, within ``[2, min(max_period, len(y))]``; a
    series whose strongest bin has no positive frequency (constant, or NaN samples) gets
    ``max(2, min(max(2, len(y) // 4), max_period))``; fewer than 4 samples give ``len(y)``
    when it is 2 or 3, else 1. No test of significance is made.
    """

def fft(x: ArrayLike, inverse: bool = False) -> NDArray[np.complex128]:
    """The discrete Fourier transform of a complex series of any length, as a new array.

    Forward: ``X[k] = sum_j x[j] exp(-2 pi i jk/n)``; inverse: ``x[j] = (1/n) sum_k X[k]
    exp(2 pi i jk/n)``. Radix-2 for powers of two, Bluestein's chirp-z convolution otherwise.
    """

def vmd_decompose(
    y: ArrayLike, alpha: float, tau: float, K: int, DC: int, init: int, tol: float, max_iter: int = 500, seed: int = 42
) -> VMDResult:
    """Variational mode decomposition, as ``_quorel_native.vmd_decompose`` computes it.

    The same arguments and result; the transforms are the core library's FFT instead of
    NumPy's, so the results agree with that function's to rounding.
    """

def gabor_stft_rfft(x: ArrayLike, win_len: int, hop: int, n_fft: int, window: ArrayLike) -> NDArray[np.complex64]:
    """``_quorel_native.gabor_stft_rfft``: the same checks, messages and bits."""

def gabor_istft_rfft(
    Z: ArrayLike, win_len: int, hop: int, n_fft: int, window: ArrayLike, length: int
) -> NDArray[np.float64]:
    """``_quorel_native.gabor_istft_rfft``: the same checks, messages and bits."""

def gabor_cluster_decompose(
    x: ArrayLike,
    centroids: ArrayLike,
    mu: ArrayLike,
    sigma: ArrayLike,
    win_len: int,
    hop: int,
    n_fft: int,
    window: ArrayLike,
    use_log_amp: bool,
    max_clusters: int = -1,
    trend_freq_thr: float = 0.08,
) -> GaborClusterResult:
    """``_quorel_native.gabor_cluster_decompose``: the same checks, messages and bits."""

def kmeans_lloyd(
    points: ArrayLike, centroids: ArrayLike, max_iter: int
) -> tuple[NDArray[np.float64], NDArray[np.int64], int]:
    """Lloyd's iterations of k-means from the given centroids: ``(centroids, labels, iterations)``.

    ``points`` (m, d) and ``centroids`` (k, d); each point goes to its nearest centroid (ties to
    the lower index), each iteration moves every centroid with points to their mean, until no
    label changes or after ``max_iter`` iterations. The operations of ``quorel._kmeans``'s NumPy
    loop in the same order: the same bits.
    """
