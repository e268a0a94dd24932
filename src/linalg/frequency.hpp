// Spectral estimates of a series.
#pragma once

#include <cstdint>
#include <span>

#include "linalg/interrupt.hpp"

namespace quorel {

struct FrequencyPeak {
    double frequency = 0.0;
    double power = 0.0;
};

// The strongest discrete Fourier bin k = 1 .. floor(N/2) of y, as the frequency
// k * fs / N and the power |X_k|^2 of the direct evaluation. The earliest bin wins
// ties; fewer than 4 samples or fs <= 0 give (0, 0), and a series on which no bin
// compares greater than -1 (NaN samples) gives (0, -1). Where bins are evaluated
// directly, `interrupt` is checked after each one.
FrequencyPeak dominant_frequency(std::span<const double> y, double fs, const Interruption& interrupt = {});

// The same result by evaluating every bin directly; the reference definition. Bins
// whose outcome is known beforehand are skipped: a NaN sample, or an infinite first
// sample (times sin 0 = 0), makes every power NaN, so no bin wins; and once the best
// power is +inf no later bin can exceed it.
FrequencyPeak dominant_frequency_direct(std::span<const double> y, double fs, const Interruption& interrupt = {});

// The period of the strongest discrete Fourier bin of y: 1 / frequency rounded to whole
// samples, within [2, min(max_period, N)]. A series whose strongest bin has no positive
// frequency (constant, or NaN samples) gets max(2, min(max(2, N / 4), max_period)); fewer
// than 4 samples give N when it is 2 or 3, else 1. The search seasonal-trend-dispersion uses
// when no period is given.
std::int64_t dominant_period(std::span<const double> y, std::int64_t max_period, const Interruption& interrupt = {});

}  // namespace quorel
