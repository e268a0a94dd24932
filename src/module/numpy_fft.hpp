// NumPy's discrete Fourier transforms, called through the interpreter.
//
// Why this FFT, one of three in the module: VMD's results are defined as those of the
// algorithm run on numpy.fft's spectra, to the last bit, and no other transform rounds
// like NumPy's. The Gabor FFT (kernels/gabor_fft.hpp) fixes its own bits instead, and
// the frequency screen (linalg/fft_estimate.hpp) needs an error bound, not bits.
#pragma once

#include <complex>
#include <vector>

#include "linalg/series.hpp"

namespace quorel {

// numpy.fft.fft of x: the unnormalised forward transform, in NumPy's bin order.
std::vector<std::complex<double>> numpy_fft(const Series& x);

// numpy.fft.ifft of x: the inverse transform with the factor 1/T, in the same order.
std::vector<std::complex<double>> numpy_ifft(const std::vector<std::complex<double>>& x);

}  // namespace quorel
