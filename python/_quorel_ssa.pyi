"""Native SSA and MSSA components for Quorel, including a matrix-free Lanczos solver."""

from typing import TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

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
