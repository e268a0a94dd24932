// Leading singular triples of a trajectory matrix, each reconstructed as a component by
// diagonal averaging: a seeded power iteration with deflation, or a dense SVD supplied by
// the caller (NumPy's, reached through the binding layer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"
#include "linalg/matrix.hpp"

namespace quorel {

// What a component is made of: one series of N samples (channels = 1, the matrix has L
// rows), or M channels of N samples, channel c owning rows c * L .. c * L + L - 1.
struct ReconstructionTarget {
    std::size_t length = 0;    // N
    std::size_t channels = 1;  // M
};

// Reconstructed components in extraction order with their singular values and left
// singular vectors. Component k holds length * channels values (row-major N x M for
// several channels) starting at k * length * channels; the components lie back to back in
// one run. Its left vector (signs fixed as reconstructed, one entry per matrix row) starts
// at k * rows of left_vectors.
struct ComponentSet {
    std::size_t length = 0;
    std::size_t channels = 1;
    Buffer<double> values;
    Buffer<double> singular_values;
    Buffer<double> left_vectors;

    std::size_t count() const { return singular_values.size(); }
    std::size_t component_size() const { return length * channels; }
    std::span<const double> component(std::size_t k) const {
        return std::span<const double>(values).subspan(k * component_size(), component_size());
    }
};

// The leading triples of a dense thin SVD: n singular values, the first n columns of U
// (column i stored contiguously at i * rows) and the first n rows of Vt (row i at i * cols).
struct LeadingTriples {
    Buffer<double> singular_values;
    Buffer<double> left;
    Buffer<double> right;
};

// The error of a dense SVD whose factors do not have the shapes of a thin factorisation
// of the matrix it was given.
inline constexpr const char* kFactorShapeMismatch = "SVD factors do not match the shape of the matrix.";

// A dense SVD of the matrix it is given (which it may consume), returning at most
// max_triples leading triples.
using DenseSvd = std::function<LeadingTriples(Matrix&& x, std::size_t max_triples)>;

// Makes the largest-magnitude entry of u positive (the earliest one among equal
// magnitudes) by negating u and v together; an all-zero or empty u is left as it is.
void fix_sign(std::span<double> u, std::span<double> v);

// Up to `rank` triples by power iteration on w (the solver's own matrix, deflated in
// place), start vectors drawn from one normal stream seeded with `seed`. Rounds per
// component: max(2, power_iterations). Extraction stops at the first singular value that
// is not finite or has magnitude <= 1e-10.
ComponentSet power_iteration_svd(Matrix w, std::size_t rank, std::int32_t power_iterations, std::uint32_t seed,
                                 const ReconstructionTarget& target, const Interruption& interrupt = {});

// Up to `rank` triples of the dense SVD, in its order; singular values that are not
// finite or are <= 1e-12 are skipped.
ComponentSet exact_svd(Matrix x, std::size_t rank, const ReconstructionTarget& target, const DenseSvd& dense_svd);

struct SolvedComponents {
    ComponentSet components;
    const char* native_solver = "";  // "power-iteration" or "numpy-svd"
};

// The solver that speed_mode names, compared exactly: "fast" runs power_iteration_svd and
// "exact" runs exact_svd. Any other mode fails with "<method> native speed_mode must be
// 'exact' or 'fast'.", method being the caller's name ("SSA", "MSSA").
SolvedComponents solve_truncated_svd(std::string_view method, std::string_view speed_mode, Matrix x,
                                     std::size_t rank, std::int32_t power_iterations, std::uint32_t seed,
                                     const ReconstructionTarget& target, const DenseSvd& dense_svd,
                                     const Interruption& interrupt = {});

}  // namespace quorel
