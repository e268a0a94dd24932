#include "linalg/truncated_svd.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "linalg/deflated_matrix.hpp"
#include "linalg/random.hpp"

namespace quorel {

namespace {

constexpr double kPowerSigmaFloor = 1e-10;
constexpr double kExactSigmaFloor = 1e-12;

ComponentSet empty_components(std::size_t rank, const ReconstructionTarget& target) {
    ComponentSet set;
    set.length = target.length;
    set.channels = target.channels;
    // Room for every component that can be found, so appending never moves the run.
    const std::size_t capacity = checked_mul(rank, checked_mul(target.length, target.channels));
    if (capacity > set.values.max_size()) throw std::bad_alloc();
    set.values.reserve(capacity);
    set.singular_values.reserve(rank);
    return set;
}

// Gives back the room reserved for components that were not found: the values end up
// in the caller's result, which should not carry that slack.
ComponentSet finished(ComponentSet&& set) {
    if (set.values.capacity() > set.values.size()) set.values.shrink_to_fit();
    return std::move(set);
}

// Appends the diagonal-averaging reconstruction of sigma * u * v^T.
void append_component(ComponentSet& set, double sigma, std::span<const double> u, std::span<const double> v) {
    const std::size_t start = set.values.size();
    if (set.channels == 1) {
        set.values.resize(start + set.length);
        diagonal_average_into(sigma, u, v, std::span<double>(set.values).subspan(start, set.length));
    } else {
        const std::size_t window = u.size() / set.channels;
        Matrix component(set.length, set.channels);
        for (std::size_t c = 0; c < set.channels; ++c) {
            diagonal_average_into_column(sigma, u.subspan(c * window, window), v, set.length, c, component);
        }
        const std::span<const double> values = component.values();
        set.values.insert(set.values.end(), values.begin(), values.end());
    }
    set.singular_values.push_back(sigma);
    set.left_vectors.insert(set.left_vectors.end(), u.begin(), u.end());
}

}  // namespace

void fix_sign(std::span<double> u, std::span<double> v) {
    std::size_t m = 0;
    double largest = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (std::fabs(u[i]) > largest) {
            largest = std::fabs(u[i]);
            m = i;
        }
    }
    if (u.empty() || !(u[m] < 0.0)) return;
    for (double& x : u) x = -x;
    for (double& x : v) x = -x;
}

ComponentSet power_iteration_svd(Matrix x, std::size_t rank, std::int32_t power_iterations, std::uint32_t seed,
                                 const ReconstructionTarget& target, const Interruption& interrupt) {
    DeflatedMatrix w(std::move(x), target.channels);
    ComponentSet set = empty_components(rank, target);
    if (rank == 0) return set;
    NormalStream stream(seed);
    const std::int32_t rounds = std::max<std::int32_t>(2, power_iterations);
    const auto draw_start_vector = [&stream](std::span<double> v) {
        for (double& x : v) x = stream.next_normal();
        normalize(v);
    };

    Buffer<double> u = zero_buffer<double>(w.rows());
    Buffer<double> v = zero_buffer<double>(w.cols());
    Buffer<double> next_u = zero_buffer<double>(w.rows());
    Buffer<double> next_v = zero_buffer<double>(w.cols());
    // u = W v of the first round is computed ahead: for components after the first it comes
    // out of the previous component's deflation sweep.
    draw_start_vector(v);
    w.times(v, u);
    for (std::size_t k = 0; k < rank; ++k) {
        for (std::int32_t round = 0; round < rounds; ++round) {
            if (round > 0) w.times(v, u);
            normalize(u);
            w.transposed_times(u, v);
            normalize(v);
            interrupt.check();
        }
        // sigma = (W v) . u; next_u is free until the deflation sweep refills it. The
        // product runs from the last row, where the previous sweep ended, and the dot
        // product then adds the rows in order.
        w.times(v, next_u);
        const double sigma = dot(next_u, u);
        if (!std::isfinite(sigma) || std::fabs(sigma) <= kPowerSigmaFloor) break;

        fix_sign(u, v);
        append_component(set, sigma, u, v);
        // The last component's deflation would never be read.
        if (k + 1 == rank) break;
        draw_start_vector(next_v);
        w.remove_then_times(sigma, u, v, next_v, next_u);
        std::swap(u, next_u);
        std::swap(v, next_v);
    }
    return finished(std::move(set));
}

ComponentSet exact_svd(Matrix x, std::size_t rank, const ReconstructionTarget& target, const DenseSvd& dense_svd) {
    const std::size_t rows = x.rows();
    const std::size_t cols = x.cols();
    const LeadingTriples triples = dense_svd(std::move(x), rank);

    ComponentSet set = empty_components(rank, target);
    Buffer<double> u = zero_buffer<double>(rows);
    Buffer<double> v = zero_buffer<double>(cols);
    const std::size_t n = std::min(triples.singular_values.size(), rank);
    if (triples.left.size() < checked_mul(n, rows) || triples.right.size() < checked_mul(n, cols)) {
        throw std::invalid_argument(kFactorShapeMismatch);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double sigma = triples.singular_values[i];
        if (!std::isfinite(sigma) || sigma <= kExactSigmaFloor) continue;
        std::copy_n(triples.left.begin() + static_cast<std::ptrdiff_t>(i * rows), rows, u.begin());
        std::copy_n(triples.right.begin() + static_cast<std::ptrdiff_t>(i * cols), cols, v.begin());
        fix_sign(u, v);
        append_component(set, sigma, u, v);
    }
    return finished(std::move(set));
}

SolvedComponents solve_truncated_svd(std::string_view method, std::string_view speed_mode, Matrix x,
                                     std::size_t rank, std::int32_t power_iterations, std::uint32_t seed,
                                     const ReconstructionTarget& target, const DenseSvd& dense_svd,
                                     const Interruption& interrupt) {
    if (speed_mode == "fast") {
        return {power_iteration_svd(std::move(x), rank, power_iterations, seed, target, interrupt), "power-iteration"};
    }
    if (speed_mode == "exact") return {exact_svd(std::move(x), rank, target, dense_svd), "numpy-svd"};
    throw std::invalid_argument(std::string(method) + " native speed_mode must be 'exact' or 'fast'.");
}

}  // namespace quorel
