/*
 * Sorts a decomposition's components, by index, into trend and season groups. Explicit lists in
 * the settings are returned unchanged. With no primary period, the groups are fixed by position.
 * Otherwise each component's frequency from frequency_of is tested against a trend limit and a
 * band around 1 / period. Fallbacks then fill either group when it comes out empty.
 */
#include "kernels/subspace.hpp"

#include <algorithm>
#include <cmath>

namespace quorel {

namespace {

// The lowest trend limit and season tolerance, so a frequency of 0 still counts as trend when a
// threshold works out zero or negative.
constexpr double kFrequencyFloor = 1e-8;

// max(1e-8, x) as the comparison 1e-8 > x decides it: a NaN x stays NaN, so a test
// against it fails.
double at_least_floor(double x) { return kFrequencyFloor > x ? kFrequencyFloor : x; }

// With count 3, trend gets {0, 1} and season {2}; with count 1, trend gets only {0}.
ComponentGroups by_position(std::size_t count) {
    ComponentGroups groups;
    for (std::int32_t i = 0; i < 2 && static_cast<std::size_t>(i) < count; ++i) groups.trend.push_back(i);
    for (std::int32_t i = 2; i < 4 && static_cast<std::size_t>(i) < count; ++i) groups.season.push_back(i);
    return groups;
}

bool contains(const std::vector<std::int32_t>& list, std::int32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

ComponentGroups group_components(std::size_t count, const std::function<double(std::size_t)>& frequency_of,
                                 const GroupingSettings& settings) {
    // Either explicit list, even with the other empty, is returned as given, with no frequency
    // test.
    if (!settings.trend_components.empty() || !settings.season_components.empty()) {
        return {settings.trend_components, settings.season_components};
    }
    if (!settings.primary_period.present()) return by_position(count);

    const double period = settings.primary_period.value();
    // A non-positive period gives frequency 0, which turns off the season band and makes the
    // default trend threshold 0.05.
    const double primary_frequency = period > 0.0 ? 1.0 / period : 0.0;
    double trend_threshold = primary_frequency > 0.0 ? kTrendFrequencyRatio * primary_frequency : 0.05;
    if (settings.trend_freq_threshold.present()) trend_threshold = settings.trend_freq_threshold.value();
    const double trend_limit = at_least_floor(trend_threshold);
    const double season_limit = at_least_floor(primary_frequency * settings.season_freq_tol_ratio);

    ComponentGroups groups;
    for (std::size_t i = 0; i < count; ++i) {
        const double f = frequency_of(i);
        const auto index = static_cast<std::int32_t>(i);
        // Trend is tested first, so a component inside both limits goes to trend.
        if (f <= trend_limit) {
            groups.trend.push_back(index);
        } else if (primary_frequency > 0.0 && std::fabs(f - primary_frequency) <= season_limit) {
            groups.season.push_back(index);
        }
    }
    // With count 1, index 0 becomes trend, and the season search then finds no free index, so
    // season stays empty.
    if (groups.trend.empty() && count > 0) groups.trend.push_back(0);
    if (groups.season.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (!contains(groups.trend, index)) {
                groups.season.push_back(index);
                break;
            }
        }
    }
    return groups;
}

}  // namespace quorel
