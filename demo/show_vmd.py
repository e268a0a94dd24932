"""Variational mode decomposition of the CO2 record: a trend held at frequency 0 and two bands."""

from __future__ import annotations

import _quorel_native as q
import numpy as np

from demo.common import component_table, heading, residual_size

K, ALPHA, TAU, DC, INIT, TOL = 3, 500.0, 0.0, 1, 1, 1e-7


def describe(omega: float, mode: np.ndarray) -> str:
    if omega == 0.0:
        return f"trend, {mode[0]:.1f} -> {mode[-1]:.1f} ppm"
    # A steady sinusoid's amplitude is sqrt(2) times its standard deviation.
    return f"period {1.0 / omega:5.2f} months, amplitude ~{np.sqrt(2.0) * float(np.std(mode)):.2f} ppm"


def show(co2) -> None:
    heading(f"vmd_decompose: K={K}, alpha={ALPHA:g}, DC mode, evenly spaced start")
    r = q.vmd_decompose(co2.values, ALPHA, TAU, K, DC, INIT, TOL)
    modes = r["modes"]
    y = co2.values[: modes.shape[1]]  # an odd-length series loses its last month
    print(f"  {r['meta']['iterations']} iterations; {modes.shape[1]} months decomposed")
    for k, omega in enumerate(r["meta"]["omega"]):
        print(f"  mode {k}: {omega:.5f} cycles/month, {describe(omega, modes[k])}")
    component_table(y, {f"mode {k}": modes[k] for k in range(K)})
    residual_size(y, y - modes.sum(axis=0))
