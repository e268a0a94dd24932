/*
 * Extracts the SSA and MSSA elementary components without grouping them. Each entry point checks
 * its input shape, then runs check_settings and clamps the rank. When the solver is "lanczos" it
 * goes to solve_lanczos, which works on the series itself. Otherwise it goes to solve with a
 * single or stacked trajectory matrix. Both paths copy the solver's singular values, left vectors
 * and reconstructed components into an ElementaryComponents.
 */
#include "kernels/ssa_components.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "linalg/hankel_svd.hpp"
#include "linalg/matrix.hpp"

namespace quorel {

namespace {

// The checks both methods share after their own intake, in order: window, rank, solver.
void check_settings(const char* method, std::size_t n, const ComponentSettings& settings) {
    // The window must leave k = n - window + 1 at least 2 columns.
    if (settings.window < 2 || static_cast<std::size_t>(settings.window) >= n) {
        throw std::invalid_argument(std::string(method) + " window must satisfy 2 <= window < len(y).");
    }
    if (settings.rank < 1) throw std::invalid_argument(std::string(method) + " rank must be >= 1.");
    // The solver name is compared case-sensitively, and any other string throws.
    if (settings.solver != "exact" && settings.solver != "fast" && settings.solver != "lanczos") {
        throw std::invalid_argument(std::string(method) + " solver must be 'exact', 'fast' or 'lanczos'.");
    }
}

// The Lanczos solver works from the series itself, which must hold finite samples.
ElementaryComponents solve_lanczos(const char* method, std::span<const double> y, std::size_t rank,
                                   const ComponentSettings& settings, const ReconstructionTarget& target,
                                   const Interruption& interrupt) {
    // A single NaN or infinity anywhere in the samples throws before any work is done.
    if (!std::all_of(y.begin(), y.end(), [](double x) { return std::isfinite(x); })) {
        throw std::invalid_argument(std::string(method) + " solver 'lanczos' requires finite samples.");
    }
    const auto window = static_cast<std::size_t>(settings.window);
    ComponentSet set = lanczos_svd(y, window, rank, settings.seed, target, interrupt);
    ElementaryComponents out;
    out.length = target.length;
    out.channels = target.channels;
    // No matrix exists on this path, so rows is derived as channels * window: window for SSA,
    // matching the stacked row count for MSSA.
    out.rows = checked_mul(target.channels, window);
    out.singular_values = std::move(set.singular_values);
    out.left_vectors = std::move(set.left_vectors);
    out.components = std::move(set.values);
    return out;
}

ElementaryComponents solve(const char* method, Matrix x, std::size_t rank, const ComponentSettings& settings,
                           const ReconstructionTarget& target, const DenseSvd& dense_svd,
                           const Interruption& interrupt) {
    // Rows are read before x is moved into the solver.
    const std::size_t rows = x.rows();
    auto [set, native_solver] = solve_truncated_svd(method, settings.solver, std::move(x), rank,
                                                    settings.power_iterations, settings.seed, target, dense_svd,
                                                    interrupt);
    (void)native_solver;
    ElementaryComponents out;
    out.length = target.length;
    out.channels = target.channels;
    out.rows = rows;
    out.singular_values = std::move(set.singular_values);
    out.left_vectors = std::move(set.left_vectors);
    out.components = std::move(set.values);
    return out;
}

}  // namespace

ElementaryComponents ssa_components(std::span<const double> y, const ComponentSettings& settings,
                                    const DenseSvd& dense_svd, const Interruption& interrupt) {
    const std::size_t n = y.size();
    if (n < 4) throw std::invalid_argument("SSA requires series length >= 4.");
    check_settings("SSA", n, settings);
    const auto window = static_cast<std::size_t>(settings.window);
    const std::size_t k = n - window + 1;
    // The rank is not raised to 1 here because check_settings has already rejected rank < 1.
    const std::size_t rank = std::min({window, k, static_cast<std::size_t>(settings.rank)});
    if (settings.solver == "lanczos") return solve_lanczos("SSA", y, rank, settings, {n, 1}, interrupt);
    return solve("SSA", trajectory_matrix(y, window), rank, settings, {n, 1}, dense_svd, interrupt);
}

ElementaryComponents mssa_components(const NdView<double>& y, const ComponentSettings& settings,
                                     const DenseSvd& dense_svd, const Interruption& interrupt) {
    if (y.ndim() != 2) throw std::invalid_argument("MSSA native input must be a 2D float64 array.");
    const std::size_t n = y.shape[0];
    const std::size_t channels = y.shape[1];
    if (n < 4) throw std::invalid_argument("MSSA requires length >= 4.");
    if (channels < 2) throw std::invalid_argument("MSSA requires at least two channels.");
    check_settings("MSSA", n, settings);
    const auto window = static_cast<std::size_t>(settings.window);
    const std::size_t k = n - window + 1;
    const std::size_t rank =
        std::min({k, checked_mul(channels, window), static_cast<std::size_t>(settings.rank)});

    if (settings.solver == "lanczos") {
        // The row-major N x M data is passed as one flat span of n * channels samples.
        return solve_lanczos("MSSA", {y.data, checked_mul(n, channels)}, rank, settings, {n, channels}, interrupt);
    }
    // The input is copied into a Matrix so stacked_trajectory_matrix can embed each channel.
    Matrix values(n, channels);
    std::copy_n(y.data, values.values().size(), values.values().begin());
    return solve("MSSA", stacked_trajectory_matrix(values, window), rank, settings, {n, channels}, dense_svd,
                 interrupt);
}

}  // namespace quorel
