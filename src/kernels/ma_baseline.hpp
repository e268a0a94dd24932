// Centred moving-average trend with an optional per-phase seasonal profile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "linalg/buffer.hpp"
#include "linalg/optional_arg.hpp"

namespace quorel {

struct MaBaselineResult {
    Buffer<double> trend;
    Buffer<double> season;
    Buffer<double> residual;
    std::int32_t trend_window = 1;               // the effective (odd, positive) window
    std::optional<std::int32_t> season_period;  // absent when there is no seasonal component
};

MaBaselineResult ma_baseline_decompose(std::span<const double> y, std::int32_t trend_window,
                                       const OptionalArg<std::int32_t>& season_period);

}  // namespace quorel
