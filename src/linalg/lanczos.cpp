#include "linalg/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "linalg/buffer.hpp"
#include "linalg/matrix.hpp"
#include "linalg/random.hpp"
#include "linalg/simd.hpp"

namespace quorel {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// h[i] = q_i . w for the rows first .. last-1 of basis, four rows per sweep over w, each
// dot product summed in index order.
QUOREL_AVX2_CLONES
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
QUOREL_AVX2_CLONES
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

// y_k = sum_i s[k * size + i] q_i for k < keep (rows q_i of basis, i < size), each sum in
// increasing i. Column blocks keep the block of the basis in cache while four outputs at a
// time accumulate from each row loaded.
QUOREL_AVX2_CLONES
void combine_rows(const std::vector<double>& basis, std::size_t n, std::size_t size, const std::vector<double>& s,
                  std::size_t keep, std::vector<double>& y) {
    constexpr std::size_t kBlock = 256;
    for (std::size_t x0 = 0; x0 < n; x0 += kBlock) {
        const std::size_t width = std::min(n, x0 + kBlock) - x0;
        std::size_t k = 0;
        for (; k + 4 <= keep; k += 4) {
            double* __restrict y0 = y.data() + k * n + x0;
            double* __restrict y1 = y0 + n;
            double* __restrict y2 = y1 + n;
            double* __restrict y3 = y2 + n;
            for (std::size_t i = 0; i < size; ++i) {
                const double* __restrict q = basis.data() + i * n + x0;
                const double c0 = s[k * size + i], c1 = s[(k + 1) * size + i];
                const double c2 = s[(k + 2) * size + i], c3 = s[(k + 3) * size + i];
                for (std::size_t x = 0; x < width; ++x) {
                    y0[x] = y0[x] + c0 * q[x];
                    y1[x] = y1[x] + c1 * q[x];
                    y2[x] = y2[x] + c2 * q[x];
                    y3[x] = y3[x] + c3 * q[x];
                }
            }
        }
        for (; k < keep; ++k) {
            double* __restrict yk = y.data() + k * n + x0;
            for (std::size_t i = 0; i < size; ++i) {
                const double* __restrict q = basis.data() + i * n + x0;
                const double c = s[k * size + i];
                for (std::size_t x = 0; x < width; ++x) yk[x] = yk[x] + c * q[x];
            }
        }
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

namespace {

// Householder reduction of the symmetric m x m matrix a (row-major, overwritten by the
// accumulated orthogonal transformation) to tridiagonal form: diagonal d, sub-diagonal e
// (e[i] couples rows i - 1 and i, e[0] = 0).
void householder_tridiagonal(std::vector<double>& a, std::ptrdiff_t m, std::vector<double>& d, std::vector<double>& e) {
    const auto at = [&a, m](std::ptrdiff_t i, std::ptrdiff_t j) -> double& { return a[static_cast<std::size_t>(i * m + j)]; };
    for (std::ptrdiff_t i = m - 1; i > 0; --i) {
        const std::ptrdiff_t l = i - 1;
        double h = 0.0;
        if (l > 0) {
            double scale = 0.0;
            for (std::ptrdiff_t k = 0; k <= l; ++k) scale = scale + std::fabs(at(i, k));
            if (scale == 0.0) {
                e[static_cast<std::size_t>(i)] = at(i, l);
            } else {
                for (std::ptrdiff_t k = 0; k <= l; ++k) {
                    at(i, k) = at(i, k) / scale;
                    h = h + at(i, k) * at(i, k);
                }
                double f = at(i, l);
                double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
                e[static_cast<std::size_t>(i)] = scale * g;
                h = h - f * g;
                at(i, l) = f - g;
                f = 0.0;
                for (std::ptrdiff_t j = 0; j <= l; ++j) {
                    at(j, i) = at(i, j) / h;
                    g = 0.0;
                    for (std::ptrdiff_t k = 0; k <= j; ++k) g = g + at(j, k) * at(i, k);
                    for (std::ptrdiff_t k = j + 1; k <= l; ++k) g = g + at(k, j) * at(i, k);
                    e[static_cast<std::size_t>(j)] = g / h;
                    f = f + e[static_cast<std::size_t>(j)] * at(i, j);
                }
                const double hh = f / (h + h);
                for (std::ptrdiff_t j = 0; j <= l; ++j) {
                    f = at(i, j);
                    g = e[static_cast<std::size_t>(j)] - hh * f;
                    e[static_cast<std::size_t>(j)] = g;
                    for (std::ptrdiff_t k = 0; k <= j; ++k) {
                        at(j, k) = at(j, k) - (f * e[static_cast<std::size_t>(k)] + g * at(i, k));
                    }
                }
            }
        } else {
            e[static_cast<std::size_t>(i)] = at(i, l);
        }
        d[static_cast<std::size_t>(i)] = h;
    }
    d[0] = 0.0;
    e[0] = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const std::ptrdiff_t l = i - 1;
        if (d[static_cast<std::size_t>(i)] != 0.0) {
            for (std::ptrdiff_t j = 0; j <= l; ++j) {
                double g = 0.0;
                for (std::ptrdiff_t k = 0; k <= l; ++k) g = g + at(i, k) * at(k, j);
                for (std::ptrdiff_t k = 0; k <= l; ++k) at(k, j) = at(k, j) - g * at(k, i);
            }
        }
        d[static_cast<std::size_t>(i)] = at(i, i);
        at(i, i) = 1.0;
        for (std::ptrdiff_t j = 0; j <= l; ++j) at(j, i) = at(i, j) = 0.0;
    }
}

// Implicit QL with Wilkinson shifts on the tridiagonal (d, e) of householder_tridiagonal,
// rotating the columns of z (row-major m x m) into the eigenvectors.
void tridiagonal_ql(std::vector<double>& d, std::vector<double>& e, std::vector<double>& z, std::ptrdiff_t m) {
    const auto at = [&z, m](std::ptrdiff_t i, std::ptrdiff_t j) -> double& { return z[static_cast<std::size_t>(i * m + j)]; };
    const auto E = [&e](std::ptrdiff_t i) -> double& { return e[static_cast<std::size_t>(i)]; };
    const auto D = [&d](std::ptrdiff_t i) -> double& { return d[static_cast<std::size_t>(i)]; };
    for (std::ptrdiff_t i = 1; i < m; ++i) E(i - 1) = E(i);
    E(m - 1) = 0.0;
    for (std::ptrdiff_t l = 0; l < m; ++l) {
        int iterations = 0;
        std::ptrdiff_t n = l;
        do {
            for (n = l; n < m - 1; ++n) {
                const double dd = std::fabs(D(n)) + std::fabs(D(n + 1));
                if (std::fabs(E(n)) <= kEpsilon * dd) break;
            }
            if (n == l) break;
            if (++iterations > 60) throw std::runtime_error("Lanczos: the projected eigenproblem did not converge.");
            double g = (D(l + 1) - D(l)) / (2.0 * E(l));
            double r = std::hypot(g, 1.0);
            g = D(n) - D(l) + E(l) / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            std::ptrdiff_t i = n - 1;
            bool underflow = false;
            for (; i >= l; --i) {
                double f = s * E(i);
                const double b = c * E(i);
                r = std::hypot(f, g);
                E(i + 1) = r;
                if (r == 0.0) {
                    D(i + 1) = D(i + 1) - p;
                    E(n) = 0.0;
                    underflow = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = D(i + 1) - p;
                r = (D(i) - g) * s + 2.0 * c * b;
                p = s * r;
                D(i + 1) = g + p;
                g = c * r - b;
                for (std::ptrdiff_t k = 0; k < m; ++k) {
                    f = at(k, i + 1);
                    at(k, i + 1) = s * at(k, i) + c * f;
                    at(k, i) = c * at(k, i) - s * f;
                }
            }
            if (underflow) continue;
            D(l) = D(l) - p;
            E(l) = g;
            E(n) = 0.0;
        } while (true);
    }
}

}  // namespace

void symmetric_eigen(const std::vector<double>& a, std::size_t m, std::vector<double>& values,
                     std::vector<double>& vectors) {
    std::vector<double> z = a;  // becomes the eigenvectors, one per column
    std::vector<double> d(m), e(m);
    if (m > 0) {
        householder_tridiagonal(z, static_cast<std::ptrdiff_t>(m), d, e);
        tridiagonal_ql(d, e, z, static_cast<std::ptrdiff_t>(m));
    }
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&d](std::size_t i, std::size_t j) { return d[i] > d[j]; });
    values.assign(m, 0.0);
    vectors.assign(m * m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        values[k] = d[order[k]];
        for (std::size_t i = 0; i < m; ++i) vectors[k * m + i] = z[i * m + order[k]];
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
            combine_rows(basis, n, size, s, keep, y);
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
        // Thick restart: keep the wanted Ritz vectors and a quarter of the others (more
        // would cost more in the restart's rotation and the reorthogonalisation than they
        // save in products), and continue from the residual direction, which stays in row m.
        const std::size_t keep = std::min(size - 1, count + (size - count) / 4);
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
