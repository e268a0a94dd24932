// What SSA and MSSA share besides the truncated SVD: their settings, and the sorting of
// extracted components into trend and season (by explicit index lists, by position, or
// by each component's dominant frequency relative to a primary period).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linalg/optional_arg.hpp"

namespace quorel {

// Components whose dominant frequency lies below this share of the primary period's frequency
// (cycles longer than four periods) form the trend when components are grouped by frequency.
inline constexpr double kTrendFrequencyRatio = 0.25;

// The settings shared by SSA and MSSA after the series itself.
struct SubspaceSettings {
    std::int32_t window = 0;
    std::int32_t rank = 0;
    std::vector<std::int32_t> trend_components;
    std::vector<std::int32_t> season_components;
    double fs = 1.0;
    OptionalArg<double> primary_period;
    double season_freq_tol_ratio = 0.25;
    OptionalArg<double> trend_freq_threshold;
    std::string speed_mode;
    std::int32_t power_iterations = 12;
    std::uint32_t seed = 42;
};

struct ComponentGroups {
    std::vector<std::int32_t> trend;
    std::vector<std::int32_t> season;
};

struct GroupingSettings {
    const std::vector<std::int32_t>& trend_components;
    const std::vector<std::int32_t>& season_components;
    const OptionalArg<double>& primary_period;
    double season_freq_tol_ratio;
    const OptionalArg<double>& trend_freq_threshold;
};

// The trend and season lists for `count` components. frequency_of(i) gives the dominant
// frequency of component i; it is asked only on the frequency branch, once per component
// in index order. primary_period and then trend_freq_threshold are converted only on that
// branch, before any frequency is asked for.
ComponentGroups group_components(std::size_t count, const std::function<double(std::size_t)>& frequency_of,
                                 const GroupingSettings& settings);

}  // namespace quorel
