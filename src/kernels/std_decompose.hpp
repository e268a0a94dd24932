// Seasonal-trend-dispersion decomposition, variants "STD" and "STDR".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "linalg/optional_arg.hpp"
#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"

namespace quorel {

struct StdResult {
    Buffer<double> trend;
    Buffer<double> season;
    Buffer<double> residual;
    std::optional<Buffer<double>> average_seasonal_shape;  // "STDR" on a non-empty series only
    Buffer<double> dispersion;
    Buffer<double> seasonal_shape;
    std::string method;  // "STD_NATIVE" or "STDR_NATIVE"
    std::int64_t period = 0;
    std::int64_t n_cycles = 0;
    bool incomplete_cycle = false;
};

StdResult std_decompose(std::span<const double> y, const OptionalArg<std::int32_t>& period, const std::string& variant,
                        std::int32_t max_period_search, double eps, const Interruption& interrupt = {});

}  // namespace quorel
