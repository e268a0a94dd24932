#include "linalg/real_fft.hpp"

#include <bit>
#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>

#include "linalg/series.hpp"

#if __has_attribute(target_clones)
#define QUOREL_FFT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUOREL_FFT_CLONES
#endif

namespace quorel {

namespace {

// e^{-2 pi i k / m} from one directly evaluated cosine and sine.
void unit_root(std::size_t k, std::size_t m, double& re, double& im) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(m);
    re = std::cos(angle);
    im = std::sin(angle);
}

// One radix-2 stage of butterflies over blocks of len points, twiddles w[0 .. len/2).
QUOREL_FFT_CLONES
void butterfly_stage(double* __restrict re, double* __restrict im, std::size_t n, std::size_t len,
                     const double* __restrict w_re, const double* __restrict w_im) {
    const std::size_t half = len / 2;
    for (std::size_t start = 0; start < n; start += len) {
        double* __restrict a_re = re + start;
        double* __restrict a_im = im + start;
        double* __restrict b_re = re + start + half;
        double* __restrict b_im = im + start + half;
        for (std::size_t j = 0; j < half; ++j) {
            const double t_re = b_re[j] * w_re[j] - b_im[j] * w_im[j];
            const double t_im = b_re[j] * w_im[j] + b_im[j] * w_re[j];
            b_re[j] = a_re[j] - t_re;
            b_im[j] = a_im[j] - t_im;
            a_re[j] = a_re[j] + t_re;
            a_im[j] = a_im[j] + t_im;
        }
    }
}

// The first two stages together: a 4-point transform of every aligned group of four.
void first_stages(double* re, double* im, std::size_t n) {
    for (std::size_t s = 0; s < n; s += 4) {
        const double a0r = re[s] + re[s + 1], a0i = im[s] + im[s + 1];
        const double a1r = re[s] - re[s + 1], a1i = im[s] - im[s + 1];
        const double a2r = re[s + 2] + re[s + 3], a2i = im[s + 2] + im[s + 3];
        const double a3r = re[s + 2] - re[s + 3], a3i = im[s + 2] - im[s + 3];
        // a3 * (-i)
        re[s] = a0r + a2r;
        im[s] = a0i + a2i;
        re[s + 2] = a0r - a2r;
        im[s + 2] = a0i - a2i;
        re[s + 1] = a1r + a3i;
        im[s + 1] = a1i - a3r;
        re[s + 3] = a1r - a3i;
        im[s + 3] = a1i + a3r;
    }
}

}  // namespace

std::size_t fft_size_at_least(std::size_t n) {
    if (n <= 4) return 4;
    if (n > (std::size_t{1} << 62)) throw std::bad_alloc();
    return std::bit_ceil(n);
}

HalfSpectrum::HalfSpectrum(std::size_t bins) : re(zeros<double>(bins)), im(zeros<double>(bins)) {}

RealFft::RealFft(std::size_t size) : half_(size / 2) {
    if (size < 4 || !std::has_single_bit(size)) throw std::invalid_argument("RealFft: size must be a power of two >= 4.");
    if (half_ > (std::size_t{1} << 31)) throw std::bad_alloc();
    const int bits = std::countr_zero(half_);
    for (std::size_t i = 0; i < half_; ++i) {
        std::size_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1U) << (bits - 1 - b);
        if (i < r) {
            swap_from_.push_back(static_cast<std::uint32_t>(i));
            swap_to_.push_back(static_cast<std::uint32_t>(r));
        }
    }
    for (std::size_t len = 8; len <= half_; len *= 2) {
        for (std::size_t j = 0; j < len / 2; ++j) {
            double c = 0.0, s = 0.0;
            unit_root(j, len, c, s);
            twiddle_re_.push_back(c);
            twiddle_im_.push_back(s);
        }
    }
    post_re_ = zeros<double>(half_ + 1);
    post_im_ = zeros<double>(half_ + 1);
    for (std::size_t k = 0; k <= half_; ++k) unit_root(k, size, post_re_[k], post_im_[k]);
    scratch_re_ = zeros<double>(half_);
    scratch_im_ = zeros<double>(half_);
}

void RealFft::complex_forward(double* re, double* im) const {
    for (std::size_t p = 0; p < swap_from_.size(); ++p) {
        std::swap(re[swap_from_[p]], re[swap_to_[p]]);
        std::swap(im[swap_from_[p]], im[swap_to_[p]]);
    }
    if (half_ == 2) {
        const double r0 = re[0], i0 = im[0];
        re[0] = r0 + re[1];
        im[0] = i0 + im[1];
        re[1] = r0 - re[1];
        im[1] = i0 - im[1];
        return;
    }
    first_stages(re, im, half_);
    std::size_t offset = 0;
    for (std::size_t len = 8; len <= half_; len *= 2) {
        butterfly_stage(re, im, half_, len, twiddle_re_.data() + offset, twiddle_im_.data() + offset);
        offset += len / 2;
    }
}

void RealFft::forward(const double* x, std::size_t count, HalfSpectrum& out) {
    const std::size_t n = half_;
    double* zr = scratch_re_.data();
    double* zi = scratch_im_.data();
    const std::size_t pairs = count / 2;
    for (std::size_t j = 0; j < pairs; ++j) {
        zr[j] = x[2 * j];
        zi[j] = x[2 * j + 1];
    }
    std::size_t j = pairs;
    if (count % 2 == 1) {
        zr[j] = x[count - 1];
        zi[j] = 0.0;
        ++j;
    }
    for (; j < n; ++j) zr[j] = zi[j] = 0.0;
    complex_forward(zr, zi);

    if (out.bins() != n + 1) out = HalfSpectrum(n + 1);
    // Even samples' transform E[k] = (Z[k] + conj Z[n-k]) / 2, odd samples' O[k] =
    // (Z[k] - conj Z[n-k]) / 2i, and X[k] = E[k] + w^k O[k].
    for (std::size_t k = 0; k <= n; ++k) {
        const std::size_t a = k == n ? 0 : k;
        const std::size_t b = k == 0 ? 0 : n - k;
        const double e_re = 0.5 * (zr[a] + zr[b]);
        const double e_im = 0.5 * (zi[a] - zi[b]);
        const double o_re = 0.5 * (zi[a] + zi[b]);
        const double o_im = 0.5 * (zr[b] - zr[a]);
        out.re[k] = e_re + (post_re_[k] * o_re - post_im_[k] * o_im);
        out.im[k] = e_im + (post_re_[k] * o_im + post_im_[k] * o_re);
    }
}

void RealFft::inverse(const HalfSpectrum& spectrum, double* x, std::size_t count) {
    const std::size_t n = half_;
    double* zr = scratch_re_.data();
    double* zi = scratch_im_.data();
    // E[k] = (X[k] + conj X[n-k]) / 2, O[k] = (X[k] - conj X[n-k]) / (2 w^k), Z = E + iO;
    // the inverse runs as a forward transform of conj Z.
    for (std::size_t k = 0; k < n; ++k) {
        const double a_re = spectrum.re[k];
        const double a_im = k == 0 ? 0.0 : spectrum.im[k];
        const double b_re = spectrum.re[n - k];
        const double b_im = k == 0 ? 0.0 : -spectrum.im[n - k];  // conj X[n-k]
        const double e_re = 0.5 * (a_re + b_re);
        const double e_im = 0.5 * (a_im + b_im);
        const double d_re = 0.5 * (a_re - b_re);
        const double d_im = 0.5 * (a_im - b_im);
        // divide by w^k: multiply by conj w^k
        const double o_re = d_re * post_re_[k] + d_im * post_im_[k];
        const double o_im = d_im * post_re_[k] - d_re * post_im_[k];
        zr[k] = e_re - o_im;
        zi[k] = -(e_im + o_re);
    }
    complex_forward(zr, zi);
    const double scale = 1.0 / static_cast<double>(n);
    const std::size_t pairs = count / 2;
    for (std::size_t j = 0; j < pairs; ++j) {
        x[2 * j] = zr[j] * scale;
        x[2 * j + 1] = -zi[j] * scale;
    }
    if (count % 2 == 1) x[count - 1] = zr[pairs] * scale;
}

}  // namespace quorel
