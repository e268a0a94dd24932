"""The strongest Fourier bin, as std_decompose's automatic period (period=None) reports it and
as quorel._core's period search (the same search, for the package) returns it."""

import math

import numpy as np
import pytest

TWO_PI = 6.283185307179586


def direct_powers(y):
    """|X_k|^2 for k = 1 .. N//2 by the direct sums: a = j*w, terms added in sample order."""
    n = y.size
    j = np.arange(n, dtype=np.float64)
    powers = np.empty(n // 2)
    for k in range(1, n // 2 + 1):
        w = (k * TWO_PI) / n
        a = j * w
        re = np.cumsum(np.cos(a) * y)[-1]  # cumsum adds strictly in order
        im = -np.cumsum(np.sin(a) * y)[-1]  # im = 0 - p0 - p1 - ... = -(p0 + p1 + ...)
        powers[k - 1] = im * im + re * re
    return powers


def period_of_bin(k, n, max_period_search):
    f = (k * 1.0) / n
    r = math.floor(1.0 / f + 0.5)  # to nearest, halves away from zero (1/f > 0)
    return max(2, min(r, max_period_search, n))


@pytest.fixture(params=["std_decompose", "dominant_period"])
def auto_period(request, qn):
    if request.param == "std_decompose":
        return lambda y, most: qn.std_decompose(y, period=None, max_period_search=most)["meta"]["period"]
    core = pytest.importorskip("quorel._core")
    return core.dominant_period


def make_series(kind, n, rng):
    j = np.arange(n)
    if kind == "tone":
        cycles = rng.uniform(2.0, n / 3)
        return 3.0 + np.cos(TWO_PI * cycles * j / n + 0.4) + 0.3 * rng.standard_normal(n)
    if kind == "noise":
        return rng.standard_normal(n)
    if kind == "walk":
        return np.cumsum(rng.standard_normal(n))
    if kind == "integers":
        return rng.integers(-3, 4, n).astype(np.float64)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["tone", "noise", "walk", "integers"])
@pytest.mark.parametrize("n", [64, 97, 360, 1000, 1531])
def test_period_follows_the_strongest_direct_bin(auto_period, rng, kind, n):
    y = make_series(kind, n, rng)
    powers = direct_powers(y)
    k = int(np.argmax(powers)) + 1
    # NumPy's cos and sin may differ from the C library's in the last bit, so only a bin
    # that leads clearly can be compared.
    runner_up = np.partition(powers, -2)[-2]
    assert powers[k - 1] - runner_up > 1e-9 * powers[k - 1], "fixture without a clear peak"
    assert auto_period(y, 10**6) == period_of_bin(k, n, 10**6)


def test_long_series_finds_its_period(auto_period, rng):
    n = 20000
    j = np.arange(n)
    y = 50.0 + 0.001 * j + np.sin(TWO_PI * j / 50.0) + 0.5 * rng.standard_normal(n)
    y -= np.polyval(np.polyfit(j, y, 1), j)  # no trend: the tone's bin 400 leads
    spectrum = np.abs(np.fft.rfft(y)[1:]) ** 2
    assert int(np.argmax(spectrum)) + 1 == 400
    assert auto_period(y, 10**6) == 50


@pytest.mark.parametrize(
    ("name", "n", "expected"),
    [
        # every bin's power is exactly 0: bin 1, period n
        ("zeros", 100, 100),
        # a unit impulse at t = 0: every bin's power is exactly 1, bin 1 wins the tie
        ("impulse", 100, 100),
        # impulses at 0 and n/2: the even bins tie at power 4, bin 2 wins: period n/2
        ("impulse pair", 128, 64),
        # a NaN sample: no bin compares greater, frequency 0, period n // 4
        ("nan", 100, 25),
    ],
)
def test_exact_ties_and_degenerate_series(auto_period, name, n, expected):
    y = np.zeros(n)
    if name == "impulse":
        y[0] = 1.0
    elif name == "impulse pair":
        y[0] = y[n // 2] = 1.0
    elif name == "nan":
        y = np.cos(TWO_PI * 7 * np.arange(n) / n)
        y[3] = np.nan
    assert auto_period(y, 10**6) == expected


def test_core_frequency_is_the_strongest_bin(rng):
    core = pytest.importorskip("quorel._core")
    y = make_series("tone", 360, rng)
    powers = direct_powers(y)
    k = int(np.argmax(powers)) + 1
    frequency, power = core.dominant_frequency(y, fs=4.0)
    assert frequency == (k * 4.0) / 360
    assert power == pytest.approx(powers[k - 1], rel=1e-9)
