// Seasonal-trend-dispersion decomposition, variants "STD" and "STDR".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Where one series' per-sample results go, each span as long as the series.
struct StdOutputs {
    std::span<double> trend;
    std::span<double> season;
    std::span<double> residual;
    std::span<double> dispersion;
    std::span<double> shape;
};

// Many series laid end to end: series i is values[offsets[i], offsets[i + 1]).
// `averages` holds each non-empty series' average seasonal shape in turn ("STDR" only;
// min(period, length) elements per series), and is empty for "STD".
struct StdRows {
    std::span<const double> values;
    std::span<double> trend;
    std::span<double> season;
    std::span<double> residual;
    std::span<double> averages;
};

StdResult std_decompose(std::span<const double> y, const OptionalArg<std::int32_t>& period, const std::string& variant,
                        std::int32_t max_period_search, double eps, const Interruption& interrupt = {});

// Each series of `rows` decomposed with its given period exactly as std_decompose(series,
// period, variant, eps) decomposes it, trend, season and residual written at the series'
// own positions: the many-series path, which leaves out the per-series packaging. Returns
// the positions of the series that hold a NaN or an infinity (their parts are what the
// arithmetic gives), so that callers need no separate pass over the values.
std::vector<std::size_t> std_decompose_rows(const StdRows& rows, std::span<const std::int64_t> offsets,
                                            std::span<const std::int64_t> periods, const std::string& variant,
                                            double eps, const Interruption& interrupt = {});

}  // namespace quorel
