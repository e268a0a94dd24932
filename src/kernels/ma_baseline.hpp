// Centred moving-average trend with an optional per-phase seasonal profile.
#pragma once

#include <cstdint>
#include <optional>

#include "linalg/optional_arg.hpp"
#include "linalg/series.hpp"

namespace quorel {

struct MaBaselineResult {
    Series trend;
    Series season;
    Series residual;
    std::int32_t trend_window = 1;               // the effective (odd, positive) window
    std::optional<std::int32_t> season_period;  // absent when there is no seasonal component
};

MaBaselineResult ma_baseline_decompose(const Series& y, std::int32_t trend_window,
                                       const OptionalArg<std::int32_t>& season_period);

}  // namespace quorel
