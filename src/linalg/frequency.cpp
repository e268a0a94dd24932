#include "linalg/frequency.hpp"

#include <cmath>
#include <cstddef>

namespace quorel {

namespace {
constexpr double kTwoPi = 6.283185307179586;

// |X_k|^2 of the direct transform, summed in sample order.
double direct_power(const Series& y, std::size_t k) {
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
}  // namespace

FrequencyPeak dominant_frequency_direct(const Series& y, double fs) {
    const std::size_t n = y.size();
    if (n < 4 || fs <= 0.0) return {0.0, 0.0};
    FrequencyPeak best{0.0, -1.0};
    for (std::size_t k = 1; k <= n / 2; ++k) {
        const double power = direct_power(y, k);
        if (power > best.power) {
            best.power = power;
            best.frequency = (static_cast<double>(k) * fs) / static_cast<double>(n);
        }
    }
    return best;
}

FrequencyPeak dominant_frequency(const Series& y, double fs) {
    return dominant_frequency_direct(y, fs);
}

}  // namespace quorel
