// The discrete Fourier transform of a real series of any length by Bluestein's
// chirp-z method over a radix-2 FFT, together with a rigorous bound on its error.
// It serves as a cheap screen: exact results come from the direct sums, evaluated
// only where the screen cannot decide.
//
// Why this FFT, one of three in the module: the screen needs a proven bound on its
// error, not particular bits. The bound used (Higham's for radix-2 with twiddles of
// uniformly small error) holds when every twiddle comes from its own cos and sin, as
// here; the recurrence of the Gabor FFT (kernels/gabor_fft.hpp) lets errors grow along
// each stage, and NumPy's FFT (module/numpy_fft.hpp) states no bound and cannot be called
// from the kernels.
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
