#include "linalg/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "linalg/matrix.hpp"
#include "linalg/random.hpp"
#include "linalg/series.hpp"

namespace quorel {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// h[i] = q_i . w for the rows first .. last-1 of basis, four rows per sweep over w, each
// dot product summed in index order.
void project(const std::vector<double>& basis, std::size_t n, std::size_t first, std::size_t last,
             std::span<const double> w, std::span<double> h) {
    std::size_t i = first;
    for (; i + 4 <= last; i += 4) {
        const double* q0 = basis.data() + i * n;
        const double* q1 = q0 + n;
        const double* q2 = q1 + n;
        const double* q3 = q2 + n;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            s0 = s0 + q0[t] * w[t];
            s1 = s1 + q1[t] * w[t];
            s2 = s2 + q2[t] * w[t];
            s3 = s3 + q3[t] * w[t];
        }
        h[i] = s0;
        h[i + 1] = s1;
        h[i + 2] = s2;
        h[i + 3] = s3;
    }
    for (; i < last; ++i) h[i] = dot(std::span<const double>(basis.data() + i * n, n), w);
}

// w -= sum_i h[i] q_i over rows first .. last-1, subtracting the rows in order.
void subtract_combination(const std::vector<double>& basis, std::size_t n, std::size_t first, std::size_t last,
                          std::span<const double> h, std::span<double> w) {
    std::size_t i = first;
    for (; i + 4 <= last; i += 4) {
        const double* __restrict q0 = basis.data() + i * n;
        const double* __restrict q1 = q0 + n;
        const double* __restrict q2 = q1 + n;
        const double* __restrict q3 = q2 + n;
        const double c0 = h[i], c1 = h[i + 1], c2 = h[i + 2], c3 = h[i + 3];
        double* __restrict out = w.data();
        for (std::size_t t = 0; t < n; ++t) out[t] = (((out[t] - c0 * q0[t]) - c1 * q1[t]) - c2 * q2[t]) - c3 * q3[t];
    }
    for (; i < last; ++i) {
        const double* q = basis.data() + i * n;
        const double c = h[i];
        for (std::size_t t = 0; t < n; ++t) w[t] = w[t] - c * q[t];
    }
}

// Removes from w its components along rows 0 .. count-1 of basis (classical Gram-Schmidt),
// adding the coefficients to h. The first pass may be restricted to rows local .. count-1
// (the Lanczos recurrence proper); full passes follow until one removes less than half
// of what is left (at most three), so that w ends orthogonal to the basis to working
// precision. Returns ||w||.
double orthogonalise(const std::vector<double>& basis, std::size_t n, std::size_t count, std::size_t local,
                     std::span<double> w, std::span<double> h) {
    std::fill(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(count), 0.0);
    std::vector<double> c(count);
    project(basis, n, local, count, w, c);
    subtract_combination(basis, n, local, count, c, w);
    for (std::size_t i = local; i < count; ++i) h[i] = c[i];
    double before = norm(w);
    for (int pass = 0; pass < 3; ++pass) {
        project(basis, n, 0, count, w, c);
        subtract_combination(basis, n, 0, count, c, w);
        for (std::size_t i = 0; i < count; ++i) h[i] = h[i] + c[i];
        const double after = norm(w);
        if (!(after < 0.5 * before)) return after;
        before = after;
    }
    return before;
}

}  // namespace

void symmetric_eigen(const std::vector<double>& a, std::size_t m, std::vector<double>& values,
                     std::vector<double>& vectors) {
    std::vector<double> s = a;
    std::vector<double> z = zeros<double>(m * m);  // column-major eigenvectors
    for (std::size_t i = 0; i < m; ++i) z[i * m + i] = 1.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0, total = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < m; ++j) {
                const double x = s[i * m + j] * s[i * m + j];
                total = total + x;
                if (i != j) off = off + x;
            }
        }
        if (!(off > kEpsilon * kEpsilon * total) || !std::isfinite(off)) break;
        for (std::size_t p = 0; p + 1 < m; ++p) {
            for (std::size_t q = p + 1; q < m; ++q) {
                const double apq = s[p * m + q];
                if (apq == 0.0) continue;
                const double app = s[p * m + p];
                const double aqq = s[q * m + q];
                // Rotation angle that zeroes (p, q), the smaller of the two solutions.
                const double theta = (aqq - app) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double sn = t * c;
                for (std::size_t k = 0; k < m; ++k) {
                    const double skp = s[k * m + p];
                    const double skq = s[k * m + q];
                    s[k * m + p] = c * skp - sn * skq;
                    s[k * m + q] = sn * skp + c * skq;
                }
                for (std::size_t k = 0; k < m; ++k) {
                    const double spk = s[p * m + k];
                    const double sqk = s[q * m + k];
                    s[p * m + k] = c * spk - sn * sqk;
                    s[q * m + k] = sn * spk + c * sqk;
                }
                s[p * m + q] = 0.0;
                s[q * m + p] = 0.0;
                for (std::size_t k = 0; k < m; ++k) {
                    const double zkp = z[p * m + k];
                    const double zkq = z[q * m + k];
                    z[p * m + k] = c * zkp - sn * zkq;
                    z[q * m + k] = sn * zkp + c * zkq;
                }
            }
        }
    }
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&s, m](std::size_t a1, std::size_t b1) { return s[a1 * m + a1] > s[b1 * m + b1]; });
    values.assign(m, 0.0);
    vectors.assign(m * m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        values[k] = s[order[k] * m + order[k]];
        std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(order[k] * m), m,
                    vectors.begin() + static_cast<std::ptrdiff_t>(k * m));
    }
}

Eigenpairs thick_restart_lanczos(const SymmetricProduct& product, std::size_t n, std::size_t wanted,
                                 std::uint32_t seed, const LanczosSettings& settings) {
    Eigenpairs result;
    wanted = std::min(wanted, n);
    if (wanted == 0) return result;
    const std::size_t m = std::min(n, std::max(settings.basis, wanted + 1));
    const std::size_t max_products =
        settings.max_products > 0 ? settings.max_products : std::max<std::size_t>(5000, 100 * m);

    std::vector<double> basis = zeros<double>(checked_mul(m + 1, n));
    std::vector<double> t = zeros<double>(m * m);
    std::vector<double> h = zeros<double>(m + 1);
    std::vector<double> w = zeros<double>(n);
    std::vector<double> values, s;
    NormalStream stream(seed);

    // A unit vector orthogonal to the first `count` basis vectors, drawn from the stream,
    // written to row `count`; false when the basis already spans the space.
    const auto fresh_direction = [&](std::size_t count) {
        const std::span<double> q(basis.data() + count * n, n);
        for (int attempt = 0; attempt < 4; ++attempt) {
            for (double& x : q) x = stream.next_normal();
            normalize(q);
            const double left = orthogonalise(basis, n, count, 0, q, h);
            if (left > 1e-8) {
                for (double& x : q) x = x / left;
                return true;
            }
        }
        return false;
    };

    fresh_direction(0);
    std::size_t kept = 0;
    double scale = 0.0;  // largest |diagonal| of the projected matrix seen so far
    for (;;) {
        std::size_t size = m;
        double beta = 0.0;
        bool exhausted = false;
        for (std::size_t j = kept; j < m; ++j) {
            const std::span<const double> q(basis.data() + j * n, n);
            product(q, w);
            ++result.products;
            const double raw = norm(w);
            // The recurrence needs q_{j-1} and q_j only, except right after a restart.
            const std::size_t local = j == kept ? 0 : j - 1;
            beta = orthogonalise(basis, n, j + 1, local, w, h);
            for (std::size_t i = 0; i <= j; ++i) t[i * m + j] = t[j * m + i] = h[i];
            scale = std::max(scale, std::fabs(h[j]));
            if (!std::isfinite(raw) || !std::isfinite(beta)) throw std::runtime_error("Lanczos: the operator produced a value that is not finite.");
            if (beta > 64.0 * kEpsilon * std::max(scale, raw)) {
                const std::span<double> next(basis.data() + (j + 1) * n, n);
                for (std::size_t i = 0; i < n; ++i) next[i] = w[i] / beta;
            } else {
                // An invariant subspace: continue from a new direction, uncoupled.
                beta = 0.0;
                if (j + 1 == n || !fresh_direction(j + 1)) {
                    size = j + 1;
                    exhausted = true;
                    break;
                }
            }
        }

        std::vector<double> projected(size * size);
        for (std::size_t i = 0; i < size; ++i) {
            std::copy_n(t.begin() + static_cast<std::ptrdiff_t>(i * m), size,
                        projected.begin() + static_cast<std::ptrdiff_t>(i * size));
        }
        symmetric_eigen(projected, size, values, s);
        const std::size_t count = std::min(wanted, size);
        const double theta_max = std::max(values[0], 0.0);
        bool converged = true;
        for (std::size_t k = 0; k < count && converged; ++k) {
            const double residual = std::fabs(beta * s[k * size + size - 1]);
            const double allowed = std::max(settings.tolerance * std::sqrt(std::max(values[k], 0.0) * theta_max),
                                            64.0 * kEpsilon * theta_max);
            converged = residual <= allowed;
        }

        // Ritz vectors of the first `keep` pairs, into rows 0 .. keep-1.
        const auto rotate = [&](std::size_t keep) {
            std::vector<double> y = zeros<double>(checked_mul(keep, n));
            // In column blocks, so that the block of the basis stays in cache for all k.
            constexpr std::size_t kBlock = 512;
            for (std::size_t x0 = 0; x0 < n; x0 += kBlock) {
                const std::size_t x1 = std::min(n, x0 + kBlock);
                for (std::size_t k = 0; k < keep; ++k) {
                    double* __restrict yk = y.data() + k * n;
                    for (std::size_t i = 0; i < size; ++i) {
                        const double c = s[k * size + i];
                        const double* __restrict qi = basis.data() + i * n;
                        for (std::size_t x = x0; x < x1; ++x) yk[x] = yk[x] + c * qi[x];
                    }
                }
            }
            return y;
        };

        if (converged || exhausted) {
            result.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
            result.vectors = rotate(count);
            return result;
        }
        if (result.products >= max_products) {
            throw std::runtime_error("Lanczos did not converge within " + std::to_string(max_products) +
                                     " operator products.");
        }
        // Thick restart: keep the leading Ritz vectors and continue from the residual
        // direction, which stays in row m.
        const std::size_t keep = std::min(size - 1, count + (size - count) / 2);
        const std::vector<double> y = rotate(keep);
        std::copy(y.begin(), y.end(), basis.begin());
        std::copy_n(basis.begin() + static_cast<std::ptrdiff_t>(m * n), n,
                    basis.begin() + static_cast<std::ptrdiff_t>(keep * n));
        std::fill(t.begin(), t.end(), 0.0);
        for (std::size_t k = 0; k < keep; ++k) t[k * m + k] = values[k];
        kept = keep;
        ++result.restarts;
    }
}

}  // namespace quorel
