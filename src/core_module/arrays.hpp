// Arrays the many-series module writes in place, as they are: a converted copy of an
// output would take the results and be thrown away.
#pragma once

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

}  // namespace quorel
