#include "linalg/fft_estimate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "linalg/buffer.hpp"
#include "linalg/float_model.hpp"

namespace quorel {

namespace {

using Complex = std::complex<double>;

// Longest series screened: the transform length n stays <= 2^40, which the
// underflow allowance below relies on.
constexpr std::size_t kMaxLength = std::size_t{1} << 39;
// What underflow can add to a bin. The model fl(a op b) = (a op b)(1 + d) behind the
// bounds ignores underflow; a product that underflows is off by at most 2^-1075 more
// (sums never are). There are fewer than 2^48 products for n <= 2^40, and no error
// grows by more than n^2 = 2^80 on its way to a bin, so together they stay below
// 2^-1075 * 2^48 * 2^80 < 2^-900.
constexpr double kUnderflowAllowance = 0x1p-900;

// Textbook complex product, four real products and two sums: |error| <= sqrt(2) gamma_2
// |a| |b|. Written out so that no library special-value handling runs per element.
Complex times(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// w_t = e^{-2 pi i t / n} for t < n/2, each from its own angle (no recurrence, so
// every twiddle carries the same small error).
std::vector<Complex> fft_twiddles(std::size_t n) {
    auto w = zeros<Complex>(n / 2);
    for (std::size_t t = 0; t < n / 2; ++t) {
        const double angle = (static_cast<double>(t) * kTwoPi) / static_cast<double>(n);
        w[t] = {std::cos(angle), -std::sin(angle)};
    }
    return w;
}

// In-place forward transform, radix-2 decimation in time (n = a.size() a power of two):
// bit-reversal permutation, then log2(n) stages of butterflies (top + w*bottom,
// top - w*bottom).
void fft_radix2(std::vector<Complex>& a, const std::vector<Complex>& w) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2;
        const std::size_t stride = n / len;
        for (std::size_t start = 0; start < n; start += len) {
            for (std::size_t j = 0; j < half; ++j) {
                const Complex t = times(w[j * stride], a[start + j + half]);
                const Complex top = a[start + j];
                a[start + j] = top + t;
                a[start + j + half] = top - t;
            }
        }
    }
}

// h_m = e^{i pi m^2 / N} for m < N. m^2 mod 2N is carried as an exact integer, so every
// angle lies in [0, 2 pi) and is as accurate as one product and one quotient allow.
std::vector<Complex> bluestein_chirp(std::size_t n_samples) {
    auto chirp = zeros<Complex>(n_samples);
    const std::uint64_t wrap = 2 * static_cast<std::uint64_t>(n_samples);
    std::uint64_t square = 0;  // m^2 mod 2N
    for (std::size_t m = 0; m < n_samples; ++m) {
        if (m > 0) {
            square += 2 * static_cast<std::uint64_t>(m) - 1;
            if (square >= wrap) square -= wrap;
        }
        const double angle = (static_cast<double>(square) * kPi) / static_cast<double>(n_samples);
        chirp[m] = {std::cos(angle), std::sin(angle)};
    }
    return chirp;
}

// Inputs of the error bound, measured on the data.
struct Measures {
    double abs_sum = 0.0;     // >= ||x||_1
    double norm2 = 0.0;       // >= ||x||_2
    double filter_peak = 0.0; // >= max |B^_i|, the computed transform of the chirp filter
};

// An upper bound on |X^_k - X_k| for the steps of chirp_z_dft, by the standard model
// fl(a op b) = (a op b)(1 + d), |d| <= u. Notation: N samples, n = 2^L, F the
// unnormalised n-point DFT (||F v||_2 = sqrt(n) ||v||_2), h the exact chirp, a = x conj(h)
// zero-padded, b the exact chirp filter, A = F a, B = F b, C = A o B (elementwise),
// conv = F^-1 C, X_k = conj(h_k) conv_k; hats are computed values.
//  - Twiddles: angle (t * 2pi^)/n with 2pi^ within u of 2pi and an exact division,
//    so within gamma_2 pi; with libm, |w^ - w| <= mu_w = sqrt2 (gamma_2 pi + e_libm).
//  - Chirp: angle (r * pi^)/N < 2 pi within gamma_3 2pi: |h^ - h| <= mu_h = sqrt2
//    (gamma_3 2pi + e_libm).
//  - Radix-2 FFT with such twiddles (Higham, Accuracy and Stability of Numerical
//    Algorithms, Thm 24.2): ||fl(F v) - F v||_2 <= phi ||F v||_2, phi = L eta / (1 - L eta),
//    eta = mu_w + gamma_4 (sqrt2 + mu_w). The inverse runs as conj(F conj(.)), same bound.
//  - Input: |a^_j - a_j| <= |x_j| (mu_h + u (1 + mu_h)), so ||a^ - a||_2 <= da :=
//    ||x||_2 (mu_h + u (1 + mu_h)) and ||a^||_2 <= na := ||x||_2 (1 + mu_h)(1 + u).
//    ||A^ - A||_2 <= dA := sqrt(n) (phi na + da); ||A||_2 = sqrt(n) ||x||_2 =: nA.
//  - Filter: N + count - 1 entries of modulus 1 (count bins wanted): ||b^ - b||_2 <=
//    sqrt(N + count - 1) mu_h, ||b^||_2 <= sqrt(N + count - 1)(1 + mu_h);
//    ||B^ - B||_2 <= dB := sqrt(n) (phi ||b^||_2 + ||b^ - b||_2).
//  - Product: ||C^ - C||_2 <= sqrt2 gamma_2 ||A^||_2 Bmax + ||A^ - A||_2 Bmax
//    + ||A||_inf ||B^ - B||_2 <= dC := sqrt2 gamma_2 (nA + dA) Bmax + dA Bmax + ||x||_1 dB,
//    with Bmax >= max |B^_i| measured and ||A||_inf <= ||a||_1 = ||x||_1;
//    ||C^||_2 <= sqrt(n) ||x||_2 (Bmax + dB) + dC =: nC (||B||_inf <= Bmax + dB).
//  - Inverse, then the exact division by n: ||conv^ - conv||_2 <= dconv :=
//    (phi sqrt(n) nC + sqrt(n) dC) / n.
//  - Last chirp: |X^_k - X_k| <= dconv + (mu_h + sqrt2 gamma_2 (1 + mu_h)) (|conv_k| + dconv),
//    |conv_k| = |X_k| <= ||x||_1.
// Every bin's error is at most the 2-norm of the error vector. Underflow adds
// kUnderflowAllowance; the factor 2 at the end covers the rounding of this evaluation
// itself (a few dozen operations of relative error u) with room to spare.
double chirp_z_error_bound(std::size_t filter_length, std::size_t n, int log2_n, const Measures& m) {
    const double sqrt2 = std::sqrt(2.0);
    const double mu_w = sqrt2 * (gamma(2) * kPi + kLibmError);
    const double mu_h = sqrt2 * (gamma(3) * kTwoPi + kLibmError);
    const double eta = mu_w + gamma(4) * (sqrt2 + mu_w);
    const double stages_eta = static_cast<double>(log2_n) * eta;
    if (!(stages_eta < 0.5)) return std::numeric_limits<double>::infinity();
    const double phi = stages_eta / (1.0 - stages_eta);
    const double root_n = std::sqrt(static_cast<double>(n));
    const double root_filter = std::sqrt(static_cast<double>(filter_length));

    const double da = m.norm2 * (mu_h + kUnitRoundoff * (1.0 + mu_h));
    const double na = m.norm2 * (1.0 + mu_h) * (1.0 + kUnitRoundoff);
    const double dA = root_n * (phi * na + da);
    const double nA = root_n * m.norm2;
    const double dB = root_n * (phi * root_filter * (1.0 + mu_h) + root_filter * mu_h);
    const double dC = sqrt2 * gamma(2) * (nA + dA) * m.filter_peak + dA * m.filter_peak + m.abs_sum * dB;
    const double nC = nA * (m.filter_peak + dB) + dC;
    const double dconv = (phi * root_n * nC + root_n * dC) / static_cast<double>(n);
    const double dX = dconv + (mu_h + sqrt2 * gamma(2) * (1.0 + mu_h)) * (m.abs_sum + dconv);
    return 2.0 * (dX + kUnderflowAllowance);
}

}  // namespace

DftEstimate chirp_z_dft(std::span<const double> x, std::size_t count) {
    DftEstimate result;
    const std::size_t n_samples = x.size();
    count = std::min(count, n_samples);
    if (count == 0) return result;
    if (n_samples > kMaxLength) {
        result.error_bound = std::numeric_limits<double>::infinity();
        return result;
    }
    // Bin k < count needs the filter h_m for m = -(N-1) .. count-1: with n >= N + count - 1
    // points the circular convolution gives the linear one on those bins.
    const std::size_t filter_length = n_samples + count - 1;
    const std::size_t n = std::bit_ceil(filter_length);
    const int log2_n = std::countr_zero(n);
    const std::vector<Complex> twiddles = fft_twiddles(n);
    const std::vector<Complex> chirp = bluestein_chirp(n_samples);

    // e^{-2 pi i jk/N} = conj(h_j) conj(h_k) h_{k-j}: X_k = conj(h_k) sum_j (x_j conj(h_j)) h_{k-j}.
    auto signal = zeros<Complex>(n);
    for (std::size_t j = 0; j < n_samples; ++j) signal[j] = {x[j] * chirp[j].real(), -(x[j] * chirp[j].imag())};
    fft_radix2(signal, twiddles);

    // The filter: h_m at m < count and at n - m for 0 < m < N (h_{-m} = h_m), zero between.
    auto filter = zeros<Complex>(n);
    for (std::size_t m = 0; m < count; ++m) filter[m] = chirp[m];
    for (std::size_t m = 1; m < n_samples; ++m) filter[n - m] = chirp[m];
    fft_radix2(filter, twiddles);

    // Product and inverse transform, the inverse as conj(F(conj(.))).
    double filter_peak_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double re = filter[i].real();
        const double im = filter[i].imag();
        filter_peak_sq = std::max(filter_peak_sq, re * re + im * im);
        signal[i] = std::conj(times(signal[i], filter[i]));
    }
    fft_radix2(signal, twiddles);

    const double inv_n = std::ldexp(1.0, -log2_n);
    result.bins = zeros<Complex>(count);
    for (std::size_t k = 0; k < count; ++k) {
        const Complex conv{signal[k].real() * inv_n, -signal[k].imag() * inv_n};
        result.bins[k] = times(std::conj(chirp[k]), conv);
    }

    Measures measures;
    double sum_sq = 0.0;
    for (const double v : x) {
        measures.abs_sum += std::fabs(v);
        sum_sq += v * v;
    }
    const double summation = 1.0 + 2.0 * gamma(static_cast<double>(n_samples) + 1.0);
    measures.abs_sum *= summation;
    measures.norm2 = std::sqrt(sum_sq * summation + 0x1p-1000);
    measures.filter_peak = std::sqrt(filter_peak_sq + 0x1p-1000) * (1.0 + gamma(3));
    result.error_bound = chirp_z_error_bound(filter_length, n, log2_n, measures);
    return result;
}

}  // namespace quorel
