"""STL's LOESS smoother (quorel._core.loess) against a direct local fit written here, for
windows from 3 to 20,001 samples, degrees 0 and 1, with and without weights and gaps."""

import re

import numpy as np
import pytest

core = pytest.importorskip("quorel._core")


def tricube(r, h):
    """Tricube weights with the published cut-offs: one within 0.001 h, zero beyond 0.999 h."""
    with np.errstate(divide="ignore", invalid="ignore"):
        q = r / h
        w = (1.0 - q**3) ** 3
    w = np.where(r <= 0.001 * h, 1.0, w)
    return np.where(r > 0.999 * h, 0.0, w)


def windows(n, window):
    """The 1-based window nleft .. nright of every point, as the published algorithm moves it."""
    if window >= n:
        return np.ones(n, np.int64), np.full(n, n, np.int64)
    half = (window - 1) // 2
    nleft = np.clip(np.arange(1, n + 1) - half, 1, n - window + 1)
    return nleft, nleft + window - 1


def direct_loess(y, window, degree, weights=None, at=None):
    """The local fits at positions ``at`` (all by default), each from its own window, evaluated
    directly (jump 1)."""
    n = y.size
    missing = np.isnan(y)
    values = np.where(missing, 0.0, y)
    w_all = np.ones(n) if weights is None else weights.astype(float)
    w_all = np.where(missing, 0.0, w_all)
    nleft, nright = windows(n, window)
    count = min(window, n)
    at = np.arange(n) if at is None else np.asarray(at)
    out = np.empty(at.size)
    block = max(1, 2_000_000 // count)
    offsets = np.arange(count)
    for first in range(0, at.size, block):
        chosen = slice(first, min(at.size, first + block))
        points = at[chosen]
        xs = points + 1
        left = nleft[points]
        h = np.maximum(xs - left, nright[points] - xs)
        if window > n:
            h = h + (window - n) // 2
        positions = left[:, None] + offsets[None, :]  # 1-based
        d = (positions - xs[:, None]).astype(float)
        w = tricube(np.abs(d), h[:, None].astype(float)) * w_all[positions - 1]
        a = w.sum(axis=1)
        w = w / np.where(a > 0, a, 1.0)[:, None]
        if degree > 0:
            mean = (w * d).sum(axis=1)
            c = (w * (d - mean[:, None]) ** 2).sum(axis=1)
            b = np.where((np.sqrt(c) > 0.001 * (n - 1)) & (h > 0), -mean / np.where(c > 0, c, 1.0), 0.0)
            w = w * (b[:, None] * (d - mean[:, None]) + 1.0)
        fitted = (w * values[positions - 1]).sum(axis=1)
        out[chosen] = np.where(a > 0, fitted, values[points])
    return out


def series(window, seed):
    rng = np.random.default_rng(seed)
    n = max(5, window + int(rng.integers(-window // 8, 1_500)))
    t = np.arange(n)
    y = 10.0 * np.sin(2 * np.pi * t / rng.uniform(20, 5_000)) + 1e-3 * t + rng.normal(size=n)
    return rng, y


def fit_both(window, degree, extra, seed):
    rng, y = series(window, seed)
    weights = None
    if "weights" in extra:  # robustness weights: bisquare values, some zero
        u = rng.uniform(0.0, 1.2, y.size)
        weights = np.where(u < 1.0, (1.0 - np.minimum(u, 1.0) ** 2) ** 2, 0.0)
    if "gaps" in extra:
        for start in rng.integers(0, y.size - 5, 4):
            y[start : start + int(rng.integers(1, 5))] = np.nan
    # The direct fits cost O(window) each: they are compared at the ends, around the first and
    # last centred windows, and at 300 positions drawn at random.
    n, half = y.size, (window - 1) // 2
    edges = np.r_[0:3, half - 2 : half + 3, n - half - 3 : n - half + 2, n - 3 : n]
    at = np.unique(np.r_[edges[(edges >= 0) & (edges < n)], rng.integers(0, n, 300)])
    return core.loess(y, window, degree, weights=weights)[at], direct_loess(y, window, degree, weights, at), y


# Short windows and long ones on both sides of the length from which the centred fits are
# computed by FFT convolution, some longer than the series.
# (A window of 3 gives its neighbours no weight, so it cannot bridge a gap.)
@pytest.mark.parametrize("window", [3, 51, 999, 1001, 2001, 4999])
@pytest.mark.parametrize("degree", [0, 1])
@pytest.mark.parametrize("extra", ["plain", "weights", "gaps", "weights and gaps"])
def test_equals_the_direct_fit(window, degree, extra):
    if window == 3 and "gaps" in extra:
        pytest.skip("a window of 3 cannot bridge a gap")
    got, want, y = fit_both(window, degree, extra, seed=window + degree)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * np.nanmax(np.abs(y)))


# The longest window with weights and gaps, and windows drawn at random between the FFT length
# and it (the direct fits written here cost O(window) each, so these are few).
_drawn = np.random.default_rng(26).integers(1_000, 20_001, size=3) | 1


@pytest.mark.parametrize(
    ("window", "degree", "extra"),
    [(20_001, 1, "weights and gaps"), (int(_drawn[0]), 0, "plain"), (int(_drawn[1]), 1, "weights"),
     (int(_drawn[2]), 1, "gaps")],
)
def test_long_windows_equal_the_direct_fit(window, degree, extra):
    got, want, y = fit_both(window, degree, extra, seed=window)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * np.nanmax(np.abs(y)))


# Weight only near the far edge of the first and last windows (their end fits' tricube mass is
# almost nothing) and at a few points between, in a series longer and one shorter than the window.
@pytest.mark.parametrize(("window", "n"), [(2_001, 4_500), (2_001, 1_500)])
@pytest.mark.parametrize("degree", [0, 1])
def test_lopsided_weights_equal_the_direct_fit(window, n, degree):
    rng = np.random.default_rng(window + n + degree)
    y = rng.normal(size=n) + np.arange(n) / 100.0
    weights = np.zeros(n)
    weights[window - 8 : window - 1] = 1.0
    weights[n - window + 1 : n - window + 4] = 0.5
    weights[:3] = 1e-9
    weights[n // 2] = 1.0
    got = core.loess(y, window, degree, weights=weights)
    np.testing.assert_allclose(got, direct_loess(y, window, degree, weights), rtol=1e-9, atol=1e-9 * np.abs(y).max())


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (dict(window=4), "loess requires window to be an odd integer >= 3; got 4."),
        (dict(degree=2), "loess requires degree to be 0 or 1; got 2."),
        (dict(jump=0), "loess requires jump to be an integer >= 1; got 0."),
        (dict(weights=-np.ones(50)), "loess requires weights to be finite and >= 0."),
        (dict(weights=np.ones(49)), "loess requires weights to be one-dimensional and as long as y."),
        (dict(y=np.r_[np.full(10, np.nan), np.ones(40)], window=5),
         "A gap of missing values is wider than the window (window=5)."),
    ],
)
def test_refusals(args, message):
    call = dict(y=np.sin(np.arange(50.0)), window=7, degree=1) | args
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        core.loess(**call)
