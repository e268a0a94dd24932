/*
 * Decomposes one series by SSA. ssa_decompose checks length and window, embeds y in its trajectory
 * matrix and extracts up to rank components with solve_truncated_svd. It groups the components by
 * dominant frequency and sums the groups into trend and season, leaving the rest of y as residual.
 */
#include "kernels/ssa.hpp"

#include <algorithm>
#include <stdexcept>

#include "linalg/frequency.hpp"
#include "kernels/subspace.hpp"
#include "linalg/matrix.hpp"

namespace quorel {

SsaResult ssa_decompose(const Series& y, const SubspaceSettings& settings, const DenseSvd& dense_svd,
                        const Interruption& interrupt) {
    const std::size_t n = y.size();
    if (n < 4) throw std::invalid_argument("SSA requires series length >= 4.");
    if (settings.window < 2 || static_cast<std::size_t>(settings.window) >= n) {
        throw std::invalid_argument("SSA window must satisfy 2 <= window < len(y).");
    }
    const auto window = static_cast<std::size_t>(settings.window);
    const std::size_t k = n - window + 1;
    // The rank is capped by window and k and raised to at least 1. With n = 12, window = 5 and
    // rank 0, k is 8 and the rank becomes 1.
    const std::size_t rank = std::min({window, k, static_cast<std::size_t>(std::max(1, settings.rank))});

    Matrix x = trajectory_matrix(y, window);

    const ReconstructionTarget target{n, 1};
    SsaResult result;
    auto [components, native_solver] = solve_truncated_svd("SSA", settings.speed_mode, std::move(x), rank,
                                                           settings.power_iterations, settings.seed, target, dense_svd,
                                                           interrupt);
    result.native_solver = native_solver;

    // Unlike MSSA, each frequency is computed when group_components asks for it, from that
    // component alone.
    const auto frequency_of = [&components, &settings, &interrupt](std::size_t i) {
        return dominant_frequency(components.component(i), settings.fs, interrupt).frequency;
    };
    ComponentGroups groups =
        group_components(components.count(), frequency_of,
                         {settings.trend_components, settings.season_components, settings.primary_period,
                          settings.season_freq_tol_ratio, settings.trend_freq_threshold});

    result.trend = sum_selected(components.values, n, groups.trend);
    result.season = sum_selected(components.values, n, groups.season);
    // The residual is taken against y, which is read again after the solver and grouping.
    result.residual = subtract_vectors(y, result.trend, result.season);
    result.singular_values = std::move(components.singular_values);
    result.trend_components = std::move(groups.trend);
    result.season_components = std::move(groups.season);
    return result;
}

}  // namespace quorel
