// Bindings of the Gabor transforms and the Gabor cluster decomposition.
#include "module/bindings.hpp"

namespace quorel {

void bind_gabor_stft_rfft(pybind11::module_&) {}
void bind_gabor_istft_rfft(pybind11::module_&) {}
void bind_gabor_cluster_decompose(pybind11::module_&) {}

}  // namespace quorel
