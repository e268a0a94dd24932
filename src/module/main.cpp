// The module's entry point: its docstring and its functions, in registration order.
#include "module/bindings.hpp"

PYBIND11_MODULE(_quorel_native, m) {
    m.doc() = "Native C++ kernels for Quorel.";
    quorel::bind_ssa_decompose(m);
    quorel::bind_std_decompose(m);
    quorel::bind_ma_baseline_decompose(m);
    quorel::bind_mssa_decompose(m);
    quorel::bind_vmd_decompose(m);
    quorel::bind_gabor_stft_rfft(m);
    quorel::bind_gabor_istft_rfft(m);
    quorel::bind_gabor_cluster_decompose(m);
}
