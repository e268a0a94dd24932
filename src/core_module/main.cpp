// Entry point of the package's native module `quorel._core`: each area registers its
// functions.
#include "core_module/bindings.hpp"

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native kernels of the quorel package.";
    quorel::register_stl(m);
    quorel::register_ssa_components(m);
    quorel::register_std_rows(m);
    quorel::register_ets(m);
    quorel::register_periods(m);
    quorel::register_spectral(m);
    quorel::register_kmeans(m);
}
