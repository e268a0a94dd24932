// A planned real FFT for the matrix-free Hankel products of SSA.
//
// Why this transform and not the module's others: NumPy's FFT (called through the
// interpreter for VMD) costs an interpreter round trip, an array allocation and a copy
// per call, and the Lanczos solver makes thousands of small transforms per call, where
// that overhead would dominate. The Gabor transforms' radix-2 plan builds its twiddle
// factors by a running product, whose rounding grows with the size, and reorders its
// input by bit reversal; here transforms reach 2^21 points and feed an SVD that must
// agree with a dense one to ~1e-12, so every twiddle is a directly evaluated cosine and
// sine. The chirp-z transform of the frequency estimate serves arbitrary lengths with an
// error bound, at three transforms per call. The Hankel products only ever multiply two
// spectra bin by bin, so this transform keeps its spectra in bit-reversed order: the
// forward pass decimates in frequency and the inverse in time, and neither pays for the
// bit-reversal permutation, whose cache misses cost as much as all the butterflies at
// 10^6 points. Real samples are packed two to a complex point (half-size transforms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "linalg/fft.hpp"

namespace quorel {

// The smallest power of two >= n (and >= 4).
std::size_t fft_size_at_least(std::size_t n);

// A half spectrum of a P-point transform of real samples: bins 0 .. P/2, stored in the
// order of the plan that made it (see RealFft::position); only spectra of plans of the
// same size may be combined.
struct HalfSpectrum {
    std::vector<double> re;
    std::vector<double> im;

    HalfSpectrum() = default;
    explicit HalfSpectrum(std::size_t bins);
    std::size_t bins() const { return re.size(); }
};

// The P-point transform of real samples, P a power of two >= 4, by one complex transform
// of P / 2 points. Plans hold their tables and scratch; one plan serves one thread.
class RealFft {
public:
    explicit RealFft(std::size_t size);

    std::size_t size() const { return 2 * half_; }
    std::size_t bins() const { return half_ + 1; }

    // Where bin k (0 <= k <= P/2) is stored in a half spectrum: bins below P/2 at the bit
    // reversal of k over log2(P/2) bits, bin P/2 last.
    std::size_t position(std::size_t k) const;

    // X[k] = sum_j x[j] e^{-2 pi i jk/P} for k = 0 .. P/2 from `count` samples x[0 .. count),
    // the rest taken as zeros (count <= P).
    void forward(const double* x, std::size_t count, HalfSpectrum& out);

    // The first `count` samples of the inverse transform (with the factor 1/P) of the
    // Hermitian spectrum whose bins 0 .. P/2 are given; imaginary parts of bins 0 and P/2
    // are ignored.
    void inverse(const HalfSpectrum& spectrum, double* x, std::size_t count);

private:
    // The storage position of the partner bin P/2 - k of the bin stored at p (p < P/2).
    std::size_t partner(std::size_t p) const;

    std::size_t half_;                                // complex points
    Radix2Transform radix2_;                          // of half_ points
    std::vector<double> post_re_, post_im_;           // e^{-2 pi i k / P} at the position of bin k
    std::vector<double> scratch_re_, scratch_im_;
};

}  // namespace quorel
