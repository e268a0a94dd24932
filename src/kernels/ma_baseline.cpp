#include "kernels/ma_baseline.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "linalg/buffer.hpp"

namespace quorel {

namespace {

// trend[j] = (P[hi] - P[lo]) / w with P the prefix sums of y, lo = max(j - h, 0) and
// hi = min(j + h + 1, n): a window that runs past either end sums only the samples
// inside but still divides by w, as if the series were continued by zeros.
// Two running prefix sums stand in for the stored array; each is built by the same
// additions in the same order, so their values are exactly those of P. The detrended
// series y - trend is written in the same pass.
void centred_moving_average(std::span<const double> y, std::size_t w, Buffer<double>& trend,
                            Buffer<double>& detrended) {
    const std::size_t n = y.size();
    const std::size_t h = (w - 1) / 2;
    const double divisor = static_cast<double>(w);
    double ahead = 0.0;   // P[hi]
    double behind = 0.0;  // P[lo]
    std::size_t hi = 0;
    std::size_t lo = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t target_hi = std::min(j + h + 1, n);  // j + h + 1 <= n + 2^30: no overflow
        while (hi < target_hi) ahead = ahead + y[hi++];
        const std::size_t target_lo = j > h ? j - h : 0;
        while (lo < target_lo) behind = behind + y[lo++];
        trend[j] = (ahead - behind) / divisor;
        detrended[j] = y[j] - trend[j];
    }
}

}  // namespace

MaBaselineResult ma_baseline_decompose(std::span<const double> y, std::int32_t trend_window,
                                       const OptionalArg<std::int32_t>& season_period) {
    const std::size_t n = y.size();
    MaBaselineResult result;

    std::int64_t w = std::max<std::int64_t>(trend_window, 1);
    if (w % 2 == 0) w += 1;
    result.trend_window = static_cast<std::int32_t>(w);

    // The detrended series (held in residual) is taken with the trend, before
    // season_period is converted: the conversion may run Python code (__index__,
    // __int__) that writes to the caller's array, which y views in place. Nothing reads
    // y after this step.
    result.trend = output_buffer<double>(n);
    result.residual = output_buffer<double>(n);
    Buffer<double>& trend = result.trend;
    Buffer<double>& season = result.season;
    Buffer<double>& residual = result.residual;
    if (w == 1) {
        std::copy(y.begin(), y.end(), trend.begin());
        for (std::size_t i = 0; i < n; ++i) residual[i] = y[i] - trend[i];
    } else if (n > 0) {
        centred_moving_average(y, static_cast<std::size_t>(w), trend, residual);
    }

    std::int32_t period = 0;
    if (season_period.present()) period = season_period.value();
    if (period < 1) {
        // Subtracting a zero season would leave every residual value unchanged.
        season = zero_buffer<double>(n);
        return result;
    }
    season = output_buffer<double>(n);
    result.season_period = period;
    const auto p = static_cast<std::size_t>(period);

    // Phase sums of the detrended series, accumulated in sample order. Only phases
    // that occur (k < n) are ever read, so the accumulators need min(p, n) entries.
    const std::size_t phases = std::min(p, n);
    std::vector<double> phase_mean = zeros<double>(phases);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        phase_mean[k] = phase_mean[k] + residual[i];
        if (++k == p) k = 0;
    }
    // Phase k occurs floor(n / p) times, once more when k < n mod p.
    for (k = 0; k < phases; ++k) {
        const std::size_t count = n / p + (k < n % p ? 1 : 0);
        phase_mean[k] = phase_mean[k] / static_cast<double>(count);
    }

    // Mean of the per-sample profile values (not of the phase values), in sample order.
    double total = 0.0;
    k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        total = total + phase_mean[k];
        if (++k == p) k = 0;
    }
    const double mean = n > 0 ? total / static_cast<double>(n) : 0.0;

    k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        season[i] = phase_mean[k] - mean;
        residual[i] = residual[i] - season[i];
        if (++k == p) k = 0;
    }
    return result;
}

}  // namespace quorel
