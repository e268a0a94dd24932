// Bindings of the seasonal-trend-dispersion kernel without the interpreter lock: one series
// (std_decompose, packaged as `_quorel_native` packages it) and many series at once (std_rows).
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core_module/arrays.hpp"
#include "core_module/bindings.hpp"
#include "kernels/std_decompose.hpp"
#include "module/intake.hpp"
#include "module/results.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using IndexArray = py::array_t<std::int64_t, kIntakeFlags>;

// Reads a one-dimensional int64 argument in place as a span; name is used only in the error
// message.
std::span<const std::int64_t> index_view(const IndexArray& array, const char* name) {
    if (array.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be one-dimensional.");
    return {array.data(), static_cast<std::size_t>(array.shape(0))};
}

// Decomposes every series of values into the caller's trend, season, residual and averages arrays,
// and returns the positions of the series that hold a NaN or an infinity.
std::vector<std::size_t> std_rows_binding(const DoubleArray& values, const IndexArray& offsets, const IndexArray& periods,
                      const std::string& variant, const py::object& trend, const py::object& season,
                      const py::object& residual, const py::object& averages, double eps) {
    if (values.ndim() != 1) throw std::invalid_argument("values must be one-dimensional.");
    StdRows rows;
    // values is read in place, without a copy, and so are the output arrays below.
    rows.values = {values.data(), static_cast<std::size_t>(values.shape(0))};
    rows.trend = writable_rows(trend, "trend");
    rows.season = writable_rows(season, "season");
    rows.residual = writable_rows(residual, "residual");
    // When averages is None, rows.averages stays an empty span.
    if (!averages.is_none()) rows.averages = writable_rows(averages, "averages");
    // The five spans are compared pairwise, ten pairs in all. This ensures no result is written
    // over the input or over another result while the kernel runs.
    const std::vector<std::span<const double>> all{rows.values, rows.trend, rows.season, rows.residual, rows.averages};
    for (std::size_t a = 0; a < all.size(); ++a) {
        for (std::size_t b = a + 1; b < all.size(); ++b) {
            if (overlap(all[a], all[b])) {
                throw std::invalid_argument("values, trend, season, residual and averages must not share memory.");
            }
        }
    }
    const std::span<const std::int64_t> offset_values = index_view(offsets, "offsets");
    const std::span<const std::int64_t> period_values = index_view(periods, "periods");
    // Made while the lock is held; the kernel checks it without the lock.
    const Interruption interrupt = interruption_without_lock();
    // The arrays stay alive through the converted arguments; the caller's threads may run
    // other series meanwhile.
    const py::gil_scoped_release unlocked;
    // The guard lives until the function ends, so the result vector is built without the lock.
    // pybind11 converts it to a list only after the guard has taken the lock back.
    return std_decompose_rows(rows, offset_values, period_values, variant, eps, interrupt);
}

py::dict std_decompose_binding(const DoubleArray& y, std::int32_t period, const std::string& variant, double eps) {
    // A copy: another thread may change the caller's array while the kernel reads it.
    const Series series = series_from_array(y);
    // The period is wrapped as the kernel's optional period argument, and here it is always
    // supplied.
    const OptionalArg<std::int32_t> given([period] { return period; });
    const Interruption interrupt = interruption_without_lock();
    StdResult r;
    {
        const py::gil_scoped_release unlocked;
        // max_period_search is fixed at 128 for this binding.
        r = std_decompose(series, given, variant, /*max_period_search=*/128, eps, interrupt);
    }
    // The result is packaged with the lock held again, as _quorel_native packages it.
    return std_result_dict(std::move(r));
}

constexpr const char* kStdDoc = R"(Seasonal-trend-dispersion decomposition of one series with a given period.

The kernel and the result of _quorel_native.std_decompose(y, period, variant, eps=eps),
computed on a copy of y without the interpreter lock, answering Ctrl-C.)";

constexpr const char* kStdRowsDoc = R"(Seasonal-trend-dispersion decomposition of many series in one call.

Series i is values[offsets[i]:offsets[i + 1]]; it is decomposed with period periods[i]
exactly as std_decompose(series, periods[i], variant, eps=eps) decomposes it, and its
trend, season and residual are written into the same positions of the given arrays.
For "STDR", averages receives each non-empty series' average seasonal shape in turn
(min(period, length) values per series); for "STD" it is None. Returns the positions
of the series that hold a NaN or an infinity, whose parts are what the arithmetic gives.)";

}  // namespace

void register_std_rows(py::module_& m) {
    // variant defaults to "STD" and eps to 1e-12 in both functions; std_rows also defaults
    // averages to None.
    m.def("std_decompose", &std_decompose_binding, "y"_a, "period"_a, "variant"_a = "STD", "eps"_a = 1e-12, kStdDoc);
    m.def("std_rows", &std_rows_binding, "values"_a, "offsets"_a, "periods"_a, "variant"_a, "trend"_a, "season"_a,
          "residual"_a, "averages"_a = py::none(), "eps"_a = 1e-12, kStdRowsDoc);
}

}  // namespace quorel
