// Variational mode decomposition: band-limited modes and their centre frequencies.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"

namespace quorel {

using ComplexVector = Buffer<std::complex<double>>;

// The unnormalised forward DFT of a real signal and the inverse DFT (with 1/T) of a
// complex one, both in the standard bin order. The kernel receives them as callbacks
// so that it never depends on where they are computed.
using RealFft = std::function<ComplexVector(const Series&)>;
using InverseFft = std::function<ComplexVector(const ComplexVector&)>;

struct VmdResult {
    std::size_t mode_count = 0;   // K' = max(1, K)
    std::size_t mode_length = 0;  // T0: the series length, less one sample when odd
    Buffer<double> modes;         // mode_count x mode_length, row-major, mode k in row k
    Buffer<double> omega;         // the final centre frequencies, cycles per sample
    std::int64_t iterations = 0;  // completed iterations
};

// Decomposes y (at least 4 samples) into max(1, K) modes. alpha weighs the bandwidth
// penalty, tau is the multiplier step, DC != 0 holds mode 0 at frequency 0, init picks
// the starting centre frequencies (1 evenly spaced, 2 random from seed, else zero),
// and the iterations stop once the change measure is <= tol or after
// max(max_iter, 2) - 1 iterations. y is read only before the first transform, so it may
// view a caller's array although fft and ifft may run Python code.
VmdResult vmd_decompose(std::span<const double> y, double alpha, double tau, std::int32_t K, std::int32_t DC,
                        std::int32_t init, double tol, std::int32_t max_iter, std::uint32_t seed,
                        const RealFft& fft, const InverseFft& ifft, const Interruption& interrupt = {});

// The same decomposition with the core library's FFT (linalg/fft.hpp) for both transforms:
// nothing calls the interpreter, so the call may run without its lock. The results agree
// with those of NumPy's transforms to rounding (the two FFTs round differently), and are the
// same bits on every call.
VmdResult vmd_decompose(std::span<const double> y, double alpha, double tau, std::int32_t K, std::int32_t DC,
                        std::int32_t init, double tol, std::int32_t max_iter, std::uint32_t seed,
                        const Interruption& interrupt);

}  // namespace quorel
