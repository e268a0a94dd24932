// Bindings of the subspace decompositions (SSA and MSSA).
#include "module/bindings.hpp"

namespace quorel {

void bind_ssa_decompose(pybind11::module_&) {}
void bind_mssa_decompose(pybind11::module_&) {}

}  // namespace quorel
