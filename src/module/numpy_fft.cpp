#include "module/numpy_fft.hpp"

#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace quorel {

namespace py = pybind11;

namespace {

using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// numpy.fft is imported anew at every call, so the module holds no reference to NumPy
// between calls; an error on the way (import, lookup, the call) propagates unchanged.
py::object call_numpy_fft(const char* name, const py::array& input) {
    const py::module_ fft_module = py::module_::import("numpy.fft");
    const py::object function = fft_module.attr(name);
    return function(input);
}

// The transform's values, whatever array-like NumPy handed back, cast to complex128.
Buffer<std::complex<double>> complex_values(const py::object& result) {
    const ComplexArray values(result);  // a failed conversion raises NumPy's own error
    if (values.ndim() != 1) throw std::invalid_argument("Expected a 1D complex array.");
    const auto n = static_cast<std::size_t>(values.shape(0));
    auto out = output_buffer<std::complex<double>>(n);
    if (n > 0) std::memcpy(out.data(), values.data(), n * sizeof(std::complex<double>));
    return out;
}

}  // namespace

Buffer<std::complex<double>> numpy_fft(const Series& x) {
    py::array_t<double> input(static_cast<py::ssize_t>(x.size()));
    if (!x.empty()) std::memcpy(input.mutable_data(), x.data(), x.size() * sizeof(double));
    return complex_values(call_numpy_fft("fft", input));
}

Buffer<std::complex<double>> numpy_ifft(const Buffer<std::complex<double>>& x) {
    py::array_t<std::complex<double>> input(static_cast<py::ssize_t>(x.size()));
    if (!x.empty()) std::memcpy(input.mutable_data(), x.data(), x.size() * sizeof(std::complex<double>));
    return complex_values(call_numpy_fft("ifft", input));
}

}  // namespace quorel
