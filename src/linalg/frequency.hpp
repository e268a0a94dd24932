// Spectral estimates of a series.
#pragma once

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

}  // namespace quorel
