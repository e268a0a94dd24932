// NumPy's discrete Fourier transforms, called through the interpreter.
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
