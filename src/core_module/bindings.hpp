// Registration functions of the package's native module, one per area.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

void register_stl(pybind11::module_& m);

}  // namespace quorel
