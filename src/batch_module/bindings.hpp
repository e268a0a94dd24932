// Registration functions of the many-series module.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

void bind_std_rows(pybind11::module_& m);

}  // namespace quorel
