"""VMD beside vmdpy, the published pure-NumPy implementation, on the same signal and settings;
and the package's VMD (quorel._core: the core FFT, without the interpreter lock) beside the same
kernel on NumPy's FFT (_quorel_native).

Both run 499 iterations (a negative tol never stops them early). vmdpy hands back the spectra
of its second-to-last iteration, so the agreement check compares it with this module at
max_iter=499 (498 iterations); the timed call uses the default budget of 500 like vmdpy.
"""

from __future__ import annotations

import numpy as np

from bench.common import Case, ensure_peer

SIZES = [512, 4096]
# The lock-free VMD: a power-of-two mirrored length, and lengths whose transforms take Bluestein's
# path (T = 2 * 50_000 and 2 * 200_000).
CORE_SIZES = [4096, 50_000, 200_000]
K, ALPHA, TAU, DC, INIT, TOL = 5, 2000.0, 0.0, 0, 1, -1.0


def signal(n: int) -> np.ndarray:
    rng = np.random.default_rng(5)
    t = np.arange(n)
    return (
        np.sin(2 * np.pi * 0.01 * t)
        + 0.7 * np.sin(2 * np.pi * 0.08 * t + 0.4)
        + 0.4 * np.sin(2 * np.pi * 0.21 * t + 1.1)
        + 0.1 * rng.standard_normal(n)
    )


def agreement(q, vmd, y: np.ndarray) -> str:
    theirs, _, omega_history = vmd(y, ALPHA, TAU, K, DC, INIT, TOL)
    ours = q.vmd_decompose(y, ALPHA, TAU, K, DC, INIT, TOL, 499)
    modes = np.abs(ours["modes"] - theirs).max() / np.abs(theirs).max()
    omega = np.abs(ours["omega"][0] - omega_history[-1]).max() / np.abs(omega_history[-1]).max()
    return f"modes differ by {modes:.1e} rel, omega by {omega:.1e} rel"


def cases(q):
    try:
        vmdpy = ensure_peer("vmdpy==0.2", "vmdpy")
    except Exception as exc:  # no registry access: time ours alone
        vmdpy = None
        missing = f"vmdpy unavailable ({type(exc).__name__})"

    rows = []
    for n in SIZES:
        y = signal(n)
        ours = lambda y=y: q.vmd_decompose(y, ALPHA, TAU, K, DC, INIT, TOL)
        size = f"T0={n} K={K} 499 it"
        if vmdpy is None:
            rows.append(Case("vmd_decompose", size, ours, note=missing))
            continue
        theirs = lambda y=y: vmdpy.VMD(y, ALPHA, TAU, K, DC, INIT, TOL)
        rows.append(Case("vmd_decompose", size, ours, "vmdpy 0.2 (NumPy)", theirs, note=agreement(q, vmdpy.VMD, y)))
    from quorel import _core

    for n in CORE_SIZES:
        y = signal(n)
        core = lambda y=y: _core.vmd_decompose(y, ALPHA, TAU, K, DC, INIT, TOL)
        numpy_fft = lambda y=y: q.vmd_decompose(y, ALPHA, TAU, K, DC, INIT, TOL)
        a, b = core(), numpy_fft()
        moved = np.abs(a["modes"] - b["modes"]).max() / np.abs(y).max()
        rows.append(Case("_core.vmd (core FFT)", f"T0={n} K={K} 499 it", core,
                         "native vmd (NumPy FFT)", numpy_fft,
                         note=f"modes differ by {moved:.1e} of max|y|", repeats=3 if n > 10_000 else None))
    return rows
