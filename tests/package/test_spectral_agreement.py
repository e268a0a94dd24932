"""vmd, gabor and stft on the package's lock-free kernels agree with the transforms they replace:
vmd with the same method run on NumPy's FFT, stft with SciPy's short-time Fourier transform."""

import types

import numpy as np
import pytest

import _quorel_native
import quorel
from quorel.methods import vmd as vmd_method

# vmd's parts agree with those on NumPy's FFT to this share of the series' largest magnitude
# (measured: at most 2e-14 with the default tau = 0).
VMD_TOLERANCE = 1e-12


def _series(n, period, seed):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return 50 + 0.02 * t + 3 * np.sin(2 * np.pi * t / period) + np.sin(2 * np.pi * t / 7) + rng.normal(size=n)


@pytest.mark.parametrize(
    ("n", "period", "params"),
    [
        (96, 12, {}),
        (97, 12, {"init": "random"}),
        (500, 24, {"n_modes": 6}),
        (731, 7, {"dc": False}),
        (2000, 52, {}),
        (400, [7, 28], {}),
    ],
)
def test_vmd_agrees_with_vmd_on_numpy_fft(monkeypatch, n, period, params):
    y = _series(n, period if isinstance(period, int) else period[-1], n)
    got = quorel.decompose(y, "vmd", period=period, **params)
    monkeypatch.setattr(vmd_method, "_core", types.SimpleNamespace(vmd_decompose=_quorel_native.vmd_decompose))
    want = quorel.decompose(y, "vmd", period=period, **params)
    scale = np.max(np.abs(y))
    for part in ("trend", "season", "residual"):
        assert np.max(np.abs(getattr(got, part) - getattr(want, part))) < VMD_TOLERANCE * scale, part
    _assert_same_but_rounding(got.params, want.params)


def _assert_same_but_rounding(got, want):
    """Equal structure, names and counts; floats (centre frequencies, strengths) to rounding."""
    assert type(got) is type(want)
    if isinstance(want, dict):
        assert list(got) == list(want)
        for key in want:
            _assert_same_but_rounding(got[key], want[key])
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            _assert_same_but_rounding(a, b)
    elif isinstance(want, float):
        assert abs(got - want) <= VMD_TOLERANCE * max(1.0, abs(want))
    else:
        assert got == want


@pytest.mark.parametrize(
    ("n", "win_len", "hop", "n_fft", "window"),
    [
        (500, 40, 10, 64, "hann"),
        (500, 40, 10, 50, "hann"),  # not a power of two
        (1000, 48, 12, 97, "hamming"),  # prime
        (333, 20, 5, 20, "blackman"),
        (200, 16, 8, 16, "boxcar"),
    ],
)
def test_stft_agrees_with_scipy(n, win_len, hop, n_fft, window):
    signal = pytest.importorskip("scipy.signal")
    y = np.random.default_rng(n).normal(size=n)
    got = quorel.stft(y, win_len=win_len, hop=hop, n_fft=n_fft, window=window)
    frames = got.framing
    # SciPy's slice p starts at p * hop - win_len // 2 and is transformed from its first sample
    # (no phase shift), unscaled: our frame t is its slice t + (win_len // 2) / hop.
    assert (win_len // 2) % hop == 0
    sft = signal.ShortTimeFFT(frames.window, hop=hop, fs=1.0, fft_mode="onesided", mfft=n_fft, scale_to=None,
                              phase_shift=None)
    padded = frames.pad(y)
    first = (win_len // 2) // hop
    want = sft.stft(padded, p0=first, p1=first + got.values.shape[0]).T
    assert want.shape == got.values.shape
    # The spectra are stored in single precision.
    assert np.max(np.abs(got.values - want)) < 1e-6 * np.max(np.abs(want))
    np.testing.assert_allclose(got.invert(), y, rtol=0, atol=1e-5 * np.max(np.abs(y)))


def test_gabor_gives_the_same_bits_with_another_thread_computing():
    """The lock-free kernels keep no state: a gabor decomposition repeated while another thread
    runs vmd and stft is the same bit for bit."""
    import threading

    y = _series(600, 24, 1)
    first = quorel.decompose(y, "gabor", period=24)
    stop = threading.Event()

    def other():
        z = _series(3000, 12, 2)
        while not stop.is_set():
            quorel.decompose(z, "vmd", period=12, max_iter=20)
            quorel.stft(z, win_len=100, hop=25, n_fft=101)

    thread = threading.Thread(target=other)
    thread.start()
    try:
        again = [quorel.decompose(y, "gabor", period=24) for _ in range(3)]
    finally:
        stop.set()
        thread.join()
    for result in again:
        for part in ("trend", "season", "residual"):
            np.testing.assert_array_equal(getattr(result, part), getattr(first, part))
