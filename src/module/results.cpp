/*
 * Converts the STD, VMD and Gabor cluster result structs into Python dicts. Their buffers move
 * into NumPy arrays through the intake helpers. The STD and Gabor cluster dicts start from
 * trend_season_residual, and "components" and "meta" are added after it; the VMD dict is built key
 * by key instead.
 */
#include "module/results.hpp"

#include <string>
#include <utility>

#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;

py::dict std_result_dict(StdResult&& r) {
    py::dict components;
    // The key is added only when the kernel filled average_seasonal_shape, so it is otherwise
    // absent.
    if (r.average_seasonal_shape) {
        components["average_seasonal_shape"] = array_from_series(std::move(*r.average_seasonal_shape));
    }
    components["dispersion"] = array_from_series(std::move(r.dispersion));
    components["seasonal_shape"] = array_from_series(std::move(r.seasonal_shape));

    py::dict meta;
    meta["method"] = r.method;
    meta["period"] = r.period;
    meta["n_cycles"] = r.n_cycles;
    meta["incomplete_cycle"] = r.incomplete_cycle;

    py::dict result = trend_season_residual(std::move(r.trend), std::move(r.season), std::move(r.residual));
    result["components"] = components;
    result["meta"] = meta;
    return result;
}

py::dict vmd_result_dict(VmdResult&& r) {
    const auto rows = static_cast<py::ssize_t>(r.mode_count);
    const auto cols = static_cast<py::ssize_t>(r.mode_length);
    // Both result["modes"] and components["modes"] need their own array. The copy is taken first
    // because r.modes is moved out further down.
    Buffer<double> modes_copy = r.modes;

    py::dict components;
    components["modes"] = array_from_values(std::move(modes_copy), {rows, cols});

    py::dict meta;
    meta["method"] = "VMD_NATIVE";
    meta["iterations"] = r.iterations;
    // omega is read into a list here, before it is moved into the array below.
    meta["omega"] = list_from(r.omega);

    py::dict result;
    result["modes"] = array_from_values(std::move(r.modes), {rows, cols});
    // omega becomes a single row of K' values.
    result["omega"] = array_from_values(std::move(r.omega), {1, rows});
    result["components"] = components;
    result["meta"] = meta;
    return result;
}

py::dict gabor_cluster_result_dict(GaborClusterResult&& r) {
    py::dict components;
    py::list used_clusters;
    // Each component is keyed "Cluster_<k>"; for example, k = 3 gives "Cluster_3". used_clusters
    // lists the same k values in the same iteration order.
    for (auto& [k, component] : r.components) {
        components[py::str("Cluster_" + std::to_string(k))] = array_from_series(std::move(component));
        used_clusters.append(py::int_(k));
    }

    py::dict meta;
    meta["method"] = "GABOR_CLUSTER_NATIVE";
    meta["n_clusters"] = py::int_(r.n_clusters);
    meta["used_clusters"] = used_clusters;
    // An absent max_clusters in the result becomes None.
    meta["max_clusters"] = r.max_clusters ? py::object(py::int_(*r.max_clusters)) : py::object(py::none());

    py::dict result = trend_season_residual(std::move(r.trend), std::move(r.season), std::move(r.residual));
    result["components"] = components;
    result["meta"] = meta;
    return result;
}

}  // namespace quorel
