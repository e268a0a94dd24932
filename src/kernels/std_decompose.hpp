// Seasonal-trend-dispersion decomposition, variants "STD" and "STDR".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "linalg/optional_arg.hpp"
#include "linalg/series.hpp"

namespace quorel {

struct StdResult {
    Series trend;
    Series season;
    Series residual;
    std::optional<Series> average_seasonal_shape;  // "STDR" on a non-empty series only
    Series dispersion;
    Series seasonal_shape;
    std::string method;  // "STD_NATIVE" or "STDR_NATIVE"
    std::int64_t period = 0;
    std::int64_t n_cycles = 0;
    bool incomplete_cycle = false;
};

StdResult std_decompose(const Series& y, const OptionalArg<std::int32_t>& period, const std::string& variant,
                        std::int32_t max_period_search, double eps);

}  // namespace quorel
