#include "linalg/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "linalg/buffer.hpp"
#include "linalg/simd.hpp"

namespace quorel {

namespace {

// Blocks of up to this many complex points transform stage by stage; larger ones recurse
// depth first, so that every sub-transform runs while its data is still in cache.
constexpr std::size_t kLeafPoints = 2048;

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

}  // namespace

// e^{-2 pi i k / m} from one directly evaluated cosine and sine.
void unit_root(std::size_t k, std::size_t m, double& re, double& im) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(m);
    re = std::cos(angle);
    im = std::sin(angle);
}

std::size_t bit_reverse(std::size_t i, int bits) {
    std::size_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1U) << (bits - 1 - b);
    return r;
}


Radix2Transform::Radix2Transform(std::size_t n) : n_(n) {
    if (n == 0 || !std::has_single_bit(n)) throw std::invalid_argument("Radix2Transform: size must be a power of two.");
    for (std::size_t len = 8; len <= n; len *= 2) {
        for (std::size_t j = 0; j < len / 2; ++j) {
            double c = 0.0, s = 0.0;
            unit_root(j, len, c, s);
            twiddle_re_.push_back(c);
            twiddle_im_.push_back(s);
        }
    }
}

void Radix2Transform::to_bit_reversed(double* re, double* im) const {
    if (n_ == 2) {
        two_point_transform(re, im);
    } else if (n_ >= 4) {
        forward_block(re, im, n_);
    }
}

void Radix2Transform::from_bit_reversed(double* re, double* im) const {
    if (n_ == 2) {
        two_point_transform(re, im);
    } else if (n_ >= 4) {
        inverse_block(re, im, n_);
    }
}

void Radix2Transform::forward_block(double* re, double* im, std::size_t n) const {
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

void Radix2Transform::inverse_block(double* re, double* im, std::size_t n) const {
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

namespace {

// The convolution size of Bluestein's method for n points: a power of two >= 2n - 1.
std::size_t convolution_size(std::size_t n) {
    if (n <= 1 || std::has_single_bit(n)) return std::max<std::size_t>(n, 1);
    if (n > (std::size_t{1} << 61)) throw std::bad_alloc();
    return std::bit_ceil(2 * n - 1);
}

}  // namespace

ComplexFft::ComplexFft(std::size_t n) : n_(n), m_(convolution_size(n)), radix2_(m_) {
    split_re_ = zeros<double>(n_);
    split_im_ = zeros<double>(n_);
    if (m_ == n_ || n_ <= 1) return;

    // w_k = e^{-pi i k^2 / n}: k^2 is reduced mod 2n exactly in integers (the chirp has period
    // 2n in k^2), then to (-n, n], so that the angle passed to cos and sin stays within [-pi, pi].
    chirp_re_ = zeros<double>(n_);
    chirp_im_ = zeros<double>(n_);
    const std::size_t period = 2 * n_;
    std::size_t r = 0;  // k^2 mod 2n
    for (std::size_t k = 0; k < n_; ++k) {
        const double reduced = r <= n_ ? static_cast<double>(r) : -static_cast<double>(period - r);
        const double angle = std::numbers::pi * reduced / static_cast<double>(n_);
        chirp_re_[k] = std::cos(angle);
        chirp_im_[k] = -std::sin(angle);
        r += 2 * k + 1;  // (k + 1)^2 = k^2 + 2k + 1, and 2k + 1 < 2n
        if (r >= period) r -= period;
    }

    // The convolution kernel conj(w_t) for t = -(n-1) .. n-1, wrapped into m points, and its
    // transform divided by m (exact: m is a power of two), kept in bit-reversed order.
    kernel_re_ = zeros<double>(m_);
    kernel_im_ = zeros<double>(m_);
    for (std::size_t k = 0; k < n_; ++k) {
        kernel_re_[k] = chirp_re_[k];
        kernel_im_[k] = -chirp_im_[k];
        if (k > 0) {
            kernel_re_[m_ - k] = chirp_re_[k];
            kernel_im_[m_ - k] = -chirp_im_[k];
        }
    }
    radix2_.to_bit_reversed(kernel_re_.data(), kernel_im_.data());
    const double inv_m = 1.0 / static_cast<double>(m_);
    for (std::size_t p = 0; p < m_; ++p) {
        kernel_re_[p] *= inv_m;
        kernel_im_[p] *= inv_m;
    }
    work_re_ = zeros<double>(m_);
    work_im_ = zeros<double>(m_);
}

void ComplexFft::forward(double* re, double* im) {
    if (n_ <= 1) return;
    if (m_ == n_) {
        radix2_.to_bit_reversed(re, im);
        permute(re, im);
        return;
    }
    bluestein(re, im);
}

void ComplexFft::inverse(double* re, double* im) {
    for (std::size_t i = 0; i < n_; ++i) im[i] = -im[i];
    forward(re, im);
    const double n = static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        re[i] = re[i] / n;
        im[i] = -im[i] / n;
    }
}

void ComplexFft::forward(std::complex<double>* values) { through_split(values, false); }

void ComplexFft::inverse(std::complex<double>* values) { through_split(values, true); }

void ComplexFft::through_split(std::complex<double>* values, bool inverse) {
    for (std::size_t i = 0; i < n_; ++i) {
        split_re_[i] = values[i].real();
        split_im_[i] = values[i].imag();
    }
    if (inverse) {
        this->inverse(split_re_.data(), split_im_.data());
    } else {
        forward(split_re_.data(), split_im_.data());
    }
    for (std::size_t i = 0; i < n_; ++i) values[i] = {split_re_[i], split_im_[i]};
}

// Bit-reversed order to natural order: a counter j runs in bit-reversed order beside i, and
// each pair is swapped once.
void ComplexFft::permute(double* re, double* im) const {
    std::size_t j = 0;
    for (std::size_t i = 1; i < n_; ++i) {
        std::size_t bit = n_ >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
}

// X_k = w_k sum_j (x_j w_j) conj(w_{k-j}), from jk = (j^2 + k^2 - (k-j)^2) / 2: a circular
// convolution of m points by two radix-2 transforms, the second run on the conjugate so that
// the forward network serves as the inverse.
void ComplexFft::bluestein(double* re, double* im) {
    double* a_re = work_re_.data();
    double* a_im = work_im_.data();
    for (std::size_t j = 0; j < n_; ++j) {
        a_re[j] = re[j] * chirp_re_[j] - im[j] * chirp_im_[j];
        a_im[j] = re[j] * chirp_im_[j] + im[j] * chirp_re_[j];
    }
    for (std::size_t j = n_; j < m_; ++j) a_re[j] = a_im[j] = 0.0;
    radix2_.to_bit_reversed(a_re, a_im);
    for (std::size_t p = 0; p < m_; ++p) {
        const double pr = a_re[p] * kernel_re_[p] - a_im[p] * kernel_im_[p];
        const double pi = a_re[p] * kernel_im_[p] + a_im[p] * kernel_re_[p];
        a_re[p] = pr;
        a_im[p] = -pi;  // the conjugate
    }
    radix2_.from_bit_reversed(a_re, a_im);
    // The convolution is the conjugate of that transform; X_k = w_k conj(a_k).
    for (std::size_t k = 0; k < n_; ++k) {
        re[k] = chirp_re_[k] * a_re[k] + chirp_im_[k] * a_im[k];
        im[k] = chirp_im_[k] * a_re[k] - chirp_re_[k] * a_im[k];
    }
}

}  // namespace quorel
