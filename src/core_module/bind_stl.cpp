// Bindings of the seasonal-trend decomposition by LOESS: one series with one period, one
// series with several, and many series written into the caller's rows. Arguments are
// converted (the series copied) before the interpreter lock is released.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core_module/arrays.hpp"
#include "core_module/bindings.hpp"
#include "kernels/stl.hpp"
#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using IndexArray = py::array_t<std::int64_t, kIntakeFlags>;
using Sizes = std::vector<std::int64_t>;

// Copies the eight smoothing integers into an StlSmoothing field by field, with no check of their
// values here. stl, mstl and stl_rows all build their settings through it, so the three bindings
// hand the kernels the same settings for the same arguments.
StlSmoothing smoothing_of(std::int64_t seasonal_deg, std::int64_t trend_deg, std::int64_t low_pass_deg,
                          std::int64_t seasonal_jump, std::int64_t trend_jump, std::int64_t low_pass_jump,
                          std::int64_t inner_iter, std::int64_t outer_iter) {
    StlSmoothing s;
    s.seasonal_deg = seasonal_deg;
    s.trend_deg = trend_deg;
    s.low_pass_deg = low_pass_deg;
    s.seasonal_jump = seasonal_jump;
    s.trend_jump = trend_jump;
    s.low_pass_jump = low_pass_jump;
    s.inner_iter = inner_iter;
    s.outer_iter = outer_iter;
    return s;
}

// Zips four per-period lists into one StlWindows per period, after checking that each of the other
// three has exactly as many entries as periods. For example, periods [7, 365] with seasonals [7]
// throws, reporting 2 expected and 1 held. Empty periods with three empty lists gives an empty
// vector.
std::vector<StlWindows> windows_of(const Sizes& periods, const Sizes& seasonals, const Sizes& trends,
                                   const Sizes& low_passes) {
    // Pairing each list with its name lets one loop check all three and name the list at fault.
    // When several lists are wrong, only the first in the order seasonals, trends, low_passes is
    // reported.
    const std::pair<const char*, const Sizes*> others[] = {
        {"seasonals", &seasonals}, {"trends", &trends}, {"low_passes", &low_passes}};
    for (const auto& [name, values] : others) {
        if (values->size() != periods.size()) {
            throw std::invalid_argument("MSTL requires " + std::string(name) + " to hold one value per period (" +
                                        std::to_string(periods.size()) + "); it holds " +
                                        std::to_string(values->size()) + ".");
        }
    }
    std::vector<StlWindows> windows(periods.size());
    // Window i takes the i-th entry of every list. The loop above made all four sizes equal, so
    // each index is in range.
    for (std::size_t i = 0; i < periods.size(); ++i) windows[i] = {periods[i], seasonals[i], trends[i], low_passes[i]};
    return windows;
}

// The trailing bool is accepted and ignored, so that the call matches the Python signature. Every
// argument is converted while the interpreter lock is still held. Only the stl call runs without
// it.
py::dict stl_binding(const DoubleArray& y, std::int64_t period, std::int64_t seasonal, std::int64_t trend,
                     std::int64_t low_pass, std::int64_t seasonal_deg, std::int64_t trend_deg,
                     std::int64_t low_pass_deg, std::int64_t seasonal_jump, std::int64_t trend_jump,
                     std::int64_t low_pass_jump, std::int64_t inner_iter, std::int64_t outer_iter, bool /*robust*/) {
    Series series = series_from_array(y);
    const StlWindows windows{period, seasonal, trend, low_pass};
    const StlSmoothing s =
        smoothing_of(seasonal_deg, trend_deg, low_pass_deg, seasonal_jump, trend_jump, low_pass_jump, inner_iter, outer_iter);
    StlResult r;
    // The interruption handle is made before the lock is released and is handed to the kernel,
    // which runs without the lock.
    const Interruption interrupt = interruption_without_lock();
    {
        // The guard's scope closes before the dict is built, because pybind11 objects may only be
        // created while the lock is held.
        py::gil_scoped_release unlocked;
        r = stl(series, windows, s, interrupt);
    }
    // The three parts are moved into arrays, and the robustness weights are added as a fourth
    // entry.
    py::dict result = trend_season_residual(std::move(r.trend), std::move(r.season), std::move(r.residual));
    result["weights"] = array_from_series(std::move(r.weights));
    return result;
}

// Same flow as stl_binding, but with one window per period. The extra integer iterate goes to mstl
// unchanged.
py::dict mstl_binding(const DoubleArray& y, const Sizes& periods, const Sizes& seasonals, const Sizes& trends,
                      const Sizes& low_passes, std::int64_t seasonal_deg, std::int64_t trend_deg,
                      std::int64_t low_pass_deg, std::int64_t seasonal_jump, std::int64_t trend_jump,
                      std::int64_t low_pass_jump, std::int64_t inner_iter, std::int64_t outer_iter, bool /*robust*/,
                      std::int64_t iterate) {
    Series series = series_from_array(y);
    const std::vector<StlWindows> windows = windows_of(periods, seasonals, trends, low_passes);
    const StlSmoothing s =
        smoothing_of(seasonal_deg, trend_deg, low_pass_deg, seasonal_jump, trend_jump, low_pass_jump, inner_iter, outer_iter);
    MstlResult r;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        r = mstl(series, windows, s, iterate, interrupt);
    }
    // The kernel returns the seasons flat, one season after another. They are shaped (k, n), so
    // row i is the season of window i. For example, 2 periods over 100 samples gives 200 values,
    // shaped (2, 100).
    const auto n = static_cast<py::ssize_t>(series.size());
    const auto k = static_cast<py::ssize_t>(windows.size());
    py::dict result;
    result["trend"] = array_from_series(std::move(r.trend));
    result["seasons"] = array_from_values(std::move(r.seasons), {k, n});
    result["residual"] = array_from_series(std::move(r.residual));
    result["weights"] = array_from_series(std::move(r.weights));
    return result;
}

// Unlike the single-series bindings, the four outputs are the caller's arrays, written in place.
// Only the returned list of failed positions is newly built here.
py::object stl_rows_binding(const DoubleArray& values, const IndexArray& offsets, const Sizes& periods,
                            const Sizes& seasonals, const Sizes& trends, const Sizes& low_passes,
                            std::int64_t seasonal_deg, std::int64_t trend_deg, std::int64_t low_pass_deg,
                            std::int64_t seasonal_jump, std::int64_t trend_jump, std::int64_t low_pass_jump,
                            std::int64_t inner_iter, std::int64_t outer_iter, bool /*robust*/, std::int64_t iterate,
                            const py::object& trend, const py::object& seasons, const py::object& residual,
                            const py::object& weights) {
    // Both arrays are later read as flat spans of length shape(0), which only describes every
    // element when the array has one dimension.
    if (values.ndim() != 1) throw std::invalid_argument("values must be one-dimensional.");
    if (offsets.ndim() != 1) throw std::invalid_argument("offsets must be one-dimensional.");
    const std::vector<StlWindows> windows = windows_of(periods, seasonals, trends, low_passes);
    const StlSmoothing s =
        smoothing_of(seasonal_deg, trend_deg, low_pass_deg, seasonal_jump, trend_jump, low_pass_jump, inner_iter, outer_iter);
    StlRows rows;
    rows.values = {values.data(), static_cast<std::size_t>(values.shape(0))};
    rows.trend = writable_rows(trend, "trend");
    // seasons must have one row per window. An empty period list still asks for one row, because
    // passing rows = 0 would make writable_rows demand a flat array instead. For example, 3
    // periods need seasons of shape (3, N).
    rows.seasons = writable_rows(seasons, "seasons", windows.empty() ? 1 : windows.size());
    rows.residual = writable_rows(residual, "residual");
    rows.weights = writable_rows(weights, "weights");
    // The kernel reads values while it writes the other four arrays. If any two of the five spans
    // shared memory, one write could change the input or another part. So all 10 pairs are tested
    // before anything is written.
    const std::vector<std::span<const double>> all{rows.values, rows.trend, rows.seasons, rows.residual, rows.weights};
    for (std::size_t a = 0; a < all.size(); ++a) {
        for (std::size_t b = a + 1; b < all.size(); ++b) {
            if (overlap(all[a], all[b])) {
                throw std::invalid_argument("values, trend, seasons, residual and weights must not share memory.");
            }
        }
    }
    // Offsets are read as a flat span. By the docstring, k offsets describe k - 1 series, with
    // series i spanning offsets[i] to offsets[i + 1].
    const std::span<const std::int64_t> offset_view{offsets.data(), static_cast<std::size_t>(offsets.shape(0))};
    std::vector<std::size_t> failed;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        failed = mstl_rows(rows, offset_view, windows, s, iterate, interrupt);
    }
    // pybind11's STL support turns the vector of failed positions into a Python list of ints.
    return py::cast(failed);
}

constexpr const char* kStlDoc = R"(Seasonal-trend decomposition by LOESS of y with one period.

Returns a dict with "trend", "season", "residual" and "weights" (float64 arrays of len(y)).
NaN marks a missing sample: it has zero weight in every local fit, its weight and residual
are 0. `robust` is recorded by the caller; the robustness iterations are outer_iter.)";

constexpr const char* kMstlDoc = R"(Seasonal-trend decomposition by LOESS of y with several periods.

periods, seasonals, trends and low_passes hold one value per period, in the order the
seasons are fitted. Returns a dict with "trend", "seasons" (one row per period),
"residual" and "weights".)";

constexpr const char* kStlRowsDoc = R"(The decomposition of many series laid end to end, into the caller's arrays.

Series i is values[offsets[i]:offsets[i + 1]], decomposed exactly as mstl decomposes it
alone; its parts are written at the same positions of trend, residual, weights and of each
row of seasons. Returns the positions of the series that could not be decomposed (too
short, an infinity, a gap wider than a window), whose parts are NaN.)";

}  // namespace

// None of the three functions has defaults or keyword-only markers. Their argument names follow
// each binding's parameter order, so every argument must be given, by position or by name.
void register_stl(py::module_& m) {
    m.def("stl", &stl_binding, "y"_a, "period"_a, "seasonal"_a, "trend"_a, "low_pass"_a, "seasonal_deg"_a,
          "trend_deg"_a, "low_pass_deg"_a, "seasonal_jump"_a, "trend_jump"_a, "low_pass_jump"_a, "inner_iter"_a,
          "outer_iter"_a, "robust"_a, kStlDoc);
    m.def("mstl", &mstl_binding, "y"_a, "periods"_a, "seasonals"_a, "trends"_a, "low_passes"_a, "seasonal_deg"_a,
          "trend_deg"_a, "low_pass_deg"_a, "seasonal_jump"_a, "trend_jump"_a, "low_pass_jump"_a, "inner_iter"_a,
          "outer_iter"_a, "robust"_a, "iterate"_a, kMstlDoc);
    m.def("stl_rows", &stl_rows_binding, "values"_a, "offsets"_a, "periods"_a, "seasonals"_a, "trends"_a,
          "low_passes"_a, "seasonal_deg"_a, "trend_deg"_a, "low_pass_deg"_a, "seasonal_jump"_a, "trend_jump"_a,
          "low_pass_jump"_a, "inner_iter"_a, "outer_iter"_a, "robust"_a, "iterate"_a, "trend"_a, "seasons"_a,
          "residual"_a, "weights"_a, kStlRowsDoc);
}

}  // namespace quorel
