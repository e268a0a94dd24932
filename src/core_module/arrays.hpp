// Arrays the many-series module writes in place, as they are: a converted copy of an
// output would take the results and be thrown away.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

namespace quorel {

// Whether `array` is a one-dimensional, C-contiguous, aligned array of T, and writeable when
// `for_writing`.
template <class T>
bool is_flat_array_of(const pybind11::array& array, bool for_writing) {
    return array.dtype().is(pybind11::dtype::of<T>()) && array.ndim() == 1 &&
           (array.flags() & pybind11::array::c_style) != 0 &&
           (array.flags() & pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 &&
           (!for_writing || array.writeable());
}

// An output argument is written in place, so it must already be what the kernel writes:
// a one-dimensional float64 array, or with `rows` > 0 a two-dimensional one of that many
// rows, C-contiguous, aligned and writeable; its elements in order.
inline std::span<double> writable_rows(const pybind11::object& argument, const char* name, std::size_t rows = 0) {
    if (!pybind11::isinstance<pybind11::array>(argument)) {
        throw pybind11::type_error(std::string(name) + " must be a writeable float64 NumPy array.");
    }
    auto array = pybind11::reinterpret_borrow<pybind11::array>(argument);
    if (rows == 0) {
        if (!is_flat_array_of<double>(array, true)) {
            throw std::invalid_argument(std::string(name) +
                                        " must be a one-dimensional, C-contiguous, aligned and writeable float64 array.");
        }
        return {static_cast<double*>(array.mutable_data()), static_cast<std::size_t>(array.shape(0))};
    }
    const bool fits = array.dtype().is(pybind11::dtype::of<double>()) && array.ndim() == 2 &&
                      static_cast<std::size_t>(array.shape(0)) == rows &&
                      (array.flags() & pybind11::array::c_style) != 0 &&
                      (array.flags() & pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 && array.writeable();
    if (!fits) {
        throw std::invalid_argument(std::string(name) + " must be a C-contiguous, aligned and writeable float64 array of " +
                                    std::to_string(rows) + " rows.");
    }
    return {static_cast<double*>(array.mutable_data()),
            static_cast<std::size_t>(array.shape(0)) * static_cast<std::size_t>(array.shape(1))};
}

// Whether two arrays' elements share memory.
inline bool overlap(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return false;
    const std::less<const double*> before;
    return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

}  // namespace quorel
