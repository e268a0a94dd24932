// Registration functions of `quorel._core`, one per area, each in register_<area>.cpp in this
// directory. The module's entry point (main.cpp) calls them and does nothing else; bindings
// only convert between Python and native values, and every kernel they register computes with
// the interpreter lock released once its arguments are converted. `_quorel_native`
// (src/module/) follows the same convention.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel {

// stl, mstl and stl_rows with their StlSettings: seasonal-trend decomposition by LOESS, one
// and many series.
void register_stl(pybind11::module_& m);
// ssa_components and mssa_components: elementary components and the matrix-free solvers.
void register_ssa_components(pybind11::module_& m);
// std_rows: the seasonal-trend-dispersion kernel over many series, written into the caller's rows.
void register_std_rows(pybind11::module_& m);
// ets_filter, ets_fit, ets_forecast and ets_rows: non-seasonal exponential smoothing.
void register_ets(pybind11::module_& m);
// dominant_frequency, dominant_period and TREND_FREQUENCY_RATIO: the period search of the
// seasonal-trend-dispersion kernel and the trend bound of the subspace grouping.
void register_periods(pybind11::module_& m);
// fft, vmd_decompose and the Gabor transforms and cluster decomposition, without the lock.
void register_spectral(pybind11::module_& m);
// kmeans_lloyd: Lloyd's iterations of k-means, for the Gabor method's clusters.
void register_kmeans(pybind11::module_& m);

}  // namespace quorel
