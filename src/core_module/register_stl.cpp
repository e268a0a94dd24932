// Bindings of the seasonal-trend decomposition by LOESS: its settings as one class with named
// fields, one series with one period, one series with several, and many series written into
// the caller's rows. Arguments are converted (the series copied) before the interpreter lock
// is released.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core_module/arrays.hpp"
#include "core_module/bindings.hpp"
#include "kernels/stl.hpp"
#include "linalg/loess.hpp"
#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using IndexArray = py::array_t<std::int64_t, kIntakeFlags>;
using Sizes = std::vector<std::int64_t>;

// Every setting of a decomposition but the series: the windows, one value per period in the
// order the seasons are fitted, and the smoothers' settings shared by every period.
struct StlSettings : StlSmoothing {
    // Each vector holds one entry per period. Only windows() checks that their lengths agree, so
    // mismatched lengths can be set freely and fail only when a decomposition uses them.
    Sizes periods, seasonals, trends, low_passes;
    // Passed through to the kernel without any check here.
    std::int64_t iterate = 1;

    // Pairs the four per-period vectors into one StlWindows per period, after checking each of the
    // other three against the length of periods.
    std::vector<StlWindows> windows() const {
        const std::pair<const char*, const Sizes*> others[] = {
            {"seasonals", &seasonals}, {"trends", &trends}, {"low_passes", &low_passes}};
        for (const auto& [name, values] : others) {
            // For periods [7, 365] and seasonals [7], this throws "MSTL requires seasonals to hold
            // one value per period (2); it holds 1."; the first mismatched vector, in the order
            // seasonals, trends, low_passes, is the one named.
            if (values->size() != periods.size()) {
                throw std::invalid_argument("MSTL requires " + std::string(name) + " to hold one value per period (" +
                                            std::to_string(periods.size()) + "); it holds " +
                                            std::to_string(values->size()) + ".");
            }
        }
        // Empty periods give an empty list, with no error raised here.
        std::vector<StlWindows> all(periods.size());
        for (std::size_t i = 0; i < periods.size(); ++i) all[i] = {periods[i], seasonals[i], trends[i], low_passes[i]};
        return all;
    }
};

// Formats a vector as Python prints a list: [7, 365], or [] when empty.
std::string listed(const Sizes& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Lists every field in constructor order, so the repr reads like the keyword call that builds the
// same settings.
std::string settings_repr(const StlSettings& s) {
    return "StlSettings(periods=" + listed(s.periods) + ", seasonals=" + listed(s.seasonals) +
           ", trends=" + listed(s.trends) + ", low_passes=" + listed(s.low_passes) +
           ", seasonal_deg=" + std::to_string(s.seasonal_deg) + ", trend_deg=" + std::to_string(s.trend_deg) +
           ", low_pass_deg=" + std::to_string(s.low_pass_deg) + ", seasonal_jump=" + std::to_string(s.seasonal_jump) +
           ", trend_jump=" + std::to_string(s.trend_jump) + ", low_pass_jump=" + std::to_string(s.low_pass_jump) +
           ", inner_iter=" + std::to_string(s.inner_iter) + ", outer_iter=" + std::to_string(s.outer_iter) +
           ", iterate=" + std::to_string(s.iterate) + ")";
}

// Copies y, expands the windows and runs the multi-period kernel without the lock. windows() runs
// before the release, so bad settings throw with the lock held and before anything is computed.
MstlResult mstl_of(const DoubleArray& y, const StlSettings& settings) {
    Series series = series_from_array(y);
    const std::vector<StlWindows> windows = settings.windows();
    MstlResult r;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        // The settings go in twice: once expanded into windows, and once more for the smoothers'
        // shared settings and the pass count.
        r = mstl(series, windows, settings, settings.iterate, interrupt);
    }
    return r;
}

// One period: the multi-period decomposition's single pass, so the settings name their
// windows as they do there ("periods[0]").
py::dict stl_binding(const DoubleArray& y, const StlSettings& settings) {
    // Exactly one period is required, checked before any copy or computation. A single-period
    // settings object still goes through the multi-period kernel.
    if (settings.periods.size() != 1) {
        throw std::invalid_argument("STL requires periods to hold one period; it holds " +
                                    std::to_string(settings.periods.size()) + ".");
    }
    MstlResult r = mstl_of(y, settings);
    // With one period, r.seasons holds one row of len(y) values, which is returned under "season".
    py::dict result = trend_season_residual(std::move(r.trend), std::move(r.seasons), std::move(r.residual));
    result["weights"] = array_from_series(std::move(r.weights));
    return result;
}

py::dict mstl_binding(const DoubleArray& y, const StlSettings& settings) {
    MstlResult r = mstl_of(y, settings);
    // n is the series length, taken from the trend, and k is the number of periods. seasons is
    // shaped (k, n), one row per period in the order of settings.periods.
    const auto n = static_cast<py::ssize_t>(r.trend.size());
    const auto k = static_cast<py::ssize_t>(settings.periods.size());
    py::dict result;
    result["trend"] = array_from_series(std::move(r.trend));
    result["seasons"] = array_from_values(std::move(r.seasons), {k, n});
    result["residual"] = array_from_series(std::move(r.residual));
    result["weights"] = array_from_series(std::move(r.weights));
    return result;
}

// Decomposes series laid end to end in values, writes the parts into the caller's arrays, and
// returns the positions of the series that failed as a list.
py::object stl_rows_binding(const DoubleArray& values, const IndexArray& offsets, const StlSettings& settings,
                            const py::object& trend, const py::object& seasons, const py::object& residual,
                            const py::object& weights) {
    if (values.ndim() != 1) throw std::invalid_argument("values must be one-dimensional.");
    if (offsets.ndim() != 1) throw std::invalid_argument("offsets must be one-dimensional.");
    // Expanded first, so mismatched settings fail before any output array is touched.
    const std::vector<StlWindows> windows = settings.windows();
    StlRows rows;
    rows.values = {values.data(), static_cast<std::size_t>(values.shape(0))};
    rows.trend = writable_rows(trend, "trend");
    // seasons is requested with one row per period, counted as 1 when no periods are given.
    rows.seasons = writable_rows(seasons, "seasons", windows.empty() ? 1 : windows.size());
    rows.residual = writable_rows(residual, "residual");
    rows.weights = writable_rows(weights, "weights");
    // The five spans are compared pairwise, ten pairs in all, and any shared memory is rejected
    // before the lock is released.
    const std::vector<std::span<const double>> all{rows.values, rows.trend, rows.seasons, rows.residual, rows.weights};
    for (std::size_t a = 0; a < all.size(); ++a) {
        for (std::size_t b = a + 1; b < all.size(); ++b) {
            if (overlap(all[a], all[b])) {
                throw std::invalid_argument("values, trend, seasons, residual and weights must not share memory.");
            }
        }
    }
    // offsets is read in place as int64 values.
    const std::span<const std::int64_t> offset_view{offsets.data(), static_cast<std::size_t>(offsets.shape(0))};
    std::vector<std::size_t> failed;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        failed = mstl_rows(rows, offset_view, windows, settings, settings.iterate, interrupt);
    }
    // Converted to a Python list after the block, with the lock held again.
    return py::cast(failed);
}

// STL's smoother on its own: NaN marks a missing sample, `weights` (None: all one) multiply
// the tricube weights.
py::array loess_binding(const DoubleArray& y, std::int64_t window, std::int64_t degree, std::int64_t jump,
                        const std::optional<DoubleArray>& weights, bool direct) {
    // A copy is needed because NaNs are overwritten below.
    Series series = series_from_array(y);
    const auto n = static_cast<std::int64_t>(series.size());
    // The arguments are checked in this order, and each failure raises ValueError naming the
    // value. For example, window 4 or 1 is rejected, while 3 and 5 are accepted.
    if (n < 1) throw std::invalid_argument("loess requires y to hold at least one sample.");
    if (window < 3 || window % 2 == 0) {
        throw std::invalid_argument("loess requires window to be an odd integer >= 3; got " + std::to_string(window) + ".");
    }
    if (degree != 0 && degree != 1) {
        throw std::invalid_argument("loess requires degree to be 0 or 1; got " + std::to_string(degree) + ".");
    }
    if (jump < 1) throw std::invalid_argument("loess requires jump to be an integer >= 1; got " + std::to_string(jump) + ".");
    // One flag per sample, set to 1 where y held a NaN.
    std::vector<unsigned char> missing(series.size(), 0);
    bool any_missing = false;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // An infinity anywhere rejects the whole call; NaN is the only way to mark a missing
        // sample.
        if (std::isinf(series[i])) throw std::invalid_argument("loess requires y to be finite or NaN (a missing sample).");
        if (std::isnan(series[i])) {
            missing[i] = 1;
            any_missing = true;
            // The missing sample becomes 0 so it cannot turn the kernel's sums into NaN; its
            // weight is set to zero below.
            series[i] = 0.0;
        }
    }
    std::vector<double> w;
    // A weight vector exists only when weights were given or a NaN was found. Otherwise it stays
    // empty, and the kernel gets a null pointer, standing for all ones.
    if (weights || any_missing) w.assign(series.size(), 1.0);
    if (weights) {
        if (weights->ndim() != 1 || weights->shape(0) != n) {
            throw std::invalid_argument("loess requires weights to be one-dimensional and as long as y.");
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = weights->data()[i];
            // !(v >= 0.0) rejects negative values and NaN at once, and isinf rejects +inf.
            if (!(v >= 0.0) || std::isinf(v)) throw std::invalid_argument("loess requires weights to be finite and >= 0.");
            w[static_cast<std::size_t>(i)] = v;
        }
    }
    // Applied after the given weights, so a missing sample's weight is zero whatever was passed
    // for it: a NaN at position 4 with weights[4] = 2.5 gets weight 0.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (missing[i] != 0) w[i] = 0.0;
    }
    // Sized to y and filled by the kernel.
    Series fitted = output_buffer<double>(series.size());
    {
        py::gil_scoped_release unlocked;
        LoessSupport support;
        // Null pointers stand for no weights and no missing samples.
        support.weights = w.empty() ? nullptr : w.data();
        support.missing = any_missing ? missing.data() : nullptr;
        // The text the kernel's messages use to name the window, for example "the window
        // (window=7)".
        support.window = "the window (window=" + std::to_string(window) + ")";
        support.direct = direct;
        // Fresh scratch space for each call.
        LoessScratch scratch;
        // degree is 0 or 1 here, so narrowing it to int keeps its value.
        loess_smooth(series.data(), n, window, static_cast<int>(degree), jump, support, fitted.data(), scratch);
    }
    return array_from_series(std::move(fitted));
}

constexpr const char* kLoessDoc = R"(STL's LOESS smoother of y: local fits of degree 0 or 1 with tricube weights.

Each fit uses the window nearest the point (window samples, all of y when it is shorter),
times weights when given (>= 0); a NaN in y is a missing sample of weight zero. Fits are made
at every jump-th point and the last, and interpolated linearly between them. A point whose
window holds no sample of positive weight keeps its own value, and ValueError is raised when
that value is missing (a gap wider than the window). Long windows' fits come from FFT
convolutions and moments, equal to the direct sums to about 1e-12 of the scale; direct=True
computes every fit from its own window's weights instead (for comparisons).)";

constexpr const char* kSettingsDoc = R"(The settings of a seasonal-trend decomposition by LOESS, by name.

periods, seasonals, trends and low_passes hold one value per period, in the order the
seasons are fitted; the degrees, jumps and iteration counts apply to every period;
iterate is the number of passes over the periods (one is made for a single period).
Every field is given by keyword and can be read and set by name; they are checked
when a decomposition uses them.)";

constexpr const char* kStlDoc = R"(Seasonal-trend decomposition by LOESS of y with the one period of settings.

Returns a dict with "trend", "season", "residual" and "weights" (float64 arrays of len(y)).
NaN marks a missing sample: it has zero weight in every local fit, its weight and residual
are 0. The robustness iterations are settings.outer_iter.)";

constexpr const char* kMstlDoc = R"(Seasonal-trend decomposition by LOESS of y with the periods of settings.

Returns a dict with "trend", "seasons" (one row per period), "residual" and "weights".)";

constexpr const char* kStlRowsDoc = R"(The decomposition of many series laid end to end, into the caller's arrays.

Series i is values[offsets[i]:offsets[i + 1]], decomposed exactly as mstl decomposes it
alone; its parts are written at the same positions of trend, residual, weights and of each
row of seasons. Returns the positions of the series that could not be decomposed (too
short, an infinity, a gap wider than a window), whose parts are NaN.)";

}  // namespace

void register_stl(py::module_& m) {
    // Exposes StlSettings as a Python class whose constructor takes all thirteen fields by
    // keyword, none with a default. The fields are read and written directly, with no check until
    // a decomposition uses them.
    py::class_<StlSettings>(m, "StlSettings", kSettingsDoc)
        .def(py::init([](Sizes periods, Sizes seasonals, Sizes trends, Sizes low_passes, std::int64_t seasonal_deg,
                         std::int64_t trend_deg, std::int64_t low_pass_deg, std::int64_t seasonal_jump,
                         std::int64_t trend_jump, std::int64_t low_pass_jump, std::int64_t inner_iter,
                         std::int64_t outer_iter, std::int64_t iterate) {
                 // Built field by field; the degrees, jumps and iteration counts are fields
                 // inherited from StlSmoothing.
                 StlSettings s;
                 s.periods = std::move(periods);
                 s.seasonals = std::move(seasonals);
                 s.trends = std::move(trends);
                 s.low_passes = std::move(low_passes);
                 s.seasonal_deg = seasonal_deg;
                 s.trend_deg = trend_deg;
                 s.low_pass_deg = low_pass_deg;
                 s.seasonal_jump = seasonal_jump;
                 s.trend_jump = trend_jump;
                 s.low_pass_jump = low_pass_jump;
                 s.inner_iter = inner_iter;
                 s.outer_iter = outer_iter;
                 s.iterate = iterate;
                 return s;
             }),
             py::kw_only(), "periods"_a, "seasonals"_a, "trends"_a, "low_passes"_a, "seasonal_deg"_a, "trend_deg"_a,
             "low_pass_deg"_a, "seasonal_jump"_a, "trend_jump"_a, "low_pass_jump"_a, "inner_iter"_a, "outer_iter"_a,
             "iterate"_a)
        .def_readwrite("periods", &StlSettings::periods)
        .def_readwrite("seasonals", &StlSettings::seasonals)
        .def_readwrite("trends", &StlSettings::trends)
        .def_readwrite("low_passes", &StlSettings::low_passes)
        .def_readwrite("seasonal_deg", &StlSettings::seasonal_deg)
        .def_readwrite("trend_deg", &StlSettings::trend_deg)
        .def_readwrite("low_pass_deg", &StlSettings::low_pass_deg)
        .def_readwrite("seasonal_jump", &StlSettings::seasonal_jump)
        .def_readwrite("trend_jump", &StlSettings::trend_jump)
        .def_readwrite("low_pass_jump", &StlSettings::low_pass_jump)
        .def_readwrite("inner_iter", &StlSettings::inner_iter)
        .def_readwrite("outer_iter", &StlSettings::outer_iter)
        .def_readwrite("iterate", &StlSettings::iterate)
        .def("__repr__", &settings_repr);
    // loess defaults jump to 1, weights to None and direct to False.
    m.def("loess", &loess_binding, "y"_a, "window"_a, "degree"_a, "jump"_a = 1, "weights"_a = py::none(), "direct"_a = false,
          kLoessDoc);
    // stl and mstl take the same settings class; only stl requires exactly one period.
    m.def("stl", &stl_binding, "y"_a, "settings"_a, kStlDoc);
    m.def("mstl", &mstl_binding, "y"_a, "settings"_a, kMstlDoc);
    // stl_rows has no defaults, so every output array must be given.
    m.def("stl_rows", &stl_rows_binding, "values"_a, "offsets"_a, "settings"_a, "trend"_a, "seasons"_a, "residual"_a,
          "weights"_a, kStlRowsDoc);
}

}  // namespace quorel
