#include "kernels/std_decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "linalg/frequency.hpp"

namespace quorel {

namespace {

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The period to use before it is limited to the series length: the caller's, or the
// period of the strongest Fourier bin, bounded by max_period_search.
std::int64_t candidate_period(std::span<const double> y, const OptionalArg<std::int32_t>& period,
                              std::int32_t max_period_search, const Interruption& interrupt) {
    if (period.present()) return period.value();
    const auto n = static_cast<std::int64_t>(y.size());
    if (n < 4) return n >= 2 ? n : 1;
    const double f = dominant_frequency(y, 1.0, interrupt).frequency;
    if (f > 1e-12) {
        const auto rounded = static_cast<std::int64_t>(std::llround(1.0 / f));
        return std::max<std::int64_t>(2, std::min({rounded, std::int64_t{max_period_search}, n}));
    }
    return std::max<std::int64_t>(2, std::min(std::max<std::int64_t>(2, n / 4), std::int64_t{max_period_search}));
}

}  // namespace

StdResult std_decompose(std::span<const double> y, const OptionalArg<std::int32_t>& period, const std::string& variant,
                        std::int32_t max_period_search, double eps, const Interruption& interrupt) {
    const std::string upper = ascii_upper(variant);
    if (upper != "STD" && upper != "STDR") {
        throw std::invalid_argument("STD native kernel variant must be 'STD' or 'STDR'.");
    }
    const bool robust = upper == "STDR";

    StdResult result;
    result.method = upper + "_NATIVE";
    const std::int64_t q = candidate_period(y, period, max_period_search, interrupt);

    const std::size_t n = y.size();
    if (n == 0) return result;

    const auto p = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(q, static_cast<std::int64_t>(n))));
    result.period = static_cast<std::int64_t>(p);
    result.n_cycles = static_cast<std::int64_t>((n + p - 1) / p);
    result.incomplete_cycle = n % p != 0;

    // Every element of every output is written by the cycle loop below.
    result.trend = output_buffer<double>(n);
    result.season = output_buffer<double>(n);
    result.residual = output_buffer<double>(n);
    result.dispersion = output_buffer<double>(n);
    result.seasonal_shape = output_buffer<double>(n);
    Buffer<double>& trend = result.trend;
    Buffer<double>& season = result.season;
    Buffer<double>& shape = result.seasonal_shape;
    Buffer<double>& dispersion = result.dispersion;
    Buffer<double>& residual = result.residual;

    // The average shape accumulates every cycle's shape in cycle order, exactly as a
    // second pass over the stored shapes would.
    Buffer<double> average;
    if (robust) average = zero_buffer<double>(p);

    for (std::size_t s = 0; s < n; s += p) {
        const std::size_t e = std::min(s + p, n);
        const std::size_t length = e - s;

        double sum = 0.0;
        for (std::size_t i = s; i < e; ++i) sum = sum + y[i];
        const double mean = sum / static_cast<double>(length);

        double ss = 0.0;
        for (std::size_t i = s; i < e; ++i) {
            const double dev = y[i] - mean;
            ss = ss + dev * dev;
        }
        double d = std::sqrt(ss);
        const bool flat = !(d > eps);
        if (flat) d = 0.0;

        for (std::size_t i = s; i < e; ++i) {
            const double value = flat ? 0.0 : (y[i] - mean) / d;
            trend[i] = mean;
            dispersion[i] = d;
            shape[i] = value;
            season[i] = d * value;
            residual[i] = (y[i] - mean) - season[i];  // trend[i] is mean; STDR recomputes it
        }
        if (robust) {
            for (std::size_t t = 0; t < length; ++t) average[t] = average[t] + shape[s + t];
        }
    }

    if (robust) {
        // Phase t is covered by every complete cycle, and by the short last one when t < its length.
        const std::size_t complete = n / p;
        const std::size_t tail = n % p;
        for (std::size_t t = 0; t < p; ++t) {
            const std::size_t count = complete + (t < tail ? 1 : 0);
            if (count > 0) average[t] = average[t] / static_cast<double>(count);
        }
        for (std::size_t s = 0; s < n; s += p) {
            const std::size_t e = std::min(s + p, n);
            for (std::size_t i = s; i < e; ++i) {
                shape[i] = average[i - s];
                season[i] = dispersion[i] * average[i - s];
                residual[i] = (y[i] - trend[i]) - season[i];
            }
        }
        result.average_seasonal_shape = std::move(average);
    }
    return result;
}

}  // namespace quorel
