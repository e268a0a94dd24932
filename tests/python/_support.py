"""Shared test helpers."""

import itertools
import math
import os

import numpy as np
import pytest

# Under AddressSanitizer a failed huge allocation aborts the process instead of
# raising std::bad_alloc, so tests that provoke one run only in the normal build.
SANITIZED = os.environ.get("QUOREL_SANITIZED") == "1"
skip_if_sanitized = pytest.mark.skipif(SANITIZED, reason="huge allocations abort under AddressSanitizer")

# The release wheel carries its own exp, log, sin and cos (those of its compiler's runtime library,
# linked in, so the same on every machine whatever C library it runs on); Python's math module calls
# the system's C library. Each is accurate to within an ulp but they do not always agree in the
# last bit, so a test that recomputes a kernel's values with math allows that difference when it
# runs against the installed wheel (tools/test-pypi sets QUOREL_TEST_INSTALLED); a development
# build calls the same C library as Python and must agree bit for bit.
MATH_LIBRARY_ULPS = 1 if os.environ.get("QUOREL_TEST_INSTALLED") == "1" else 0


def assert_equal_to_math_library_bits(got, want, terms=1):
    """Bit equality of float64 arrays, or within the math libraries' difference for the wheel.

    Each value is a sum of ``terms`` products with one math-library result each, so one ulp in
    each of those results moves it by at most ``terms`` ulps of the largest value.
    """
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    if MATH_LIBRARY_ULPS == 0:
        assert got.tobytes() == want.tobytes()
    elif terms == 1:
        np.testing.assert_array_max_ulp(got, want, maxulp=MATH_LIBRARY_ULPS)
    else:
        bound = MATH_LIBRARY_ULPS * terms * np.spacing(np.max(np.abs(want)))
        np.testing.assert_allclose(got, want, rtol=0, atol=bound)


# Messages of the binding layer that many tests expect: the series intake's, and the start
# of pybind11's for an optional number that cannot be converted.
SERIES_MESSAGE = "Input series must be a 1D float64 array."
CAST_MESSAGE = "Unable to cast Python instance of type "


def mt19937_stream(seed):
    """Outputs of the 32-bit Mersenne Twister with its standard (init_genrand) seeding, for ever.

    The one reference generator of the tests, written out from its definition.
    """
    mt = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
    while True:
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        for y in mt:
            y ^= y >> 11
            y ^= (y << 7) & 0x9D2C5680
            y ^= (y << 15) & 0xEFC60000
            y ^= y >> 18
            yield y


def mt19937_outputs(seed, count):
    """The first `count` outputs of mt19937_stream(seed)."""
    return list(itertools.islice(mt19937_stream(seed), count))


def uniform01_stream(seed):
    """Doubles in [0, 1), each from two outputs: the second gives the high 32 bits."""
    outputs = mt19937_stream(seed)
    for a, b in zip(outputs, outputs):
        yield ((b << 21) + (a >> 11)) * 2.0**-53


def std_plain_loops(y, p, robust, eps=1e-12):
    """The decomposition with Python floats, every sum left to right with one accumulator."""
    n = len(y)
    trend, disp, shape, cycles = [0.0] * n, [0.0] * n, [0.0] * n, []
    for s in range(0, n, p):
        e = min(s + p, n)
        total = 0.0
        for i in range(s, e):
            total = total + y[i]
        mean = total / (e - s)
        dev = [y[i] - mean for i in range(s, e)]
        ss = 0.0
        for v in dev:
            ss = ss + v * v
        d = math.sqrt(ss)
        sh = [v / d for v in dev] if d > eps else [0.0] * len(dev)
        d = d if d > eps else 0.0
        for i in range(s, e):
            trend[i], disp[i], shape[i] = mean, d, sh[i - s]
        cycles.append(sh)
    avg = None
    if robust:
        avg, cnt = [0.0] * p, [0] * p
        for sh in cycles:
            for t, v in enumerate(sh):
                avg[t] = avg[t] + v
                cnt[t] += 1
        avg = [a / c if c else a for a, c in zip(avg, cnt)]
        shape = [avg[i % p] for i in range(n)]
    season = [disp[i] * shape[i] for i in range(n)]
    residual = [(y[i] - trend[i]) - season[i] for i in range(n)]
    return trend, season, residual, disp, shape, avg
