/*
 * Minimises f over n coordinates with a simplex of n + 1 vertices, each kept with its function
 * value, plus one extra slot that serves as centroid scratch and, during an expansion, holds the
 * reflected point. Each round rescans for the best (low) and worst (high) vertex and tests the
 * stopping rule. It then tries a reflection of the worst vertex through the centroid of the
 * others, then an expansion or a contraction, and last a shrink towards the best vertex that marks
 * every other value for re-evaluation. Non-finite values become a large constant, so they lose
 * every comparison.
 */
#include "linalg/nelder_mead.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace quorel {

namespace {

// The value that stands for a point outside f's domain.
constexpr double kOutside = 1.0e35;

}  // namespace

NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f, std::span<const double> start,
                             std::span<const double> steps, const NelderMeadSettings& settings,
                             const Interruption& interrupt) {
    const std::size_t n = start.size();
    if (steps.size() != n) throw std::invalid_argument("nelder_mead needs one step per coordinate.");
    NelderMeadResult result;
    result.x.assign(start.begin(), start.end());
    result.value = f(start);
    result.evaluations = 1;
    // A non-finite start value returns the start point at once with converged false, and no
    // simplex is built.
    if (!std::isfinite(result.value)) return result;
    // With no coordinates there is nothing to move, so the start value is already the minimum.
    if (n == 0) {
        result.converged = true;
        return result;
    }
    // The tolerance is fixed from f(start) alone: relative 1e-8 and f(start) = 100 give about 1e-6
    // for the whole search.
    const double tolerance =
        settings.relative_tolerance * (std::fabs(result.value) + settings.relative_tolerance);
    const auto evaluate = [&](std::span<const double> x) {
        const double value = f(x);
        ++result.evaluations;
        return std::isfinite(value) ? value : kOutside;
    };

    // vertex[j] holds n coordinates; value[j] its function value. Vertex n + 1 (the last)
    // is the centroid scratch.
    std::vector<std::vector<double>> vertex(n + 2, std::vector<double>(start.begin(), start.end()));
    std::vector<double> value(n + 2, result.value);
    double size = 0.0;
    for (std::size_t j = 1; j <= n; ++j) {
        const std::size_t k = j - 1;
        double step = steps[k];
        // Repeats while start[k] + step rounds back to start[k], so that no vertex coincides with
        // the start along its own coordinate.
        while (vertex[j][k] == start[k]) {
            vertex[j][k] = start[k] + step;
            step *= 10.0;
        }
        size += step;
    }
    double old_size = size;
    std::size_t low = 0;
    std::vector<double> trial(n);
    // Vertex 0 already holds f(start), and after a shrink the best vertex keeps its value, so each
    // pass evaluates only the other vertices.
    bool evaluate_vertices = true;
    const std::size_t centroid = n + 1;

    for (;;) {
        if (evaluate_vertices) {
            for (std::size_t j = 0; j <= n; ++j) {
                if (j != low) value[j] = evaluate(vertex[j]);
            }
            evaluate_vertices = false;
        }
        // The scan starts from the previous best and uses strict comparisons, so on a tie the
        // earlier best stays low.
        double lowest = value[low];
        double highest = lowest;
        std::size_t high = low;
        for (std::size_t j = 0; j <= n; ++j) {
            if (j == low) continue;
            if (value[j] < lowest) {
                low = j;
                lowest = value[j];
            }
            if (value[j] > highest) {
                high = j;
                highest = value[j];
            }
        }
        // Stops when the spread of values is within tolerance or the best value reaches the
        // absolute target.
        if (highest <= lowest + tolerance || lowest <= settings.absolute_tolerance) {
            result.converged = true;
            break;
        }
        // Checked only after the convergence test and before any new evaluation in this round.
        interrupt.check();

        // The centroid of every vertex but the worst: sum all n + 1 vertices, take the worst away,
        // divide by n.
        for (std::size_t i = 0; i < n; ++i) {
            double sum = -vertex[high][i];
            for (std::size_t j = 0; j <= n; ++j) sum += vertex[j][i];
            vertex[centroid][i] = sum / static_cast<double>(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            // With reflection 1 the trial point is 2c - worst.
            trial[i] = (1.0 + settings.reflection) * vertex[centroid][i] - settings.reflection * vertex[high][i];
        }
        const double reflected = evaluate(trial);
        if (reflected < lowest) {
            // Expansion: the reflected point is kept in the centroid's slot.
            value[centroid] = reflected;
            for (std::size_t i = 0; i < n; ++i) {
                // Computed before the centroid slot is overwritten; with expansion 2 this gives 2r
                // - c.
                const double expanded = settings.expansion * trial[i] + (1.0 - settings.expansion) * vertex[centroid][i];
                vertex[centroid][i] = trial[i];
                trial[i] = expanded;
            }
            const double value_expanded = evaluate(trial);
            if (value_expanded < reflected) {
                vertex[high] = trial;
                value[high] = value_expanded;
            } else {
                // The centroid slot now holds the reflected point, so the worst vertex takes that
                // point.
                vertex[high] = vertex[centroid];
                value[high] = reflected;
            }
        } else {
            // A reflection that beats the worst replaces it, so the contraction below starts from
            // the reflected point (outside) rather than from the old worst (inside).
            if (reflected < highest) {
                vertex[high] = trial;
                value[high] = reflected;
            }
            for (std::size_t i = 0; i < n; ++i) {
                trial[i] = (1.0 - settings.contraction) * vertex[high][i] + settings.contraction * vertex[centroid][i];
            }
            const double contracted = evaluate(trial);
            if (contracted < value[high]) {
                vertex[high] = trial;
                value[high] = contracted;
            } else if (reflected >= highest) {
                // Shrink towards the best vertex.
                evaluate_vertices = true;
                // A shrink happens only when neither the reflection nor the contraction beat the
                // worst; size becomes the summed absolute offsets from the best vertex.
                size = 0.0;
                for (std::size_t j = 0; j <= n; ++j) {
                    if (j == low) continue;
                    for (std::size_t i = 0; i < n; ++i) {
                        vertex[j][i] = settings.contraction * (vertex[j][i] - vertex[low][i]) + vertex[low][i];
                        size += std::fabs(vertex[j][i] - vertex[low][i]);
                    }
                }
                if (size < old_size) {
                    old_size = size;
                } else {
                    // A shrink that no longer reduces the size ends the search with converged left
                    // false.
                    break;
                }
            }
        }
        // Tested once per round, so the count can pass max_evaluations by the few evaluations of
        // the last round.
        if (result.evaluations > settings.max_evaluations) break;
    }
    // Reports the best vertex from the most recent scan.
    result.x = vertex[low];
    result.value = value[low];
    return result;
}

}  // namespace quorel
