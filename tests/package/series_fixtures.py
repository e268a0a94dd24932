"""Small series with a known trend and season, shared by the package tests."""

import os

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CO2_CSV = os.path.join(ROOT, "data", "co2_monthly.csv")


def seasonal_series(n=144, period=12, slope=0.05, amplitude=2.0, noise=0.1, seed=0):
    """Linear trend + a sine of the given period + Gaussian noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return 10.0 + slope * t + amplitude * np.sin(2 * np.pi * t / period) + noise * rng.standard_normal(n)
