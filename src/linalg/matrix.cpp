#include "linalg/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "linalg/simd.hpp"

namespace quorel {

namespace {

constexpr double kNormFloor = 2.220446049250313e-16;  // 2^-52

// out[0 .. n) = x * a + out, elementwise; the caller guarantees out and x do not overlap.
inline void axpy(double a, const double* __restrict x, double* __restrict out, std::size_t n) {
    const f64x2 a2 = splat(a);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        store2(out + j, load2(x + j) * a2 + load2(out + j));
        store2(out + j + 2, load2(x + j + 2) * a2 + load2(out + j + 2));
    }
    for (; j < n; ++j) out[j] = x[j] * a + out[j];
}

// {a[0], b[0]} and {a[1], b[1]}: two rows' consecutive elements regrouped by column.
inline f64x2 low_pair(f64x2 a, f64x2 b) { return __builtin_shufflevector(a, b, 0, 2); }
inline f64x2 high_pair(f64x2 a, f64x2 b) { return __builtin_shufflevector(a, b, 1, 3); }

// Rows first .. first + 7 of X times v, into out[0 .. 8). Each row has its own accumulator, one lane of a
// pair, and receives its products for j = 0, 1, 2, ... in order; eight independent
// chains of additions keep the loop limited by memory rather than by addition latency.
inline void matvec_eight_rows(const Matrix& x, const double* __restrict v, std::size_t first,
                              double* __restrict out) {
    const std::size_t cols = x.cols();
    const double* __restrict r0 = x.row(first);
    const double* __restrict r1 = x.row(first + 1);
    const double* __restrict r2 = x.row(first + 2);
    const double* __restrict r3 = x.row(first + 3);
    const double* __restrict r4 = x.row(first + 4);
    const double* __restrict r5 = x.row(first + 5);
    const double* __restrict r6 = x.row(first + 6);
    const double* __restrict r7 = x.row(first + 7);
    f64x2 s01 = splat(0.0), s23 = splat(0.0), s45 = splat(0.0), s67 = splat(0.0);
    std::size_t j = 0;
    for (; j + 2 <= cols; j += 2) {
        const f64x2 vv = load2(v + j);
        const f64x2 v0 = __builtin_shufflevector(vv, vv, 0, 0);
        const f64x2 v1 = __builtin_shufflevector(vv, vv, 1, 1);
        f64x2 a = load2(r0 + j), b = load2(r1 + j);
        s01 = s01 + low_pair(a, b) * v0;
        s01 = s01 + high_pair(a, b) * v1;
        a = load2(r2 + j), b = load2(r3 + j);
        s23 = s23 + low_pair(a, b) * v0;
        s23 = s23 + high_pair(a, b) * v1;
        a = load2(r4 + j), b = load2(r5 + j);
        s45 = s45 + low_pair(a, b) * v0;
        s45 = s45 + high_pair(a, b) * v1;
        a = load2(r6 + j), b = load2(r7 + j);
        s67 = s67 + low_pair(a, b) * v0;
        s67 = s67 + high_pair(a, b) * v1;
    }
    if (j < cols) {
        const f64x2 vj = splat(v[j]);
        s01 = s01 + f64x2{r0[j], r1[j]} * vj;
        s23 = s23 + f64x2{r2[j], r3[j]} * vj;
        s45 = s45 + f64x2{r4[j], r5[j]} * vj;
        s67 = s67 + f64x2{r6[j], r7[j]} * vj;
    }
    store2(out, s01);
    store2(out + 2, s23);
    store2(out + 4, s45);
    store2(out + 6, s67);
}

inline double row_dot(const double* __restrict r, const double* __restrict v, std::size_t cols) {
    double s = 0.0;
    for (std::size_t j = 0; j < cols; ++j) s = s + r[j] * v[j];
    return s;
}

// X[i][j] -= (sigma * u[i]) * v[j] for rows first .. last - 1.
inline void deflate_rows(Matrix& x, double sigma, const double* u, const double* __restrict v, std::size_t first,
                         std::size_t last) {
    const std::size_t cols = x.cols();
    for (std::size_t i = first; i < last; ++i) {
        double* __restrict r = x.row(i);
        const double scale = sigma * u[i];
        const f64x2 a = splat(scale);
        std::size_t j = 0;
        for (; j + 2 <= cols; j += 2) store2(r + j, load2(r + j) - a * load2(v + j));
        for (; j < cols; ++j) r[j] = r[j] - scale * v[j];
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
    if (n <= kNormFloor) return;
    for (double& x : a) x = x / n;
}

void matvec_into(const Matrix& x, std::span<const double> v, std::span<double> out) {
    // Rows are independent, so they are taken from the last to the first: the power
    // iteration alternates this product with matvec_transposed, which ends on the last
    // rows, so each sweep starts on the part of the matrix that is still in cache.
    const std::size_t rows = x.rows();
    const std::size_t blocked = rows - rows % 8;
    for (std::size_t i = rows; i > blocked;) {
        --i;
        out[i] = row_dot(x.row(i), v.data(), x.cols());
    }
    for (std::size_t i = blocked; i >= 8; i -= 8) matvec_eight_rows(x, v.data(), i - 8, out.data() + i - 8);
}

Buffer<double> matvec(const Matrix& x, std::span<const double> v) {
    Buffer<double> out = output_buffer<double>(x.rows());
    matvec_into(x, v, out);
    return out;
}

void matvec_transposed_into(const Matrix& x, std::span<const double> u, std::span<double> out) {
    const std::size_t rows = x.rows();
    const std::size_t cols = x.cols();
    double* __restrict o = out.data();
    std::fill(out.begin(), out.end(), 0.0);
    // Four rows per sweep over out: out[j] still receives row i, then i + 1, ... in
    // order, but is loaded and stored once per four rows.
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        const double* __restrict r0 = x.row(i);
        const double* __restrict r1 = x.row(i + 1);
        const double* __restrict r2 = x.row(i + 2);
        const double* __restrict r3 = x.row(i + 3);
        const double u0 = u[i], u1 = u[i + 1], u2 = u[i + 2], u3 = u[i + 3];
        const f64x2 a0 = splat(u0), a1 = splat(u1), a2 = splat(u2), a3 = splat(u3);
        std::size_t j = 0;
        for (; j + 2 <= cols; j += 2) {
            f64x2 acc = load2(o + j);
            acc = load2(r0 + j) * a0 + acc;
            acc = load2(r1 + j) * a1 + acc;
            acc = load2(r2 + j) * a2 + acc;
            acc = load2(r3 + j) * a3 + acc;
            store2(o + j, acc);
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
    for (; i < rows; ++i) axpy(u[i], x.row(i), o, cols);
}

Buffer<double> matvec_transposed(const Matrix& x, std::span<const double> u) {
    Buffer<double> out = output_buffer<double>(x.cols());
    matvec_transposed_into(x, u, out);
    return out;
}

Matrix trajectory_matrix(std::span<const double> y, std::size_t window) {
    const std::size_t k = y.size() - window + 1;
    Matrix x(window, k);
    for (std::size_t i = 0; i < window; ++i) std::copy_n(y.data() + i, k, x.row(i));
    return x;
}

Matrix stacked_trajectory_matrix(const Matrix& y, std::size_t window) {
    const std::size_t n = y.rows();
    const std::size_t channels = y.cols();
    const std::size_t k = n - window + 1;
    Matrix x(checked_mul(channels, window), k);
    Series channel = output_buffer<double>(n);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t t = 0; t < n; ++t) channel[t] = y(t, c);
        for (std::size_t i = 0; i < window; ++i) std::copy_n(channel.data() + i, k, x.row(c * window + i));
    }
    return x;
}

void deflate(Matrix& x, double sigma, std::span<const double> u, std::span<const double> v) {
    deflate_rows(x, sigma, u.data(), v.data(), 0, x.rows());
}

void deflate_then_matvec(Matrix& x, double sigma, std::span<const double> u, std::span<const double> v,
                         std::span<const double> next, std::span<double> out) {
    // Eight rows at a time: deflated, then multiplied while they are still in cache.
    const std::size_t rows = x.rows();
    std::size_t i = 0;
    for (; i + 8 <= rows; i += 8) {
        deflate_rows(x, sigma, u.data(), v.data(), i, i + 8);
        matvec_eight_rows(x, next.data(), i, out.data() + i);
    }
    for (; i < rows; ++i) {
        deflate_rows(x, sigma, u.data(), v.data(), i, i + 1);
        out[i] = row_dot(x.row(i), next.data(), x.cols());
    }
}

void diagonal_average_into(double sigma, std::span<const double> u, std::span<const double> v,
                           std::span<double> out) {
    const std::size_t n = out.size();
    const std::size_t p = u.size();
    const std::size_t q = v.size();
    std::fill(out.begin(), out.end(), 0.0);
    if (p == 0 || q == 0) return;
    // Row i adds its products to out[i .. i + q): every out[t] accumulates over i in
    // increasing order, one product per row, as in the plain double loop.
    for (std::size_t i = 0; i < p && i < n; ++i) {
        axpy(sigma * u[i], v.data(), out.data() + i, std::min(q, n - i));
    }
    // Pairs (i, j) with i + j = t: i runs from max(0, t - q + 1) to min(t, p - 1).
    const std::size_t reach = std::min(n, p + q - 1);
    for (std::size_t t = 0; t < reach; ++t) {
        const std::size_t first = t + 1 > q ? t + 1 - q : 0;
        const std::size_t last = std::min(t, p - 1);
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
    for (std::size_t t = 0; t < n; ++t) target(t, channel) = column[t];
}

Buffer<double> sum_selected(std::span<const double> components, std::size_t component_size,
                            const std::vector<std::int32_t>& indices) {
    Buffer<double> total = zero_buffer<double>(component_size);
    if (component_size == 0) return total;
    const std::size_t count = components.size() / component_size;
    for (const std::int32_t index : indices) {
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
        mean[t] = s / static_cast<double>(channels);
    }
    return mean;
}

}  // namespace quorel
