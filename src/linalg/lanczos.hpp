// Leading eigenpairs of a symmetric positive semi-definite operator that is known only
// through its products, by Lanczos with full reorthogonalisation and thick restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quorel {

// out = A * in for vectors of the operator's dimension.
using SymmetricProduct = std::function<void(std::span<const double> in, std::span<double> out)>;

struct LanczosSettings {
    std::size_t basis = 0;        // vectors kept before a restart (clamped to [wanted + 1, n])
    double tolerance = 1e-12;     // residual test, see thick_restart_lanczos
    std::size_t max_products = 0; // 0: no limit beyond the default
};

struct Eigenpairs {
    std::vector<double> values;   // count, non-increasing
    std::vector<double> vectors;  // count x n, vector k at k * n, orthonormal
    std::size_t products = 0;     // products with the operator
    std::size_t restarts = 0;
};

// The `wanted` largest eigenpairs of the n x n operator (fewer when n is smaller). The
// start vector and any vector needed after an invariant subspace is found are normal
// deviates of one stream seeded with `seed`, so equal calls give equal bits. A pair
// (theta, y) is accepted when ||A y - theta y|| <= tolerance * sqrt(max(theta, 0) * theta_max)
// or <= 64 * eps * theta_max (the rounding level of the products), theta_max the largest
// Ritz value; all wanted pairs must pass together. Throws std::runtime_error when
// max_products products do not reach that.
Eigenpairs thick_restart_lanczos(const SymmetricProduct& product, std::size_t n, std::size_t wanted,
                                 std::uint32_t seed, const LanczosSettings& settings);

// Eigen-decomposition of the symmetric m x m matrix a (row-major, only read) by cyclic
// Jacobi rotations: values non-increasing, vectors column-major (vector k at k * m).
void symmetric_eigen(const std::vector<double>& a, std::size_t m, std::vector<double>& values,
                     std::vector<double>& vectors);

}  // namespace quorel
