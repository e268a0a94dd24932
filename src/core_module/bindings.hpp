// Registration functions of the package's native module, one per area. Every function they
// register computes with the interpreter lock released once its arguments are converted.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

// stl, mstl and stl_rows: seasonal-trend decomposition by LOESS, one and many series.
void register_stl(pybind11::module_& m);
// ssa_components and mssa_components: elementary components and the matrix-free solvers.
void register_ssa_components(pybind11::module_& m);
// std_rows: the seasonal-trend-dispersion kernel over many series, written into the caller's rows.
void register_std_rows(pybind11::module_& m);
// ets_filter, ets_fit, ets_forecast and ets_rows: non-seasonal exponential smoothing.
void register_ets(pybind11::module_& m);

}  // namespace quorel
