// Binding of the variational mode decomposition.
#include "module/bindings.hpp"

namespace quorel {

void bind_vmd_decompose(pybind11::module_&) {}

}  // namespace quorel
