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
) -> SSAResult: ...
def std_decompose(
    y: Annotated[ArrayLike, numpy.float64],
    period: object = None,
    variant: str = "STD",
    max_period_search: _Int = 128,
    eps: _Float = 1e-12,
) -> STDResult: ...
def ma_baseline_decompose(
    y: Annotated[ArrayLike, numpy.float64], trend_window: _Int, season_period: object = None
) -> MABaselineResult: ...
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
) -> MSSAResult: ...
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
) -> VMDResult: ...
def gabor_stft_rfft(
    x: Annotated[ArrayLike, numpy.float64],
    win_len: _Int,
    hop: _Int,
    n_fft: _Int,
    window: Annotated[ArrayLike, numpy.float64],
) -> NDArray[numpy.complex64]: ...
def gabor_istft_rfft(
    Z: Annotated[ArrayLike, numpy.complex64],
    win_len: _Int,
    hop: _Int,
    n_fft: _Int,
    window: Annotated[ArrayLike, numpy.float64],
    length: _Int,
) -> _Float64Array: ...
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
) -> GaborClusterResult: ...
