// The matrix of the power iteration, from which each component found is removed before
// the next one is sought, and its products.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/matrix.hpp"
#include "linalg/simd.hpp"

namespace quorel {

// W, starting as the matrix it is given, less every term sigma * u * v^T removed so far:
// each entry is (((w - s1 v1[j]) - s2 v2[j]) - ...) with s = sigma * u[i], the terms in
// the order of removal, exactly as deflating a stored matrix in place one term at a time.
//
// A stacked trajectory matrix (within each of `channels` equal blocks of rows, every row
// is the one above shifted left by one column; checked bit for bit) is first held as its
// series: each product recomputes the entries it needs from the samples, which stay in
// cache, and from the terms removed so far, instead of streaming the whole matrix from
// memory. Recomputing costs two operations per entry and removed term, so once a few terms
// have been removed the stored matrix is deflated by all of them in one sweep and the
// products read it from then on. The results are the same either way.
class DeflatedMatrix {
public:
    DeflatedMatrix(Matrix w, std::size_t channels, VectorUnits units = VectorUnits::automatic);

    std::size_t rows() const { return stored_.rows(); }
    std::size_t cols() const { return stored_.cols(); }

    // out = W v and out = W^T u, each output summed in index order from zero.
    void times(std::span<const double> v, std::span<double> out) const;
    void transposed_times(std::span<const double> u, std::span<double> out) const;

    // Removes sigma * u * v^T from W, then out = W next. out must not alias u.
    void remove_then_times(double sigma, std::span<const double> u, std::span<const double> v,
                           std::span<const double> next, std::span<double> out);

    // Whether the products still recompute W from the series (for tests).
    bool recomputed() const { return recomputed_; }

private:
    // times (x = v) or transposed_times (x = u) from the series and the removed terms.
    void recomputed_product(bool transposed, const double* x, double* out) const;

    Matrix stored_;  // W less the terms recorded below, which are not yet subtracted from it
    VectorUnits units_;
    bool recomputed_ = false;
    std::size_t max_recomputed_terms_ = 0;
    std::size_t channels_ = 1;
    std::size_t window_ = 0;         // rows per channel
    std::size_t series_stride_ = 0;  // channel c's samples start at c * series_stride_
    std::vector<double> series_;     // zero padded after each channel's samples
    // Term d: sigma, u at d * rows(), sigma * u[i] at d * scale_stride_ and v at
    // d * right_stride_ (both zero padded).
    std::vector<double> sigmas_;
    std::vector<double> lefts_;
    std::vector<double> scales_;
    std::vector<double> rights_;
    std::size_t scale_stride_ = 0;
    std::size_t right_stride_ = 0;
};

}  // namespace quorel
