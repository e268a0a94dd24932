"""Results do not depend on what freshly allocated memory happens to hold.

The native result buffers are not zero-filled when they are allocated; every kernel
either asks for zeros or writes each element before reading it. A child interpreter
computes one call per code path with every allocation pre-filled with a non-zero byte
pattern (glibc's malloc perturbation, with large blocks taken from the heap so that
they are filled too; under AddressSanitizer its own malloc fill, extended to any size),
and its results must equal this process's bit for bit.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorel_native as qn
from quorel import _core as qs

# Above 1 MiB of doubles, so that both the small-block and the huge-page paths of the
# allocator are exercised.
LONG = 140_000


def _series(n, seed):
    t = np.arange(n, dtype=np.float64)
    noise = np.random.default_rng(seed).normal(size=n)
    return 2.0 + 0.01 * t + np.sin(2 * np.pi * t / 12) + 0.3 * noise


def _flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(f"{prefix}.{key}", item, out)
    elif value is None or isinstance(value, str):
        out[prefix] = np.asarray(repr(value))
    else:
        out[prefix] = np.asarray(value)


def results():
    """One call per allocation pattern of every native function, flattened to arrays."""
    long_y = _series(LONG, 1)
    short_y = _series(300, 2)
    aligned = np.stack([short_y, _series(300, 3), _series(300, 4)[::-1]], axis=1)
    window = np.hanning(48)
    stft_args = (48, 12, 64, window)
    centroids = np.array([[0.2, 0.1, 0.0], [0.8, 0.5, 1.0], [0.5, 0.9, -1.0]], np.float32)
    mu = np.array([0.5, 0.5, 0.2], np.float32)
    sigma = np.array([0.3, 0.3, 0.5], np.float32)
    calls = {
        "std": lambda: qn.std_decompose(long_y, 12),
        "stdr": lambda: qn.std_decompose(long_y, 12, "STDR"),
        "std_estimated": lambda: qn.std_decompose(short_y),
        "ma_season": lambda: qn.ma_baseline_decompose(long_y, 13, 12),
        "ma_no_season": lambda: qn.ma_baseline_decompose(long_y, 13),
        "ssa_exact": lambda: qn.ssa_decompose(short_y, 36, 6, primary_period=12.0),
        "ssa_fast": lambda: qn.ssa_decompose(short_y, 36, 6, speed_mode="fast"),
        "mssa_fast": lambda: qn.mssa_decompose(aligned, 24, 5, speed_mode="fast", primary_period=12.0),
        "mssa_exact": lambda: qn.mssa_decompose(aligned, 24, 5),
        **{
            f"vmd_init{init}": (lambda init=init: qn.vmd_decompose(short_y, 500.0, 0.1, 3, 1, init, 1e-9, 25))
            for init in (0, 1, 2)
        },
        "stft": lambda: qn.gabor_stft_rfft(long_y, *stft_args),
        "stft_direct": lambda: qn.gabor_stft_rfft(short_y, 30, 9, 45, np.hanning(30)),
        "stft_one_frame": lambda: qn.gabor_stft_rfft(short_y[:40], *stft_args),
        # A length past the last frame leaves samples that no frame reaches.
        "istft": lambda: qn.gabor_istft_rfft(qn.gabor_stft_rfft(short_y, *stft_args), *stft_args, 400),
        "istft_two_frames": lambda: qn.gabor_istft_rfft(
            qn.gabor_stft_rfft(short_y, *stft_args)[:2], *stft_args, 100
        ),
        "cluster": lambda: qn.gabor_cluster_decompose(short_y, centroids, mu, sigma, *stft_args, True),
        "cluster_two": lambda: qn.gabor_cluster_decompose(short_y, centroids, mu, sigma, *stft_args, False, 2),
        "ssa_components_lanczos": lambda: qs.ssa_components(short_y, 100, 5, solver="lanczos"),
        "ssa_components_fast": lambda: qs.ssa_components(short_y, 36, 5, solver="fast"),
        "mssa_components_lanczos": lambda: qs.mssa_components(aligned, 24, 4, solver="lanczos"),
    }
    out = {}
    # NumPy's SVD (the exact modes) gives the same bits only for the same number of BLAS
    # threads, which other tests of this process may have changed: one thread on both sides.
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1, user_api="blas"):
        for name, call in calls.items():
            _flatten(name, call(), out)
    return out


CHILD = textwrap.dedent(
    """
    import sys
    import numpy as np
    sys.path.insert(0, {directory!r})
    import test_fresh_memory
    np.savez({path!r}, **test_fresh_memory.results())
    """
)


def _prefilled_environment():
    env = os.environ.copy()
    # Every malloc returns bytes of 0x5a (the per-thread cache, which skips the fill, is
    # off); blocks up to 32 MiB come from the heap, so large blocks are filled too.
    env["GLIBC_TUNABLES"] = "glibc.malloc.perturb=165:glibc.malloc.mmap_threshold=33554432:glibc.malloc.tcache_count=0"
    # AddressSanitizer replaces malloc and fills only the first 4 KiB of a block by default.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "max_malloc_fill_size=1073741824:malloc_fill_byte=165"
    return env


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the pre-filled allocations use glibc's tunables")
def test_results_do_not_depend_on_fresh_memory(tmp_path):
    path = str(tmp_path / "prefilled.npz")
    child = subprocess.run(
        [sys.executable, "-c", CHILD.format(directory=os.path.dirname(__file__), path=path)],
        capture_output=True,
        text=True,
        env=_prefilled_environment(),
        timeout=600,
    )
    assert child.returncode == 0, child.stderr
    expected = results()
    with np.load(path) as prefilled:
        assert sorted(prefilled.files) == sorted(expected)
        differing = [
            name
            for name, value in expected.items()
            if prefilled[name].dtype != value.dtype
            or prefilled[name].shape != value.shape
            or prefilled[name].tobytes() != value.tobytes()
        ]
    assert not differing, "results that differ: " + ", ".join(differing)
