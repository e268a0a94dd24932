// Array intake and result packaging shared by every binding: converted NumPy
// arguments in, native values to the kernels, new NumPy arrays and dicts out.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "linalg/optional_arg.hpp"
#include "linalg/series.hpp"

namespace quorel {

namespace py = pybind11;

// Argument types: the binding layer casts any numeric input to a C-contiguous array
// of the element type, without a copy when the caller's array already is one.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Complex64Array = py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>;

// A one-dimensional series copied out of y; any other number of dimensions fails
// with "Input series must be a 1D float64 array.".
Series series_from_array(const DoubleArray& y);

// A new one-dimensional float64 array that takes over the storage of s (no copy).
py::array_t<double> array_from_series(Series&& s);

// A new C-contiguous float64 array of the given shape that takes over the storage of
// values, which must hold exactly the product of the extents.
py::array_t<double> array_from_values(std::vector<double>&& values, const std::vector<py::ssize_t>& shape);

// Optional scalars: absent for None, otherwise converted by the int32 or double rule
// when the kernel reads them; a refused value raises the binding layer's cast error.
OptionalArg<std::int32_t> optional_int(const py::object& value);
OptionalArg<double> optional_double(const py::object& value);

// Python lists of native numbers.
py::list list_from(const std::vector<std::int32_t>& values);
py::list list_from(const std::vector<double>& values);

}  // namespace quorel
