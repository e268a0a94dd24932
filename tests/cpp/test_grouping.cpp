/*
 * Tests group_components, which splits component indices into trend and season lists. The lists
 * are either given explicitly, filled by position, or chosen by each component's frequency
 * relative to a primary period, with fallbacks when a list ends up empty. Grouping bundles the
 * options, and run() supplies a frequency callback that can record which indices were read, so
 * tests can check when frequencies are consulted at all. OptionalArg holds a deferred conversion;
 * tests make it throw or log to prove it is invoked only when needed and in a fixed order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/subspace.hpp"

namespace quorel {
namespace {

using Indices = std::vector<std::int32_t>;

// Wraps a constant in an OptionalArg whose conversion just returns x.
OptionalArg<double> given(double x) {
    return OptionalArg<double>([x] { return x; });
}

struct Grouping {
    Indices trend_components;
    Indices season_components;
    OptionalArg<double> primary_period;
    double season_freq_tol_ratio = 0.25;
    OptionalArg<double> trend_freq_threshold;

    // When asked is non-null, frequency_of logs every index read; frequencies[i] is unchecked, so
    // group_components must ask only for indices below the size.
    ComponentGroups run(const std::vector<double>& frequencies, std::vector<std::size_t>* asked = nullptr) const {
        const auto frequency_of = [&frequencies, asked](std::size_t i) {
            if (asked != nullptr) asked->push_back(i);
            return frequencies[i];
        };
        return group_components(frequencies.size(), frequency_of,
                                {trend_components, season_components, primary_period, season_freq_tol_ratio,
                                 trend_freq_threshold});
    }
};

// An explicit trend list comes back unchanged, with duplicates, the out-of-range 5 and -1 all
// kept. Season stays empty, no frequency is read, and the throwing primary period is never
// converted.
TEST(GroupComponents, ExplicitListsAreUsedAsGiven) {
    Grouping g;
    g.trend_components = {5, 0, 0, -1};
    g.primary_period = OptionalArg<double>([]() -> double { throw std::runtime_error("converted"); });
    std::vector<std::size_t> asked;
    const ComponentGroups groups = g.run({0.0, 0.1, 0.2}, &asked);
    EXPECT_EQ(groups.trend, (Indices{5, 0, 0, -1}));
    EXPECT_EQ(groups.season, Indices{});
    EXPECT_TRUE(asked.empty());
}

// Without a primary period, trend takes the first two indices and season at most the next two;
// with five components, index 4 is left out, and no frequency is read.
TEST(GroupComponents, ByPosition) {
    Grouping g;
    g.trend_freq_threshold = given(0.3);  // ignored without a primary period
    const std::vector<std::pair<std::size_t, std::pair<Indices, Indices>>> cases{
        {0, {{}, {}}}, {1, {{0}, {}}}, {2, {{0, 1}, {}}}, {3, {{0, 1}, {2}}}, {5, {{0, 1}, {2, 3}}}};
    for (const auto& [count, expected] : cases) {
        std::vector<std::size_t> asked;
        const ComponentGroups groups = g.run(std::vector<double>(count, 0.5), &asked);
        EXPECT_EQ(groups.trend, expected.first) << count;
        EXPECT_EQ(groups.season, expected.second) << count;
        EXPECT_TRUE(asked.empty());
    }
}

TEST(GroupComponents, ByFrequencyAroundThePrimaryPeriod) {
    Grouping g;
    g.primary_period = given(12.0);
    std::vector<std::size_t> asked;
    // 1/64 <= 1/48: trend; |5/64 - 1/12| = 1/192 <= 1/48: season; 0.25: neither.
    const ComponentGroups groups = g.run({0.25, 1.0 / 64, 5.0 / 64, 0.0, 1.0 / 12}, &asked);
    EXPECT_EQ(groups.trend, (Indices{1, 3}));
    EXPECT_EQ(groups.season, (Indices{2, 4}));
    // Each frequency is read exactly once, in index order.
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(GroupComponents, FallbacksFillEmptyLists) {
    Grouping g;
    g.primary_period = given(12.0);
    // Nothing matches: trend falls back to [0], season to the first index not in trend.
    ComponentGroups groups = g.run({0.3, 0.4, 0.45});
    EXPECT_EQ(groups.trend, (Indices{0}));
    EXPECT_EQ(groups.season, (Indices{1}));
    // Component 0 is seasonal and also becomes the trend.
    groups = g.run({1.0 / 12, 0.4});
    EXPECT_EQ(groups.trend, (Indices{0}));
    EXPECT_EQ(groups.season, (Indices{0}));
    // Everything is trend: the season stays empty.
    groups = g.run({0.0, 0.0});
    EXPECT_EQ(groups.trend, (Indices{0, 1}));
    EXPECT_EQ(groups.season, Indices{});
    groups = g.run({});
    EXPECT_EQ(groups.trend, Indices{});
    EXPECT_EQ(groups.season, Indices{});
}

TEST(GroupComponents, NonPositivePeriodUsesDefaultTrendThreshold) {
    // Zero, negative, NaN and infinite periods all behave alike: 0.05 and 0.0 count as trend but
    // 0.051 does not, so the default threshold lies in [0.05, 0.051).
    for (const double period : {0.0, -12.0, std::nan(""), HUGE_VAL}) {
        Grouping g;
        g.primary_period = given(period);
        const ComponentGroups groups = g.run({0.05, 0.051, 0.0});
        EXPECT_EQ(groups.trend, (Indices{0, 2})) << period;
        EXPECT_EQ(groups.season, (Indices{1})) << period;
    }
}

TEST(GroupComponents, ExplicitThresholdReplacesTheDefault) {
    Grouping g;
    g.primary_period = given(12.0);
    g.trend_freq_threshold = given(0.3);
    ComponentGroups groups = g.run({0.25, 1.0 / 12, 0.4});
    // 0.25 and 1/12 are both within 0.3, so both become trend, and 0.4 ends up as season.
    EXPECT_EQ(groups.trend, (Indices{0, 1}));  // a trend match is never tested for the season
    EXPECT_EQ(groups.season, (Indices{2}));

    // Every comparison with NaN is false, so trend is empty and falls back to [0], while 1/12
    // still matches the season test.
    g.trend_freq_threshold = given(NAN);  // no trend test can pass; floors keep the season test
    groups = g.run({0.0, 1.0 / 12});
    EXPECT_EQ(groups.trend, (Indices{0}));
    EXPECT_EQ(groups.season, (Indices{1}));

    g.trend_freq_threshold = given(-1.0);  // raised to the 1e-8 floor
    // 1e-8 passes the raised threshold and 2e-8 does not.
    groups = g.run({1e-8, 2e-8});
    EXPECT_EQ(groups.trend, (Indices{0}));
    EXPECT_EQ(groups.season, (Indices{1}));
}

// The period is converted first, then the threshold, and only afterwards is any frequency read,
// each index once and in order.
TEST(GroupComponents, ConvertsPeriodThenThresholdBeforeAnyFrequency) {
    std::vector<std::string> events;
    Grouping g;
    g.primary_period = OptionalArg<double>([&events] {
        events.push_back("period");
        return 12.0;
    });
    g.trend_freq_threshold = OptionalArg<double>([&events] {
        events.push_back("threshold");
        return 0.01;
    });
    const std::vector<double> frequencies{0.0, 0.5};
    const auto frequency_of = [&](std::size_t i) {
        events.push_back("frequency");
        return frequencies[i];
    };
    group_components(2, frequency_of,
                     {g.trend_components, g.season_components, g.primary_period, g.season_freq_tol_ratio,
                      g.trend_freq_threshold});
    EXPECT_EQ(events, (std::vector<std::string>{"period", "threshold", "frequency", "frequency"}));
}

}  // namespace
}  // namespace quorel
