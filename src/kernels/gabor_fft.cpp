#include "kernels/gabor_fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "linalg/buffer.hpp"
#include "linalg/float_model.hpp"
#include "linalg/simd.hpp"

namespace quorel {

namespace {

constexpr std::size_t kLaneAlignment = sizeof(Lanes);

// The signed 2*pi of the direct transform's angle: -2*pi forward, +2*pi inverse.
double two_pi_sigma(bool inverse) { return inverse ? kTwoPi : -kTwoPi; }

// The direct transform's angle ((2 pi sigma) * out * in) / m, evaluated left to right.
double direct_angle(double signed_two_pi, std::size_t out, std::size_t in, std::size_t m) {
    return ((signed_two_pi * static_cast<double>(out)) * static_cast<double>(in)) / static_cast<double>(m);
}

// The direct transform's cosines and sines as a rows x cols table, entry (r, c) of
// direct_angle(2 pi sigma, r, c, m): bins by samples forward, samples by bins inverse.
void fill_direct_table(std::size_t rows, std::size_t cols, std::size_t m, bool inverse,
                       std::vector<double>& cos_table, std::vector<double>& sin_table,
                       const Interruption& interrupt) {
    cos_table = zeros<double>(rows * cols);
    sin_table = zeros<double>(rows * cols);
    const double signed_two_pi = two_pi_sigma(inverse);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const double angle = direct_angle(signed_two_pi, r, c, m);
            cos_table[r * cols + c] = std::cos(angle);
            sin_table[r * cols + c] = std::sin(angle);
        }
        interrupt.check();
    }
}

// Bin k of the direct forward sum of a real frame of `width` samples, sample(j) being
// sample j: the cosine and sine sums, each in sample order.
template <class Sample>
std::pair<double, double> direct_forward_bin(const Sample& sample, std::size_t k, std::size_t width, std::size_t m) {
    const double signed_two_pi = two_pi_sigma(false);
    double sum_re = 0.0;
    double sum_im = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
        const double angle = direct_angle(signed_two_pi, k, j, m);
        sum_re += sample(j) * std::cos(angle);
        sum_im += sample(j) * std::sin(angle);
    }
    return {sum_re, sum_im};
}

// Sample j of the direct inverse of a completed m-point spectrum, spectrum(k) being bin k
// as a (re, im) pair: the real part of the sum in bin order, divided by m.
template <class Spectrum>
double direct_inverse_sample(const Spectrum& spectrum, std::size_t j, std::size_t m) {
    const double signed_two_pi = two_pi_sigma(true);
    double sum_re = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double angle = direct_angle(signed_two_pi, j, k, m);
        const auto [x_re, x_im] = spectrum(k);
        sum_re += x_re * std::cos(angle) - x_im * std::sin(angle);
    }
    return sum_re / static_cast<double>(m);
}

// Bins 0 .. m/2 as given, bins m/2+1 .. m-1 the conjugates of bins m-1-(m/2) .. 1; V is
// one frame (double) or several side by side (Lanes). re and im may be the inputs.
template <class V>
void complete_hermitian(const V* spec_re, const V* spec_im, V* re, V* im, std::size_t bins, std::size_t m) {
    for (std::size_t b = 0; b < bins; ++b) {
        re[b] = spec_re[b];
        im[b] = spec_im[b];
    }
    for (std::size_t j = bins; j < m; ++j) {
        re[j] = re[m - j];
        im[j] = -im[m - j];
    }
}

// A rows x cols cosine/sine table fits the budget (two doubles per entry).
bool table_fits(std::size_t rows, std::size_t cols, std::size_t budget_bytes) {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &entries)) return false;
    if (__builtin_mul_overflow(entries, 2 * sizeof(double), &bytes)) return false;
    return bytes <= budget_bytes;
}

// The plan of a transform run on lane groups: for a power of two m, the radix-2 plan
// and m-point lane buffers (allocated first: they are the largest allocation, so a size
// that cannot be served fails before any time goes into the plan); otherwise, when it
// fits the budget, the direct table of rows x cols entries.
void plan_lanes(std::size_t m, bool inverse, std::size_t rows, std::size_t cols, std::size_t table_budget_bytes,
                const Interruption& interrupt, std::vector<Radix2Plan>& radix2, LaneBuffer& buffer_re,
                LaneBuffer& buffer_im, std::vector<double>& cos_table, std::vector<double>& sin_table) {
    if (std::has_single_bit(m)) {
        buffer_re = LaneBuffer(m);
        buffer_im = LaneBuffer(m);
        radix2.emplace_back(m, inverse);
        return;
    }
    if (table_fits(rows, cols, table_budget_bytes)) {
        fill_direct_table(rows, cols, m, inverse, cos_table, sin_table, interrupt);
    }
}

using SwapList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The pairs (i, j), i < j, that the bit-reversal permutation of m points exchanges, in
// increasing i: a bit-reversed counter j, whose set bits are cleared from the top (m/2)
// down before the first clear one is set.
template <class Visit>
void for_each_bit_reversal_swap(std::size_t m, const Visit& visit) {
    std::size_t j = 0;
    for (std::size_t i = 1; i < m; ++i) {
        std::size_t bit = m >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j ^= bit;
        if (i < j) visit(i, j);
    }
}

// The twiddles of the stage of length len: cos and sin of theta = -+2 pi / len once,
// then w_0 = 1, w_{i+1} = w_i * (cos theta, sin theta); visit(i, w_re, w_im) for
// i < len/2 in order.
template <class Visit>
void for_each_stage_twiddle(std::size_t len, bool inverse, const Visit& visit) {
    double theta = kTwoPi / static_cast<double>(len);
    if (!inverse) theta = -theta;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    double w_re = 1.0;
    double w_im = 0.0;
    for (std::size_t i = 0; i < len / 2; ++i) {
        visit(i, w_re, w_im);
        const double next_re = w_re * c - w_im * s;
        const double next_im = w_re * s + w_im * c;
        w_re = next_re;
        w_im = next_im;
    }
}

// One butterfly: (a, b) becomes (a + w b, a - w b).
template <class V>
[[gnu::always_inline]] inline void butterfly(V& a_re, V& a_im, V& b_re, V& b_im, double wr, double wi) {
    const V u_re = a_re;
    const V u_im = a_im;
    const V v_re = b_re * wr - b_im * wi;
    const V v_im = b_re * wi + b_im * wr;
    a_re = u_re + v_re;
    a_im = u_im + v_im;
    b_re = u_re - v_re;
    b_im = u_im - v_im;
}

// In-place radix-2 butterflies; V is one frame (double) or several side by side (Lanes).
template <class V>
[[gnu::always_inline]] inline void radix2_butterflies(std::size_t m, const SwapList& swaps, const double* twiddle_re,
                                                      const double* twiddle_im, V* re, V* im) {
    for (const auto& [i, j] : swaps) {
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    }
    std::size_t stage_offset = 0;
    for (std::size_t len = 2; len <= m; len <<= 1) {
        const std::size_t half = len / 2;
        const double* w_re = twiddle_re + stage_offset;
        const double* w_im = twiddle_im + stage_offset;
        for (std::size_t s = 0; s < m; s += len) {
            for (std::size_t i = 0; i < half; ++i) {
                butterfly(re[s + i], im[s + i], re[s + i + half], im[s + i + half], w_re[i], w_im[i]);
            }
        }
        stage_offset += half;
    }
}

// The same transform of one frame without tables: every butterfly of a stage is
// independent of the others, so visiting them twiddle by twiddle instead of block by
// block gives the same values.
void radix2_butterflies_lean(std::size_t m, bool inverse, double* re, double* im) {
    for_each_bit_reversal_swap(m, [re, im](std::size_t i, std::size_t j) {
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    });
    for (std::size_t len = 2; len <= m; len <<= 1) {
        const std::size_t half = len / 2;
        for_each_stage_twiddle(len, inverse, [m, len, half, re, im](std::size_t i, double wr, double wi) {
            for (std::size_t s = 0; s < m; s += len) {
                butterfly(re[s + i], im[s + i], re[s + i + half], im[s + i + half], wr, wi);
            }
        });
    }
}

QUOREL_AVX2_CLONES
void radix2_butterflies_lanes(std::size_t m, const SwapList& swaps, const double* twiddle_re,
                              const double* twiddle_im, Lanes* re, Lanes* im) {
    radix2_butterflies(m, swaps, twiddle_re, twiddle_im, re, im);
}

template <std::size_t N>
using Count = std::integral_constant<std::size_t, N>;

// Calls tile(row_count, group_count, first_row, first_group) over rows x groups in
// tiles of two rows by two groups, then the odd group of each row pair, then the odd
// row; the counts are compile-time constants (Count<1> or Count<2>).
template <class Tile>
[[gnu::always_inline]] inline void in_tiles(std::size_t rows, std::size_t groups, const Tile& tile) {
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        std::size_t g = 0;
        for (; g + 2 <= groups; g += 2) tile(Count<2>{}, Count<2>{}, r, g);
        if (g < groups) tile(Count<2>{}, Count<1>{}, r, g);
    }
    if (r < rows) {
        for (std::size_t g = 0; g < groups; ++g) tile(Count<1>{}, Count<1>{}, r, g);
    }
}

// Bins k0 .. k0+KB-1 of lane groups g0 .. g0+GB-1 against the table: KB x GB sums of
// each kind held in registers, so that every frame value and table entry loaded serves
// several sums. Each sum still runs over the samples in increasing order from +0.0.
template <std::size_t KB, std::size_t GB>
[[gnu::always_inline]] inline void forward_sums_block(const double* cos_table, const double* sin_table,
                                                      std::size_t bins, std::size_t width, std::size_t k0,
                                                      std::size_t g0, const Lanes* frames, Lanes* out_re,
                                                      Lanes* out_im) {
    Lanes sum_re[KB][GB] = {};
    Lanes sum_im[KB][GB] = {};
    for (std::size_t j = 0; j < width; ++j) {
        Lanes sample[GB];
        for (std::size_t gb = 0; gb < GB; ++gb) sample[gb] = frames[(g0 + gb) * width + j];
        for (std::size_t kb = 0; kb < KB; ++kb) {
            const double c = cos_table[(k0 + kb) * width + j];
            const double s = sin_table[(k0 + kb) * width + j];
            for (std::size_t gb = 0; gb < GB; ++gb) {
                sum_re[kb][gb] += sample[gb] * c;
                sum_im[kb][gb] += sample[gb] * s;
            }
        }
    }
    for (std::size_t kb = 0; kb < KB; ++kb) {
        for (std::size_t gb = 0; gb < GB; ++gb) {
            out_re[(g0 + gb) * bins + k0 + kb] = sum_re[kb][gb];
            out_im[(g0 + gb) * bins + k0 + kb] = sum_im[kb][gb];
        }
    }
}

// Bins 0 .. bins-1 of `groups` lane groups of real frames of `width` samples, against a
// table of bins x width, in blocks of two bins by two groups (then the odd bin or group).
QUOREL_AVX2_CLONES
void forward_sums_lanes(const double* cos_table, const double* sin_table, std::size_t bins, std::size_t width,
                        std::size_t groups, const Lanes* frames, Lanes* out_re, Lanes* out_im) {
    in_tiles(bins, groups, [&](auto bins_in_tile, auto groups_in_tile, std::size_t k, std::size_t g)
                               __attribute__((always_inline)) {
        forward_sums_block<decltype(bins_in_tile)::value, decltype(groups_in_tile)::value>(
            cos_table, sin_table, bins, width, k, g, frames, out_re, out_im);
    });
}

// Samples j0 .. j0+JB-1 of lane groups g0 .. g0+GB-1 against the inverse table, JB x GB
// sums in registers; each sum runs over the bins in increasing order from +0.0.
template <std::size_t JB, std::size_t GB>
[[gnu::always_inline]] inline void inverse_sums_block(const double* cos_table, const double* sin_table,
                                                      std::size_t width, std::size_t m, std::size_t j0,
                                                      std::size_t g0, const Lanes* spec_re, const Lanes* spec_im,
                                                      Lanes* out) {
    Lanes sum_re[JB][GB] = {};
    for (std::size_t k = 0; k < m; ++k) {
        Lanes x_re[GB];
        Lanes x_im[GB];
        for (std::size_t gb = 0; gb < GB; ++gb) {
            x_re[gb] = spec_re[(g0 + gb) * m + k];
            x_im[gb] = spec_im[(g0 + gb) * m + k];
        }
        for (std::size_t jb = 0; jb < JB; ++jb) {
            const double c = cos_table[(j0 + jb) * m + k];
            const double s = sin_table[(j0 + jb) * m + k];
            for (std::size_t gb = 0; gb < GB; ++gb) sum_re[jb][gb] += x_re[gb] * c - x_im[gb] * s;
        }
    }
    const double divisor = static_cast<double>(m);
    for (std::size_t jb = 0; jb < JB; ++jb) {
        for (std::size_t gb = 0; gb < GB; ++gb) out[(g0 + gb) * width + j0 + jb] = sum_re[jb][gb] / divisor;
    }
}

// Real parts of samples 0 .. width-1 of the inverses of `groups` lane groups of m-point
// spectra, against a table of width x m, in blocks of two samples by two groups.
QUOREL_AVX2_CLONES
void inverse_sums_lanes(const double* cos_table, const double* sin_table, std::size_t width, std::size_t m,
                        std::size_t groups, const Lanes* spec_re, const Lanes* spec_im, Lanes* out) {
    in_tiles(width, groups, [&](auto samples_in_tile, auto groups_in_tile, std::size_t j, std::size_t g)
                                __attribute__((always_inline)) {
        inverse_sums_block<decltype(samples_in_tile)::value, decltype(groups_in_tile)::value>(
            cos_table, sin_table, width, m, j, g, spec_re, spec_im, out);
    });
}

}  // namespace

LaneBuffer::LaneBuffer(std::size_t n) : size_(n) {
    if (n == 0) return;
    const std::size_t bytes = checked_mul(n, sizeof(Lanes));
    data_ = static_cast<Lanes*>(::operator new(bytes, std::align_val_t{kLaneAlignment}));
    std::memset(static_cast<void*>(data_), 0, bytes);
}

LaneBuffer& LaneBuffer::operator=(LaneBuffer&& other) noexcept {
    LaneBuffer taken(std::move(other));  // releases the old storage when it goes
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    return *this;
}

LaneBuffer::~LaneBuffer() {
    if (data_ != nullptr) ::operator delete(static_cast<void*>(data_), std::align_val_t{kLaneAlignment});
}

Radix2Plan::Radix2Plan(std::size_t m, bool inverse, bool keep_tables)
    : m_(m), inverse_(inverse), keep_tables_(keep_tables), inverse_scale_(1.0 / static_cast<double>(m)) {
    if (!keep_tables) return;
    for_each_bit_reversal_swap(m, [this](std::size_t i, std::size_t j) {
        swaps_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    });
    // The same twiddle sequence serves every block of the stage and every frame.
    twiddle_re_.reserve(m);
    twiddle_im_.reserve(m);
    for (std::size_t len = 2; len <= m; len <<= 1) {
        for_each_stage_twiddle(len, inverse, [this](std::size_t, double w_re, double w_im) {
            twiddle_re_.push_back(w_re);
            twiddle_im_.push_back(w_im);
        });
    }
}

void Radix2Plan::run(double* re, double* im) const {
    if (!keep_tables_) {
        radix2_butterflies_lean(m_, inverse_, re, im);
        return;
    }
    radix2_butterflies(m_, swaps_, twiddle_re_.data(), twiddle_im_.data(), re, im);
}

void Radix2Plan::run(Lanes* re, Lanes* im) const {
    radix2_butterflies_lanes(m_, swaps_, twiddle_re_.data(), twiddle_im_.data(), re, im);
}

void complex_fft(std::vector<double>& re, std::vector<double>& im, bool inverse) {
    const std::size_t m = re.size();
    if (std::has_single_bit(m)) {
        const Radix2Plan plan(m, inverse);
        plan.run(re.data(), im.data());
        if (inverse) {
            const double scale = plan.scale();
            for (std::size_t i = 0; i < m; ++i) {
                re[i] *= scale;
                im[i] *= scale;
            }
        }
        return;
    }
    const double signed_two_pi = two_pi_sigma(inverse);
    std::vector<double> out_re = zeros<double>(m);
    std::vector<double> out_im = zeros<double>(m);
    for (std::size_t k = 0; k < m; ++k) {
        double sum_re = 0.0;
        double sum_im = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double angle = direct_angle(signed_two_pi, k, j, m);
            const double c = std::cos(angle);
            const double s = std::sin(angle);
            sum_re += re[j] * c - im[j] * s;
            sum_im += im[j] * c + re[j] * s;
        }
        if (inverse) {
            sum_re /= static_cast<double>(m);
            sum_im /= static_cast<double>(m);
        }
        out_re[k] = sum_re;
        out_im[k] = sum_im;
    }
    re = std::move(out_re);
    im = std::move(out_im);
}

// Forward, real frames -------------------------------------------------------------
//
// The direct sums skip the terms whose factor is an exact zero of the padded frame
// (the imaginary parts, and the samples from `width` on): such a term is a signed zero,
// and adding a signed zero leaves a sum that started at +0.0 unchanged bit for bit.

RealFrameForward::RealFrameForward(std::size_t m, std::size_t width, std::size_t table_budget_bytes,
                                   Interruption interrupt, FrameBatch batch)
    : m_(m), width_(width), bins_(m / 2 + 1), interrupt_(std::move(interrupt)) {
    if (batch == FrameBatch::single) {
        // A table would cost as much trigonometry as the frames it serves.
        if (std::has_single_bit(m)) {
            single_re_ = zeros<double>(m);
            single_im_ = zeros<double>(m);
            radix2_.emplace_back(m, false, false);
        } else {
            single_in_ = zeros<double>(width);
            single_re_ = zeros<double>(bins_);
            single_im_ = zeros<double>(bins_);
        }
        return;
    }
    plan_lanes(m, false, bins_, width_, table_budget_bytes, interrupt_, radix2_, buffer_re_, buffer_im_, cos_, sin_);
}

void RealFrameForward::run(const Lanes* frames, Lanes* out_re, Lanes* out_im, std::size_t groups,
                           std::size_t active) {
    if (!radix2_.empty()) {
        const Lanes zero = {};
        for (std::size_t g = 0; g < groups; ++g) {
            const Lanes* frame = frames + g * width_;
            for (std::size_t j = 0; j < width_; ++j) buffer_re_[j] = frame[j];
            for (std::size_t j = width_; j < m_; ++j) buffer_re_[j] = zero;
            for (std::size_t j = 0; j < m_; ++j) buffer_im_[j] = zero;
            radix2_.front().run(buffer_re_.data(), buffer_im_.data());
            for (std::size_t b = 0; b < bins_; ++b) {
                out_re[g * bins_ + b] = buffer_re_[b];
                out_im[g * bins_ + b] = buffer_im_[b];
            }
        }
    } else if (uses_table()) {
        forward_sums_lanes(cos_.data(), sin_.data(), bins_, width_, groups, frames, out_re, out_im);
    } else {
        direct_per_frame(frames, out_re, out_im, groups, active);
    }
    interrupt_.check();
}

void RealFrameForward::run_one() {
    if (!radix2_.empty()) {
        // The frame was written to the first width_ points of single_re_ (input()).
        std::fill(single_re_.begin() + static_cast<std::ptrdiff_t>(width_), single_re_.end(), 0.0);
        std::fill(single_im_.begin(), single_im_.end(), 0.0);
        radix2_.front().run(single_re_.data(), single_im_.data());
        return;
    }
    const auto sample = [this](std::size_t j) { return single_in_[j]; };
    for (std::size_t k = 0; k < bins_; ++k) {
        std::tie(single_re_[k], single_im_[k]) = direct_forward_bin(sample, k, width_, m_);
        interrupt_.check();
    }
}

void RealFrameForward::direct_per_frame(const Lanes* frames, Lanes* out_re, Lanes* out_im, std::size_t groups,
                                        std::size_t active) const {
    for (std::size_t i = 0; i < groups * bins_; ++i) {
        out_re[i] = Lanes{};
        out_im[i] = Lanes{};
    }
    for (std::size_t f = 0; f < active; ++f) {
        const std::size_t g = f / kLanes;
        const std::size_t l = f % kLanes;
        const Lanes* frame = frames + g * width_;
        const auto sample = [frame, l](std::size_t j) { return frame[j][l]; };
        for (std::size_t k = 0; k < bins_; ++k) {
            const auto [re, im] = direct_forward_bin(sample, k, width_, m_);
            out_re[g * bins_ + k][l] = re;
            out_im[g * bins_ + k][l] = im;
            interrupt_.check();
        }
    }
}

// Inverse, Hermitian spectra --------------------------------------------------------

HermitianFrameInverse::HermitianFrameInverse(std::size_t m, std::size_t width, std::size_t table_budget_bytes,
                                             Interruption interrupt, FrameBatch batch)
    : m_(m), width_(width), bins_(m / 2 + 1), interrupt_(std::move(interrupt)) {
    if (batch == FrameBatch::single) {
        // A table would cost as much trigonometry as the frames it serves.
        single_re_ = zeros<double>(m);
        single_im_ = zeros<double>(m);
        if (std::has_single_bit(m)) {
            radix2_.emplace_back(m, true, false);
        } else {
            single_out_ = zeros<double>(width);
        }
        return;
    }
    plan_lanes(m, true, width_, m_, table_budget_bytes, interrupt_, radix2_, buffer_re_, buffer_im_, cos_, sin_);
}

void HermitianFrameInverse::complete(const Lanes* spec_re, const Lanes* spec_im, Lanes* re, Lanes* im) const {
    complete_hermitian(spec_re, spec_im, re, im, bins_, m_);
}

void HermitianFrameInverse::run_one() {
    double* re = single_re_.data();
    double* im = single_im_.data();
    complete_hermitian<double>(re, im, re, im, bins_, m_);
    if (!radix2_.empty()) {
        const double scale = radix2_.front().scale();
        radix2_.front().run(re, im);
        for (std::size_t j = 0; j < width_; ++j) re[j] = re[j] * scale;
        return;
    }
    const auto bin = [re, im](std::size_t k) { return std::pair<double, double>(re[k], im[k]); };
    for (std::size_t j = 0; j < width_; ++j) {
        single_out_[j] = direct_inverse_sample(bin, j, m_);
        interrupt_.check();
    }
}

void HermitianFrameInverse::run(const Lanes* spec_re, const Lanes* spec_im, Lanes* out, std::size_t groups,
                                std::size_t active) {
    if (!radix2_.empty()) {
        const double scale = radix2_.front().scale();
        for (std::size_t g = 0; g < groups; ++g) {
            complete(spec_re + g * bins_, spec_im + g * bins_, buffer_re_.data(), buffer_im_.data());
            radix2_.front().run(buffer_re_.data(), buffer_im_.data());
            for (std::size_t j = 0; j < width_; ++j) out[g * width_ + j] = buffer_re_[j] * scale;
        }
        return;
    }
    // The direct sums read the completed spectra of all groups at once.
    if (buffer_re_.size() < checked_mul(groups, m_)) {
        buffer_re_ = LaneBuffer(groups * m_);
        buffer_im_ = LaneBuffer(groups * m_);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        complete(spec_re + g * bins_, spec_im + g * bins_, buffer_re_.data() + g * m_, buffer_im_.data() + g * m_);
    }
    if (uses_table()) {
        inverse_sums_lanes(cos_.data(), sin_.data(), width_, m_, groups, buffer_re_.data(), buffer_im_.data(), out);
    } else {
        direct_per_frame(out, groups, active);
    }
    interrupt_.check();
}

void HermitianFrameInverse::direct_per_frame(Lanes* out, std::size_t groups, std::size_t active) const {
    for (std::size_t i = 0; i < groups * width_; ++i) out[i] = Lanes{};
    for (std::size_t f = 0; f < active; ++f) {
        const std::size_t g = f / kLanes;
        const std::size_t l = f % kLanes;
        const Lanes* x_re = buffer_re_.data() + g * m_;
        const Lanes* x_im = buffer_im_.data() + g * m_;
        const auto bin = [x_re, x_im, l](std::size_t k) { return std::pair<double, double>(x_re[k][l], x_im[k][l]); };
        for (std::size_t j = 0; j < width_; ++j) {
            out[g * width_ + j][l] = direct_inverse_sample(bin, j, m_);
            interrupt_.check();
        }
    }
}

}  // namespace quorel
