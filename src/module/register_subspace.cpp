// Bindings of the subspace decompositions (SSA and MSSA).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/mssa.hpp"
#include "kernels/ssa.hpp"
#include "module/bindings.hpp"
#include "module/intake.hpp"
#include "module/numpy_svd.hpp"

#include <pybind11/stl.h>

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using IndexList = std::vector<std::int32_t>;

// The arguments are packed in SubspaceSettings' field order. Both optional numbers pass through
// optional_double, so None becomes an absent value. The index lists and speed_mode are moved, not
// copied.
SubspaceSettings settings_from(std::int32_t window, std::int32_t rank, IndexList trend_components,
                               IndexList season_components, double fs, const py::object& primary_period,
                               double season_freq_tol_ratio, const py::object& trend_freq_threshold,
                               std::string speed_mode, std::int32_t power_iterations, std::uint32_t seed) {
    return {window,
            rank,
            std::move(trend_components),
            std::move(season_components),
            fs,
            optional_double(primary_period),
            season_freq_tol_ratio,
            optional_double(trend_freq_threshold),
            std::move(speed_mode),
            power_iterations,
            seed};
}

// SSA takes the input as a Series. The exact solver passed is numpy_leading_triples, the variant
// that does not take the interpreter lock back itself.
py::dict ssa_decompose_binding(const DoubleArray& y, std::int32_t window, std::int32_t rank, IndexList trend_components,
                               IndexList season_components, double fs, const py::object& primary_period,
                               double season_freq_tol_ratio, const py::object& trend_freq_threshold,
                               std::string speed_mode, std::int32_t power_iterations, std::uint32_t seed) {
    const Series series = series_from_array(y);
    // speed_mode is moved into the settings here, so the meta below reads it from
    // settings.speed_mode rather than from the argument.
    const SubspaceSettings settings =
        settings_from(window, rank, std::move(trend_components), std::move(season_components), fs, primary_period,
                      season_freq_tol_ratio, trend_freq_threshold, std::move(speed_mode), power_iterations, seed);
    SsaResult r = ssa_decompose(series, settings, numpy_leading_triples, python_interruption());

    py::dict meta;
    meta["method"] = "SSA_NATIVE";
    // For SSA, window and rank are reported as requested. "components" counts the singular values
    // actually returned, which can differ from rank.
    meta["window"] = window;
    meta["rank"] = rank;
    meta["components"] = r.singular_values.size();
    // The lists are built from the result's own index and value buffers, so they show what the
    // kernel chose, not the arguments.
    meta["singular_values"] = list_from(r.singular_values);
    meta["trend_components"] = list_from(r.trend_components);
    meta["season_components"] = list_from(r.season_components);
    meta["native_solver"] = r.native_solver;
    meta["speed_mode"] = settings.speed_mode;

    py::dict result = trend_season_residual(std::move(r.trend), std::move(r.season), std::move(r.residual));
    result["meta"] = meta;
    return result;
}

py::dict mssa_decompose_binding(const DoubleArray& y, std::int32_t window, std::int32_t rank,
                                IndexList trend_components, IndexList season_components, double fs,
                                const py::object& primary_period, double season_freq_tol_ratio,
                                const py::object& trend_freq_threshold, std::string speed_mode,
                                std::int32_t power_iterations, std::uint32_t seed) {
    // MSSA shares the SSA settings and solver but takes a view of y rather than a Series.
    const SubspaceSettings settings =
        settings_from(window, rank, std::move(trend_components), std::move(season_components), fs, primary_period,
                      season_freq_tol_ratio, trend_freq_threshold, std::move(speed_mode), power_iterations, seed);
    MssaResult r = mssa_decompose(view_of(y), settings, numpy_leading_triples, python_interruption());

    const auto n = static_cast<py::ssize_t>(r.length);
    const auto m = static_cast<py::ssize_t>(r.channels);
    // component_count() gives the number of modes stored in r.modes.
    const auto f = static_cast<py::ssize_t>(r.component_count());

    py::dict components;
    // The modes are reshaped to components x length x channels. For example, 3 components over 100
    // samples in 2 channels occupy 600 values.
    components["modes"] = array_from_values(std::move(r.modes), {f, n, m});

    py::dict meta;
    meta["method"] = "MSSA_NATIVE";
    meta["window"] = window;
    // Unlike SSA, MSSA reports the rank that the kernel returned, r.rank, rather than the
    // argument.
    meta["rank"] = r.rank;
    meta["n_channels"] = r.channels;
    meta["singular_values"] = list_from(r.singular_values);
    meta["trend_components"] = list_from(r.trend_components);
    meta["season_components"] = list_from(r.season_components);
    // Dominant frequencies appear only in the MSSA meta.
    meta["dominant_frequencies"] = list_from(r.dominant_frequencies);
    meta["native_solver"] = r.native_solver;
    meta["speed_mode"] = settings.speed_mode;

    // The extra shape {n, m} makes trend, season and residual length x channels arrays instead of
    // 1-D series.
    py::dict result =
        trend_season_residual(std::move(r.trend), std::move(r.season), std::move(r.residual), {n, m});
    result["components"] = components;
    result["meta"] = meta;
    return result;
}

}  // namespace

void register_ssa_decompose(py::module_& m) {
    // Both subspace bindings share the same defaults: exact speed mode, 12 power iterations and
    // seed 42. Only y, window and rank are required.
    m.def("ssa_decompose", &ssa_decompose_binding, "y"_a, "window"_a, "rank"_a, "trend_components"_a = IndexList{},
          "season_components"_a = IndexList{}, "fs"_a = 1.0, "primary_period"_a = py::none(),
          "season_freq_tol_ratio"_a = 0.25, "trend_freq_threshold"_a = py::none(), "speed_mode"_a = "exact",
          "power_iterations"_a = 12, "seed"_a = 42U);
}

void register_mssa_decompose(py::module_& m) {
    m.def("mssa_decompose", &mssa_decompose_binding, "y"_a, "window"_a, "rank"_a, "trend_components"_a = IndexList{},
          "season_components"_a = IndexList{}, "fs"_a = 1.0, "primary_period"_a = py::none(),
          "season_freq_tol_ratio"_a = 0.25, "trend_freq_threshold"_a = py::none(), "speed_mode"_a = "exact",
          "power_iterations"_a = 12, "seed"_a = 42U);
}

}  // namespace quorel
