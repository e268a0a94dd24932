/*
 * Turns NumPy arguments into native series, either copied or viewed, and optional scalars whose
 * conversion waits until a kernel reads them. It also builds the interruption polls that run
 * Python's signal handlers, and packs native numbers into Python lists.
 */
#include "module/intake.hpp"

#include <cstring>
#include <stdexcept>

namespace quorel {

Series series_from_array(const DoubleArray& y) {
    if (y.ndim() != 1) throw std::invalid_argument("Input series must be a 1D float64 array.");
    const auto n = static_cast<std::size_t>(y.shape(0));
    Series s = output_buffer<double>(n);
    // The copy is taken now, before any deferred conversion can run, so later reads never touch
    // the caller's array.
    if (n > 0) std::memcpy(s.data(), y.data(), n * sizeof(double));
    return s;
}

std::span<const double> series_view(const DoubleArray& y) {
    if (y.ndim() != 1) throw std::invalid_argument("Input series must be a 1D float64 array.");
    return {y.data(), static_cast<std::size_t>(y.shape(0))};
}

SeriesInput::SeriesInput(const DoubleArray& y, bool converts_later) {
    if (converts_later) {
        owned_ = series_from_array(y);
        // view_ points into owned_, so values() reads the copy rather than y.
        view_ = owned_;
    } else {
        view_ = series_view(y);
    }
}

OptionalArg<std::int32_t> optional_int(const py::object& value) {
    if (value.is_none()) return {};
    // The lambda holds its own reference to the Python object, and the cast runs only when the
    // kernel asks for the value.
    return OptionalArg<std::int32_t>([value] { return value.cast<std::int32_t>(); });
}

OptionalArg<double> optional_double(const py::object& value) {
    if (value.is_none()) return {};
    return OptionalArg<double>([value] { return value.cast<double>(); });
}

Interruption python_interruption() {
    return Interruption([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

Interruption interruption_without_lock() {
    const auto main_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // Compares the calling thread with the interpreter's main thread, the only one that can see a
    // pending signal.
    if (PyThread_get_thread_ident() != main_ident) return Interruption();
    return Interruption([] {
        // The kernel runs with the lock released, and PyErr_CheckSignals needs it held.
        const py::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

py::list list_from(const std::vector<std::int32_t>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

py::list list_from(std::span<const double> values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
    return out;
}

}  // namespace quorel
