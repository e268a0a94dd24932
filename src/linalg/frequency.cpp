#include "linalg/frequency.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "linalg/float_model.hpp"
#include "linalg/frequency_candidates.hpp"

namespace quorel {

namespace {
// Below this length the direct loop is cheaper than the screen.
constexpr std::size_t kScreenFromLength = 64;

// |X_k|^2 of the direct transform, summed in sample order. This is the definition of
// every power the result reports; the error bound of peak_candidates (PowerMargin in
// frequency_candidates.cpp) describes exactly this code.
double direct_power(std::span<const double> y, std::size_t k) {
    const std::size_t n = y.size();
    const double w = (static_cast<double>(k) * kTwoPi) / static_cast<double>(n);
    double re = 0.0;
    double im = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double a = static_cast<double>(j) * w;
        re = re + std::cos(a) * y[j];
        im = im - std::sin(a) * y[j];
    }
    return im * im + re * re;
}

// Bin k replaces the best so far only when strictly stronger, so of equally strong
// bins visited in increasing order the earliest stays.
void consider_bin(FrequencyPeak& best, std::span<const double> y, double fs, std::size_t k) {
    const double power = direct_power(y, k);
    if (power > best.power) {
        best.power = power;
        best.frequency = (static_cast<double>(k) * fs) / static_cast<double>(y.size());
    }
}

}  // namespace

FrequencyPeak dominant_frequency_direct(std::span<const double> y, double fs, const Interruption& interrupt) {
    const std::size_t n = y.size();
    if (n < 4 || fs <= 0.0) return {0.0, 0.0};
    FrequencyPeak best{0.0, -1.0};
    // A NaN product makes both sums NaN for good. So does an infinite y[0]: its angle is
    // 0 * w = +0 and sin(+0) * inf is NaN. Then every power is NaN and no bin replaces
    // the initial best.
    if (std::isinf(y[0])) return best;
    for (const double v : y) {
        if (std::isnan(v)) return best;
    }
    const double infinity = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k <= n / 2 && best.power != infinity; ++k) {
        consider_bin(best, y, fs, k);
        interrupt.check();
    }
    return best;
}

// The direct result, evaluating directly only the bins the screen leaves: every other
// bin's direct power is strictly below some candidate's, so neither the strongest power
// nor the earliest bin that holds it can be among them.
FrequencyPeak dominant_frequency(std::span<const double> y, double fs, const Interruption& interrupt) {
    const std::size_t n = y.size();
    if (n < 4 || fs <= 0.0) return {0.0, 0.0};
    if (n < kScreenFromLength) return dominant_frequency_direct(y, fs, interrupt);
    std::optional<std::vector<std::size_t>> candidates;
    try {
        candidates = peak_candidates(y);
    } catch (const std::bad_alloc&) {
        // The screen needs buffers of a few times the series; the direct loop needs none.
    }
    if (!candidates) return dominant_frequency_direct(y, fs, interrupt);
    FrequencyPeak best{0.0, -1.0};
    for (const std::size_t k : *candidates) {
        consider_bin(best, y, fs, k);
        interrupt.check();
    }
    return best;
}

std::int64_t dominant_period(std::span<const double> y, std::int64_t max_period, const Interruption& interrupt) {
    const auto n = static_cast<std::int64_t>(y.size());
    if (n < 4) return n >= 2 ? n : 1;
    const double f = dominant_frequency(y, 1.0, interrupt).frequency;
    if (f > 1e-12) {
        const auto rounded = static_cast<std::int64_t>(std::llround(1.0 / f));
        return std::max<std::int64_t>(2, std::min({rounded, max_period, n}));
    }
    return std::max<std::int64_t>(2, std::min(std::max<std::int64_t>(2, n / 4), max_period));
}

}  // namespace quorel
