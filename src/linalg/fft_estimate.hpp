// The discrete Fourier transform of a real series of any length by Bluestein's
// chirp-z method over a radix-2 FFT, together with a rigorous bound on its error.
// It serves as a cheap screen: exact results come from the direct sums, evaluated
// only where the screen cannot decide.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace quorel {

struct DftEstimate {
    // bins[k] estimates X_k = sum_j x[j] e^{-2 pi i jk/N}, k = 0 .. bins.size() - 1.
    std::vector<std::complex<double>> bins;
    // An upper bound on |bins[k] - X_k| for every k, X_k exact for the given samples.
    // +infinity when the series is too long for the bound to be established.
    double error_bound = 0.0;
};

// The first `count` bins (count <= N) of the N-point transform of x. The samples must
// be finite with |x[j]| <= 1; callers scale their data by a power of two first, which
// keeps every intermediate value far from overflow and underflow.
DftEstimate chirp_z_dft(std::span<const double> x, std::size_t count);

}  // namespace quorel
