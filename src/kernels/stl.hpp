// Seasonal-trend decomposition by LOESS (Cleveland, Cleveland, McRae and Terpenning, 1990)
// and its form with several periods (Bandara, Hyndman and Bergmeir, 2021).
//
// A NaN in the series marks a missing sample: it has zero weight in every local fit, so
// each part is estimated there from its neighbours; the robustness scale uses the observed
// samples only; the returned weight and residual are zero there. A series without NaN is
// decomposed exactly as the algorithm prescribes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"

namespace quorel {

// The smoothers' settings shared by every period.
struct StlSmoothing {
    std::int64_t seasonal_deg = 1;
    std::int64_t trend_deg = 1;
    std::int64_t low_pass_deg = 1;
    std::int64_t seasonal_jump = 1;
    std::int64_t trend_jump = 1;
    std::int64_t low_pass_jump = 1;
    std::int64_t inner_iter = 2;
    std::int64_t outer_iter = 0;
};

// One period's windows.
struct StlWindows {
    std::int64_t period = 0;
    std::int64_t seasonal = 0;
    std::int64_t trend = 0;
    std::int64_t low_pass = 0;
};

struct StlResult {
    Buffer<double> trend;
    Buffer<double> season;
    Buffer<double> residual;
    Buffer<double> weights;
};

struct MstlResult {
    Buffer<double> trend;
    Buffer<double> seasons;  // k rows of n values, one per period in the given order
    Buffer<double> residual;
    Buffer<double> weights;
};

// Raises std::invalid_argument with one sentence naming the first invalid setting.
// `index` >= 0 names the setting as an element of a per-period sequence (e.g. "trends[1]").
void check_stl_smoothing(const StlSmoothing& smoothing);
void check_stl_windows(const StlWindows& windows, std::int64_t index);
void check_mstl_iterate(std::int64_t iterate);

// The decomposition of y with one period. Raises std::invalid_argument for invalid
// settings, a series shorter than two periods, an infinity, or a gap of missing values
// wider than a window.
// `interrupt` is checked after every pass of the inner loop (and between series of the rows).
StlResult stl(std::span<const double> y, const StlWindows& windows, const StlSmoothing& smoothing,
              const Interruption& interrupt = Interruption{});

// The multi-period decomposition: `iterate` passes (one when there is a single period)
// that each refit every period's season on the series less the other seasons.
MstlResult mstl(std::span<const double> y, std::span<const StlWindows> periods, const StlSmoothing& smoothing,
                std::int64_t iterate, const Interruption& interrupt = Interruption{});

// Many series laid end to end (series i is values[offsets[i], offsets[i + 1])), each
// decomposed exactly as mstl decomposes it alone, its parts written at its own positions;
// seasons holds k rows of values.size(). Returns the positions of the series that cannot
// be decomposed (too short, an infinity, a gap wider than a window), whose parts are NaN.
struct StlRows {
    std::span<const double> values;
    std::span<double> trend;
    std::span<double> seasons;
    std::span<double> residual;
    std::span<double> weights;
};
std::vector<std::size_t> mstl_rows(const StlRows& rows, std::span<const std::int64_t> offsets,
                                   std::span<const StlWindows> periods, const StlSmoothing& smoothing,
                                   std::int64_t iterate, const Interruption& interrupt = Interruption{});

}  // namespace quorel
