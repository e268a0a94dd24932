// Entry point of the SSA companion module: elementary components and the solvers that
// never form the trajectory matrix.
#include "ssa_module/bindings.hpp"

PYBIND11_MODULE(_quorel_ssa, m) {
    m.doc() = "Native SSA and MSSA components for Quorel, including a matrix-free Lanczos solver.";
    quorel::bind_ssa_components(m);
    quorel::bind_mssa_components(m);
}
