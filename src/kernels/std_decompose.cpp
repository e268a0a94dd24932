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
    return dominant_period(y, max_period_search, interrupt);
}

// One series' cycles: trend, season, residual, dispersion and shape at the series' own
// positions; `average` (p zeros on entry, robust only) ends as the average seasonal shape.
void decompose_cycles(std::span<const double> y, std::size_t p, bool robust, double eps, const StdOutputs& out,
                      std::span<double> average, const Interruption& interrupt) {
    const std::size_t n = y.size();
    const std::span<double> trend = out.trend, season = out.season, residual = out.residual;
    const std::span<double> dispersion = out.dispersion, shape = out.shape;
    // A long series is one pass of many cycles: Ctrl-C is looked at every kCheckEvery samples.
    constexpr std::size_t kCheckEvery = std::size_t{1} << 16;
    std::size_t unchecked = 0;

    for (std::size_t s = 0; s < n; s += p) {
        const std::size_t e = std::min(s + p, n);
        const std::size_t length = e - s;
        unchecked += length;
        if (unchecked >= kCheckEvery) {
            interrupt.check();
            unchecked = 0;
        }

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
            // The average shape accumulates every cycle's shape in cycle order, exactly as a
            // second pass over the stored shapes would.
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
            unchecked += e - s;
            if (unchecked >= kCheckEvery) {
                interrupt.check();
                unchecked = 0;
            }
            for (std::size_t i = s; i < e; ++i) {
                shape[i] = average[i - s];
                season[i] = dispersion[i] * average[i - s];
                residual[i] = (y[i] - trend[i]) - season[i];
            }
        }
    }
}

bool is_robust(const std::string& variant) {
    const std::string upper = ascii_upper(variant);
    if (upper != "STD" && upper != "STDR") {
        throw std::invalid_argument("STD native kernel variant must be 'STD' or 'STDR'.");
    }
    return upper == "STDR";
}

// The cycle length used for a series of n > 0 samples and a candidate period q.
std::size_t cycle_length(std::int64_t q, std::size_t n) {
    return static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(q, static_cast<std::int64_t>(n))));
}

}  // namespace

StdResult std_decompose(std::span<const double> y, const OptionalArg<std::int32_t>& period, const std::string& variant,
                        std::int32_t max_period_search, double eps, const Interruption& interrupt) {
    const bool robust = is_robust(variant);

    StdResult result;
    result.method = robust ? "STDR_NATIVE" : "STD_NATIVE";
    const std::int64_t q = candidate_period(y, period, max_period_search, interrupt);

    const std::size_t n = y.size();
    if (n == 0) return result;

    const std::size_t p = cycle_length(q, n);
    result.period = static_cast<std::int64_t>(p);
    result.n_cycles = static_cast<std::int64_t>((n + p - 1) / p);
    result.incomplete_cycle = n % p != 0;

    // Every element of every output is written by the cycle loop.
    result.trend = output_buffer<double>(n);
    result.season = output_buffer<double>(n);
    result.residual = output_buffer<double>(n);
    result.dispersion = output_buffer<double>(n);
    result.seasonal_shape = output_buffer<double>(n);
    Buffer<double> average;
    if (robust) average = zero_buffer<double>(p);
    decompose_cycles(y, p, robust, eps,
                     {result.trend, result.season, result.residual, result.dispersion, result.seasonal_shape}, average,
                     interrupt);
    if (robust) result.average_seasonal_shape = std::move(average);
    return result;
}

std::vector<std::size_t> std_decompose_rows(const StdRows& rows, std::span<const std::int64_t> offsets,
                                            std::span<const std::int64_t> periods, const std::string& variant,
                                            double eps, const Interruption& interrupt) {
    const bool robust = is_robust(variant);
    const std::size_t total = rows.values.size();
    if (offsets.empty() || periods.size() + 1 != offsets.size()) {
        throw std::invalid_argument("offsets must have one element more than periods.");
    }
    if (offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(total)) {
        throw std::invalid_argument("offsets must run from 0 to the number of values.");
    }
    if (rows.trend.size() != total || rows.season.size() != total || rows.residual.size() != total) {
        throw std::invalid_argument("trend, season and residual must each hold as many elements as values.");
    }
    std::size_t longest = 0, average_total = 0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        if (offsets[i + 1] < offsets[i]) throw std::invalid_argument("offsets must not decrease.");
        if (periods[i] < 1) throw std::invalid_argument("periods must be at least 1.");
        const auto n = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        longest = std::max(longest, n);
        if (n > 0) average_total += cycle_length(periods[i], n);
    }
    if (robust && rows.averages.size() != average_total) {
        throw std::invalid_argument("averages must hold min(period, length) elements per non-empty series.");
    }

    // Dispersion and shape are needed while a series is decomposed, not afterwards; the window
    // buffers hold the last whole period of a series whose last cycle is short.
    Buffer<double> dispersion = output_buffer<double>(longest);
    Buffer<double> shape = output_buffer<double>(longest);
    std::size_t longest_period = 0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const auto n = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        if (n > 0) longest_period = std::max(longest_period, cycle_length(periods[i], n));
    }
    Buffer<double> window_parts[5] = {output_buffer<double>(longest_period), output_buffer<double>(longest_period),
                                      output_buffer<double>(longest_period), output_buffer<double>(longest_period),
                                      output_buffer<double>(longest_period)};
    std::vector<std::size_t> not_finite;
    std::size_t average_at = 0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const auto lo = static_cast<std::size_t>(offsets[i]);
        const auto n = static_cast<std::size_t>(offsets[i + 1]) - lo;
        if (n == 0) continue;
        const std::size_t p = cycle_length(periods[i], n);
        std::span<double> average;
        if (robust) {
            average = rows.averages.subspan(average_at, p);
            std::fill(average.begin(), average.end(), 0.0);
            average_at += p;
        }
        const StdOutputs out{rows.trend.subspan(lo, n), rows.season.subspan(lo, n), rows.residual.subspan(lo, n),
                             std::span<double>(dispersion).first(n), std::span<double>(shape).first(n)};
        const std::span<const double> y = rows.values.subspan(lo, n);
        // A short last cycle's mean is not its level: the whole cycles are decomposed, and the
        // short one's samples take the decomposition of the last whole period, which ends with
        // them (STDR: its trend and dispersion, with the whole cycles' average shape).
        const std::size_t tail = n % p;
        const std::size_t whole = n - tail;
        decompose_cycles(y.first(whole), p, robust, eps,
                         {out.trend.first(whole), out.season.first(whole), out.residual.first(whole),
                          out.dispersion.first(whole), out.shape.first(whole)},
                         average, interrupt);
        if (tail > 0) {
            const StdOutputs last{std::span<double>(window_parts[0]).first(p), std::span<double>(window_parts[1]).first(p),
                                  std::span<double>(window_parts[2]).first(p), std::span<double>(window_parts[3]).first(p),
                                  std::span<double>(window_parts[4]).first(p)};
            decompose_cycles(y.subspan(n - p), p, false, eps, last, {}, interrupt);
            for (std::size_t j = 0; j < tail; ++j) {
                const std::size_t from = p - tail + j, to = whole + j;
                out.trend[to] = last.trend[from];
                if (robust) {
                    out.season[to] = last.dispersion[from] * average[j];
                    out.residual[to] = (y[to] - out.trend[to]) - out.season[to];
                } else {
                    out.season[to] = last.season[from];
                    out.residual[to] = last.residual[from];
                }
            }
        }
        // A cycle's mean is finite unless one of its values is not, or their sum overflows.
        bool means_finite = true;
        for (std::size_t s = 0; s < n; s += p) means_finite = means_finite && std::isfinite(out.trend[s]);
        if (tail > 0) means_finite = means_finite && std::isfinite(out.trend[n - 1]);
        if (!means_finite && !std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); })) {
            not_finite.push_back(i);
        }
        interrupt.check();
    }
    return not_finite;
}

}  // namespace quorel
