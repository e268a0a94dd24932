#include "linalg/real_fft.hpp"

#include <bit>
#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>

#include "linalg/buffer.hpp"
#include "linalg/simd.hpp"

namespace quorel {

namespace {

// Blocks of up to this many complex points transform stage by stage; larger ones recurse
// depth first, so that every sub-transform runs while its data is still in cache.
constexpr std::size_t kLeafPoints = 2048;

// e^{-2 pi i k / m} from one directly evaluated cosine and sine.
void unit_root(std::size_t k, std::size_t m, double& re, double& im) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(m);
    re = std::cos(angle);
    im = std::sin(angle);
}

// Twiddles of the stage of block length len (len >= 8) start here in the table.
std::size_t stage_offset(std::size_t len) { return len / 2 - 4; }

// One radix-2 stage over a block of len points: butterfly(a_re, a_im, b_re, b_im, w_re, w_im)
// updates a = block[j] and b = block[j + len / 2] with twiddle w^j, for every j < len / 2.
template <class Butterfly>
[[gnu::always_inline]] inline void radix2_stage(double* __restrict re, double* __restrict im, std::size_t len,
                                                const double* __restrict w_re, const double* __restrict w_im,
                                                Butterfly butterfly) {
    const std::size_t half = len / 2;
    double* __restrict a_re = re;
    double* __restrict a_im = im;
    double* __restrict b_re = re + half;
    double* __restrict b_im = im + half;
    for (std::size_t j = 0; j < half; ++j) butterfly(a_re[j], a_im[j], b_re[j], b_im[j], w_re[j], w_im[j]);
}

// Decimation in frequency: a' = a + b, b' = (a - b) w^j.
QUOREL_AVX2_CLONES
void frequency_stage(double* __restrict re, double* __restrict im, std::size_t len, const double* __restrict w_re,
                     const double* __restrict w_im) {
    radix2_stage(re, im, len, w_re, w_im,
                 [](double& a_re, double& a_im, double& b_re, double& b_im, double wr, double wi) {
                     const double d_re = a_re - b_re;
                     const double d_im = a_im - b_im;
                     a_re = a_re + b_re;
                     a_im = a_im + b_im;
                     b_re = d_re * wr - d_im * wi;
                     b_im = d_re * wi + d_im * wr;
                 });
}

// Decimation in time: t = b w^j, a' = a + t, b' = a - t.
QUOREL_AVX2_CLONES
void time_stage(double* __restrict re, double* __restrict im, std::size_t len, const double* __restrict w_re,
                const double* __restrict w_im) {
    radix2_stage(re, im, len, w_re, w_im,
                 [](double& a_re, double& a_im, double& b_re, double& b_im, double wr, double wi) {
                     const double t_re = b_re * wr - b_im * wi;
                     const double t_im = b_re * wi + b_im * wr;
                     b_re = a_re - t_re;
                     b_im = a_im - t_im;
                     a_re = a_re + t_re;
                     a_im = a_im + t_im;
                 });
}

// Four-point transforms on every aligned group of four points: the last two frequency stages
// (lengths 4 and 2: natural order in, bit-reversed order out) or the first two time stages
// (lengths 2 and 4: bit-reversed order in, natural order out). Both are the same butterflies;
// only the middle two points trade places between input and output.
template <bool kBitReversedInput>
void four_point_groups(double* re, double* im, std::size_t n) {
    constexpr std::size_t kPair = kBitReversedInput ? 1 : 2;   // partner of point 0 in the first butterfly
    constexpr std::size_t kOther = kBitReversedInput ? 2 : 1;  // first point of the second butterfly
    for (std::size_t s = 0; s < n; s += 4) {
        const double a0r = re[s] + re[s + kPair], a0i = im[s] + im[s + kPair];
        const double a1r = re[s] - re[s + kPair], a1i = im[s] - im[s + kPair];
        const double a2r = re[s + kOther] + re[s + 3], a2i = im[s + kOther] + im[s + 3];
        const double a3r = re[s + kOther] - re[s + 3], a3i = im[s + kOther] - im[s + 3];
        re[s] = a0r + a2r;
        im[s] = a0i + a2i;
        re[s + kOther] = a0r - a2r;
        im[s + kOther] = a0i - a2i;
        re[s + kPair] = a1r + a3i;  // a3 * (-i) = a3i - i a3r
        im[s + kPair] = a1i - a3r;
        re[s + 3] = a1r - a3i;
        im[s + 3] = a1i + a3r;
    }
}

// The whole transform of two points, where the table of stages is empty.
void two_point_transform(double* re, double* im) {
    const double r0 = re[0], i0 = im[0];
    re[0] = r0 + re[1];
    im[0] = i0 + im[1];
    re[1] = r0 - re[1];
    im[1] = i0 - im[1];
}

std::size_t bit_reverse(std::size_t i, int bits) {
    std::size_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1U) << (bits - 1 - b);
    return r;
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

void RealFft::forward_block(double* re, double* im, std::size_t n) const {
    if (n > kLeafPoints) {
        frequency_stage(re, im, n, twiddle_re_.data() + stage_offset(n), twiddle_im_.data() + stage_offset(n));
        forward_block(re, im, n / 2);
        forward_block(re + n / 2, im + n / 2, n / 2);
        return;
    }
    for (std::size_t len = n; len >= 8; len /= 2) {
        for (std::size_t s = 0; s < n; s += len) {
            frequency_stage(re + s, im + s, len, twiddle_re_.data() + stage_offset(len),
                            twiddle_im_.data() + stage_offset(len));
        }
    }
    four_point_groups<false>(re, im, n);
}

void RealFft::inverse_block(double* re, double* im, std::size_t n) const {
    if (n > kLeafPoints) {
        inverse_block(re, im, n / 2);
        inverse_block(re + n / 2, im + n / 2, n / 2);
        time_stage(re, im, n, twiddle_re_.data() + stage_offset(n), twiddle_im_.data() + stage_offset(n));
        return;
    }
    four_point_groups<true>(re, im, n);
    for (std::size_t len = 8; len <= n; len *= 2) {
        for (std::size_t s = 0; s < n; s += len) {
            time_stage(re + s, im + s, len, twiddle_re_.data() + stage_offset(len), twiddle_im_.data() + stage_offset(len));
        }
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
    if (n == 2) {
        two_point_transform(zr, zi);
    } else {
        forward_block(zr, zi, n);  // Z in bit-reversed order
    }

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
    if (n == 2) {
        two_point_transform(zr, zi);
    } else {
        inverse_block(zr, zi, n);
    }
    const double scale = 1.0 / static_cast<double>(n);
    const std::size_t pairs = count / 2;
    for (std::size_t j = 0; j < pairs; ++j) {
        x[2 * j] = zr[j] * scale;
        x[2 * j + 1] = -zi[j] * scale;
    }
    if (count % 2 == 1) x[count - 1] = zr[pairs] * scale;
}

}  // namespace quorel
