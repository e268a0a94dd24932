#include "linalg/deflated_matrix.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "linalg/simd.hpp"

namespace quorel {

namespace {

// Row and column blocks are at most this wide; the series and the terms carry as many
// zeros after their values, so that a block overhanging the matrix reads defined memory.
// The overhanging lanes are computed and dropped.
constexpr std::size_t kMaxBlock = 32;

// Removed terms up to which recomputing the entries in the products beats streaming the
// stored matrix from beyond the core's own cache (several MB for the sizes where the
// difference matters), as measured for each variant; the products are compiled for every
// count up to the largest.
template <class V>
constexpr std::size_t kRecomputedTerms = kVectorLanes<V> == 8 ? 4 : kVectorLanes<V> == 4 ? 3 : 1;
constexpr std::size_t kMaxRecomputedTerms = kRecomputedTerms<f64x8>;

// The series form of W: row r = c * window + i is series + c * stride + i, less the terms.
struct SeriesForm {
    const double* series;
    std::size_t stride;
    std::size_t channels;
    std::size_t window;
    std::size_t cols;
    const double* scales;  // term d: sigma * u at scales + d * scale_stride
    std::size_t scale_stride;
    const double* rights;  // term d: v at rights + d * right_stride
    std::size_t right_stride;
};

// G * lanes consecutive values of each of D terms (term d at first + d * stride) into
// registers; one spare row keeps the array valid when D is 0.
template <class V, std::size_t D, std::size_t G>
[[gnu::always_inline]] inline void load_terms(V (&into)[D + 1][G], const double* first, std::size_t stride) {
    for (std::size_t d = 0; d < D; ++d) {
        for (std::size_t g = 0; g < G; ++g) load(into[d][g], first + d * stride + kVectorLanes<V> * g);
    }
}

// Rows r .. r + G * lanes - 1 of one channel (the first starting at `first`) times v,
// with D removed terms: every row its own lane and sum, entries rebuilt column by column.
template <class V, std::size_t D, std::size_t G>
[[gnu::always_inline]] inline void row_block_times(const SeriesForm& w, const double* first, std::size_t r,
                                                   const double* v, double* out) {
    V scale[D + 1][G];
    load_terms<V, D, G>(scale, w.scales + r, w.scale_stride);
    V sum[G] = {};
    for (std::size_t j = 0; j < w.cols; ++j) {
        V x[G];
        for (std::size_t g = 0; g < G; ++g) load(x[g], first + kVectorLanes<V> * g + j);
        for (std::size_t d = 0; d < D; ++d) {
            const double right = w.rights[d * w.right_stride + j];
            for (std::size_t g = 0; g < G; ++g) x[g] = x[g] - scale[d][g] * right;
        }
        const double vj = v[j];
        for (std::size_t g = 0; g < G; ++g) sum[g] = sum[g] + x[g] * vj;
    }
    for (std::size_t g = 0; g < G; ++g) store(out + kVectorLanes<V> * g, sum[g]);
}

// Columns j0 .. j0 + G * lanes - 1 of W^T u with D removed terms: every column its own
// lane and sum, over the rows in order.
template <class V, std::size_t D, std::size_t G>
[[gnu::always_inline]] inline void column_block_transposed_times(const SeriesForm& w, std::size_t j0,
                                                                 const double* u, double* out) {
    V right[D + 1][G];
    load_terms<V, D, G>(right, w.rights + j0, w.right_stride);
    V sum[G] = {};
    for (std::size_t c = 0; c < w.channels; ++c) {
        const double* first = w.series + c * w.stride + j0;
        for (std::size_t i = 0, r = c * w.window; i < w.window; ++i, ++r) {
            V x[G];
            for (std::size_t g = 0; g < G; ++g) load(x[g], first + i + kVectorLanes<V> * g);
            for (std::size_t d = 0; d < D; ++d) {
                const double scale = w.scales[d * w.scale_stride + r];
                for (std::size_t g = 0; g < G; ++g) x[g] = x[g] - scale * right[d][g];
            }
            const double ur = u[r];
            for (std::size_t g = 0; g < G; ++g) sum[g] = sum[g] + x[g] * ur;
        }
    }
    for (std::size_t g = 0; g < G; ++g) store(out + kVectorLanes<V> * g, sum[g]);
}

template <std::size_t N>
using Count = std::integral_constant<std::size_t, N>;

// Calls block(groups, k, out + k) over `count` outputs in blocks of G vectors of lanes,
// then single vectors; a last, partial vector goes through a scratch array. Short
// channels thus waste fewer than `lanes` lanes.
template <std::size_t G, std::size_t lanes, class Block>
[[gnu::always_inline]] inline void in_blocks(std::size_t count, double* out, const Block& block) {
    static_assert(G * lanes <= kMaxBlock);
    std::size_t k = 0;
    for (; k + G * lanes <= count; k += G * lanes) block(Count<G>{}, k, out + k);
    for (; k + lanes <= count; k += lanes) block(Count<1>{}, k, out + k);
    if (k < count) {
        double scratch[lanes];
        block(Count<1>{}, k, scratch);
        std::copy_n(scratch, count - k, out + k);
    }
}

// Vectors per block: two, and at least eight sums, so that enough independent chains of
// additions keep the adders busy and the terms' vectors still fit in registers; twice
// that with no removed term, where additions are all the work there is.
template <class V, std::size_t D>
constexpr std::size_t kGroups = std::max<std::size_t>(2, 8 / kVectorLanes<V>) * (D == 0 ? 2 : 1);

template <class V, std::size_t D>
[[gnu::always_inline]] inline void series_times_with(const SeriesForm& w, const double* v, double* out) {
    for (std::size_t c = 0; c < w.channels; ++c) {
        const double* series = w.series + c * w.stride;
        const std::size_t r0 = c * w.window;
        in_blocks<kGroups<V, D>, kVectorLanes<V>>(
            w.window, out + r0, [&](auto groups, std::size_t i, double* block_out) __attribute__((always_inline)) {
                row_block_times<V, D, decltype(groups)::value>(w, series + i, r0 + i, v, block_out);
            });
    }
}

template <class V, std::size_t D>
[[gnu::always_inline]] inline void series_transposed_times_with(const SeriesForm& w, const double* u, double* out) {
    in_blocks<kGroups<V, D>, kVectorLanes<V>>(
        w.cols, out, [&](auto groups, std::size_t j, double* block_out) __attribute__((always_inline)) {
            column_block_transposed_times<V, D, decltype(groups)::value>(w, j, u, block_out);
        });
}

// One compiled variant per number of removed terms, chosen at run time.
template <class V, bool Transposed>
[[gnu::always_inline]] inline void series_product(const SeriesForm& w, std::size_t terms, const double* x,
                                                  double* out) {
    static_assert(kMaxRecomputedTerms == 4);
    const auto with = [&](auto terms_count) __attribute__((always_inline)) {
        constexpr std::size_t D = decltype(terms_count)::value;
        if constexpr (Transposed) {
            series_transposed_times_with<V, D>(w, x, out);
        } else {
            series_times_with<V, D>(w, x, out);
        }
    };
    switch (terms) {
        case 0: with(Count<0>{}); break;
        case 1: with(Count<1>{}); break;
        case 2: with(Count<2>{}); break;
        case 3: with(Count<3>{}); break;
        default: with(Count<4>{}); break;
    }
}

// Whether every row of each of `channels` equal blocks is the row above it shifted left
// by one column, bit for bit.
bool rows_are_shifted(const Matrix& w, std::size_t channels) {
    if (channels == 0 || w.rows() == 0 || w.cols() == 0 || w.rows() % channels != 0) return false;
    const std::size_t window = w.rows() / channels;
    const std::size_t bytes = (w.cols() - 1) * sizeof(double);
    for (std::size_t r = 0; r < w.rows(); ++r) {
        if (r % window != 0 && std::memcmp(w.row(r), w.row(r - 1) + 1, bytes) != 0) return false;
    }
    return true;
}

}  // namespace

DeflatedMatrix::DeflatedMatrix(Matrix w, std::size_t channels, VectorUnits units)
    : stored_(std::move(w)), units_(units) {
    // The variant the products will run decides how many terms are worth recomputing.
    with_widest_vector_units(units_, [this](auto lanes) __attribute__((always_inline)) {
        max_recomputed_terms_ = kRecomputedTerms<typename decltype(lanes)::type>;
    });
    if (!rows_are_shifted(stored_, channels)) return;
    recomputed_ = true;
    channels_ = channels;
    window_ = rows() / channels;
    const std::size_t length = window_ + cols() - 1;
    series_stride_ = length + kMaxBlock;
    series_.assign(checked_mul(channels, series_stride_), 0.0);
    for (std::size_t c = 0; c < channels; ++c) {
        double* series = series_.data() + c * series_stride_;
        std::copy_n(stored_.row(c * window_), cols(), series);
        for (std::size_t i = 1; i < window_; ++i) series[cols() - 1 + i] = stored_(c * window_ + i, cols() - 1);
    }
    scale_stride_ = rows() + kMaxBlock;
    right_stride_ = cols() + kMaxBlock;
}

void DeflatedMatrix::times(std::span<const double> v, std::span<double> out) const {
    if (recomputed_) return recomputed_product(false, v.data(), out.data());
    matvec_into(stored_, v, out, units_);
}

void DeflatedMatrix::transposed_times(std::span<const double> u, std::span<double> out) const {
    if (recomputed_) return recomputed_product(true, u.data(), out.data());
    matvec_transposed_into(stored_, u, out, units_);
}

void DeflatedMatrix::recomputed_product(bool transposed, const double* x, double* out) const {
    const SeriesForm form{series_.data(), series_stride_, channels_,     window_,      cols(),
                          scales_.data(), scale_stride_,  rights_.data(), right_stride_};
    with_widest_vector_units(units_, [&](auto lanes) __attribute__((always_inline)) {
        using V = typename decltype(lanes)::type;
        if (transposed) {
            series_product<V, true>(form, sigmas_.size(), x, out);
        } else {
            series_product<V, false>(form, sigmas_.size(), x, out);
        }
    });
}

void DeflatedMatrix::remove_then_times(double sigma, std::span<const double> u, std::span<const double> v,
                                       std::span<const double> next, std::span<double> out) {
    if (!recomputed_) {
        const RankOneTerm term{sigma, u, v};
        return deflate_then_matvec(stored_, std::span<const RankOneTerm>(&term, 1), next, out, units_);
    }
    sigmas_.push_back(sigma);
    lefts_.insert(lefts_.end(), u.begin(), u.end());
    const std::size_t d = sigmas_.size() - 1;
    scales_.resize(scales_.size() + scale_stride_, 0.0);
    for (std::size_t i = 0; i < rows(); ++i) scales_[d * scale_stride_ + i] = sigma * u[i];
    rights_.resize(rights_.size() + right_stride_, 0.0);
    std::copy(v.begin(), v.end(), rights_.begin() + static_cast<std::ptrdiff_t>(d * right_stride_));
    if (sigmas_.size() <= max_recomputed_terms_) return times(next, out);

    // Too many terms to recompute: the stored matrix takes them all, in order of removal.
    std::vector<RankOneTerm> terms;
    for (std::size_t k = 0; k < sigmas_.size(); ++k) {
        terms.push_back({sigmas_[k], std::span<const double>(lefts_).subspan(k * rows(), rows()),
                         std::span<const double>(rights_).subspan(k * right_stride_, cols())});
    }
    deflate_then_matvec(stored_, terms, next, out, units_);
    recomputed_ = false;
    series_ = {};
    sigmas_ = {};
    lefts_ = {};
    scales_ = {};
    rights_ = {};
}

}  // namespace quorel
