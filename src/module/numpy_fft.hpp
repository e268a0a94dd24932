// NumPy's discrete Fourier transforms, called through the interpreter.
//
// Why this FFT, one of three in the module: VMD's results are defined as those of the
// algorithm run on numpy.fft's spectra, to the last bit, and no other transform rounds
// like NumPy's. The Gabor FFT (kernels/gabor_fft.hpp) fixes its own bits instead, and
// the frequency screen (linalg/fft_estimate.hpp) needs an error bound, not bits.
#pragma once

#include <complex>

#include "linalg/buffer.hpp"

namespace quorel {

// numpy.fft.fft of x: the unnormalised forward transform, in NumPy's bin order.
Buffer<std::complex<double>> numpy_fft(const Series& x);

// numpy.fft.ifft of x: the inverse transform with the factor 1/T, in the same order.
Buffer<std::complex<double>> numpy_ifft(const Buffer<std::complex<double>>& x);

}  // namespace quorel
