/*
 * Dense kernels for a trajectory-matrix decomposition. They build lagged-copy (trajectory)
 * matrices from one series or from the channels of a matrix, multiply them by vectors in both
 * orientations, subtract rank-one terms, and turn a rank-one term back into a series by averaging
 * its anti-diagonals. Each public product picks its vector width at run time through
 * with_vector_units, which calls the lane templates with a vector type V. The kernels keep each
 * output's additions in the order of a plain loop, so blocking and vector width change only how
 * the work is grouped. deflate_then_matvec interleaves deflation with the next product so each
 * block of rows is deflated and then multiplied while it is still in cache.
 */
#include "linalg/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "linalg/simd.hpp"

namespace quorel {

namespace {

// normalize treats a vector whose norm is at or below this as zero and leaves it unchanged instead
// of dividing by a tiny number.
constexpr double kNormFloor = 2.220446049250313e-16;  // 2^-52

// out[0 .. n) = x * a + out, elementwise; the caller guarantees out and x do not overlap.
template <class V>
[[gnu::always_inline]] inline void axpy(double a, const double* __restrict x, double* __restrict out,
                                        std::size_t n) {
    constexpr std::size_t lanes = kVectorLanes<V>;
    std::size_t j = 0;
    // Unrolled by two vectors, with a scalar tail: with lanes = 4 and n = 11 the vector loop
    // covers j = 0..7 and the tail covers 8..10.
    for (; j + 2 * lanes <= n; j += 2 * lanes) {
        V x0, x1, o0, o1;
        load(x0, x + j);
        load(x1, x + j + lanes);
        load(o0, out + j);
        load(o1, out + j + lanes);
        store(out + j, x0 * a + o0);
        store(out + j + lanes, x1 * a + o1);
    }
    for (; j < n; ++j) out[j] = x[j] * a + out[j];
}

// The elements j .. j + lanes - 1 of `lanes` rows regrouped by column: col[t] holds
// element j + t of every row, row l in lane l.
[[gnu::always_inline]] inline void transpose(const f64x2 (&row)[2], f64x2 (&col)[2]) {
    // With rows r0 and r1: col[0] = {r0[0], r1[0]} and col[1] = {r0[1], r1[1]}.
    col[0] = __builtin_shufflevector(row[0], row[1], 0, 2);
    col[1] = __builtin_shufflevector(row[0], row[1], 1, 3);
}

[[gnu::always_inline]] inline void transpose(const f64x4 (&row)[4], f64x4 (&col)[4]) {
    // Pairs of rows are interleaved first: even01 = {r0[0], r1[0], r0[2], r1[2]}. Halves of these
    // are then joined, so col[0] = {r0[0], r1[0], r2[0], r3[0]} and col[2] = {r0[2], r1[2], r2[2],
    // r3[2]}.
    const f64x4 even01 = __builtin_shufflevector(row[0], row[1], 0, 4, 2, 6);
    const f64x4 odd01 = __builtin_shufflevector(row[0], row[1], 1, 5, 3, 7);
    const f64x4 even23 = __builtin_shufflevector(row[2], row[3], 0, 4, 2, 6);
    const f64x4 odd23 = __builtin_shufflevector(row[2], row[3], 1, 5, 3, 7);
    col[0] = __builtin_shufflevector(even01, even23, 0, 1, 4, 5);
    col[1] = __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5);
    col[2] = __builtin_shufflevector(even01, even23, 2, 3, 6, 7);
    col[3] = __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7);
}

// Rows first .. first + 7 of X times v, into out[0 .. 8). Each row has its own accumulator,
// one lane of a vector, and receives its products for j = 0, 1, 2, ... in order; eight
// independent chains of additions keep the loop limited by memory rather than by addition
// latency.
template <class V>
[[gnu::always_inline]] inline void matvec_eight_rows(const Matrix& x, const double* __restrict v, std::size_t first,
                                                     double* __restrict out) {
    constexpr std::size_t lanes = kVectorLanes<V>;
    // With two lanes there are four vectors of sums and with four lanes there are two. Lane l of
    // vector g accumulates row first + g * lanes + l.
    constexpr std::size_t groups = 8 / lanes;
    const std::size_t cols = x.cols();
    const double* __restrict row[8];
    for (std::size_t k = 0; k < 8; ++k) row[k] = x.row(first + k);
    V sum[groups] = {};
    std::size_t j = 0;
    for (; j + lanes <= cols; j += lanes) {
        for (std::size_t g = 0; g < groups; ++g) {
            V by_row[lanes];
            V by_column[lanes];
            for (std::size_t l = 0; l < lanes; ++l) load(by_row[l], row[g * lanes + l] + j);
            transpose(by_row, by_column);
            // After the transpose, by_column[t] holds element j + t of the group's rows. Scaling
            // it by the scalar v[j + t] adds each row's products in increasing j.
            for (std::size_t t = 0; t < lanes; ++t) sum[g] = sum[g] + by_column[t] * v[j + t];
        }
    }
    // These are the columns left when cols is not a multiple of lanes. Each is gathered lane by
    // lane.
    for (; j < cols; ++j) {
        for (std::size_t g = 0; g < groups; ++g) {
            V column;
            for (std::size_t l = 0; l < lanes; ++l) column[l] = row[g * lanes + l][j];
            sum[g] = sum[g] + column * v[j];
        }
    }
    // Writes exactly eight values, so out needs room for eight.
    for (std::size_t g = 0; g < groups; ++g) store(out + g * lanes, sum[g]);
}

// Adds in the same order as one lane of matvec_eight_rows, so rows outside the blocks of eight sum
// alike.
inline double row_dot(const double* __restrict r, const double* __restrict v, std::size_t cols) {
    double s = 0.0;
    for (std::size_t j = 0; j < cols; ++j) s = s + r[j] * v[j];
    return s;
}

// X[i][j] -= (sigma * u[i]) * v[j] for rows first .. last - 1.
template <class V>
[[gnu::always_inline]] inline void deflate_rows(Matrix& x, double sigma, const double* u,
                                                const double* __restrict v, std::size_t first, std::size_t last) {
    const std::size_t cols = x.cols();
    for (std::size_t i = first; i < last; ++i) {
        double* __restrict r = x.row(i);
        // The subtracted product is formed as (sigma * u[i]) * v[j], the same grouping in the
        // vector loop and in the tail.
        const double scale = sigma * u[i];
        std::size_t j = 0;
        for (; j + kVectorLanes<V> <= cols; j += kVectorLanes<V>) {
            V a, b;
            load(a, r + j);
            load(b, v + j);
            store(r + j, a - scale * b);
        }
        for (; j < cols; ++j) r[j] = r[j] - scale * v[j];
    }
}

// matvec_into in lanes of V.
template <class V>
[[gnu::always_inline]] inline void matvec_lanes(const Matrix& x, const double* v, double* out) {
    // Rows are independent, so they are taken from the last to the first: the power
    // iteration alternates this product with matvec_transposed, which ends on the last
    // rows, so each sweep starts on the part of the matrix that is still in cache.
    const std::size_t rows = x.rows();
    // For rows = 21, blocked = 16. Rows 20 down to 16 are done one by one, then rows 8..15 and
    // 0..7 as blocks.
    const std::size_t blocked = rows - rows % 8;
    // The decrement sits inside the loop so the unsigned index never goes below zero.
    for (std::size_t i = rows; i > blocked;) {
        --i;
        out[i] = row_dot(x.row(i), v, x.cols());
    }
    // The test i >= 8 ends the loop after the block at row 0, before the unsigned index could
    // wrap.
    for (std::size_t i = blocked; i >= 8; i -= 8) matvec_eight_rows<V>(x, v, i - 8, out + i - 8);
}

// matvec_transposed_into in lanes of V.
template <class V>
[[gnu::always_inline]] inline void matvec_transposed_lanes(const Matrix& x, const double* u, double* __restrict o) {
    constexpr std::size_t lanes = kVectorLanes<V>;
    const std::size_t rows = x.rows();
    const std::size_t cols = x.cols();
    // out is zeroed first because every row is added into it.
    std::fill(o, o + cols, 0.0);
    // Four rows per sweep over out: out[j] still receives row i, then i + 1, ... in
    // order, but is loaded and stored once per four rows.
    std::size_t i = 0;
    // With rows = 10, rows 0..7 go in two sweeps of four and rows 8 and 9 are handled singly
    // below.
    for (; i + 4 <= rows; i += 4) {
        const double* __restrict r0 = x.row(i);
        const double* __restrict r1 = x.row(i + 1);
        const double* __restrict r2 = x.row(i + 2);
        const double* __restrict r3 = x.row(i + 3);
        const double u0 = u[i], u1 = u[i + 1], u2 = u[i + 2], u3 = u[i + 3];
        std::size_t j = 0;
        for (; j + lanes <= cols; j += lanes) {
            V acc, a0, a1, a2, a3;
            load(acc, o + j);
            load(a0, r0 + j);
            load(a1, r1 + j);
            load(a2, r2 + j);
            load(a3, r3 + j);
            acc = a0 * u0 + acc;
            acc = a1 * u1 + acc;
            acc = a2 * u2 + acc;
            acc = a3 * u3 + acc;
            store(o + j, acc);
        }
        for (; j < cols; ++j) {
            double acc = o[j];
            acc = r0[j] * u0 + acc;
            acc = r1[j] * u1 + acc;
            acc = r2[j] * u2 + acc;
            acc = r3[j] * u3 + acc;
            o[j] = acc;
        }
    }
    // The rows % 4 leftover rows, still added in increasing row order.
    for (; i < rows; ++i) {
        const double* __restrict r = x.row(i);
        const double ui = u[i];
        std::size_t j = 0;
        for (; j + lanes <= cols; j += lanes) {
            V acc, a;
            load(acc, o + j);
            load(a, r + j);
            store(o + j, a * ui + acc);
        }
        for (; j < cols; ++j) o[j] = r[j] * ui + o[j];
    }
}

}  // namespace

double dot(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) throw std::invalid_argument("dot: vector size mismatch.");
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
    return s;
}

Buffer<double> subtract_vectors(std::span<const double> a, std::span<const double> b, std::span<const double> c) {
    if (b.size() != a.size() || c.size() != a.size()) throw std::invalid_argument("subtract_vectors: size mismatch.");
    Buffer<double> r = output_buffer<double>(a.size());
    // Evaluated as (a - b) - c for each element.
    for (std::size_t i = 0; i < a.size(); ++i) r[i] = (a[i] - b[i]) - c[i];
    return r;
}

double norm(std::span<const double> a) {
    double s = 0.0;
    for (const double x : a) s = s + x * x;
    return std::sqrt(s);
}

void normalize(std::span<double> a) {
    const double n = norm(a);
    // Leaves a zero or near-zero vector as it is.
    if (n <= kNormFloor) return;
    for (double& x : a) x = x / n;
}

void matvec_into(const Matrix& x, std::span<const double> v, std::span<double> out, VectorUnits units) {
    with_vector_units(units, [&](auto lanes) __attribute__((always_inline)) {
        // Reads cols entries of v and writes rows entries of out.
        matvec_lanes<typename decltype(lanes)::type>(x, v.data(), out.data());
    });
}

void matvec_transposed_into(const Matrix& x, std::span<const double> u, std::span<double> out, VectorUnits units) {
    with_vector_units(units, [&](auto lanes) __attribute__((always_inline)) {
        // Reads rows entries of u and writes cols entries of out.
        matvec_transposed_lanes<typename decltype(lanes)::type>(x, u.data(), out.data());
    });
}

Matrix trajectory_matrix(std::span<const double> y, std::size_t window) {
    // Needs 1 <= window <= y.size(), because the size arithmetic is unsigned. Row i is y[i .. i +
    // k), so x(i, j) = y[i + j]. For a length of 5 and window 2, k = 4.
    const std::size_t k = y.size() - window + 1;
    Matrix x(window, k);
    for (std::size_t i = 0; i < window; ++i) std::copy_n(y.data() + i, k, x.row(i));
    return x;
}

Matrix stacked_trajectory_matrix(const Matrix& y, std::size_t window) {
    const std::size_t n = y.rows();
    const std::size_t channels = y.cols();
    const std::size_t k = n - window + 1;
    // Channel c takes rows c * window .. c * window + window - 1, each block laid out as in
    // trajectory_matrix.
    Matrix x(checked_mul(channels, window), k);
    Series channel = output_buffer<double>(n);
    for (std::size_t c = 0; c < channels; ++c) {
        // The channel is copied out of its column into a contiguous series so that rows can be
        // copied with copy_n.
        for (std::size_t t = 0; t < n; ++t) channel[t] = y(t, c);
        for (std::size_t i = 0; i < window; ++i) std::copy_n(channel.data() + i, k, x.row(c * window + i));
    }
    return x;
}

void deflate(Matrix& x, double sigma, std::span<const double> u, std::span<const double> v) {
    // Uses two-lane vectors whatever the machine's vector units are.
    deflate_rows<f64x2>(x, sigma, u.data(), v.data(), 0, x.rows());
}

void deflate_then_matvec(Matrix& x, double sigma, std::span<const double> u, std::span<const double> v,
                         std::span<const double> next, std::span<double> out) {
    const RankOneTerm term{sigma, u, v};
    // The single term is passed through the multi-term overload with its default vector units.
    deflate_then_matvec(x, std::span<const RankOneTerm>(&term, 1), next, out);
}

void deflate_then_matvec(Matrix& x, std::span<const RankOneTerm> terms, std::span<const double> next,
                         std::span<double> out, VectorUnits units) {
    with_vector_units(units, [&](auto lanes) __attribute__((always_inline)) {
        using V = typename decltype(lanes)::type;
        // Eight rows at a time: deflated by every term, then multiplied while they are
        // still in cache.
        const std::size_t rows = x.rows();
        std::size_t i = 0;
        for (; i + 8 <= rows; i += 8) {
            // Every term is subtracted, in the order given, before the block is multiplied. out[i]
            // therefore comes from the fully deflated row i.
            for (const RankOneTerm& t : terms) deflate_rows<V>(x, t.sigma, t.u.data(), t.v.data(), i, i + 8);
            matvec_eight_rows<V>(x, next.data(), i, out.data() + i);
        }
        // The rows % 8 leftover rows, deflated and multiplied one at a time.
        for (; i < rows; ++i) {
            for (const RankOneTerm& t : terms) deflate_rows<V>(x, t.sigma, t.u.data(), t.v.data(), i, i + 1);
            out[i] = row_dot(x.row(i), next.data(), x.cols());
        }
    });
}

void diagonal_average_into(double sigma, std::span<const double> u, std::span<const double> v,
                           std::span<double> out, VectorUnits units) {
    const std::size_t n = out.size();
    const std::size_t p = u.size();
    const std::size_t q = v.size();
    std::fill(out.begin(), out.end(), 0.0);
    // With an empty u or v the result is all zeros.
    if (p == 0 || q == 0) return;
    // Row i adds its products to out[i .. i + q): every out[t] accumulates over i in
    // increasing order, one product per row, as in the plain double loop.
    with_vector_units(units, [&](auto lanes) __attribute__((always_inline)) {
        for (std::size_t i = 0; i < p && i < n; ++i) {
            // Row i adds sigma * u[i] * v[j] to out[i + j], clipped so that i + j < n.
            axpy<typename decltype(lanes)::type>(sigma * u[i], v.data(), out.data() + i, std::min(q, n - i));
        }
    });
    // Pairs (i, j) with i + j = t: i runs from max(0, t - q + 1) to min(t, p - 1).
    const std::size_t reach = std::min(n, p + q - 1);
    for (std::size_t t = 0; t < reach; ++t) {
        const std::size_t first = t + 1 > q ? t + 1 - q : 0;
        const std::size_t last = std::min(t, p - 1);
        // For p = 3 and q = 4 the divisors are 1, 2, 3, 3, 2, 1 for t = 0..5. At t = 4, for
        // example, i runs over 1..2.
        out[t] = out[t] / static_cast<double>(last - first + 1);
    }
}

Series diagonal_average(double sigma, std::span<const double> u, std::span<const double> v, std::size_t n) {
    Series out = output_buffer<double>(n);
    diagonal_average_into(sigma, u, v, out);
    return out;
}

void diagonal_average_into_column(double sigma, std::span<const double> u, std::span<const double> v,
                                  std::size_t n, std::size_t channel, Matrix& target) {
    const Series column = diagonal_average(sigma, u, v, n);
    // target needs at least n rows and a column at index channel.
    for (std::size_t t = 0; t < n; ++t) target(t, channel) = column[t];
}

Buffer<double> sum_selected(std::span<const double> components, std::size_t component_size,
                            const std::vector<std::int32_t>& indices) {
    Buffer<double> total = zero_buffer<double>(component_size);
    // An empty component size returns an empty buffer and also avoids dividing by zero on the next
    // line.
    if (component_size == 0) return total;
    const std::size_t count = components.size() / component_size;
    for (const std::int32_t index : indices) {
        // Indices outside the whole components held in `components` are skipped. A repeated index
        // is added once per occurrence.
        if (index < 0 || static_cast<std::size_t>(index) >= count) continue;
        const double* component = components.data() + static_cast<std::size_t>(index) * component_size;
        for (std::size_t t = 0; t < component_size; ++t) total[t] = total[t] + component[t];
    }
    return total;
}

Series channel_mean(const Matrix& c) {
    const std::size_t channels = c.cols();
    Series mean = output_buffer<double>(c.rows());
    for (std::size_t t = 0; t < c.rows(); ++t) {
        const double* row = c.row(t);
        double s = 0.0;
        for (std::size_t k = 0; k < channels; ++k) s = s + row[k];
        // Each row's channels are summed left to right and then divided by the channel count.
        mean[t] = s / static_cast<double>(channels);
    }
    return mean;
}

}  // namespace quorel
