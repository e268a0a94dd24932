#include "linalg/real_fft.hpp"

#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>

#include "linalg/buffer.hpp"

namespace quorel {

std::size_t fft_size_at_least(std::size_t n) {
    if (n <= 4) return 4;
    if (n > (std::size_t{1} << 62)) throw std::bad_alloc();
    return std::bit_ceil(n);
}

HalfSpectrum::HalfSpectrum(std::size_t bins) : re(zeros<double>(bins)), im(zeros<double>(bins)) {}

namespace {

std::size_t half_of_valid_size(std::size_t size) {
    if (size < 4 || !std::has_single_bit(size)) throw std::invalid_argument("RealFft: size must be a power of two >= 4.");
    return size / 2;
}

}  // namespace

RealFft::RealFft(std::size_t size) : half_(half_of_valid_size(size)), radix2_(half_) {
    post_re_ = zeros<double>(half_ + 1);
    post_im_ = zeros<double>(half_ + 1);
    for (std::size_t k = 0; k <= half_; ++k) {
        const std::size_t p = position(k);
        unit_root(k, size, post_re_[p], post_im_[p]);
    }
    scratch_re_ = zeros<double>(half_);
    scratch_im_ = zeros<double>(half_);
}

std::size_t RealFft::position(std::size_t k) const {
    if (k >= half_) return half_;
    return bit_reverse(k, std::countr_zero(half_));
}

// Bins k and n - k sit mirrored inside the same octave [2^j, 2^(j+1)) of positions.
std::size_t RealFft::partner(std::size_t p) const {
    if (p < 2) return p == 0 ? half_ : 1;
    const std::size_t octave = std::bit_floor(p);
    return 3 * octave - 1 - p;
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
    radix2_.to_bit_reversed(zr, zi);  // Z in bit-reversed order

    if (out.bins() != n + 1) out = HalfSpectrum(n + 1);
    // Even samples' transform E[k] = (Z[k] + conj Z[n-k]) / 2, odd samples' O[k] =
    // (Z[k] - conj Z[n-k]) / 2i, and X[k] = E[k] + w^k O[k]; X[n] = E[0] - O[0].
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t q = p == 0 ? 0 : partner(p);
        const double e_re = 0.5 * (zr[p] + zr[q]);
        const double e_im = 0.5 * (zi[p] - zi[q]);
        const double o_re = 0.5 * (zi[p] + zi[q]);
        const double o_im = 0.5 * (zr[q] - zr[p]);
        out.re[p] = e_re + (post_re_[p] * o_re - post_im_[p] * o_im);
        out.im[p] = e_im + (post_re_[p] * o_im + post_im_[p] * o_re);
        if (p == 0) {
            out.re[n] = e_re + (post_re_[n] * o_re - post_im_[n] * o_im);
            out.im[n] = e_im + (post_re_[n] * o_im + post_im_[n] * o_re);
        }
    }
}

void RealFft::inverse(const HalfSpectrum& spectrum, double* x, std::size_t count) {
    const std::size_t n = half_;
    double* zr = scratch_re_.data();
    double* zi = scratch_im_.data();
    // E[k] = (X[k] + conj X[n-k]) / 2, O[k] = (X[k] - conj X[n-k]) / (2 w^k), Z = E + iO;
    // the inverse runs as a forward transform of conj Z (decimation in time, which takes
    // its input in bit-reversed order and gives its output in natural order).
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t q = partner(p);
        const bool real_pair = p == 0;  // bins 0 and n: imaginary parts ignored
        const double a_re = spectrum.re[p];
        const double a_im = real_pair ? 0.0 : spectrum.im[p];
        const double b_re = spectrum.re[q];
        const double b_im = real_pair ? 0.0 : -spectrum.im[q];  // conj X[n-k]
        const double e_re = 0.5 * (a_re + b_re);
        const double e_im = 0.5 * (a_im + b_im);
        const double d_re = 0.5 * (a_re - b_re);
        const double d_im = 0.5 * (a_im - b_im);
        const double o_re = d_re * post_re_[p] + d_im * post_im_[p];  // divided by w^k
        const double o_im = d_im * post_re_[p] - d_re * post_im_[p];
        zr[p] = e_re - o_im;
        zi[p] = -(e_im + o_re);
    }
    radix2_.from_bit_reversed(zr, zi);
    const double scale = 1.0 / static_cast<double>(n);
    const std::size_t pairs = count / 2;
    for (std::size_t j = 0; j < pairs; ++j) {
        x[2 * j] = zr[j] * scale;
        x[2 * j + 1] = -zi[j] * scale;
    }
    if (count % 2 == 1) x[count - 1] = zr[pairs] * scale;
}

}  // namespace quorel
