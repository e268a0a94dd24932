"""gabor_stft_rfft and gabor_istft_rfft against plain NumPy implementations."""

import math
import re

import numpy as np
import pytest

from _support import SERIES_MESSAGE, assert_equal_to_math_library_bits, skip_if_sanitized

TWO_PI = 6.283185307179586


def frame_count(n, win_len, hop):
    return 1 if n < win_len else (n - win_len) // hop + 1


def padded_frames(x, win_len, hop, n_fft, window):
    """Windowed frames zero-padded to n_fft points, one row per frame."""
    frames = np.zeros((frame_count(x.size, win_len, hop), n_fft))
    for t in range(frames.shape[0]):
        seg = x[t * hop : t * hop + win_len]
        frames[t, : seg.size] = seg * window[: seg.size]
    return frames


def reference_stft(x, win_len, hop, n_fft, window):
    spectrum = np.fft.fft(padded_frames(x, win_len, hop, n_fft, window), axis=1)
    return spectrum[:, : n_fft // 2 + 1].astype(np.complex64)


def direct_stft(x, win_len, hop, n_fft, window):
    """The transform by its definition, with the angle ((-2 pi) k j) / n_fft."""
    k = np.arange(n_fft // 2 + 1, dtype=np.float64)[:, None]
    j = np.arange(n_fft, dtype=np.float64)[None, :]
    angle = ((-TWO_PI * k) * j) / n_fft
    frames = padded_frames(x, win_len, hop, n_fft, window)
    return (frames @ np.cos(angle).T + 1j * (frames @ np.sin(angle).T)).astype(np.complex64)


def reference_istft(Z, win_len, hop, n_fft, window, length):
    num = np.zeros(length)
    den = np.zeros(length)
    for t in range(Z.shape[0]):
        start = t * hop
        if start >= length:
            break
        frame = np.fft.irfft(Z[t].astype(np.complex128), n=n_fft)[:win_len]
        stop = min(length, start + win_len)
        num[start:stop] += window[: stop - start] * frame[: stop - start]
        den[start:stop] += window[: stop - start] ** 2
    out = np.zeros(length)
    covered = den > 1e-12
    out[covered] = num[covered] / den[covered]
    return out


def scalar_complex_fft(re, im, inverse):
    """The module's transform step by step: radix-2 with recurrent twiddles, or the direct sum."""
    m, re, im = len(re), list(re), list(im)
    if m and not m & (m - 1):
        j = 0
        for i in range(1, m):
            bit = m >> 1
            while j & bit:
                j ^= bit
                bit >>= 1
            j |= bit
            if i < j:
                re[i], re[j], im[i], im[j] = re[j], re[i], im[j], im[i]
        size = 2
        while size <= m:
            theta = TWO_PI / size if inverse else -(TWO_PI / size)
            c, s = math.cos(theta), math.sin(theta)
            for start in range(0, m, size):
                w_re, w_im = 1.0, 0.0
                for i in range(start, start + size // 2):
                    b = i + size // 2
                    v_re, v_im = re[b] * w_re - im[b] * w_im, re[b] * w_im + im[b] * w_re
                    re[i], im[i], re[b], im[b] = re[i] + v_re, im[i] + v_im, re[i] - v_re, im[i] - v_im
                    w_re, w_im = w_re * c - w_im * s, w_re * s + w_im * c
            size *= 2
        scale = 1.0 / m if inverse else 1.0
        return [v * scale for v in re], [v * scale for v in im]
    signed_two_pi = TWO_PI if inverse else -TWO_PI
    out_re, out_im = [], []
    for k in range(m):
        sum_re = sum_im = 0.0
        for j in range(m):
            angle = ((signed_two_pi * k) * j) / m
            c, s = math.cos(angle), math.sin(angle)
            sum_re += re[j] * c - im[j] * s
            sum_im += im[j] * c + re[j] * s
        out_re.append(sum_re / m if inverse else sum_re)
        out_im.append(sum_im / m if inverse else sum_im)
    return out_re, out_im


def scalar_stft(x, win_len, hop, n_fft, window):
    Z = np.zeros((frame_count(len(x), win_len, hop), n_fft // 2 + 1), np.complex64)
    for t in range(Z.shape[0]):
        frame = [(x[p] if p < len(x) else 0.0) * window[j] for j, p in enumerate(range(t * hop, t * hop + win_len))]
        re, im = scalar_complex_fft(frame + [0.0] * (n_fft - win_len), [0.0] * n_fft, False)
        Z.real[t], Z.imag[t] = re[: Z.shape[1]], im[: Z.shape[1]]  # each part rounded to float32
    return Z


def scalar_istft(Z, win_len, hop, n_fft, window, length):
    num, den = [0.0] * length, [0.0] * length
    for t in range(Z.shape[0]):
        re, im = [float(v) for v in Z[t].real], [float(v) for v in Z[t].imag]
        re += [re[n_fft - j] for j in range(len(re), n_fft)]
        im += [-im[n_fft - j] for j in range(len(im), n_fft)]
        frame, _ = scalar_complex_fft(re, im, True)
        for k in range(win_len):
            if t * hop + k < length:
                num[t * hop + k] += window[k] * frame[k]
                den[t * hop + k] += window[k] * window[k]
    return np.array([num[i] / den[i] if den[i] > 1e-12 else 0.0 for i in range(length)])


@pytest.mark.parametrize("n, win_len, hop, n_fft", [(60, 8, 1, 8), (40, 5, 3, 16), (50, 6, 2, 6), (13, 5, 2, 7)])
def test_bit_for_bit_equal_to_scalar_transforms(qn, rng, n, win_len, hop, n_fft):
    # Planned, multi-frame transforms do exactly the arithmetic of one frame at a time.
    x = rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3, n)
    window = 0.1 + rng.random(win_len)
    Z = qn.gabor_stft_rfft(x, win_len, hop, n_fft, window)
    assert Z.tobytes() == scalar_stft(x.tolist(), win_len, hop, n_fft, window.tolist()).tobytes()
    Z = (rng.standard_normal(Z.shape) + 1j * rng.standard_normal(Z.shape)).astype(np.complex64)
    y = qn.gabor_istft_rfft(Z, win_len, hop, n_fft, window, n)
    assert_equal_to_math_library_bits(y, scalar_istft(Z, win_len, hop, n_fft, window.tolist(), n), terms=n_fft)


def assert_spectra_close(got, want):
    # Both sides are float32 roundings of double results that agree to ~1e-15 relative.
    scale = max(1.0, float(np.max(np.abs(want))))
    np.testing.assert_allclose(got, want, rtol=0, atol=4e-7 * scale)


GEOMETRIES = [
    # n, win_len, hop, n_fft
    (200, 32, 8, 32),
    (200, 20, 5, 64),  # padded, power of two
    (11, 4, 3, 7),  # odd size, 3 frames, sample 10 in no frame
    (60, 6, 2, 6),  # even size, not a power of two
    (300, 250, 17, 250),
    (5, 8, 2, 8),  # shorter than the window: one frame
    (0, 4, 1, 4),  # empty series: one frame of zeros
    (9, 1, 1, 1),  # n_fft = 1
    (50, 4, 7, 4),  # hop > win_len leaves gaps
]


@pytest.mark.parametrize("n, win_len, hop, n_fft", GEOMETRIES)
def test_stft_matches_numpy(qn, rng, n, win_len, hop, n_fft):
    x = rng.standard_normal(n)
    window = 0.5 + rng.random(win_len)
    Z = qn.gabor_stft_rfft(x, win_len, hop, n_fft, window)
    assert Z.dtype == np.complex64 and Z.flags.c_contiguous
    assert Z.shape == (frame_count(n, win_len, hop), n_fft // 2 + 1)
    assert_spectra_close(Z, reference_stft(x, win_len, hop, n_fft, window))
    if n_fft & (n_fft - 1):
        assert_spectra_close(Z, direct_stft(x, win_len, hop, n_fft, window))


def test_stft_worked_examples(qn):
    # A frame of ones under a window w puts sum(w) into bin 0; n_fft = 1 holds x[t*hop]*w[0].
    w = np.array([0.5, 1.0, 2.0, 0.25])
    Z = qn.gabor_stft_rfft(np.ones(4), 4, 1, 4, w)
    np.testing.assert_array_equal(Z, [[3.75, -1.5 - 0.75j, 1.25]])
    Z1 = qn.gabor_stft_rfft(np.arange(7.0), 1, 3, 1, [2.0])
    np.testing.assert_array_equal(Z1, [[0.0], [6.0], [12.0]])


@pytest.mark.parametrize("n, win_len, hop, n_fft", GEOMETRIES)
def test_inverse_of_forward_restores_covered_samples(qn, rng, n, win_len, hop, n_fft):
    x = rng.standard_normal(n)
    window = 0.5 + rng.random(win_len)
    Z = qn.gabor_stft_rfft(x, win_len, hop, n_fft, window)
    y = qn.gabor_istft_rfft(Z, win_len, hop, n_fft, window, n)
    assert y.dtype == np.float64 and y.shape == (n,)
    covered = np.zeros(n, dtype=bool)
    for t in range(Z.shape[0]):
        covered[t * hop : t * hop + win_len] = True
    np.testing.assert_allclose(y[covered], x[covered], rtol=0, atol=1e-6)
    assert np.all(y[~covered] == 0.0)


def test_inverse_leaves_sample_after_last_frame_zero(qn, rng):
    x = rng.standard_normal(11)
    y = qn.gabor_istft_rfft(qn.gabor_stft_rfft(x, 4, 3, 4, np.ones(4)), 4, 3, 4, np.ones(4), 11)
    np.testing.assert_allclose(y[:10], x[:10], atol=1e-6)
    assert y[10] == 0.0


@pytest.mark.parametrize("n_fft, win_len, hop", [(16, 16, 4), (16, 10, 3), (7, 7, 2), (6, 5, 5), (250, 200, 50)])
def test_istft_matches_numpy_on_arbitrary_spectra(qn, rng, n_fft, win_len, hop):
    rows, bins = 9, n_fft // 2 + 1
    Z = (rng.standard_normal((rows, bins)) + 1j * rng.standard_normal((rows, bins))).astype(np.complex64)
    window = rng.random(win_len)
    length = (rows - 1) * hop + win_len - 3
    y = qn.gabor_istft_rfft(Z, win_len, hop, n_fft, window, length)
    np.testing.assert_allclose(y, reference_istft(Z, win_len, hop, n_fft, window, length), rtol=1e-9, atol=1e-12)


def test_istft_ignores_imaginary_parts_of_real_bins(qn, rng):
    Z = (rng.standard_normal((5, 5)) + 1j * rng.standard_normal((5, 5))).astype(np.complex64)
    Z2 = Z.copy()
    Z2[:, 0] = Z2[:, 0].real + 7j
    Z2[:, 4] = Z2[:, 4].real - 3j
    w = np.hanning(8) + 0.1
    np.testing.assert_allclose(qn.gabor_istft_rfft(Z2, 8, 2, 8, w, 20), qn.gabor_istft_rfft(Z, 8, 2, 8, w, 20),
                               atol=1e-12)


def test_istft_edge_shapes_and_zero_weight(qn):
    w = np.ones(4)
    empty = qn.gabor_istft_rfft(np.ones((3, 3), np.complex64), 4, 1, 4, w, 0)
    assert empty.dtype == np.float64 and empty.shape == (0,)
    np.testing.assert_array_equal(qn.gabor_istft_rfft(np.zeros((0, 3), np.complex64), 4, 1, 4, w, 6), np.zeros(6))
    # Nothing to invert costs nothing, even for a transform size whose plan would not fit in memory.
    no_rows = np.zeros((0, 2**30), np.complex64)
    np.testing.assert_array_equal(qn.gabor_istft_rfft(no_rows, 4, 1, 2**31 - 1, w, 6), np.zeros(6))
    # Weight 0 (and 1e-7 squared = 1e-14) does not pass the 1e-12 test.
    w = np.array([0.0, 1e-7, 1.0, 1.0])
    y = qn.gabor_istft_rfft(np.array([[4, 0, 0]], np.complex64), 4, 1, 4, w, 4)  # a frame of ones
    np.testing.assert_allclose(y, [0.0, 0.0, 1.0, 1.0], atol=1e-15)
    assert y[1] == 0.0


def test_istft_drops_frames_starting_beyond_length_without_index_wraparound(qn, rng):
    # Frame starts t * 2**30 exceed 32-bit range from t = 2 on; only frame 0 lands in 10 samples.
    Z = (rng.standard_normal((3, 3)) + 1j * rng.standard_normal((3, 3))).astype(np.complex64)
    w = np.array([1.0, 0.5, 0.25, 2.0])
    y = qn.gabor_istft_rfft(Z, 4, 2**30, 4, w, 10)
    want = np.zeros(10)
    want[:4] = np.fft.irfft(Z[0].astype(np.complex128), n=4) / w
    np.testing.assert_allclose(y, want, atol=1e-12)


def test_results_are_identical_across_calls_and_new_arrays(qn, rng):
    x = rng.standard_normal(500)
    w = np.hanning(250)
    a = qn.gabor_stft_rfft(x, 250, 30, 250, w)
    b = qn.gabor_stft_rfft(x, 250, 30, 250, w)
    assert a.tobytes() == b.tobytes()
    y1 = qn.gabor_istft_rfft(a, 250, 30, 250, w, 500)
    y2 = qn.gabor_istft_rfft(a, 250, 30, 250, w, 500)
    assert y1.tobytes() == y2.tobytes()
    assert not np.shares_memory(y1, x)


STFT_ERRORS = [
    # x, win_len, hop, n_fft, window, message
    (np.ones((2, 8)), 0, 1, 4, np.ones(4), SERIES_MESSAGE),
    (np.float64(1.0), 4, 1, 4, np.ones(4), SERIES_MESSAGE),
    (np.ones(8), 0, 1, 4, np.ones((2, 2)), "Gabor STFT requires win_len > 0, hop > 0, and n_fft >= win_len."),
    (np.ones(8), 4, 0, 4, np.ones(4), "Gabor STFT requires win_len > 0, hop > 0, and n_fft >= win_len."),
    (np.ones(8), 4, 1, 3, np.ones(4), "Gabor STFT requires win_len > 0, hop > 0, and n_fft >= win_len."),
    (np.ones(8), 4, 1, 4, np.ones((1, 4)), "Gabor window must be 1D."),
    (np.ones(8), 4, 1, 4, np.float64(1.0), "Gabor window must be 1D."),
    (np.ones(8), 4, 1, 4, np.ones(3), "Gabor window length must match win_len."),
]


@pytest.mark.parametrize("x, win_len, hop, n_fft, window, message", STFT_ERRORS)
def test_stft_errors_in_order(qn, x, win_len, hop, n_fft, window, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qn.gabor_stft_rfft(x, win_len, hop, n_fft, window)


ISTFT_ERRORS = [
    # Z, win_len, hop, n_fft, window, length, message
    (np.ones((1, 1, 3), np.complex64), 4, 1, 4, np.ones(4), -1, "Gabor ISTFT spectrum must be 2D."),
    (np.ones(3, np.complex64), 4, 1, 4, np.ones(4), 4, "Gabor ISTFT spectrum must be 2D."),
    (np.ones((1, 9), np.complex64), 4, 1, 4, np.ones(2), -1, "Gabor ISTFT requires valid win_len, hop, n_fft, and length."),
    (np.ones((1, 3), np.complex64), 0, 1, 4, np.ones(4), 4, "Gabor ISTFT requires valid win_len, hop, n_fft, and length."),
    (np.ones((1, 3), np.complex64), 4, -2, 4, np.ones(4), 4, "Gabor ISTFT requires valid win_len, hop, n_fft, and length."),
    (np.ones((1, 3), np.complex64), 5, 1, 4, np.ones(5), 4, "Gabor ISTFT requires valid win_len, hop, n_fft, and length."),
    (np.ones((1, 9), np.complex64), 4, 1, 4, np.ones((4, 1)), 4, "Gabor window must be 1D."),
    (np.ones((1, 9), np.complex64), 4, 1, 4, np.ones(5), 4, "Gabor window length must match win_len."),
    (np.ones((1, 4), np.complex64), 4, 1, 4, np.ones(4), 4, "Gabor ISTFT spectrum bin count must equal n_fft / 2 + 1."),
    (np.ones((0, 3), np.complex64), 4, 1, 6, np.ones(4), 4, "Gabor ISTFT spectrum bin count must equal n_fft / 2 + 1."),
]


@pytest.mark.parametrize("Z, win_len, hop, n_fft, window, length, message", ISTFT_ERRORS)
def test_istft_errors_in_order(qn, Z, win_len, hop, n_fft, window, length, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qn.gabor_istft_rfft(Z, win_len, hop, n_fft, window, length)


@skip_if_sanitized
def test_unallocatable_spectrum_raises_memory_error(qn):
    # 2**20 frames of 2**29 + 1 bins: far beyond any address space.
    with pytest.raises(MemoryError):
        qn.gabor_stft_rfft(np.zeros(2**20), 1, 1, 2**30, np.ones(1))


@pytest.mark.parametrize("n_fft, win_len, hop", [(64, 48, 16), (60, 45, 16), (16, 16, 4)])
@pytest.mark.parametrize("frames", [1, 2, 3])
def test_calls_with_fewer_frames_than_a_lane_group_match_longer_calls(qn, rng, n_fft, win_len, hop, frames):
    # Fewer than four frames are transformed one at a time, in less memory; each frame
    # depends only on its own samples, so its bins and (where no later frame overlaps)
    # its overlap-added samples are those of a call with more frames.
    window = np.hanning(win_len)
    x = rng.normal(size=win_len + 9 * hop)
    short = x[: win_len + (frames - 1) * hop]
    Z_long = qn.gabor_stft_rfft(x, win_len, hop, n_fft, window)
    Z_short = qn.gabor_stft_rfft(short, win_len, hop, n_fft, window)
    assert Z_short.shape == (frames, n_fft // 2 + 1)
    assert Z_short.tobytes() == Z_long[:frames].tobytes()

    alone = frames * hop  # samples that no frame after the first `frames` reaches
    length = x.size
    only_first = qn.gabor_istft_rfft(Z_long[:frames], win_len, hop, n_fft, window, length)
    padded = np.zeros_like(Z_long)
    padded[:frames] = Z_long[:frames]
    with_more_rows = qn.gabor_istft_rfft(padded, win_len, hop, n_fft, window, length)
    assert only_first[:alone].tobytes() == with_more_rows[:alone].tobytes()
