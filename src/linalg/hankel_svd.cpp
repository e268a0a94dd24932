#include "linalg/hankel_svd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numeric>
#include <optional>

#include "linalg/buffer.hpp"
#include "linalg/hankel_products.hpp"
#include "linalg/lanczos.hpp"
#include "linalg/matrix.hpp"

namespace quorel {

namespace {

constexpr double kSigmaFloor = 1e-12;
// Residual tolerance of the Gram eigenpairs, relative to sigma_k * sigma_max.
constexpr double kResidualTolerance = 1e-11;

double transform_cost(std::size_t size) {
    return static_cast<double>(size) * static_cast<double>(std::bit_width(size));
}

// Applies the Gram matrix of the shorter side. One series may use its lag covariance
// (Toeplitz minus corrections, six transforms of ~2n points) when that is cheaper than a
// product with X and one with X^T (four transforms of ~N points).
class GramOperator {
public:
    GramOperator(std::span<const double> y, std::size_t length, std::size_t channels, HankelProducts& x)
        : x_(x), left_short_(x.rows() <= x.cols()), scratch_(zeros<double>(std::max(x.rows(), x.cols()))) {
        const std::size_t n = dimension();
        const bool cheaper = 6.0 * transform_cost(fft_size_at_least(2 * n)) <
                             4.0 * transform_cost(fft_size_at_least(length));
        if (channels == 1 && n >= 2 && cheaper) {
            if (left_short_) {
                lag_.emplace(y, n, x);
            } else {
                HankelProducts short_window(y, length, 1, n);
                lag_.emplace(y, n, short_window);
            }
        }
    }

    std::size_t dimension() const { return std::min(x_.rows(), x_.cols()); }
    bool left_short() const { return left_short_; }

    void operator()(std::span<const double> in, std::span<double> out) {
        if (lag_) {
            lag_->times(in, out);
        } else if (left_short_) {
            const std::span<double> w(scratch_.data(), x_.cols());
            x_.transposed_times(in, w);
            x_.times(w, out);
        } else {
            const std::span<double> w(scratch_.data(), x_.rows());
            x_.times(in, w);
            x_.transposed_times(w, out);
        }
    }

private:
    HankelProducts& x_;
    bool left_short_;
    std::vector<double> scratch_;
    std::optional<LagCovariance> lag_;
};

// Puts the components, singular values and left vectors in non-increasing order of the
// singular values (stable), following the permutation's cycles with one spare component.
void sort_by_sigma(ComponentSet& set, std::size_t rows) {
    const std::size_t f = set.count();
    std::vector<std::size_t> order(f);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&set](std::size_t a, std::size_t b) {
        return set.singular_values[a] > set.singular_values[b];
    });
    const std::size_t size = set.component_size();
    const auto move_item = [&](std::size_t from, std::size_t to) {
        std::copy_n(set.values.begin() + static_cast<std::ptrdiff_t>(from * size), size,
                    set.values.begin() + static_cast<std::ptrdiff_t>(to * size));
        std::copy_n(set.left_vectors.begin() + static_cast<std::ptrdiff_t>(from * rows), rows,
                    set.left_vectors.begin() + static_cast<std::ptrdiff_t>(to * rows));
        set.singular_values[to] = set.singular_values[from];
    };
    std::vector<double> spare_values, spare_left;
    std::vector<bool> placed(f, false);
    for (std::size_t start = 0; start < f; ++start) {
        if (placed[start] || order[start] == start) continue;
        // Slot `start` is saved, then each slot takes the item the order names for it.
        const auto values_at = set.values.begin() + static_cast<std::ptrdiff_t>(start * size);
        const auto left_at = set.left_vectors.begin() + static_cast<std::ptrdiff_t>(start * rows);
        spare_values.assign(values_at, values_at + static_cast<std::ptrdiff_t>(size));
        spare_left.assign(left_at, left_at + static_cast<std::ptrdiff_t>(rows));
        const double spare_sigma = set.singular_values[start];
        std::size_t slot = start;
        while (order[slot] != start) {
            move_item(order[slot], slot);
            placed[slot] = true;
            slot = order[slot];
        }
        std::copy(spare_values.begin(), spare_values.end(),
                  set.values.begin() + static_cast<std::ptrdiff_t>(slot * size));
        std::copy(spare_left.begin(), spare_left.end(),
                  set.left_vectors.begin() + static_cast<std::ptrdiff_t>(slot * rows));
        set.singular_values[slot] = spare_sigma;
        placed[slot] = true;
    }
}

}  // namespace

ComponentSet lanczos_svd(std::span<const double> y, std::size_t window, std::size_t rank, std::uint32_t seed,
                         const ReconstructionTarget& target, const Interruption& interrupt) {
    const std::size_t length = target.length;
    const std::size_t channels = target.channels;
    HankelProducts x(y, length, channels, window);
    GramOperator gram(y, length, channels, x);
    const std::size_t n = gram.dimension();
    rank = std::min(rank, n);

    ComponentSet set;
    set.length = length;
    set.channels = channels;
    const std::size_t component_size = checked_mul(length, channels);
    const std::size_t total = checked_mul(rank, component_size);
    if (total > set.values.max_size()) throw std::bad_alloc();
    set.values.reserve(total);
    set.left_vectors.reserve(checked_mul(rank, x.rows()));
    if (rank == 0) return set;

    LanczosSettings settings;
    settings.basis = rank + 40;
    settings.tolerance = kResidualTolerance;
    const Eigenpairs pairs = thick_restart_lanczos(
        [&gram, &interrupt](std::span<const double> in, std::span<double> out) {
            interrupt.check();
            gram(in, out);
        },
        n, rank, seed, settings);

    // sigma = ||X^T u|| (or ||X v||) recomputed from the Ritz vector: accurate to the
    // rounding of one product with X even where sigma^2 is small beside sigma_max^2.
    std::vector<double> u = zeros<double>(x.rows());
    std::vector<double> v = zeros<double>(x.cols());
    std::vector<double> component = zeros<double>(component_size);
    for (std::size_t k = 0; k < pairs.values.size(); ++k) {
        const std::span<const double> z(pairs.vectors.data() + k * n, n);
        // The component u (X^T u)^T = sigma u v^T comes with the product that gives sigma.
        double sigma = 0.0;
        if (gram.left_short()) {
            std::copy(z.begin(), z.end(), u.begin());
            x.component_from_left(u, v, component);
            sigma = norm(v);
        } else {
            std::copy(z.begin(), z.end(), v.begin());
            x.component_from_right(v, u, component);
            sigma = norm(u);
            for (double& e : u) e = e / sigma;
        }
        if (!std::isfinite(sigma) || sigma <= kSigmaFloor) continue;
        fix_sign(u, v);
        set.values.insert(set.values.end(), component.begin(), component.end());
        set.left_vectors.insert(set.left_vectors.end(), u.begin(), u.end());
        set.singular_values.push_back(sigma);
    }
    sort_by_sigma(set, x.rows());
    return set;
}

}  // namespace quorel
