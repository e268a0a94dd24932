// Lloyd's iterations of k-means from given starting centroids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"

namespace quorel {

struct KmeansResult {
    std::vector<double> centroids;  // k x d, row-major
    Buffer<std::int64_t> labels;    // one per point
    std::int64_t iterations = 0;
};

// Points (m x d, row-major) and starting centroids (k x d). The labels go to the nearest
// centroid by squared Euclidean distance, summed coordinate by coordinate from 0 (ties to the
// lower index; a NaN distance takes the label, as the first NaN does in NumPy's argmin); each
// iteration moves every centroid to the mean of its points (sums in point order, then one
// division; a centroid without points stays), relabels, and stops once no label changes or
// after max_iter iterations. These are the operations of the package's NumPy k-means
// (quorel._kmeans) in the same order, so both give the same bits.
KmeansResult kmeans_lloyd(std::span<const double> points, std::size_t d, std::vector<double> centroids,
                          std::int64_t max_iter, const Interruption& interrupt = {});

}  // namespace quorel
