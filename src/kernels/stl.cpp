#include "kernels/stl.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "linalg/loess.hpp"

namespace quorel {

namespace {

std::string setting_name(const char* name, std::int64_t index) {
    if (index < 0) return name;
    return std::string(name) + "s[" + std::to_string(index) + "]";
}

std::string low_pass_name(std::int64_t index) {
    if (index < 0) return "low_pass";
    return "low_passes[" + std::to_string(index) + "]";
}

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("STL requires " + what + "."); }

void require_at_least(const char* name, std::int64_t value, std::int64_t least) {
    if (value < least) {
        refuse(std::string(name) + " to be an integer >= " + std::to_string(least) + "; got " + std::to_string(value));
    }
}

void require_odd_window(const std::string& name, std::int64_t value, std::int64_t period, const std::string& period_name) {
    if (value < 3 || value % 2 == 0 || value <= period) {
        refuse(name + " to be an odd integer >= 3 and greater than " + period_name + " (" + std::to_string(period) +
               "); got " + std::to_string(value));
    }
}

// The working arrays of one fit, reused across the fits of MSTL and across series.
struct Workspace {
    Buffer<double> yf;        // the series with zeros at missing samples
    Buffer<double> adjusted;  // the series less the season, for the trend
    Buffer<double> averages;  // the moving averages of the cycle-subseries smooth
    Buffer<double> observed;  // 1 at observed samples, 0 at missing ones
    std::vector<unsigned char> missing;
    Buffer<double> sub_y, sub_w, sub_out;  // the subseries one after another, `stride` apart
    std::int64_t stride = 0;
    std::vector<double> residuals;
    Buffer<unsigned char> sub_missing;
    LoessScratch scratch;
    bool has_missing = false;
};

template <class T>
void ensure(T& buffer, std::size_t size) {
    if (buffer.size() < size) buffer.resize(size);
}

// The cycle-subseries smoothing of ws.yf - trend into ws.sub_out: each phase's subseries
// smoothed with the seasonal window and extended by one fitted point at each end. The
// subseries lie one after another (phase j from j * stride on), laid out in a pass that
// reads the long arrays in order, which long series need to stay in cache.
void cycle_subseries(Workspace& ws, std::int64_t n, const StlWindows& win, const StlSmoothing& s,
                     const double* trend, const double* weights) {
    const std::int64_t np = win.period;
    const std::int64_t ns = win.seasonal;
    const int degree = static_cast<int>(s.seasonal_deg);
    const std::int64_t longest = (n - 1) / np + 1;
    const std::int64_t stride = longest + 2;
    ws.stride = stride;
    const auto cells = static_cast<std::size_t>(np * stride);
    ensure(ws.sub_y, cells);
    ensure(ws.sub_out, cells);
    if (weights != nullptr) ensure(ws.sub_w, cells);
    if (ws.has_missing) ensure(ws.sub_missing, cells);
    for (std::int64_t c = 0, t0 = 0; t0 < n; ++c, t0 += np) {
        const std::int64_t width = std::min(np, n - t0);
        for (std::int64_t j = 0; j < width; ++j) {
            const auto cell = static_cast<std::size_t>(j * stride + c);
            const std::int64_t t = t0 + j;
            ws.sub_y[cell] = ws.yf[static_cast<std::size_t>(t)] - trend[t];
            if (weights != nullptr) ws.sub_w[cell] = weights[t];
            if (ws.has_missing) ws.sub_missing[cell] = ws.missing[static_cast<std::size_t>(t)];
        }
    }
    LoessSupport support;
    support.window = "the seasonal window (seasonal=" + std::to_string(ns) + ")";
    for (std::int64_t j = 0; j < np; ++j) {
        const std::int64_t k = (n - (j + 1)) / np + 1;
        const auto first = static_cast<std::size_t>(j * stride);
        const double* sub = ws.sub_y.data() + first;
        support.weights = weights != nullptr ? ws.sub_w.data() + first : nullptr;
        support.missing = ws.has_missing ? ws.sub_missing.data() + first : nullptr;
        double* out = ws.sub_out.data() + first;
        loess_smooth(sub, k, ns, degree, s.seasonal_jump, support, out + 1, ws.scratch);
        double v = 0.0;
        if (!loess_estimate(sub, k, ns, degree, 0, 1, std::min(ns, k), support.weights, ws.scratch, v)) v = out[1];
        out[0] = v;
        if (!loess_estimate(sub, k, ns, degree, k + 1, std::max<std::int64_t>(1, k - ns + 1), k, support.weights,
                            ws.scratch, v)) {
            v = out[k];
        }
        out[k + 1] = v;
    }
}

// The moving averages of lengths period, period and 3 of the cycle-subseries smooth (n + 2 *
// period values, in time order), one after the other in a single pass, into out (n values).
void chained_averages(const Workspace& ws, std::int64_t n, std::int64_t period, double* out) {
    RunningMean first(period), second(period), third(3);
    const std::int64_t total = n + 2 * period;
    std::int64_t k = 0;
    double a = 0.0, b = 0.0, c = 0.0;
    for (std::int64_t cycle = 0, t0 = 0; t0 < total; ++cycle, t0 += period) {
        const std::int64_t width = std::min(period, total - t0);
        for (std::int64_t j = 0; j < width; ++j) {
            const double x = ws.sub_out[static_cast<std::size_t>(j * ws.stride + cycle)];
            if (first.push(x, a) && second.push(a, b) && third.push(b, c)) out[k++] = c;
        }
    }
}

// One pass of the inner loop, `inner_iter` times: season and trend from ws.yf.
void inner_loop(Workspace& ws, std::int64_t n, const StlWindows& win, const StlSmoothing& s, bool use_rw,
                const double* rw, double* trend, double* season) {
    const std::int64_t np = win.period;
    const double* mask = ws.has_missing ? ws.observed.data() : nullptr;
    const double* weights = use_rw ? rw : mask;
    // The low-pass filter smooths the cycle-subseries smooth, which is estimated at missing
    // samples too (from the same phase of the neighbouring cycles): it has no gaps, so every
    // point weighs fully there, and only the subseries and trend windows limit a gap.
    const LoessSupport low;
    LoessSupport tr;
    tr.weights = weights;
    tr.missing = ws.has_missing ? ws.missing.data() : nullptr;
    tr.window = "the trend window (trend=" + std::to_string(win.trend) + ")";
    for (std::int64_t it = 0; it < s.inner_iter; ++it) {
        cycle_subseries(ws, n, win, s, trend, weights);
        // Low-pass filter of the cycle-subseries smooth: moving averages of lengths period,
        // period and 3, then a LOESS.
        double* a = ws.averages.data();
        chained_averages(ws, n, np, a);
        double* low_passed = ws.adjusted.data();  // free until the deseasonalising below
        loess_smooth(a, n, win.low_pass, static_cast<int>(s.low_pass_deg), s.low_pass_jump, low, low_passed,
                     ws.scratch);
        // The season is the cycle-subseries smooth (from its second cycle on) less the low-pass;
        // only the last iteration's is kept.
        const bool last = it + 1 == s.inner_iter;
        for (std::int64_t cycle = 1, t0 = 0; t0 < n; ++cycle, t0 += np) {
            const std::int64_t width = std::min(np, n - t0);
            for (std::int64_t j = 0; j < width; ++j) {
                const auto i = static_cast<std::size_t>(t0 + j);
                const double value = ws.sub_out[static_cast<std::size_t>(j * ws.stride + cycle)] - low_passed[i];
                if (last) season[i] = value;
                ws.adjusted[i] = ws.yf[i] - value;
            }
        }
        loess_smooth(ws.adjusted.data(), n, win.trend, static_cast<int>(s.trend_deg), s.trend_jump, tr, trend,
                     ws.scratch);
    }
}

// Bisquare robustness weights from the residuals of the current fit: scale six times the
// median absolute residual of the observed samples.
void robustness_weights(Workspace& ws, std::int64_t n, const double* trend, const double* season, double* rw) {
    ws.residuals.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        const double r = std::fabs(ws.yf[static_cast<std::size_t>(i)] - (trend[i] + season[i]));
        rw[i] = r;
        if (!ws.has_missing || ws.missing[static_cast<std::size_t>(i)] == 0) ws.residuals.push_back(r);
    }
    auto& r = ws.residuals;
    const auto m = static_cast<std::ptrdiff_t>(r.size());
    const std::ptrdiff_t upper = m / 2;
    const std::ptrdiff_t lower = m - upper - 1;
    std::nth_element(r.begin(), r.begin() + upper, r.end());
    const double high = r[static_cast<std::size_t>(upper)];
    std::nth_element(r.begin(), r.begin() + lower, r.begin() + upper + 1);
    const double low = r[static_cast<std::size_t>(lower)];
    const double cmad = 3.0 * (low + high);
    const double c9 = 0.999 * cmad;
    const double c1 = 0.001 * cmad;
    for (std::int64_t i = 0; i < n; ++i) {
        if (ws.has_missing && ws.missing[static_cast<std::size_t>(i)] != 0) {
            rw[i] = 0.0;
        } else if (cmad == 0.0 || rw[i] <= c1) {
            rw[i] = 1.0;
        } else if (rw[i] <= c9) {
            const double u = rw[i] / cmad;
            const double t = 1.0 - u * u;
            rw[i] = t * t;
        } else {
            rw[i] = 0.0;
        }
    }
}

// One period's fit of ws.yf: trend, season and the robustness weights of the last pass.
void fit_one(Workspace& ws, std::int64_t n, const StlWindows& win, const StlSmoothing& s, double* trend,
             double* season, double* rw, const Interruption& interrupt) {
    const auto size = static_cast<std::size_t>(n + 2 * win.period);
    ensure(ws.adjusted, size);
    ensure(ws.averages, static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        trend[i] = 0.0;
        season[i] = 0.0;
        rw[i] = ws.has_missing && ws.missing[static_cast<std::size_t>(i)] != 0 ? 0.0 : 1.0;
    }
    bool use_rw = false;
    for (std::int64_t k = 0;; ++k) {
        inner_loop(ws, n, win, s, use_rw, rw, trend, season);
        interrupt.check();
        if (k + 1 > s.outer_iter) break;
        robustness_weights(ws, n, trend, season, rw);
        use_rw = true;
    }
}

// Checks y and records where it is missing.
void intake(Workspace& ws, std::span<const double> y) {
    const std::size_t n = y.size();
    ws.has_missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isinf(y[i])) refuse("y to be finite or NaN (a missing sample); it holds an infinity");
        if (std::isnan(y[i])) ws.has_missing = true;
    }
    if (ws.has_missing) {
        ws.missing.assign(n, 0);
        ensure(ws.observed, n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool absent = std::isnan(y[i]);
            ws.missing[i] = absent ? 1 : 0;
            ws.observed[i] = absent ? 0.0 : 1.0;
        }
    }
    ensure(ws.yf, n);
}

// Two full periods give every cycle subseries two points; statsmodels' STL takes such a
// series (R's stl and statsmodels' MSTL ask for more than two periods).
void check_length(std::int64_t n, const StlWindows& win) {
    if (win.period > n / 2) {
        const std::uint64_t two_periods = 2 * static_cast<std::uint64_t>(win.period);  // cannot overflow
        refuse("y to hold at least two periods (2 * period = " + std::to_string(two_periods) + " samples); it has " +
               std::to_string(n));
    }
}

// The multi-period decomposition of y into the given rows (each of n values; seasons k rows).
void mstl_into(Workspace& ws, std::span<const double> y, std::span<const StlWindows> periods, const StlSmoothing& s,
               std::int64_t iterate, double* trend, double* seasons, double* residual, double* rw,
               const Interruption& interrupt) {
    const auto n = static_cast<std::int64_t>(y.size());
    for (const StlWindows& win : periods) check_length(n, win);
    intake(ws, y);
    const auto k = static_cast<std::int64_t>(periods.size());
    const std::int64_t passes = k == 1 ? 1 : iterate;
    // The series less every season but the one being refitted, NaN where missing.
    Buffer<double> deseasonalised(y.begin(), y.end());
    for (std::int64_t i = 0; i < k * n; ++i) seasons[i] = 0.0;
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        for (std::int64_t p = 0; p < k; ++p) {
            double* season = seasons + p * n;
            for (std::int64_t i = 0; i < n; ++i) {
                const auto u = static_cast<std::size_t>(i);
                deseasonalised[u] = deseasonalised[u] + season[i];
                ws.yf[u] = ws.has_missing && ws.missing[u] != 0 ? 0.0 : deseasonalised[u];
            }
            fit_one(ws, n, periods[static_cast<std::size_t>(p)], s, trend, season, rw, interrupt);
            for (std::int64_t i = 0; i < n; ++i) {
                const auto u = static_cast<std::size_t>(i);
                deseasonalised[u] = deseasonalised[u] - season[i];
            }
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::size_t>(i);
        residual[i] = ws.has_missing && ws.missing[u] != 0 ? 0.0 : deseasonalised[u] - trend[i];
    }
}

void check_periods(std::span<const StlWindows> periods) {
    if (periods.empty()) throw std::invalid_argument("MSTL requires periods to hold at least one period.");
    for (std::size_t i = 0; i < periods.size(); ++i) check_stl_windows(periods[i], static_cast<std::int64_t>(i));
}

}  // namespace

void check_stl_smoothing(const StlSmoothing& s) {
    const std::pair<const char*, std::int64_t> degrees[] = {
        {"seasonal_deg", s.seasonal_deg}, {"trend_deg", s.trend_deg}, {"low_pass_deg", s.low_pass_deg}};
    for (const auto& [name, value] : degrees) {
        if (value != 0 && value != 1) refuse(std::string(name) + " to be 0 or 1; got " + std::to_string(value));
    }
    require_at_least("seasonal_jump", s.seasonal_jump, 1);
    require_at_least("trend_jump", s.trend_jump, 1);
    require_at_least("low_pass_jump", s.low_pass_jump, 1);
    require_at_least("inner_iter", s.inner_iter, 1);
    require_at_least("outer_iter", s.outer_iter, 0);
}

void check_stl_windows(const StlWindows& w, std::int64_t index) {
    const std::string period = setting_name("period", index);
    if (w.period < 2) refuse(period + " to be an integer >= 2; got " + std::to_string(w.period));
    const std::string seasonal = setting_name("seasonal", index);
    if (w.seasonal < 3 || w.seasonal % 2 == 0) {
        refuse(seasonal + " to be an odd integer >= 3; got " + std::to_string(w.seasonal));
    }
    require_odd_window(setting_name("trend", index), w.trend, w.period, period);
    require_odd_window(low_pass_name(index), w.low_pass, w.period, period);
}

void check_mstl_iterate(std::int64_t iterate) {
    if (iterate < 1) {
        throw std::invalid_argument("MSTL requires iterate to be an integer >= 1; got " + std::to_string(iterate) + ".");
    }
}

StlResult stl(std::span<const double> y, const StlWindows& windows, const StlSmoothing& smoothing,
              const Interruption& interrupt) {
    check_stl_windows(windows, -1);
    check_stl_smoothing(smoothing);
    const std::size_t n = y.size();
    StlResult r{output_buffer<double>(n), output_buffer<double>(n), output_buffer<double>(n), output_buffer<double>(n)};
    Workspace ws;
    mstl_into(ws, y, std::span<const StlWindows>(&windows, 1), smoothing, 1, r.trend.data(), r.season.data(),
              r.residual.data(), r.weights.data(), interrupt);
    return r;
}

MstlResult mstl(std::span<const double> y, std::span<const StlWindows> periods, const StlSmoothing& smoothing,
                std::int64_t iterate, const Interruption& interrupt) {
    check_periods(periods);
    check_stl_smoothing(smoothing);
    check_mstl_iterate(iterate);
    const std::size_t n = y.size();
    MstlResult r{output_buffer<double>(n), output_buffer<double>(checked_mul(n, periods.size())),
                 output_buffer<double>(n), output_buffer<double>(n)};
    Workspace ws;
    mstl_into(ws, y, periods, smoothing, iterate, r.trend.data(), r.seasons.data(), r.residual.data(),
              r.weights.data(), interrupt);
    return r;
}

std::vector<std::size_t> mstl_rows(const StlRows& rows, std::span<const std::int64_t> offsets,
                                   std::span<const StlWindows> periods, const StlSmoothing& smoothing,
                                   std::int64_t iterate, const Interruption& interrupt) {
    check_periods(periods);
    check_stl_smoothing(smoothing);
    check_mstl_iterate(iterate);
    const std::size_t total = rows.values.size();
    const std::size_t k = periods.size();
    if (rows.trend.size() != total || rows.residual.size() != total || rows.weights.size() != total ||
        rows.seasons.size() != checked_mul(k, total)) {
        throw std::invalid_argument("trend, residual and weights must be as long as values, and seasons must hold one row of that length per period.");
    }
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(total)) {
        throw std::invalid_argument("offsets must start at 0 and end at len(values).");
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) throw std::invalid_argument("offsets must be non-decreasing.");
    }
    std::vector<std::size_t> failed;
    Workspace ws;
    std::vector<double> seasons;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t s = 0; s + 1 < offsets.size(); ++s) {
        const auto start = static_cast<std::size_t>(offsets[s]);
        const auto n = static_cast<std::size_t>(offsets[s + 1]) - start;
        ensure(seasons, k * n);
        try {
            mstl_into(ws, rows.values.subspan(start, n), periods, smoothing, iterate, rows.trend.data() + start,
                      seasons.data(), rows.residual.data() + start, rows.weights.data() + start, interrupt);
            for (std::size_t p = 0; p < k; ++p) {
                std::copy_n(seasons.data() + p * n, n, rows.seasons.data() + p * total + start);
            }
        } catch (const std::invalid_argument&) {
            failed.push_back(s);
            std::fill_n(rows.trend.data() + start, n, nan);
            std::fill_n(rows.residual.data() + start, n, nan);
            std::fill_n(rows.weights.data() + start, n, nan);
            for (std::size_t p = 0; p < k; ++p) std::fill_n(rows.seasons.data() + p * total + start, n, nan);
        }
    }
    return failed;
}

}  // namespace quorel
