// Multichannel singular spectrum analysis of aligned series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/ssa.hpp"
#include "linalg/buffer.hpp"
#include "linalg/nd_view.hpp"
#include "linalg/truncated_svd.hpp"

namespace quorel {

struct MssaResult {
    std::size_t length = 0;    // N
    std::size_t channels = 0;  // M
    std::size_t rank = 0;      // the effective rank after clamping
    Buffer<double> trend;     // N x M, row-major
    Buffer<double> season;    // N x M
    Buffer<double> residual;  // N x M
    Buffer<double> modes;     // F x N x M, component k at k * N * M
    Buffer<double> singular_values;
    Buffer<double> dominant_frequencies;
    std::vector<std::int32_t> trend_components;
    std::vector<std::int32_t> season_components;
    const char* native_solver = "";

    std::size_t component_count() const { return singular_values.size(); }
};

// y must be N x M (time x channel). The channels' trajectory matrices are stacked and
// factored together, so every component is one pattern shared by all channels.
MssaResult mssa_decompose(const NdView<double>& y, const SubspaceSettings& settings, const DenseSvd& dense_svd,
                          const Interruption& interrupt = {});

}  // namespace quorel
