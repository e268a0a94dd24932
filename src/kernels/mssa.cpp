/*
 * Decomposes an N x M multichannel series by MSSA. mssa_decompose checks shape, length, channel
 * count and window, then copies the input into a Matrix and stacks the channels' trajectory
 * matrices. solve_truncated_svd extracts up to rank components, each reconstructed at N x M. The
 * dominant frequency of each component's mean over the channels drives group_components, which
 * picks trend and season components. Their sums become trend and season, and the residual is the
 * input minus both. Modes, singular values and groups are then moved into the result.
 */
#include "kernels/mssa.hpp"

#include <algorithm>
#include <stdexcept>

#include "linalg/frequency.hpp"
#include "kernels/subspace.hpp"
#include "linalg/matrix.hpp"

namespace quorel {

namespace {

Matrix matrix_from_input(const NdView<double>& y) {
    Matrix m(y.shape[0], y.shape[1]);
    // Reads shape[0] * shape[1] doubles from y.data in row-major order, one time step per row.
    std::copy_n(y.data, m.values().size(), m.values().begin());
    return m;
}

// Dominant frequency of each component's mean over the channels, in component order.
Buffer<double> component_frequencies(const ComponentSet& components, double fs, const Interruption& interrupt) {
    Buffer<double> frequencies;
    frequencies.reserve(components.count());
    // One N x M matrix is reused for every component, and each copy writes component k's values
    // over it.
    Matrix component(components.length, components.channels);
    for (std::size_t k = 0; k < components.count(); ++k) {
        const std::span<const double> values = components.component(k);
        std::copy(values.begin(), values.end(), component.values().begin());
        // Frequencies are pushed in component order, so entry k belongs to component k.
        frequencies.push_back(dominant_frequency(channel_mean(component), fs, interrupt).frequency);
    }
    return frequencies;
}

}  // namespace

MssaResult mssa_decompose(const NdView<double>& y, const SubspaceSettings& settings, const DenseSvd& dense_svd,
                          const Interruption& interrupt) {
    if (y.shape.size() != 2) throw std::invalid_argument("MSSA native input must be a 2D float64 array.");
    const std::size_t n = y.shape[0];
    const std::size_t channels = y.shape[1];
    if (n < 4) throw std::invalid_argument("MSSA requires length >= 4.");
    if (channels < 2) throw std::invalid_argument("MSSA requires at least two channels.");
    // The window lies in [2, n - 1], so k = n - window + 1 is at least 2.
    if (settings.window < 2 || static_cast<std::size_t>(settings.window) >= n) {
        throw std::invalid_argument("MSSA window must satisfy 2 <= window < len(y).");
    }
    // This copy is kept for the residual after the solver has consumed the stacked matrix.
    const Matrix values = matrix_from_input(y);
    const auto window = static_cast<std::size_t>(settings.window);
    const std::size_t k = n - window + 1;
    const std::size_t stacked_rows = checked_mul(channels, window);
    // The rank is capped by both sides of the stacked matrix (channels * window rows, k columns)
    // and raised to at least 1. With n = 10, window = 4, two channels and rank 20, k = 7 and rows
    // = 8, so the rank is 7.
    const std::size_t rank = std::min({k, stacked_rows, static_cast<std::size_t>(std::max(1, settings.rank))});

    Matrix x = stacked_trajectory_matrix(values, window);

    const ReconstructionTarget target{n, channels};
    MssaResult result;
    auto [components, native_solver] = solve_truncated_svd("MSSA", settings.speed_mode, std::move(x), rank,
                                                           settings.power_iterations, settings.seed, target, dense_svd,
                                                           interrupt);
    result.native_solver = native_solver;

    result.dominant_frequencies = component_frequencies(components, settings.fs, interrupt);
    // Grouping reads the frequencies computed once above rather than recomputing them per query.
    const auto frequency_of = [&result](std::size_t i) { return result.dominant_frequencies[i]; };
    ComponentGroups groups =
        group_components(components.count(), frequency_of,
                         {settings.trend_components, settings.season_components, settings.primary_period,
                          settings.season_freq_tol_ratio, settings.trend_freq_threshold});

    const std::size_t size = components.component_size();
    result.trend = sum_selected(components.values, size, groups.trend);
    result.season = sum_selected(components.values, size, groups.season);
    // The residual is input minus trend minus season, element by element over N x M.
    result.residual = subtract_vectors(values.values(), result.trend, result.season);

    result.length = n;
    result.channels = channels;
    result.rank = rank;
    result.modes = std::move(components.values);
    result.singular_values = std::move(components.singular_values);
    result.trend_components = std::move(groups.trend);
    result.season_components = std::move(groups.season);
    return result;
}

}  // namespace quorel
