"""vmd_decompose: variational mode decomposition with NumPy's FFT."""

import itertools
import math
import re

import numpy as np
import pytest

from _support import (
    SERIES_MESSAGE,
    assert_equal_to_math_library_bits,
    mt19937_outputs,
    skip_if_sanitized,
    uniform01_stream,
)

EPS = 2.0**-52


# --- an independent plain implementation -----------------------------------------


def uniform01_values(seed, count):
    return list(itertools.islice(uniform01_stream(seed), count))


def initial_omega(K, DC, init, T0, seed):
    if init == 1:
        omega = np.arange(K) * 0.5 / K
    elif init == 2:
        # math's exp and log, as the module's (see MATH_LIBRARY_ULPS); NumPy's own may differ by an ulp.
        log_low = math.log(1 / T0)
        log_span = math.log(0.5) - log_low
        omega = np.sort([math.exp(log_low + log_span * u) for u in uniform01_values(seed, K)])
    else:
        omega = np.zeros(K)
    if DC:
        omega[0] = 0.0
    return omega


def reference_vmd(y, alpha, tau, K, DC, init, tol, max_iter=500, seed=42):
    """The algorithm written with whole-array NumPy operations."""
    y = np.asarray(y, dtype=float)
    T0 = y.size - y.size % 2
    y = y[:T0]
    K = max(1, K)
    n_it = max(2, max_iter)
    x = np.concatenate([y[: T0 // 2][::-1], y, y[T0 // 2 :][::-1]])
    T = x.size
    freq = np.arange(T) / T - 0.5
    f_plus = np.fft.fftshift(np.fft.fft(x))
    f_plus[: T // 2] = 0
    omega = initial_omega(K, DC, init, T0, seed)

    modes = np.zeros((K, T), complex)
    lam = np.zeros(T, complex)
    running = np.zeros(T, complex)
    it = 0
    if tol + EPS > tol:
        while True:
            new = np.zeros_like(modes)
            new_omega = np.zeros(K)
            for k in range(K):
                running = running + (modes[K - 1] if k == 0 else new[k - 1]) - modes[k]
                new[k] = (f_plus - running - lam / 2) / (alpha * (freq - omega[k]) ** 2 + 1)
                if k > 0 or not DC:
                    power = np.abs(new[k, T // 2 :]) ** 2
                    total = power.sum()
                    ok = total > 1e-24 and np.isfinite(total)
                    new_omega[k] = np.dot(freq[T // 2 :], power) / total if ok else 0.0
            lam = lam + tau * (new.sum(axis=0) - f_plus)
            it += 1
            d = abs(EPS + np.sum(np.abs(new - modes) ** 2) / T)
            modes, omega = new, new_omega
            if not (d > tol and it < n_it - 1):
                break

    full = np.zeros((K, T), complex)
    full[:, T // 2 :] = modes[:, T // 2 :]
    full[:, T // 2 : 0 : -1] = np.conj(modes[:, T // 2 :])
    full[:, 0] = np.conj(full[:, -1])
    signal = np.fft.ifft(np.fft.ifftshift(full, axes=1), axis=1).real
    return signal[:, T // 4 : T // 4 + T0], omega, it


def tones(n, rng, noise=0.1):
    t = np.arange(n)
    return (
        np.sin(2 * np.pi * 0.02 * t)
        + 0.6 * np.sin(2 * np.pi * 0.11 * t + 0.3)
        + 0.3 * np.cos(2 * np.pi * 0.27 * t)
        + noise * rng.standard_normal(n)
    )


def test_mt19937_reference_matches_the_published_first_output():
    # The reference generator above must be the standard one for the init=2 checks to mean anything.
    assert mt19937_outputs(5489, 1) == [3499211612]


# --- results against the reference ----------------------------------------------


@pytest.mark.parametrize(
    "n, alpha, tau, K, DC, init, tol, max_iter",
    [
        (96, 500.0, 0.0, 3, 0, 1, -1.0, 40),  # power-of-two T is not required: T = 192
        (128, 2000.0, 0.1, 3, 0, 1, -1.0, 30),  # multiplier updates
        (101, 800.0, 0.0, 2, 1, 0, -1.0, 25),  # odd length, DC mode, all-zero start
        (64, 1000.0, 0.05, 4, 0, 2, -1.0, 20),  # random start
        (64, 1000.0, 0.05, 4, 1, 2, 1e-6, 500),  # converges early
        (50, 300.0, 0.0, 1, 0, 1, -1.0, 10),  # one mode
    ],
)
def test_matches_plain_numpy_implementation(qn, rng, n, alpha, tau, K, DC, init, tol, max_iter):
    y = tones(n, rng)
    r = qn.vmd_decompose(y, alpha, tau, K, DC, init, tol, max_iter, 7)
    modes, omega, iterations = reference_vmd(y, alpha, tau, K, DC, init, tol, max_iter, 7)
    assert r["meta"]["iterations"] == iterations
    scale = np.abs(modes).max()
    np.testing.assert_allclose(r["modes"], modes, rtol=1e-10, atol=1e-10 * scale)
    np.testing.assert_allclose(r["omega"][0], omega, rtol=1e-10, atol=1e-12)


def scalar_vmd(y, alpha, tau, K, DC, init, tol, max_iter, seed):
    """The algorithm bin by bin in plain Python floats, every operation in its stated order."""
    y = [float(v) for v in y]
    T0 = len(y) - len(y) % 2
    K, n_it, half = max(1, K), max(2, max_iter), T0 // 2
    x = y[half - 1 :: -1] + y[:T0] + y[T0 - 1 : half - 1 : -1]
    T = len(x)
    freq = [i / T - 0.5 for i in range(T)]
    X = np.fft.fft(np.array(x))
    f_plus = [(0.0, 0.0)] * (T // 2) + [(X[i - T // 2].real, X[i - T // 2].imag) for i in range(T // 2, T)]
    omega = initial_omega(K, DC, init, T0, seed).tolist()
    zero = (0.0, 0.0)
    u, lam, running, it = [[zero] * T for _ in range(K)], [zero] * T, [zero] * T, 0

    def centroid(w):
        num = den = 0.0
        for j in range(T // 2, T):
            p = w[j][1] * w[j][1] + w[j][0] * w[j][0]
            num += freq[j] * p
            den += p
        return 0.0 if den <= 1e-24 or not math.isfinite(den) else num / den

    while tol < 0 or tol + EPS > tol:
        v, omega_next = [None] * K, [0.0] * K
        for k in range(K):
            added, v[k] = (u[K - 1] if k == 0 else v[k - 1]), [zero] * T
            for j in range(T):
                s = running[j] = tuple((running[j][c] + added[j][c]) - u[k][j][c] for c in (0, 1))
                den = alpha * ((freq[j] - omega[k]) * (freq[j] - omega[k])) + 1.0
                v[k][j] = tuple(((f_plus[j][c] - s[c]) - lam[j][c] / 2) / den for c in (0, 1))
            omega_next[k] = 0.0 if k == 0 and DC else centroid(v[k])
        lam_next = []
        for j in range(T):
            total = [0.0, 0.0]
            for k in range(K):
                total = [total[c] + v[k][j][c] for c in (0, 1)]
            lam_next.append(tuple((total[c] - f_plus[j][c]) * tau + lam[j][c] for c in (0, 1)))
        it += 1
        d = EPS
        for k in range(K):
            for j in range(T):
                re, im = v[k][j][0] - u[k][j][0], v[k][j][1] - u[k][j][1]
                d += (re * re + im * im) / T
        u, lam, omega = v, lam_next, omega_next
        if not (abs(d) > tol and it < n_it - 1):
            break

    modes = []
    for w in u:
        full = [0j] * T
        for i in range(T // 2, T):
            full[i] = complex(*w[i])
        for i in range(T // 2):
            full[T // 2 - i] = complex(w[T // 2 + i][0], -w[T // 2 + i][1])
        full[0] = full[T - 1].conjugate()
        signal = np.fft.ifft(np.array(full[T // 2 :] + full[: T // 2]))
        modes.append(signal.real[T // 4 : T // 4 + T0])
    return np.array(modes), np.array(omega), it


@pytest.mark.parametrize(
    "n, alpha, tau, K, DC, init, tol, max_iter, seed",
    [
        (11, 7.0, 1.0, 4, 3, 2, 1e-3, 50, 123),  # odd n, T = 20, DC, random start, stops on tol
        (16, 20.0, 0.5, 3, 0, 0, -1.0, 6, 1),  # power-of-two T = 32
        (10, 7.0, 1.0, 4, 0, 1, -1.0, 8, 1),
    ],
)
def test_bit_for_bit_equal_to_scalar_reference(qn, rng, n, alpha, tau, K, DC, init, tol, max_iter, seed):
    # Every sum in index order and every operation in its stated grouping: equal bits, not merely close.
    y = rng.standard_normal(n)
    r = qn.vmd_decompose(y, alpha, tau, K, DC, init, tol, max_iter, seed)
    modes, omega, iterations = scalar_vmd(y, alpha, tau, K, DC, init, tol, max_iter, seed)
    assert r["meta"]["iterations"] == iterations
    assert r["modes"].tobytes() == modes.tobytes()
    assert r["omega"][0].tobytes() == omega.tobytes()


def test_constant_series_is_one_dc_mode(qn):
    # Hand-checkable: the spectrum of a constant is a single bin at frequency 0, which a
    # mode centred at 0 takes over unchanged; the second iteration changes nothing.
    r = qn.vmd_decompose(np.full(8, 2.5), 1000.0, 0.0, 1, 1, 0, 1e-7)
    np.testing.assert_allclose(r["modes"], np.full((1, 8), 2.5), rtol=1e-14)
    assert r["omega"].tolist() == [[0.0]]
    assert r["meta"]["iterations"] == 2


def test_two_tones_are_separated(qn):
    t = np.arange(400)
    slow, fast = np.sin(2 * np.pi * 0.02 * t), 0.5 * np.sin(2 * np.pi * 0.2 * t)
    r = qn.vmd_decompose(slow + fast, 2000.0, 0.0, 2, 0, 1, 1e-9)
    np.testing.assert_allclose(r["omega"][0], [0.02, 0.2], atol=2e-3)
    inner = slice(40, 360)  # away from the mirrored ends
    assert np.abs(r["modes"][0, inner] - slow[inner]).max() < 0.05
    assert np.abs(r["modes"][1, inner] - fast[inner]).max() < 0.05


# --- layout -----------------------------------------------------------------------


def test_result_layout(qn, rng):
    y = tones(41, rng)
    y_before = y.copy()
    r = qn.vmd_decompose(y, 100.0, 0.0, 3, 0, 1, 1e-6)
    assert list(r) == ["modes", "omega", "components", "meta"]
    assert list(r["components"]) == ["modes"]
    assert list(r["meta"]) == ["method", "iterations", "omega"]
    assert r["meta"]["method"] == "VMD_NATIVE"
    assert type(r["meta"]["iterations"]) is int and r["meta"]["iterations"] >= 1

    modes, again = r["modes"], r["components"]["modes"]
    assert modes.shape == again.shape == (3, 40) and modes.dtype == again.dtype == np.float64
    np.testing.assert_array_equal(modes, again)
    assert not np.shares_memory(modes, again)

    assert r["omega"].shape == (1, 3) and r["omega"].dtype == np.float64
    omega_list = r["meta"]["omega"]
    assert type(omega_list) is list and all(type(w) is float for w in omega_list)
    assert omega_list == r["omega"][0].tolist()
    np.testing.assert_array_equal(y, y_before)


def test_keywords_and_defaults(qn, rng):
    y = tones(32, rng)
    by_keyword = qn.vmd_decompose(tol=-1.0, init=1, DC=0, K=2, tau=0.0, alpha=50.0, y=y)
    assert by_keyword["meta"]["iterations"] == 499
    explicit = qn.vmd_decompose(y, 50.0, 0.0, 2, 0, 1, -1.0, 500, 42)
    np.testing.assert_array_equal(by_keyword["modes"], explicit["modes"])


# --- checks and trimming ------------------------------------------------------------


@pytest.mark.parametrize(
    "y, message",
    [
        (np.ones(3), "VMD requires series length >= 4."),
        (np.ones(0), "VMD requires series length >= 4."),
        (np.ones((8, 1)), SERIES_MESSAGE),
        (np.float64(1.0), SERIES_MESSAGE),
    ],
)
def test_rejected_series(qn, y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qn.vmd_decompose(y, 1.0, 0.0, 1, 0, 1, 1e-6)


def test_shortest_series(qn):
    r = qn.vmd_decompose([1, 2, 3, 4], 10.0, 0.0, 2, 0, 1, 1e-6)
    assert r["modes"].shape == (2, 4)
    assert np.all(np.isfinite(r["modes"]))


def test_odd_length_drops_the_last_sample(qn, rng):
    y = tones(9, rng)
    odd = qn.vmd_decompose(y, 100.0, 0.1, 2, 0, 1, -1.0, 20)
    even = qn.vmd_decompose(y[:8], 100.0, 0.1, 2, 0, 1, -1.0, 20)
    assert odd["modes"].shape == (2, 8)
    np.testing.assert_array_equal(odd["modes"], even["modes"])
    np.testing.assert_array_equal(odd["omega"], even["omega"])


@pytest.mark.parametrize("K", [0, -1, -(2**31)])
def test_K_below_one_means_one_mode(qn, rng, K):
    y = tones(30, rng)
    one = qn.vmd_decompose(y, 100.0, 0.1, 1, 0, 1, -1.0, 15)
    r = qn.vmd_decompose(y, 100.0, 0.1, K, 0, 1, -1.0, 15)
    assert r["modes"].shape == (1, 30)
    np.testing.assert_array_equal(r["modes"], one["modes"])
    np.testing.assert_array_equal(r["omega"], one["omega"])


# --- initialisation -----------------------------------------------------------------


@pytest.mark.parametrize(
    "K, DC, init, expected",
    [
        (4, 0, 1, [0.0, 1 / 8, 1 / 4, 3 / 8]),
        (4, 1, 1, [0.0, 1 / 8, 1 / 4, 3 / 8]),
        (3, 0, 0, [0.0, 0.0, 0.0]),
        (3, 0, 7, [0.0, 0.0, 0.0]),
        (3, 0, -1, [0.0, 0.0, 0.0]),
    ],
)
def test_deterministic_starts(qn, K, DC, init, expected):
    # tol = 10 stops before the first iteration, so omega is the starting vector.
    r = qn.vmd_decompose(np.arange(16.0), 100.0, 0.0, K, DC, init, 10.0)
    assert r["omega"][0].tolist() == expected


@pytest.mark.parametrize("seed", [0, 42, 4294967295])
def test_random_start_is_the_seeded_log_uniform_draw(qn, seed):
    n, K = 50, 6
    r = qn.vmd_decompose(np.arange(float(n)), 100.0, 0.0, K, 0, 2, 10.0, 500, seed)
    omega = r["omega"][0]
    assert omega.tolist() == initial_omega(K, 0, 2, n, seed).tolist()
    assert np.all(np.diff(omega) >= 0)
    assert np.all(omega >= 1 / n) and np.all(omega < 0.5)


def test_random_start_with_dc(qn):
    r = qn.vmd_decompose(np.arange(50.0), 100.0, 0.0, 5, 1, 2, 10.0, 500, 3)
    plain = initial_omega(5, 0, 2, 50, 3)
    assert r["omega"][0, 0] == 0.0
    assert_equal_to_math_library_bits(r["omega"][0, 1:], plain[1:])


def test_random_start_is_reproducible_and_seed_dependent(qn, rng):
    y = tones(64, rng)
    a = qn.vmd_decompose(y, 500.0, 0.1, 3, 0, 2, -1.0, 30, 11)
    b = qn.vmd_decompose(y, 500.0, 0.1, 3, 0, 2, -1.0, 30, 11)
    c = qn.vmd_decompose(y, 500.0, 0.1, 3, 0, 2, 10.0, 30, 12)
    np.testing.assert_array_equal(a["modes"], b["modes"])
    assert a["meta"] == b["meta"]
    assert c["omega"][0].tolist() != initial_omega(3, 0, 2, 64, 11).tolist()


def test_dc_mode_stays_at_zero(qn, rng):
    r = qn.vmd_decompose(tones(60, rng) + 3.0, 200.0, 0.0, 3, 1, 1, -1.0, 30)
    assert r["omega"][0, 0] == 0.0
    assert np.all(r["omega"][0, 1:] > 0.0)


# --- loop entry, iteration bound, convergence ----------------------------------------


@pytest.mark.parametrize("tol", [2.0, 10.0, 1e300, math.nan])
def test_no_iteration_when_tol_swamps_the_spacing(qn, rng, tol):
    # tol + 2^-52 == tol (or NaN): the loop is never entered.
    assert not (tol + EPS > tol)
    r = qn.vmd_decompose(tones(20, rng), 100.0, 0.0, 3, 0, 1, tol)
    assert r["meta"]["iterations"] == 0
    assert not r["modes"].any()
    assert r["omega"][0].tolist() == [0.0, 1 / 6, 1 / 3]


@pytest.mark.parametrize("max_iter, expected", [(-(2**31), 1), (0, 1), (1, 1), (2, 1), (3, 2), (7, 6), (500, 499)])
@pytest.mark.parametrize("tol", [-1.0, -4.0, -1e300, -math.inf])
def test_negative_tol_runs_the_whole_budget(qn, rng, max_iter, expected, tol):
    # Also where tol + 2^-52 rounds back to tol (tol <= -4): a negative tol never stops the loop.
    r = qn.vmd_decompose(tones(16, rng), 100.0, 0.1, 2, 0, 1, tol, max_iter)
    assert r["meta"]["iterations"] == expected


@pytest.mark.parametrize("tol", [EPS, 1e-7, 1.0])
def test_zero_series_stops_after_one_iteration(qn, tol):
    # Every spectrum stays zero, so d is exactly 2^-52 and each centroid is 0.
    r = qn.vmd_decompose(np.zeros(12), 100.0, 0.5, 3, 0, 1, tol)
    assert r["meta"]["iterations"] == 1
    assert not r["modes"].any()
    assert r["omega"][0].tolist() == [0.0, 0.0, 0.0]


def test_zero_tol_keeps_going_on_a_zero_series(qn):
    # d = 2^-52 > 0: the spacing alone keeps the loop alive until the budget ends.
    r = qn.vmd_decompose(np.zeros(12), 100.0, 0.5, 2, 0, 1, 0.0, 9)
    assert r["meta"]["iterations"] == 8


def test_nan_input_stops_after_one_iteration(qn):
    y = np.arange(16.0)
    y[5] = np.nan
    r = qn.vmd_decompose(y, 100.0, 0.0, 2, 0, 1, -1.0, 50)
    assert r["meta"]["iterations"] == 1
    # The centroid guard turns the NaN power into frequency 0.
    assert r["omega"][0].tolist() == [0.0, 0.0]


# --- NumPy services ------------------------------------------------------------------


def test_numpy_receives_new_arrays_without_keywords(qn, rng, monkeypatch):
    calls = []
    real_fft, real_ifft = np.fft.fft, np.fft.ifft

    def spy(real, name):
        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return real(*args, **kwargs)

        return call

    monkeypatch.setattr(np.fft, "fft", spy(real_fft, "fft"))
    monkeypatch.setattr(np.fft, "ifft", spy(real_ifft, "ifft"))
    y = tones(11, rng)
    qn.vmd_decompose(y, 100.0, 0.0, 3, 0, 1, 1e-6)

    assert [name for name, _, _ in calls] == ["fft", "ifft", "ifft", "ifft"]
    assert all(len(args) == 1 and kwargs == {} for _, args, kwargs in calls)
    (mirrored,) = calls[0][1]
    assert mirrored.dtype == np.float64 and mirrored.ndim == 1
    np.testing.assert_array_equal(mirrored, np.concatenate([y[4::-1], y[:10], y[9:4:-1]]))
    assert not np.shares_memory(mirrored, y)
    for _, (spectrum,), _ in calls[1:]:
        assert spectrum.dtype == np.complex128 and spectrum.shape == (20,) and spectrum.flags.c_contiguous


class Boom(Exception):
    pass


def raise_boom(*args):
    raise Boom("numpy failed")


@pytest.mark.parametrize("name", ["fft", "ifft"])
def test_numpy_exceptions_pass_through(qn, monkeypatch, name):
    monkeypatch.setattr(np.fft, name, raise_boom)
    with pytest.raises(Boom, match="numpy failed"):
        qn.vmd_decompose(np.arange(8.0), 100.0, 0.0, 2, 0, 1, 1e-6)


@pytest.mark.parametrize("name", ["fft", "ifft"])
@pytest.mark.parametrize("shape_of", [lambda x: np.stack([x, x]), lambda x: np.complex128(1.0)])
def test_transform_that_is_not_1d(qn, monkeypatch, name, shape_of):
    real = getattr(np.fft, name)
    monkeypatch.setattr(np.fft, name, lambda x: shape_of(real(x)))
    with pytest.raises(ValueError, match=re.escape("Expected a 1D complex array.")):
        qn.vmd_decompose(np.arange(8.0), 100.0, 0.0, 2, 0, 1, 1e-6)


@pytest.mark.parametrize("name", ["fft", "ifft"])
def test_transform_of_the_wrong_length(qn, monkeypatch, name):
    real = getattr(np.fft, name)
    monkeypatch.setattr(np.fft, name, lambda x: real(x)[:-1])
    with pytest.raises(ValueError, match=re.escape("VMD expected a transform of 16 values, got 15.")):
        qn.vmd_decompose(np.arange(8.0), 100.0, 0.0, 2, 0, 1, 1e-6)


def test_transform_results_are_cast_to_complex(qn, monkeypatch, rng):
    # A list, or an array of another dtype, is converted before it is read.
    y = tones(24, rng)
    expected = qn.vmd_decompose(y, 100.0, 0.0, 2, 0, 1, -1.0, 10)
    real_fft, real_ifft = np.fft.fft, np.fft.ifft
    monkeypatch.setattr(np.fft, "fft", lambda x: real_fft(x).tolist())
    monkeypatch.setattr(np.fft, "ifft", lambda x: np.asfortranarray(real_ifft(x).astype(np.complex256)))
    r = qn.vmd_decompose(y, 100.0, 0.0, 2, 0, 1, -1.0, 10)
    np.testing.assert_array_equal(r["modes"], expected["modes"])


@skip_if_sanitized
def test_impossible_mode_count_is_a_memory_error(qn):
    with pytest.raises(MemoryError):
        qn.vmd_decompose(np.arange(8.0), 100.0, 0.0, 2**31 - 1, 0, 1, 1e-6)
