// Leading singular triples of a trajectory matrix (one series or the stacked matrix of
// aligned series) without forming it: Lanczos on the smaller Gram matrix, X X^T or X^T X,
// applied by FFT, then each triple refined and reconstructed by FFT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "linalg/truncated_svd.hpp"

namespace quorel {

// y is N x M row-major (M = target.channels, N = target.length), window L, 1 <= L <= N.
// Returns up to `rank` components (rank <= min(M * L, N - L + 1)), singular values
// non-increasing; singular values that are not finite or are <= 1e-12 are skipped, as in
// exact_svd. Signs follow fix_sign. The samples must be finite.
// The interruption is polled before each product.
ComponentSet lanczos_svd(std::span<const double> y, std::size_t window, std::size_t rank, std::uint32_t seed,
                         const ReconstructionTarget& target, const Interruption& interrupt = {});

}  // namespace quorel
