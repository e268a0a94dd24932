// One registration function per Python-level function; each lives beside the
// others in this directory and only converts between Python and native values.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

void bind_ssa_decompose(pybind11::module_& m);
void bind_std_decompose(pybind11::module_& m);
void bind_ma_baseline_decompose(pybind11::module_& m);
void bind_mssa_decompose(pybind11::module_& m);
void bind_vmd_decompose(pybind11::module_& m);
void bind_gabor_stft_rfft(pybind11::module_& m);
void bind_gabor_istft_rfft(pybind11::module_& m);
void bind_gabor_cluster_decompose(pybind11::module_& m);

}  // namespace quorel
