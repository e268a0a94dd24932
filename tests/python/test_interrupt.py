"""Ctrl-C during a long native call: the call ends promptly in KeyboardInterrupt.

Each case runs in a child interpreter that starts a call lasting minutes, is sent
SIGINT once the call is under way, and must report KeyboardInterrupt and then complete
another call normally.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Calls that run for minutes if nothing stops them, one per long native loop.
LONG_CALLS = {
    # A constant series leaves the frequency screen undecided: direct DFT over 10^5 samples.
    "direct frequency search": "qn.std_decompose(np.full(100_000, 400.0))",
    # The near-constant trend component of a CO2-like series takes the direct path too.
    "grouping by frequency": (
        "qn.ssa_decompose(400 + np.sin(2 * np.pi * np.arange(60_000) / 12) "
        "+ 0.1 * np.random.default_rng(1).normal(size=60_000), 24, 3, primary_period=12.0)"
    ),
    "power iteration": "qn.ssa_decompose(np.random.default_rng(1).normal(size=4000), 2000, 5, speed_mode='fast', "
    "power_iterations=2**30)",
    "VMD iterations": "qn.vmd_decompose(np.random.default_rng(1).normal(size=2000), 2000.0, 0.0, 3, 0, 1, -1.0, "
    "2**31 - 1)",
    # n_fft 4001 needs a cosine table above the budget: every frame is evaluated directly.
    "direct Gabor transform": "qn.gabor_stft_rfft(np.ones(400_000), 4001, 1, 4001, np.ones(4001))",
    "direct Gabor inverse": (
        "qn.gabor_istft_rfft(np.ones((100, 2001), np.complex64), 4001, 1, 4001, np.ones(4001), 4100)"
    ),
    # The companion module computes with the interpreter lock released: its poll takes the lock
    # back on the main thread to run the signal handlers.
    "power iteration without the lock": (
        "qs.ssa_components(np.random.default_rng(1).normal(size=4000), 2000, 5, solver='fast', power_iterations=2**30)"
    ),
    "STL robustness passes": (
        "qs.stl(np.random.default_rng(1).normal(size=100_000), qs.StlSettings(periods=[24], seasonals=[7], trends=[47], "
        "low_passes=[25], seasonal_deg=1, trend_deg=1, low_pass_deg=1, seasonal_jump=1, trend_jump=1, low_pass_jump=1, "
        "inner_iter=2, outer_iter=2**31 - 1, iterate=1))"
    ),
    "STL rows": (
        "qs.stl_rows(np.random.default_rng(1).normal(size=100_000), np.array([0, 50_000, 100_000]), "
        "qs.StlSettings(periods=[24], seasonals=[7], trends=[47], low_passes=[25], seasonal_deg=1, trend_deg=1, "
        "low_pass_deg=1, seasonal_jump=1, trend_jump=1, low_pass_jump=1, inner_iter=2, outer_iter=2**31 - 1, "
        "iterate=1), np.empty(100_000), np.empty((1, 100_000)), np.empty(100_000), np.empty(100_000))"
    ),
    "VMD without the lock": (
        "qs.vmd_decompose(np.random.default_rng(1).normal(size=2000), 2000.0, 0.0, 3, 0, 1, -1.0, 2**31 - 1)"
    ),
    "direct Gabor transform without the lock": "qs.gabor_stft_rfft(np.ones(400_000), 4001, 1, 4001, np.ones(4001))",
    "direct Gabor inverse without the lock": (
        "qs.gabor_istft_rfft(np.ones((100, 2001), np.complex64), 4001, 1, 4001, np.ones(4001), 4100)"
    ),
    # Millions of cells for 64 centroids: the assignment itself runs for seconds.
    "Gabor clusters without the lock": (
        "qs.gabor_cluster_decompose(np.random.default_rng(1).normal(size=400_000), "
        "np.random.default_rng(2).normal(size=(64, 3)).astype(np.float32), np.zeros(3, np.float32), "
        "np.ones(3, np.float32), 64, 1, 64, np.hanning(64), True)"
    ),
    "k-means iterations without the lock": (
        "qs.kmeans_lloyd(np.random.default_rng(1).random((1_000_000, 3)), np.random.default_rng(2).random((64, 3)), "
        "2**40)"
    ),
    "package vmd": (
        "quorel.decompose(np.random.default_rng(1).normal(size=5000), 'vmd', period=12, tol=1e-300, max_iter=2**31 - 1)"
    ),
    "package stft": "quorel.stft(np.ones(400_000), win_len=4001, hop=1, n_fft=4001)",
    "exponential-smoothing rows": (
        "qs.ets_rows(np.tile(100 + np.cumsum(np.random.default_rng(1).normal(size=240)), 50_000), "
        "np.arange(50_001) * 240, ['AAdN', 'MAdN'])"
    ),
}

CHILD = textwrap.dedent(
    """
    import signal, sys, time
    import numpy as np
    import _quorel_native as qn
    from quorel import _core as qs
    import quorel
    # A process started in the background may inherit SIGINT as ignored, and Python then
    # installs no handler of its own: install the interpreter's default explicitly.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("ready", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
        sys.exit(1)
    r = qn.ma_baseline_decompose(np.arange(10.0), 3)
    print("usable" if r["trend"][5] == 5.0 else "broken", flush=True)
    """
)

# Generous: the sanitizer build and a loaded machine slow everything down, while a
# call that ignores the signal runs for minutes.
EXIT_WITHIN_SECONDS = 20.0


@pytest.mark.parametrize("call", list(LONG_CALLS.values()), ids=list(LONG_CALLS))
def test_sigint_ends_a_long_call(call):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(call=call)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the call
        assert child.poll() is None, child.stderr.read()
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=EXIT_WITHIN_SECONDS)
        latency = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "usable"], (out, err)
    print(f"exit {latency:.3f} s after SIGINT")
