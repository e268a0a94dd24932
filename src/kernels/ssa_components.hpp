// The elementary components of SSA and MSSA: every extracted triple reconstructed on its
// own, with its singular value and left singular vector, for callers that group, weigh or
// extend the components themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/nd_view.hpp"
#include "linalg/truncated_svd.hpp"

namespace quorel {

struct ComponentSettings {
    std::int32_t window = 0;
    std::int32_t rank = 0;
    std::string solver;  // "exact", "fast" or "lanczos"
    std::int32_t power_iterations = 12;
    std::uint32_t seed = 42;
};

// F components of N samples and M channels (M = 1 for SSA). rows is the length of a left
// vector: L for SSA, M * L for MSSA (channel c's block at c * L).
struct ElementaryComponents {
    std::size_t length = 0;    // N
    std::size_t channels = 1;  // M
    std::size_t rows = 0;
    Buffer<double> singular_values;  // F, in extraction order
    Buffer<double> left_vectors;     // F x rows, vector k at k * rows
    Buffer<double> components;       // F x N x M, component k at k * N * M

    std::size_t count() const { return singular_values.size(); }
};

// The components that ssa_decompose sums, bit for bit, for the same window, rank and
// solver ("exact" is its speed_mode "exact", "fast" its "fast").
// The interruption is polled by the iterative solvers ("fast", "lanczos").
ElementaryComponents ssa_components(std::span<const double> y, const ComponentSettings& settings,
                                    const DenseSvd& dense_svd, const Interruption& interrupt = {});

// The modes of mssa_decompose, bit for bit; y is N x M (time x channel).
ElementaryComponents mssa_components(const NdView<double>& y, const ComponentSettings& settings,
                                     const DenseSvd& dense_svd, const Interruption& interrupt = {});

}  // namespace quorel
