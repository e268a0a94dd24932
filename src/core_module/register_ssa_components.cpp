// Bindings of ssa_components and mssa_components.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/ssa_components.hpp"
#include "module/intake.hpp"
#include "module/numpy_svd.hpp"
#include "core_module/bindings.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// "singular_values" (F,), "left_vectors" (rows, F) with vector k in column k, and
// "components" of shape (F, N) for one channel or (F, N, M) for several.
py::dict package(ElementaryComponents&& c, bool multichannel) {
    // F is c.count(), the number of components the solver returned.
    const std::size_t f = c.count();
    Buffer<double> left = output_buffer<double>(checked_mul(c.rows, f));
    // Transposes the left vectors from one contiguous vector per component (vector k starting at k
    // * rows) into a row-major (rows, F) array with vector k in column k. For rows = 3 and F = 2,
    // row 0 of vector 1 moves from index 3 to index 0 * 2 + 1 = 1.
    for (std::size_t k = 0; k < f; ++k) {
        for (std::size_t i = 0; i < c.rows; ++i) left[i * f + k] = c.left_vectors[k * c.rows + i];
    }
    const auto fs = static_cast<py::ssize_t>(f);
    const auto n = static_cast<py::ssize_t>(c.length);
    // Components have shape (F, N) for one channel; a third axis of c.channels makes it (F, N, M)
    // for several.
    std::vector<py::ssize_t> shape{fs, n};
    if (multichannel) shape.push_back(static_cast<py::ssize_t>(c.channels));

    py::dict result;
    result["singular_values"] = array_from_series(std::move(c.singular_values));
    result["left_vectors"] = array_from_values(std::move(left), {static_cast<py::ssize_t>(c.rows), fs});
    result["components"] = array_from_values(std::move(c.components), shape);
    return result;
}

// Gathers the arguments in the order ComponentSettings declares them; solver is taken by value so
// it can be moved in.
ComponentSettings settings_from(std::int32_t window, std::int32_t rank, std::string solver,
                                std::int32_t power_iterations, std::uint32_t seed) {
    return {window, rank, std::move(solver), power_iterations, seed};
}

// Both bindings compute with the interpreter lock released once their arguments are converted
// (the arrays they read are kept alive by the converted arguments); the exact solver takes it
// back for NumPy's SVD only, and the results are packaged with it held again.
py::dict ssa_components_binding(const DoubleArray& y, std::int32_t window, std::int32_t rank, std::string solver,
                                std::int32_t power_iterations, std::uint32_t seed) {
    // This is a view, not a copy: the kernel reads y's own memory while the lock is released, and
    // the converted argument keeps y alive.
    const std::span<const double> series = series_view(y);
    const ComponentSettings settings = settings_from(window, rank, std::move(solver), power_iterations, seed);
    const Interruption interrupt = interruption_without_lock();
    ElementaryComponents found;
    {
        const py::gil_scoped_release unlocked;
        // NumPy's SVD is passed as the exact solver's callback, and that callback takes the lock
        // back itself for the call.
        found = ssa_components(series, settings, numpy_leading_triples_retaking_lock, interrupt);
    }
    // Packaging happens after the guard has taken the lock back, since package creates NumPy
    // arrays.
    return package(std::move(found), false);
}

py::dict mssa_components_binding(const DoubleArray& y, std::int32_t window, std::int32_t rank, std::string solver,
                                 std::int32_t power_iterations, std::uint32_t seed) {
    const ComponentSettings settings = settings_from(window, rank, std::move(solver), power_iterations, seed);
    // The (N, M) array is also read through a view of its own shape, without a copy.
    const NdView<double> values = view_of(y);
    const Interruption interrupt = interruption_without_lock();
    ElementaryComponents found;
    {
        const py::gil_scoped_release unlocked;
        found = mssa_components(values, settings, numpy_leading_triples_retaking_lock, interrupt);
    }
    // Passing true gives the components their third, channel axis.
    return package(std::move(found), true);
}

constexpr const char* kSsaDoc = R"(Elementary SSA components of a series.

Returns a dict with "singular_values" (F,), "left_vectors" (L, F), column k the left
singular vector of component k, and "components" (F, N), component k the diagonal average
of sigma_k * u_k * v_k^T. F <= min(rank, L, N - L + 1); fewer components come back when the
solver finds no more above its floor. solver "exact" (NumPy's SVD) and "fast" (seeded power
iteration, power_iterations rounds per component) give exactly the components that
ssa_decompose sums with the same speed_mode. solver "lanczos" never forms the trajectory
matrix: Lanczos with full reorthogonalisation on the smaller of X X^T and X^T X, applied by
FFT (for L much smaller than K through the lag covariance), start vector seeded by seed,
singular values recomputed from one product with X, components reconstructed by FFT;
O(N log N) per product and O(N) memory beside the components. It needs finite samples.)";

constexpr const char* kMssaDoc = R"(Elementary MSSA components of aligned series y of shape (N, M).

Returns a dict with "singular_values" (F,), "left_vectors" (M * L, F), column k the left
singular vector of the stacked trajectory matrix (channel c's block in rows c * L to
c * L + L - 1), and "components" (F, N, M), exactly the modes of mssa_decompose with the
same speed_mode for "exact" and "fast"; solver "lanczos" works as for ssa_components.
F <= min(rank, M * L, N - L + 1).)";

}  // namespace

// Both bindings share the defaults solver "exact", power_iterations 12 and seed 42. The docstring
// may come before the argument names because pybind11 accepts these extras in any order.
void register_ssa_components(py::module_& m) {
    m.def("ssa_components", &ssa_components_binding, kSsaDoc, "y"_a, "window"_a, "rank"_a, "solver"_a = "exact",
          "power_iterations"_a = 12, "seed"_a = 42U);
    m.def("mssa_components", &mssa_components_binding, kMssaDoc, "y"_a, "window"_a, "rank"_a,
          "solver"_a = "exact", "power_iterations"_a = 12, "seed"_a = 42U);
}

}  // namespace quorel
