/*
 * Takes the Gabor spectrogram of x and gives each time-frequency cell to its nearest centroid in
 * standardised (time, frequency, amplitude) coordinates. It then keeps either every cluster or
 * only the most energetic ones. Each kept cluster that has cells is rebuilt by overlap-adding the
 * spectrogram masked to that cluster's cells. A component goes to the trend when its centroid's
 * frequency is at or below trend_freq_thr, and to the season otherwise. The residual is x minus
 * the sum of all rebuilt components.
 */
#include "kernels/gabor_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>

namespace quorel {

namespace {

constexpr std::size_t kCoordinates = 3;  // time, frequency, amplitude

// Shapes are checked before anything is read; rejecting an empty model guarantees that label 0,
// which assign_cells falls back to, names a real centroid.
void check_model(const NdView<float>& centroids, const NdView<float>& mu, const NdView<float>& sigma) {
    if (centroids.ndim() != 2 || centroids.shape[1] != kCoordinates) {
        throw std::invalid_argument("Gabor centroids must have shape (n_clusters, 3).");
    }
    const auto is_triple = [](const NdView<float>& v) { return v.ndim() == 1 && v.shape[0] == kCoordinates; };
    if (!is_triple(mu) || !is_triple(sigma)) throw std::invalid_argument("Gabor mu and sigma must have shape (3,).");
    if (centroids.shape[0] == 0) throw std::invalid_argument("Gabor model must contain at least one centroid.");
}

// i / (count - 1) in float32, or 0 for a single position.
float unit_position(std::size_t i, std::size_t count) {
    // Maps positions onto [0, 1], e.g. i = 2 of 5 gives 0.5; the count == 1 case avoids dividing 0
    // by 0.
    return count == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(count - 1);
}

struct Assignment {
    std::vector<std::uint32_t> labels;  // one per cell, frame-major
    std::vector<double> energy;         // sum of squared linear moduli per cluster
    std::vector<std::size_t> cells;     // number of cells per cluster
};

// Every cell goes to the centroid at the strictly smallest squared distance from its
// standardised coordinates: ties go to the lowest index, and a NaN distance never wins.
Assignment assign_cells(const Spectrum& Z, const float* centroids, std::size_t n_clusters, const float* mu,
                        const float* scale, bool use_log_amp, const Interruption& interrupt) {
    Assignment a;
    a.labels = zeros<std::uint32_t>(checked_mul(Z.n_frames, Z.n_bins));
    a.energy = zeros<double>(n_clusters);
    a.cells = zeros<std::size_t>(n_clusters);
    for (std::size_t t = 0; t < Z.n_frames; ++t) {
        const float time = unit_position(t, Z.n_frames);
        for (std::size_t b = 0; b < Z.n_bins; ++b) {
            const float* cell = Z.cell(t, b);
            // The amplitude coordinate may be log1p of this modulus, but the energy tally below
            // always uses the plain modulus.
            const float modulus = std::hypot(cell[0], cell[1]);
            const float coordinate[kCoordinates] = {time, unit_position(b, Z.n_bins),
                                                    use_log_amp ? std::log1p(modulus) : modulus};
            float z[kCoordinates];
            // scale has already had near-zero sigmas replaced by 1, so this division never divides
            // by zero.
            for (std::size_t j = 0; j < kCoordinates; ++j) z[j] = (coordinate[j] - mu[j]) / scale[j];

            // If every distance is NaN, no comparison succeeds and the cell keeps label 0.
            double best = std::numeric_limits<double>::infinity();
            std::size_t label = 0;
            for (std::size_t k = 0; k < n_clusters; ++k) {
                const float* c = centroids + k * kCoordinates;
                double d = 0.0;
                for (std::size_t j = 0; j < kCoordinates; ++j) {
                    // The difference is taken in float, then squared and summed in double.
                    const double e = static_cast<double>(z[j] - c[j]);
                    d += e * e;
                }
                if (d < best) {
                    best = d;
                    label = k;
                }
            }
            a.labels[t * Z.n_bins + b] = static_cast<std::uint32_t>(label);
            const double linear = static_cast<double>(modulus);
            a.energy[label] += linear * linear;
            a.cells[label] += 1;
        }
        // Interruption is checked once per frame, not per cell.
        interrupt.check();
    }
    return a;
}

// All clusters, or the max_clusters most energetic when 0 <= max_clusters < n_clusters.
// A NaN energy ranks below every number, so the ranking stays a strict weak order.
std::vector<bool> select_clusters(const std::vector<double>& energy, std::int32_t max_clusters) {
    const std::size_t n_clusters = energy.size();
    // A negative limit, or one at least the number of clusters, keeps them all.
    if (max_clusters < 0 || static_cast<std::size_t>(max_clusters) >= n_clusters) {
        return std::vector<bool>(n_clusters, true);
    }
    std::vector<std::size_t> ranking(n_clusters);
    std::iota(ranking.begin(), ranking.end(), std::size_t{0});
    // The stable sort keeps equal energies in index order, so ties favour the lower index. For
    // example, energies {3, NaN, 5, 3} with max_clusters 2 rank as 2, 0, 3, 1 and keep clusters 2
    // and 0.
    std::stable_sort(ranking.begin(), ranking.end(), [&energy](std::size_t i, std::size_t j) {
        if (std::isnan(energy[i])) return false;
        if (std::isnan(energy[j])) return true;
        return energy[i] > energy[j];
    });
    std::vector<bool> selected(n_clusters, false);
    for (std::size_t r = 0; r < static_cast<std::size_t>(max_clusters); ++r) selected[ranking[r]] = true;
    return selected;
}

void add_into(std::span<double> sum, std::span<const double> part) {
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += part[i];
}

}  // namespace

GaborClusterResult gabor_cluster_decompose(std::span<const double> x, const NdView<float>& centroids, const NdView<float>& mu,
                                           const NdView<float>& sigma, std::int32_t win_len, std::int32_t hop,
                                           std::int32_t n_fft, const NdView<double>& window, bool use_log_amp,
                                           std::int32_t max_clusters, double trend_freq_thr,
                                           const Interruption& interrupt) {
    check_model(centroids, mu, sigma);
    const std::size_t n_clusters = centroids.shape[0];
    // Labels are stored as 32-bit indices; more centroids than that could never be
    // held in memory next to their cells anyway.
    if (n_clusters > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();

    const Spectrum Z = gabor_stft_rfft(x, win_len, hop, n_fft, window, interrupt);

    float scale[kCoordinates];
    // A coordinate with |sigma| <= 1e-12 is scaled by 1 instead; this same scale is used to
    // recover the centroid frequency at 300.
    for (std::size_t j = 0; j < kCoordinates; ++j) scale[j] = std::fabs(sigma.data[j]) > 1e-12f ? sigma.data[j] : 1.0f;
    const Assignment assignment = assign_cells(Z, centroids.data, n_clusters, mu.data, scale, use_log_amp, interrupt);
    const std::vector<bool> selected = select_clusters(assignment.energy, max_clusters);

    const std::size_t n = x.size();
    GaborClusterResult r;
    r.n_clusters = n_clusters;
    // Stays empty for a negative argument, matching "keep all".
    if (max_clusters >= 0) r.max_clusters = max_clusters;
    r.trend = zero_buffer<double>(n);
    r.season = zero_buffer<double>(n);
    Buffer<double> total = zero_buffer<double>(n);

    const std::size_t width = static_cast<std::size_t>(win_len);
    GaborSynthesis synthesis(width, static_cast<std::size_t>(hop), static_cast<std::size_t>(n_fft),
                             Series(window.data, window.data + width), n, interrupt);
    for (std::size_t k = 0; k < n_clusters; ++k) {
        // Clusters that were not selected or that own no cells produce no component, so the
        // indices in components can have gaps.
        if (!selected[k] || assignment.cells[k] == 0) continue;
        // The spectrogram masked to cluster k's cells, row by row.
        Buffer<double> component = synthesis.overlap_add(Z.n_frames, [&Z, &assignment, k](std::size_t t, double* re, double* im) {
            const std::uint32_t* labels = assignment.labels.data() + t * Z.n_bins;
            for (std::size_t b = 0; b < Z.n_bins; ++b) {
                const bool own = labels[b] == k;
                const float* cell = Z.cell(t, b);
                re[b] = static_cast<double>(own ? cell[0] : 0.0f);
                im[b] = static_cast<double>(own ? cell[1] : 0.0f);
            }
        });
        // Undoes the standardisation, e.g. scale 0.2, centroid 0.5 and mu 0.1 give 0.2 on the 0..1
        // bin-position axis. A threshold of 0.25 then sends this component to the trend.
        const float centroid_frequency = scale[1] * centroids.data[k * kCoordinates + 1] + mu.data[1];
        // The comparison is inclusive; a NaN centroid frequency fails it, so that component goes
        // to the season.
        const bool is_trend = trend_freq_thr >= static_cast<double>(centroid_frequency);
        add_into(total, component);
        add_into(is_trend ? r.trend : r.season, component);
        r.components.emplace_back(k, std::move(component));
    }

    r.residual = output_buffer<double>(n);
    // The residual keeps whatever no kept component reconstructs, including the cells of
    // unselected clusters.
    for (std::size_t i = 0; i < n; ++i) r.residual[i] = x[i] - total[i];
    return r;
}

}  // namespace quorel
