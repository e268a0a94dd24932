#include "linalg/frequency_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "linalg/buffer.hpp"
#include "linalg/fft_estimate.hpp"
#include "linalg/float_model.hpp"

namespace quorel {

namespace {

// How far the screen's power of bin k can lie from direct_power(y, k) in frequency.cpp,
// for a series scaled by 2^-e (all quantities in scaled units). X_k is the exact DFT of the scaled
// series, |X_k| <= s1 >= sum |y_j| 2^-e.
//  - Screen: |X^_k - X_k| <= e_f (the estimate's bound plus the rounding of the
//    scaling, N 2^-1074). Its power im^2 + re^2 takes three roundings, so
//    |P^_k - |X_k|^2| <= e_f (2 s1 + e_f) + gamma_2 (s1 + e_f)^2 + 2^-1073.
//  - Direct: w = (k 2pi^)/N and a = j w carry four relative roundings (2pi^ itself, the
//    product, the quotient, the product), so |a - 2 pi jk/N| <= gamma_4 2 pi k =: dtheta_k;
//    cos and sin are within e_libm of cos a and sin a, which are within dtheta_k of the
//    exact values; the N products and running sums add gamma_N (1 + e_libm) s1, and
//    products that underflow N 2^-1074 (2^-e scaled). So re and im are each within
//    rho_k := s1 (gamma_N (1 + e_libm) + e_libm + dtheta_k) + N 2^(-1074-e) of Re X_k and
//    Im X_k, and |X^dir_k - X_k| <= sqrt2 rho_k =: e_k; the power is within
//    e_k (2 s1 + e_k) + gamma_2 (s1 + e_k)^2 + 2^(-1073-2e) of |X_k|^2.
// The margin is the sum of both, doubled for the rounding of its own evaluation.
class PowerMargin {
public:
    PowerMargin(double s1, double n_samples, double screen_error, int e)
        : s1_(s1),
          screen_part_(screen_error * (2.0 * s1 + screen_error) +
                       gamma(2) * (s1 + screen_error) * (s1 + screen_error) + 0x1p-1073),
          rho_base_(s1 * (gamma(n_samples) * (1.0 + kLibmError) + kLibmError) + std::ldexp(n_samples, -1074 - e)),
          rho_per_bin_(s1 * gamma(4) * kTwoPi),
          power_underflow_(std::ldexp(1.0, -1073 - 2 * e)) {}

    double operator()(std::size_t k) const {
        const double rho = rho_base_ + rho_per_bin_ * static_cast<double>(k);
        const double e_k = std::sqrt(2.0) * rho;
        const double direct_part = e_k * (2.0 * s1_ + e_k) + gamma(2) * (s1_ + e_k) * (s1_ + e_k) + power_underflow_;
        return 2.0 * (screen_part_ + direct_part);
    }

private:
    double s1_;
    double screen_part_;
    double rho_base_;
    double rho_per_bin_;
    double power_underflow_;
};

}  // namespace

std::optional<std::vector<std::size_t>> peak_candidates(std::span<const double> y) {
    const std::size_t n = y.size();
    if (n < 4) return std::nullopt;
    const std::size_t half = n / 2;

    double peak = 0.0;
    for (const double v : y) {
        if (!std::isfinite(v)) return std::nullopt;
        peak = std::max(peak, std::fabs(v));
    }
    // Every product and every sum of the direct loop is then a zero, and every bin's
    // power exactly +0: the earliest bin is the answer.
    if (peak == 0.0) return std::vector<std::size_t>{1};

    // Scale by a power of two to magnitudes in [0.5, 1): the screen's arithmetic then
    // stays far from overflow and underflow whatever the caller's units.
    int e = 0;
    std::frexp(peak, &e);
    Series x = output_buffer<double>(n);
    double abs_sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = std::ldexp(y[j], -e);
        abs_sum += std::fabs(x[j]);
    }
    const double count = static_cast<double>(n);
    const double s1 = abs_sum * (1.0 + 2.0 * gamma(count + 1.0)) + count * 0x1p-1074;
    // The direct sums must stay finite in the caller's units: |re|, |im| <= s1 2^e and
    // the power <= 2 (s1 2^e)^2, with room for rounding.
    if (!std::isfinite(std::ldexp(8.0 * s1 * s1, 2 * e))) return std::nullopt;

    const DftEstimate estimate = chirp_z_dft(x, half + 1);
    if (!std::isfinite(estimate.error_bound)) return std::nullopt;
    const PowerMargin margin(s1, count, estimate.error_bound + count * 0x1p-1074, e);

    std::vector<double> power = zeros<double>(half + 1);
    std::vector<double> bound = zeros<double>(half + 1);
    double power_max = 0.0;
    double bound_max = 0.0;
    for (std::size_t k = 1; k <= half; ++k) {
        const double re = estimate.bins[k].real();
        const double im = estimate.bins[k].imag();
        power[k] = im * im + re * re;
        bound[k] = margin(k);
        if (!std::isfinite(bound[k])) return std::nullopt;
        power_max = std::max(power_max, power[k]);
        bound_max = std::max(bound_max, bound[k]);
    }
    // The comparisons below round too; this slack makes the computed lower bounds no
    // larger, and the computed upper bounds no smaller, than the exact ones.
    const double slack = 4.0 * kUnitRoundoff * (power_max + bound_max);

    // The strongest direct power is at least `strongest_floor`; a bin whose direct power
    // cannot reach it is out.
    double strongest_floor = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k <= half; ++k) strongest_floor = std::max(strongest_floor, power[k] - (bound[k] + slack));
    const std::size_t most = std::max<std::size_t>(1, half / 4);
    std::vector<std::size_t> candidates;
    for (std::size_t k = 1; k <= half; ++k) {
        if (power[k] + (bound[k] + slack) >= strongest_floor) {
            if (candidates.size() == most) return std::nullopt;
            candidates.push_back(k);
        }
    }
    return candidates;
}

}  // namespace quorel
