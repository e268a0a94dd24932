// The module's entry point: its docstring and its functions, in registration order.
#include "module/bindings.hpp"

PYBIND11_MODULE(_quorel_native, m) {
    m.doc() = "Native C++ kernels for Quorel.";
    quorel::register_ssa_decompose(m);
    quorel::register_std_decompose(m);
    quorel::register_ma_baseline_decompose(m);
    quorel::register_mssa_decompose(m);
    quorel::register_vmd_decompose(m);
    quorel::register_gabor_stft_rfft(m);
    quorel::register_gabor_istft_rfft(m);
    quorel::register_gabor_cluster_decompose(m);
}
