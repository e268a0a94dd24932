// Dense row-major matrices and the vector operations under the subspace decompositions.
// Every sum runs with one accumulator in a fixed index order, so results are
// reproducible bit for bit; vectorised loops keep that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/simd.hpp"

namespace quorel {

// rows x cols doubles stored row after row: element (i, j) is value i * cols + j.
class Matrix {
public:
    Matrix() = default;
    // A zero matrix; a size beyond what can be allocated throws std::bad_alloc.
    Matrix(std::size_t rows, std::size_t cols)
        : rows_(rows), cols_(cols), values_(zero_buffer<double>(checked_mul(rows, cols))) {}

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    double* row(std::size_t i) { return values_.data() + i * cols_; }
    const double* row(std::size_t i) const { return values_.data() + i * cols_; }
    double& operator()(std::size_t i, std::size_t j) { return values_[i * cols_ + j]; }
    double operator()(std::size_t i, std::size_t j) const { return values_[i * cols_ + j]; }

    std::span<double> values() { return values_; }
    std::span<const double> values() const { return values_; }
    // Hands the storage over (for packaging without a copy); the matrix is left empty.
    Buffer<double> take_values() && {
        rows_ = 0;
        cols_ = 0;
        return std::move(values_);
    }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    Buffer<double> values_;
};

// sum of a[i] * b[i]; lengths must match ("dot: vector size mismatch.").
double dot(std::span<const double> a, std::span<const double> b);

// (a[i] - b[i]) - c[i]; b and c must have a's length ("subtract_vectors: size mismatch.").
Buffer<double> subtract_vectors(std::span<const double> a, std::span<const double> b, std::span<const double> c);

double norm(std::span<const double> a);

// Divides by the norm unless it is at most machine epsilon (a zero vector stays zero).
void normalize(std::span<double> a);

// X * v and X^T * u, written into a caller's vector of the right length, so iterative
// solvers allocate nothing per round.
void matvec_into(const Matrix& x, std::span<const double> v, std::span<double> out,
                 VectorUnits units = VectorUnits::automatic);
void matvec_transposed_into(const Matrix& x, std::span<const double> u, std::span<double> out,
                            VectorUnits units = VectorUnits::automatic);

// L x (N - L + 1) matrix with X[i][j] = y[i + j]; the caller ensures 2 <= L < N.
Matrix trajectory_matrix(std::span<const double> y, std::size_t window);

// The trajectory matrices of the M channels of the N x M matrix y, stacked vertically in
// channel order: X[c * L + i][j] = Y[i + j][c].
Matrix stacked_trajectory_matrix(const Matrix& y, std::size_t window);

// X[i][j] -= (sigma * u[i]) * v[j].
void deflate(Matrix& x, double sigma, std::span<const double> u, std::span<const double> v);

// A term sigma * u * v^T that deflation removes.
struct RankOneTerm {
    double sigma = 0.0;
    std::span<const double> u;
    std::span<const double> v;
};

// deflate(x, sigma, u, v) and then matvec_into(x, next, out), in one sweep over x. out
// must not alias u.
void deflate_then_matvec(Matrix& x, double sigma, std::span<const double> u, std::span<const double> v,
                         std::span<const double> next, std::span<double> out);
// deflate by each term in turn and then matvec_into(x, next, out), in one sweep over x;
// out must not alias any term's u.
void deflate_then_matvec(Matrix& x, std::span<const RankOneTerm> terms, std::span<const double> next,
                         std::span<double> out, VectorUnits units = VectorUnits::automatic);

// The series of anti-diagonal means of sigma * u * v^T, written into out (its length N).
// Position t averages the p * q products with i + j = t; positions no pair reaches stay 0.
// Products that would land at t >= N are dropped (the callers always have p + q - 1 = N).
void diagonal_average_into(double sigma, std::span<const double> u, std::span<const double> v,
                           std::span<double> out, VectorUnits units = VectorUnits::automatic);
Series diagonal_average(double sigma, std::span<const double> u, std::span<const double> v, std::size_t n);

// diagonal_average stored into column c of the N x M target; other columns are untouched.
void diagonal_average_into_column(double sigma, std::span<const double> u, std::span<const double> v,
                                  std::size_t n, std::size_t channel, Matrix& target);

// Sum of the listed components, each component_size values stored back to back in
// components. Indices outside 0 .. F - 1 are skipped; a repeated index counts again.
Buffer<double> sum_selected(std::span<const double> components, std::size_t component_size,
                            const std::vector<std::int32_t>& indices);

// Per-row mean over the channels of an N x M matrix, summed in channel order.
Series channel_mean(const Matrix& c);

}  // namespace quorel
