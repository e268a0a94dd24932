// Bindings of the core library's period search and of the frequency bound that sorts trend
// components, so that the package uses the same search and the same bound as the kernels.
#include <cstdint>
#include <span>
#include <utility>

#include "core_module/bindings.hpp"
#include "kernels/subspace.hpp"
#include "linalg/frequency.hpp"
#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The series is copied while the lock is held. The search runs unlocked, and the peak is unpacked
// into a Python tuple only after the lock is taken back.
py::tuple dominant_frequency_binding(const DoubleArray& y, double fs) {
    const Series series = series_from_array(y);
    FrequencyPeak peak;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        peak = dominant_frequency(series, fs, interrupt);
    }
    return py::make_tuple(peak.frequency, peak.power);
}

// The guard lives until the function returns, so the whole search runs unlocked. Only a plain
// integer is produced, and pybind11 converts it after the guard has taken the lock back.
std::int64_t dominant_period_binding(const DoubleArray& y, std::int64_t max_period) {
    const Series series = series_from_array(y);
    const Interruption interrupt = interruption_without_lock();
    const py::gil_scoped_release unlocked;
    return dominant_period(series, max_period, interrupt);
}

constexpr const char* kDominantFrequencyDoc = R"(The strongest discrete Fourier bin of y as (frequency, power).

Bins k = 1 .. len(y) // 2 are compared; the frequency is k * fs / len(y) and the power |X_k|^2.
The earliest bin wins ties; fewer than 4 samples or fs <= 0 give (0.0, 0.0), and a series with
NaN samples gives (0.0, -1.0).)";

constexpr const char* kDominantPeriodDoc = R"(The period of the strongest discrete Fourier bin of y, as std_decompose finds it.

1 / frequency rounded to whole samples, within [2, min(max_period, len(y))]; a series whose
strongest bin has no positive frequency (constant, or NaN samples) gets
max(2, min(max(2, len(y) // 4), max_period)); fewer than 4 samples give len(y) when it is 2 or
3, else 1. No test of significance is made.)";

}  // namespace

// Both functions are plain keyword-capable functions, and fs defaults to 1.0, which gives
// frequencies in cycles per sample.
void register_periods(py::module_& m) {
    m.def("dominant_frequency", &dominant_frequency_binding, "y"_a, "fs"_a = 1.0, kDominantFrequencyDoc);
    m.def("dominant_period", &dominant_period_binding, "y"_a, "max_period"_a, kDominantPeriodDoc);
    // The trend bound is exported as a module attribute from the same constant the native code
    // includes, so the package reads the same value.
    m.attr("TREND_FREQUENCY_RATIO") = kTrendFrequencyRatio;
}

}  // namespace quorel
