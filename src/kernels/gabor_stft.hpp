// Short-time Fourier transform of a real series under a caller-supplied window, and
// its overlap-add inverse.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kernels/gabor_fft.hpp"
#include "linalg/buffer.hpp"
#include "linalg/nd_view.hpp"

namespace quorel {

// The complex64 spectrum matrix: n_frames rows of n_bins cells, each cell a float32
// real part followed by a float32 imaginary part.
struct Spectrum {
    std::size_t n_frames = 0;
    std::size_t n_bins = 0;
    Buffer<float> values;  // 2 * n_frames * n_bins floats, row-major

    const float* cell(std::size_t t, std::size_t b) const { return values.data() + 2 * (t * n_bins + b); }
};

// One-sided spectrum of every frame x[t*hop .. t*hop + win_len - 1] (zero-padded to
// n_fft points) under `window`; a series shorter than win_len gives one frame.
Spectrum gabor_stft_rfft(std::span<const double> x, std::int32_t win_len, std::int32_t hop, std::int32_t n_fft,
                         const NdView<double>& window, const Interruption& interrupt = {});

// Overlap-add inverse of Z (rows of n_fft/2 + 1 bins) into `length` samples, divided by
// the summed squared window where that exceeds 1e-12 and 0.0 elsewhere.
Buffer<double> gabor_istft_rfft(const NdView<std::complex<float>>& Z, std::int32_t win_len, std::int32_t hop,
                        std::int32_t n_fft, const NdView<double>& window, std::int32_t length,
                        const Interruption& interrupt = {});

// The inverse with checked settings, planned once and run for any number of spectra of
// the same geometry (the cluster decomposition inverts one masked spectrum per cluster).
class GaborSynthesis {
public:
    // Writes row t of the spectrum as n_bins doubles each of real and imaginary parts.
    using RowLoader = std::function<void(std::size_t t, double* re, double* im)>;

    GaborSynthesis(std::size_t win_len, std::size_t hop, std::size_t n_fft, Series window, std::size_t length,
                   Interruption interrupt = {});

    std::size_t bins() const { return n_fft_ / 2 + 1; }

    Buffer<double> overlap_add(std::size_t n_rows, const RowLoader& load_row);

private:
    std::size_t win_len_, hop_, n_fft_, length_;
    Series window_;
    // Planned on the first spectrum that has a frame to invert: a call with nothing to
    // invert (no rows, or length 0) costs nothing, whatever n_fft is.
    std::optional<HermitianFrameInverse> inverse_;
    Interruption interrupt_;
};

}  // namespace quorel
