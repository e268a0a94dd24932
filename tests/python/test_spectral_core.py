"""quorel._core's spectral kernels: the FFT of any length against NumPy's FFT and the definition,
VMD on that FFT against VMD on NumPy's, and the Gabor kernels bit for bit with _quorel_native's."""

import re

import numpy as np
import pytest

import _quorel_native as qn
from quorel import _core

# A few units of 1e-16 times log2 of the transform size, relative to the largest value, with
# room for NumPy's own rounding: the agreement the core FFT states.
FFT_TOLERANCE = 1e-13

PRIMES = [2, 3, 5, 7, 11, 13, 97, 101, 127, 257, 1009, 2003, 3001, 4093, 65537]
POWERS_OF_TWO = [1, 2, 4, 8, 16, 32, 1024, 4096, 2**16]
COMPOSITE = [6, 9, 12, 15, 100, 360, 1000, 2000, 3000, 4095, 4097, 400_002]


def _relative_error(got, want):
    scale = np.max(np.abs(want)) if want.size else 1.0
    return float(np.max(np.abs(got - want)) / scale) if want.size else 0.0


@pytest.mark.parametrize("n", PRIMES + POWERS_OF_TWO + COMPOSITE)
@pytest.mark.parametrize("inverse", [False, True], ids=["forward", "inverse"])
def test_fft_agrees_with_numpy(n, inverse):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n) + 1j * rng.normal(size=n)
    want = np.fft.ifft(x) if inverse else np.fft.fft(x)
    got = _core.fft(x, inverse=inverse)
    assert got.dtype == np.complex128 and got.shape == (n,)
    assert _relative_error(got, want) < FFT_TOLERANCE


def test_fft_agrees_with_numpy_on_every_length_up_to_600():
    rng = np.random.default_rng(7)
    errors = []
    for n in range(1, 601):
        x = rng.normal(size=n) + 1j * rng.normal(size=n)
        errors.append(max(_relative_error(_core.fft(x), np.fft.fft(x)),
                          _relative_error(_core.fft(x, inverse=True), np.fft.ifft(x))))
    assert max(errors) < FFT_TOLERANCE, int(np.argmax(errors)) + 1


@pytest.mark.parametrize("n", [5, 7, 97, 1009, 1024])
@pytest.mark.parametrize("p", [0, 1, 3])
def test_fft_of_an_impulse_is_a_pure_phase(n, p):
    """x = delta at p: X[k] = exp(-2 pi i kp / n), every bin of modulus one."""
    x = np.zeros(n, dtype=complex)
    x[p] = 1.0
    k = np.arange(n)
    want = np.exp(-2j * np.pi * ((k * p) % n) / n)
    np.testing.assert_allclose(_core.fft(x), want, rtol=0, atol=1e-14)
    np.testing.assert_allclose(_core.fft(want, inverse=True), x, rtol=0, atol=1e-15)


@pytest.mark.parametrize("n", [0, 1])
def test_fft_of_zero_and_one_point_is_the_input(n):
    x = np.arange(n) + 2j
    np.testing.assert_array_equal(_core.fft(x), x)
    np.testing.assert_array_equal(_core.fft(x, inverse=True), x)


def test_fft_takes_real_and_non_contiguous_input_and_refuses_other_shapes():
    x = np.arange(20.0)[::2]
    np.testing.assert_allclose(_core.fft(x), np.fft.fft(x), rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match=re.escape("x must be one-dimensional.")):
        _core.fft(np.ones((2, 3)))


def test_fft_gives_the_same_bits_on_every_call():
    x = np.random.default_rng(3).normal(size=3001) + 0j
    first = _core.fft(x)
    for _ in range(3):
        np.testing.assert_array_equal(_core.fft(x), first)


# -- VMD on the core FFT against VMD on NumPy's --------------------------------------------

# The modes of the two agree to these shares of the series' largest magnitude. The iterations
# carry the transforms' rounding along; the multiplier's dual ascent (tau > 0) amplifies it
# (measured: at most 2e-14 with tau = 0, the package's default, and 2.3e-11 with tau = 0.5).
VMD_TOLERANCE = 1e-12
VMD_TOLERANCE_DUAL_ASCENT = 1e-10

VMD_CASES = [
    # n, K, DC, init, tau
    (4, 1, 0, 0, 0.0),
    (9, 2, 1, 1, 0.0),
    (48, 3, 1, 1, 0.0),
    (101, 4, 0, 2, 0.1),
    (365, 5, 1, 1, 0.0),
    (1000, 3, 0, 2, 0.0),
    (1001, 6, 1, 1, 0.5),
    (4096, 4, 1, 1, 0.0),
]


def _vmd_series(n, seed=1):
    t = np.arange(n)
    return 10 + 0.01 * t + np.sin(2 * np.pi * t / 12) + 0.3 * np.random.default_rng(seed).normal(size=n)


@pytest.mark.parametrize(("n", "K", "DC", "init", "tau"), VMD_CASES)
def test_vmd_agrees_with_vmd_on_numpy_fft(n, K, DC, init, tau):
    y = _vmd_series(n)
    want = qn.vmd_decompose(y, 2000.0, tau, K, DC, init, 1e-7, 500)
    got = _core.vmd_decompose(y, 2000.0, tau, K, DC, init, 1e-7, 500)
    assert list(got) == list(want) and list(got["meta"]) == list(want["meta"])
    assert got["modes"].shape == want["modes"].shape and got["omega"].shape == want["omega"].shape
    assert got["meta"]["iterations"] == want["meta"]["iterations"]
    scale = np.max(np.abs(y))
    tolerance = VMD_TOLERANCE if tau == 0.0 else VMD_TOLERANCE_DUAL_ASCENT
    assert np.max(np.abs(got["modes"] - want["modes"])) < tolerance * scale
    np.testing.assert_array_equal(got["components"]["modes"], got["modes"])
    np.testing.assert_allclose(got["omega"], want["omega"], rtol=0, atol=tolerance)


@pytest.mark.parametrize(
    ("y", "message"),
    [(np.ones(3), "VMD requires series length >= 4."), (np.ones((4, 2)), "Input series must be a 1D float64 array.")],
)
def test_vmd_refuses_what_the_native_module_refuses(y, message):
    for module in (qn, _core):
        with pytest.raises(ValueError, match=re.escape(message)):
            module.vmd_decompose(y, 2000.0, 0.0, 3, 1, 1, 1e-7)


# -- Gabor kernels: the native module's bits ----------------------------------------------

GABOR_CASES = [
    # n, win_len, hop, n_fft
    (0, 4, 1, 4),
    (11, 4, 3, 4),
    (11, 4, 3, 7),  # the direct transform
    (100, 16, 4, 16),
    (500, 24, 6, 32),
    (500, 30, 5, 30),  # direct, many frames (lane groups)
    (3000, 64, 16, 64),
]


def _gabor_input(n, win_len):
    rng = np.random.default_rng(n + win_len)
    return rng.normal(size=n), 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win_len) / win_len)


@pytest.mark.parametrize(("n", "win_len", "hop", "n_fft"), GABOR_CASES)
def test_gabor_transforms_equal_the_native_module(n, win_len, hop, n_fft):
    x, window = _gabor_input(n, win_len)
    Z = _core.gabor_stft_rfft(x, win_len, hop, n_fft, window)
    np.testing.assert_array_equal(Z, qn.gabor_stft_rfft(x, win_len, hop, n_fft, window), strict=True)
    np.testing.assert_array_equal(
        _core.gabor_istft_rfft(Z, win_len, hop, n_fft, window, n),
        qn.gabor_istft_rfft(Z, win_len, hop, n_fft, window, n),
        strict=True,
    )


@pytest.mark.parametrize(("n", "win_len", "hop", "n_fft"), GABOR_CASES[1:])
@pytest.mark.parametrize("max_clusters", [-1, 1])
def test_gabor_clusters_equal_the_native_module(n, win_len, hop, n_fft, max_clusters):
    x, window = _gabor_input(n, win_len)
    centroids = np.array([[0.0, -1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, -0.5]], np.float32)
    mu, sigma = np.array([0.5, 0.5, 1.0], np.float32), np.array([0.3, 0.3, 1.0], np.float32)
    args = (x, centroids, mu, sigma, win_len, hop, n_fft, window, True, max_clusters, 0.2)
    got, want = _core.gabor_cluster_decompose(*args), qn.gabor_cluster_decompose(*args)
    assert list(got) == list(want) and got["meta"] == want["meta"]
    assert list(got["components"]) == list(want["components"])
    for key in ("trend", "season", "residual"):
        np.testing.assert_array_equal(got[key], want[key], strict=True)
    for key, component in want["components"].items():
        np.testing.assert_array_equal(got["components"][key], component, strict=True)


GABOR_REFUSALS = [
    ("gabor_stft_rfft", (np.ones(8), 0, 1, 4, np.ones(4)), "Gabor STFT requires win_len > 0, hop > 0, and n_fft >= win_len."),
    ("gabor_stft_rfft", (np.ones(8), 4, 1, 4, np.ones(3)), "Gabor window length must match win_len."),
    ("gabor_stft_rfft", (np.ones((8, 2)), 0, 1, 4, np.ones(4)), "Input series must be a 1D float64 array."),
    ("gabor_istft_rfft", (np.ones((2, 2, 2), np.complex64), 4, 1, 4, np.ones(4), -1), "Gabor ISTFT spectrum must be 2D."),
    ("gabor_istft_rfft", (np.ones((2, 2), np.complex64), 4, 1, 4, np.ones(4), 8),
     "Gabor ISTFT spectrum bin count must equal n_fft / 2 + 1."),
    ("gabor_cluster_decompose", (np.ones(8), np.ones((2, 2), np.float32), np.ones(3, np.float32), np.ones(3, np.float32),
                                 4, 1, 4, np.ones(4), False), "Gabor centroids must have shape (n_clusters, 3)."),
    ("gabor_cluster_decompose", (np.ones(8), np.ones((0, 3), np.float32), np.ones(3, np.float32), np.ones(3, np.float32),
                                 4, 1, 4, np.ones(4), False), "Gabor model must contain at least one centroid."),
]


@pytest.mark.parametrize(("name", "args", "message"), GABOR_REFUSALS)
def test_gabor_refusals_equal_the_native_module(name, args, message):
    for module in (qn, _core):
        with pytest.raises(ValueError, match=re.escape(message)):
            getattr(module, name)(*args)
