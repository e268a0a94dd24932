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
) -> Components: ...
def mssa_components(
    y: ArrayLike,
    window: int,
    rank: int,
    solver: str = "exact",
    power_iterations: int = 12,
    seed: int = 42,
) -> Components: ...
