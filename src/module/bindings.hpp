// Registration functions of `_quorel_native`, declared in the module's fixed order of
// functions. The module's entry point (main.cpp) calls them and does nothing else; each
// register_<area>.cpp in this directory holds one area's bindings, which only convert
// between Python and native values. `quorel._core` (src/core_module/) follows the same
// convention.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

// register_subspace.cpp
void register_ssa_decompose(pybind11::module_& m);
// register_seasonal.cpp
void register_std_decompose(pybind11::module_& m);
void register_ma_baseline_decompose(pybind11::module_& m);
// register_subspace.cpp
void register_mssa_decompose(pybind11::module_& m);
// register_vmd.cpp
void register_vmd_decompose(pybind11::module_& m);
// register_gabor.cpp
void register_gabor_stft_rfft(pybind11::module_& m);
void register_gabor_istft_rfft(pybind11::module_& m);
void register_gabor_cluster_decompose(pybind11::module_& m);

}  // namespace quorel
