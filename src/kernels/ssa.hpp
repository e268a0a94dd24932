// Singular spectrum analysis of one series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/subspace.hpp"
#include "linalg/buffer.hpp"
#include "linalg/truncated_svd.hpp"

namespace quorel {

struct SsaResult {
    Buffer<double> trend;
    Buffer<double> season;
    Buffer<double> residual;
    Buffer<double> singular_values;  // one per extracted component, in extraction order
    std::vector<std::int32_t> trend_components;
    std::vector<std::int32_t> season_components;
    const char* native_solver = "";
};

// Takes its own copy of the series: it reads y again for the residual after the dense SVD
// (NumPy, which can run any Python code) and the deferred conversions of the grouping.
// Embeds y in its trajectory matrix, extracts up to `rank` components with the solver
// named by speed_mode ("fast": power iteration, "exact": dense_svd), groups them and
// returns trend, season and residual.
SsaResult ssa_decompose(const Series& y, const SubspaceSettings& settings, const DenseSvd& dense_svd,
                        const Interruption& interrupt = {});

}  // namespace quorel
