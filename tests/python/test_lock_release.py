"""The package's native module's kernels run without the interpreter lock: other Python threads keep
running while one of them computes."""

import threading
import time

import numpy as np
import pytest

from quorel import _core


def _longest_pause_of_other_threads(call):
    """Run ``call`` on this thread while another thread notes the time in a loop; returns the
    longest gap between its notes during the call, and the call's duration."""
    stamps = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    started = time.monotonic()
    call()
    ended = time.monotonic()
    done.set()
    ticker.join()
    during = [t for t in stamps if started <= t <= ended]
    gaps = np.diff([started, *during, ended])
    return float(gaps.max()), ended - started


def _ssa(solver):
    y = np.random.default_rng(3).normal(size=3000)
    return lambda: [_core.ssa_components(y, 1500, 8, solver=solver) for _ in range(4)]


def _std_rows():
    values = np.random.default_rng(4).normal(size=4_000_000)
    offsets = np.array([0, values.size], dtype=np.int64)
    parts = [np.empty_like(values) for _ in range(3)]
    return lambda: [_core.std_rows(values, offsets, np.array([7]), "STD", *parts) for _ in range(3)]


def _std_one():
    y = np.random.default_rng(4).normal(size=4_000_000)
    return lambda: [_core.std_decompose(y, 7, "STDR") for _ in range(3)]


def _ets_rows():
    values = 100 + np.cumsum(np.random.default_rng(5).normal(size=(100, 240)), axis=1).ravel()
    offsets = np.arange(101, dtype=np.int64) * 240
    return lambda: _core.ets_rows(values, offsets, ["AAdN"])


def _vmd():
    y = np.random.default_rng(6).normal(size=20_000)
    return lambda: _core.vmd_decompose(y, 2000.0, 0.0, 5, 1, 1, -1.0, 300)


def _gabor(call):
    x, window = np.random.default_rng(7).normal(size=40_000), np.hanning(500)
    # n_fft 500 is not a power of two: the direct transform makes every call long enough.
    if call == "stft":
        return lambda: _core.gabor_stft_rfft(x, 500, 10, 500, window)
    if call == "istft":
        Z = _core.gabor_stft_rfft(x, 500, 10, 500, window)
        return lambda: _core.gabor_istft_rfft(Z, 500, 10, 500, window, x.size)
    centroids = np.array([[0.0, -1.0, 0.0], [0.0, 1.0, 0.0]], np.float32)
    model = (centroids, np.array([0.5, 0.5, 1.0], np.float32), np.array([0.3, 0.3, 1.0], np.float32))
    return lambda: _core.gabor_cluster_decompose(x, *model, 500, 10, 500, window, True)


def _package(method):
    import quorel

    t = np.arange(20_000)
    y = 10 + np.sin(2 * np.pi * t / 24) + np.random.default_rng(8).normal(size=t.size)
    if method == "stft":
        return lambda: quorel.stft(y, win_len=1000, hop=5, n_fft=1000)
    return lambda: quorel.decompose(y, method, period=24)


@pytest.mark.parametrize("make_call",
                         [lambda: _ssa("exact"), lambda: _ssa("fast"), lambda: _ssa("lanczos"), _std_rows, _std_one, _ets_rows,
                          _vmd, lambda: _gabor("stft"), lambda: _gabor("istft"), lambda: _gabor("clusters"),
                          lambda: _package("vmd"), lambda: _package("gabor"), lambda: _package("stft")],
                         ids=["ssa exact", "ssa fast", "ssa lanczos", "std rows", "std one series", "ets rows", "vmd", "gabor stft",
                              "gabor istft", "gabor clusters", "package vmd", "package gabor", "package stft"])
def test_other_threads_run_during_a_call(make_call):
    gap, duration = _longest_pause_of_other_threads(make_call())
    # Holding the lock, the call would stop the other thread for its whole length.
    assert gap < duration / 3, (gap, duration)
