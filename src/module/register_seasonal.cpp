// Bindings of the seasonal and baseline decompositions.
#include <cstdint>
#include <string>
#include <utility>

#include "kernels/ma_baseline.hpp"
#include "kernels/std_decompose.hpp"
#include "module/bindings.hpp"
#include "module/intake.hpp"
#include "module/results.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// period arrives as a Python object, so that None can mean "no period". optional_int turns it into
// an OptionalArg, and its presence also shapes how the series is taken in.
py::dict std_decompose_binding(const DoubleArray& y, const py::object& period, const std::string& variant,
                               std::int32_t max_period_search, double eps) {
    // The period is converted inside the kernel, after it has validated the variant.
    const OptionalArg<std::int32_t> converted_period = optional_int(period);
    // Whether a period was given is passed to SeriesInput along with the array.
    const SeriesInput series(y, converted_period.present());
    StdResult r =
        std_decompose(series.values(), converted_period, variant, max_period_search, eps, python_interruption());
    return std_result_dict(std::move(r));
}

// season_period may be None; optional_int maps it to an absent value.
py::dict ma_baseline_decompose_binding(const DoubleArray& y, std::int32_t trend_window, const py::object& season_period) {
    MaBaselineResult r = ma_baseline_decompose(series_view(y), trend_window, optional_int(season_period));

    py::dict params;
    // The params report the trend_window and season_period that the kernel returned, not the
    // arguments as given. A season period absent from the result becomes None.
    params["trend_window"] = r.trend_window;
    params["season_period"] = r.season_period ? py::object(py::int_(*r.season_period)) : py::object(py::none());

    py::dict meta;
    meta["method"] = "MA_BASELINE_NATIVE";
    meta["params"] = params;

    // The three arrays form the base dict, and "meta" is added to it afterwards.
    py::dict result = trend_season_residual(std::move(r.trend), std::move(r.season), std::move(r.residual));
    result["meta"] = meta;
    return result;
}

}  // namespace

void register_std_decompose(py::module_& m) {
    // Only y is required; the variant defaults to "STD".
    m.def("std_decompose", &std_decompose_binding, "y"_a, "period"_a = py::none(), "variant"_a = "STD",
          "max_period_search"_a = 128, "eps"_a = 1e-12);
}

void register_ma_baseline_decompose(py::module_& m) {
    m.def("ma_baseline_decompose", &ma_baseline_decompose_binding, "y"_a, "trend_window"_a,
          "season_period"_a = py::none());
}

}  // namespace quorel
