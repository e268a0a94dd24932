// The screen that lets dominant_frequency evaluate only a few bins directly.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quorel {

// Bins k of 1 .. floor(N/2), in increasing order, that may hold the strongest power of
// the direct evaluation: the direct power of every other bin is provably below that of
// one of them. Empty when the screen cannot decide cheaply: fewer than 4 samples,
// non-finite samples, magnitudes at which the direct sums may overflow or underflow,
// or more than N/8 candidates (near-equal powers everywhere, as for a constant series).
std::optional<std::vector<std::size_t>> peak_candidates(std::span<const double> y);

}  // namespace quorel
