/*
 * Runs Lloyd's k-means from given starting centroids. kmeans_lloyd checks the shapes and labels
 * every point with assign. It then alternates update, which moves each centroid to the mean of its
 * points, with assign into a second label buffer. It stops once the new labels equal the old ones
 * or after max_iter rounds. Because the buffers are swapped after each unequal round, r.labels
 * always matches the centroids that are returned. With max_iter 0 these are the starting labels,
 * and iterations stays 0.
 */
#include "kernels/kmeans.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace quorel {

namespace {

// Points between two interruption checks while labelling.
constexpr std::size_t kPointsPerCheck = 4096;

// The nearest centroid of every point.
void assign(std::span<const double> points, std::size_t d, const std::vector<double>& centroids, std::size_t k,
            Buffer<std::int64_t>& labels, const Interruption& interrupt) {
    const std::size_t m = labels.size();
    for (std::size_t i = 0; i < m; ++i) {
        const double* p = points.data() + i * d;
        std::size_t label = 0;
        double best = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            const double* q = centroids.data() + c * d;
            double distance = 0.0;
            for (std::size_t j = 0; j < d; ++j) {
                const double difference = p[j] - q[j];
                distance += difference * difference;
            }
            // A NaN distance claims the point at once and ends the search, even if an earlier
            // centroid was closer.
            if (std::isnan(distance)) {
                label = c;
                break;
            }
            // c == 0 seeds best, and the strict < keeps the lower index on ties: distances 4, 4
            // give label 0.
            if (c == 0 || distance < best) {
                best = distance;
                label = c;
            }
        }
        labels[i] = static_cast<std::int64_t>(label);
        // The interruption is polled after every 4096 points, first at i = 4095.
        if ((i + 1) % kPointsPerCheck == 0) interrupt.check();
    }
}

// Every centroid with points moves to their mean: per coordinate, the sum in point order
// divided by the count.
void update(std::span<const double> points, std::size_t d, const Buffer<std::int64_t>& labels, std::size_t k,
            std::vector<double>& centroids) {
    std::vector<double> sums = zeros<double>(checked_mul(k, d));
    std::vector<std::int64_t> counts = zeros<std::int64_t>(k);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Labels come from assign, so each lies in [0, k) and indexes counts and sums directly.
        const auto c = static_cast<std::size_t>(labels[i]);
        counts[c] += 1;
        for (std::size_t j = 0; j < d; ++j) sums[c * d + j] += points[i * d + j];
    }
    for (std::size_t c = 0; c < k; ++c) {
        // A centroid with no points keeps its previous coordinates instead of dividing by zero.
        if (counts[c] == 0) continue;
        const auto count = static_cast<double>(counts[c]);
        for (std::size_t j = 0; j < d; ++j) centroids[c * d + j] = sums[c * d + j] / count;
    }
}

}  // namespace

KmeansResult kmeans_lloyd(std::span<const double> points, std::size_t d, std::vector<double> centroids,
                          std::int64_t max_iter, const Interruption& interrupt) {
    // k is the number of centroid rows. Zero points (m = 0) pass the check and give empty labels.
    if (d == 0 || points.size() % d != 0 || centroids.size() % d != 0 || centroids.empty()) {
        throw std::invalid_argument("k-means needs points and at least one centroid with the same number of coordinates.");
    }
    if (max_iter < 0) throw std::invalid_argument("k-means needs max_iter >= 0.");
    const std::size_t m = points.size() / d;
    const std::size_t k = centroids.size() / d;

    KmeansResult r;
    r.labels = output_buffer<std::int64_t>(m);
    assign(points, d, centroids, k, r.labels, interrupt);
    Buffer<std::int64_t> updated = output_buffer<std::int64_t>(m);
    for (std::int64_t it = 1; it <= max_iter; ++it) {
        r.iterations = it;
        update(points, d, r.labels, k, centroids);
        assign(points, d, centroids, k, updated, interrupt);
        // Convergence is judged by labels, not centroids. On a break, r.labels already equals
        // updated.
        if (updated == r.labels) break;
        std::swap(r.labels, updated);
    }
    r.centroids = std::move(centroids);
    return r;
}

}  // namespace quorel
