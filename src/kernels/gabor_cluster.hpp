// Decomposition of a series by assigning the cells of its Gabor spectrogram to
// caller-supplied cluster centroids and inverting each cluster's cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kernels/gabor_stft.hpp"
#include "linalg/buffer.hpp"

namespace quorel {

struct GaborClusterResult {
    Buffer<double> trend;
    Buffer<double> season;
    Buffer<double> residual;
    std::vector<std::pair<std::size_t, Buffer<double>>> components;  // (cluster index, component), increasing index
    std::size_t n_clusters = 0;
    std::optional<std::int32_t> max_clusters;  // absent when the argument was negative
};

// centroids: (n_clusters, 3) in standardised units, columns (time, frequency,
// amplitude); mu, sigma: (3,) coordinate means and scales. The STFT settings are
// those of gabor_stft_rfft.
GaborClusterResult gabor_cluster_decompose(std::span<const double> x, const NdView<float>& centroids, const NdView<float>& mu,
                                           const NdView<float>& sigma, std::int32_t win_len, std::int32_t hop,
                                           std::int32_t n_fft, const NdView<double>& window, bool use_log_amp,
                                           std::int32_t max_clusters, double trend_freq_thr,
                                           const Interruption& interrupt = {});

}  // namespace quorel
