// The result dicts of the STD, VMD and Gabor cluster kernels, shared by `_quorel_native` and
// `quorel._core` (which run the same kernels, the latter without the interpreter lock).
#pragma once

#include <pybind11/pybind11.h>

#include "kernels/gabor_cluster.hpp"
#include "kernels/std_decompose.hpp"
#include "kernels/vmd.hpp"

namespace quorel {

// "trend", "season", "residual", "components" {"average_seasonal_shape" (STDR),
// "dispersion", "seasonal_shape"}, "meta" {"method", "period", "n_cycles", "incomplete_cycle"}.
pybind11::dict std_result_dict(StdResult&& r);

// "modes" (K' x T0), "omega" (1 x K'), "components" {"modes": a separate copy}, "meta"
// {"method": "VMD_NATIVE", "iterations", "omega" as a list}.
pybind11::dict vmd_result_dict(VmdResult&& r);

// "trend", "season", "residual", "components" {"Cluster_<k>": ...}, "meta" {"method":
// "GABOR_CLUSTER_NATIVE", "n_clusters", "used_clusters", "max_clusters"}.
pybind11::dict gabor_cluster_result_dict(GaborClusterResult&& r);

}  // namespace quorel
