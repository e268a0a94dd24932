// Registration functions of the large-SSA module, one per area.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

void bind_ssa_components(pybind11::module_& m);
void bind_mssa_components(pybind11::module_& m);

}  // namespace quorel
