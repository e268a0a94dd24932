/*
 * Checks the truncated SVD solvers on trajectory matrices. power_iteration_svd must equal, bit for
 * bit, a plain power iteration that draws start vectors from NormalStream, deflates after each
 * component and diagonal-averages it into a series. exact_svd is driven through a dense-SVD
 * callback returning fixed factors, to test skipped values, sign fixing and shape checks. fix_sign
 * is tested directly, and components are read through ComponentSet::component.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/matrix.hpp"
#include "linalg/random.hpp"
#include "linalg/truncated_svd.hpp"

namespace quorel {
namespace {

Matrix filled(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
    Matrix m(rows, cols);
    std::copy(values.begin(), values.end(), m.values().begin());
    return m;
}

Series sine_mix(std::size_t n) {
    std::mt19937 generator(11U);
    std::normal_distribution<double> normal;
    Series y(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double x = static_cast<double>(t);
        y[t] = 0.05 * x + 3.0 * std::sin(x * 0.5235987755982988) + std::cos(x * 0.2) + 0.1 * normal(generator);
    }
    return y;
}

// The power iteration written as plain loops over the definition: one matrix copy,
// scalar sums in index order, diagonal averaging by counting.
struct PlainResult {
    std::vector<Series> components;
    Series singular_values;
};

// w is taken by value because each found component is deflated out of it.
PlainResult plain_power_iteration(Matrix w, std::size_t rank, int rounds, std::uint32_t seed, std::size_t n) {
    PlainResult result;
    NormalStream stream(seed);
    const std::size_t rows = w.rows();
    const std::size_t cols = w.cols();
    const auto unit = [](Series& a) {
        double s = 0.0;
        for (double x : a) s = s + x * x;
        const double len = std::sqrt(s);
        if (len > 2.220446049250313e-16) {
            for (double& x : a) x = x / len;
        }
    };
    for (std::size_t k = 0; k < rank; ++k) {
        Series v(cols);
        for (double& x : v) x = stream.next_normal();
        unit(v);
        Series u(rows);
        // Each round sets u to W v and v to W^T u, normalising after each product.
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < rows; ++i) {
                double s = 0.0;
                for (std::size_t j = 0; j < cols; ++j) s = s + w(i, j) * v[j];
                u[i] = s;
            }
            unit(u);
            std::fill(v.begin(), v.end(), 0.0);
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t j = 0; j < cols; ++j) v[j] = w(i, j) * u[i] + v[j];
            }
            unit(v);
        }
        // sigma = u^T W v, summed row by row.
        double sigma = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < cols; ++j) s = s + w(i, j) * v[j];
            sigma = sigma + s * u[i];
        }
        // A non-finite or near-zero sigma ends the search, so no later components are produced
        // either.
        if (!std::isfinite(sigma) || std::fabs(sigma) <= 1e-10) break;
        fix_sign(u, v);
        Series out(n, 0.0);
        Series count(n, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                out[i + j] = (sigma * u[i]) * v[j] + out[i + j];
                count[i + j] = count[i + j] + 1.0;
            }
        }
        // Every position has a nonzero count only when n = rows + cols - 1, as the callers pass.
        for (std::size_t t = 0; t < n; ++t) out[t] = out[t] / count[t];
        result.components.push_back(out);
        result.singular_values.push_back(sigma);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) w(i, j) = w(i, j) - (sigma * u[i]) * v[j];
        }
    }
    return result;
}

TEST(FixSign, LargestMagnitudeBecomesPositiveEarliestWinsTies) {
    Series u{0.5, -0.5, 0.1};
    Series v{1, 2};
    fix_sign(u, v);
    // 0.5 and -0.5 tie on magnitude; the earlier one is positive, so nothing flips.
    EXPECT_EQ(u, (Series{0.5, -0.5, 0.1}));
    EXPECT_EQ(v, (Series{1, 2}));

    u = {-0.5, 0.5, 0.1};
    fix_sign(u, v);
    // The earliest largest entry is negative, so u and v are both negated.
    EXPECT_EQ(u, (Series{0.5, -0.5, -0.1}));
    EXPECT_EQ(v, (Series{-1, -2}));

    u = {0.2, -0.9, 0.9};
    v = {3};
    fix_sign(u, v);
    // -0.9 at index 1 precedes 0.9 and wins the tie, so both vectors flip.
    EXPECT_EQ(u, (Series{-0.2, 0.9, -0.9}));
    EXPECT_EQ(v, (Series{-3}));

    Series zero{0, 0};
    Series empty;
    v = {1};
    fix_sign(zero, v);
    fix_sign(empty, v);
    // A zero or empty u has no negative leading entry, so v is left unchanged.
    EXPECT_EQ(v, (Series{1}));
}

// The blocked and vectorised solver equals the plain loops bit for bit, for a matrix
// whose row count leaves remainders in every blocked loop.
TEST(PowerIteration, MatchesPlainLoopsBitForBit) {
    const Series y = sine_mix(60);
    const std::size_t window = 13;
    const Matrix x = trajectory_matrix(y, window);
    // Window 13 over 60 samples gives 13 rows and 48 columns; {y.size(), 1} gives the series
    // length and channel count.
    const ComponentSet set = power_iteration_svd(x, 5, 7, 2024U, {y.size(), 1});
    const PlainResult plain = plain_power_iteration(x, 5, 7, 2024U, y.size());
    ASSERT_EQ(set.count(), plain.components.size());
    ASSERT_EQ(set.count(), 5u);
    EXPECT_EQ(set.singular_values, plain.singular_values);
    for (std::size_t k = 0; k < set.count(); ++k) {
        const auto c = set.component(k);
        EXPECT_EQ(Series(c.begin(), c.end()), plain.components[k]) << "component " << k;
    }
}

TEST(PowerIteration, FewerThanTwoRoundsMeanTwo) {
    const Matrix x = trajectory_matrix(sine_mix(40), 10);
    const ComponentSet two = power_iteration_svd(x, 3, 2, 7U, {40, 1});
    // Rounds 1, 0 and -5 must match 2, while 3 below must differ.
    for (const std::int32_t rounds : {1, 0, -5}) {
        const ComponentSet other = power_iteration_svd(x, 3, rounds, 7U, {40, 1});
        EXPECT_EQ(other.singular_values, two.singular_values);
        EXPECT_EQ(other.values, two.values);
    }
    EXPECT_NE(power_iteration_svd(x, 3, 3, 7U, {40, 1}).values, two.values);
}

TEST(PowerIteration, DegenerateMatricesStopEarly) {
    // The zero matrix gives sigma 0, so no component is kept.
    EXPECT_EQ(power_iteration_svd(Matrix(3, 4), 3, 12, 42U, {6, 1}).count(), 0u);

    const ComponentSet ones = power_iteration_svd(filled(3, 4, std::vector<double>(12, 1.0)), 3, 12, 42U, {6, 1});
    ASSERT_EQ(ones.count(), 1u);
    // The all-ones 3 x 4 matrix has rank one with sigma sqrt(3 * 4), and its residual is too small
    // for a second.
    EXPECT_NEAR(ones.singular_values[0], std::sqrt(12.0), 1e-12);
    for (const double x : ones.component(0)) EXPECT_NEAR(x, 1.0, 1e-12);
    // The room reserved for three components is given back: only the one found remains.
    EXPECT_EQ(ones.values.capacity(), ones.values.size());

    Matrix with_nan = filled(3, 4, std::vector<double>(12, 1.0));
    with_nan(1, 2) = NAN;
    // The NaN makes sigma non-finite at once.
    EXPECT_EQ(power_iteration_svd(with_nan, 3, 12, 42U, {6, 1}).count(), 0u);
}

TEST(PowerIteration, ChannelsOwnTheirBlocksOfRows) {
    // Two channels, the second twice the first: every component's second column is twice
    // its first.
    const Series y = sine_mix(30);
    Matrix channels(30, 2);
    for (std::size_t t = 0; t < 30; ++t) {
        channels(t, 0) = y[t];
        channels(t, 1) = 2.0 * y[t];
    }
    const ComponentSet set = power_iteration_svd(stacked_trajectory_matrix(channels, 8), 3, 12, 1U, {30, 2});
    ASSERT_EQ(set.count(), 3u);
    ASSERT_EQ(set.values.size(), 3u * 30u * 2u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto c = set.component(k);
        // Components are stored time-major with channels interleaved, so channel 1 of time t sits
        // at 2 * t + 1.
        for (std::size_t t = 0; t < 30; ++t) EXPECT_NEAR(c[2 * t + 1], 2.0 * c[2 * t], 1e-9);
    }
}

// A dense SVD stand-in that returns fixed factors of a 2 x 3 matrix.
LeadingTriples fixed_factors(const Series& s, std::size_t max_triples) {
    LeadingTriples t;
    const std::size_t n = std::min(s.size(), max_triples);
    t.singular_values.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // Triple 0 has u = (-1, 0), later triples (0, 1); every triple has v = (1, 0, 0).
        t.left.insert(t.left.end(), {i == 0 ? -1.0 : 0.0, i == 0 ? 0.0 : 1.0});
        t.right.insert(t.right.end(), {1.0, 0.0, 0.0});
    }
    return t;
}

TEST(ExactSvd, SkipsTinyAndNonFiniteValuesAndFixesSigns) {
    const Series s{NAN, 3.0, 1e-12, 2.0};
    const DenseSvd dense = [&s](Matrix&& x, std::size_t max_triples) {
        EXPECT_EQ(x.rows(), 2u);
        EXPECT_EQ(x.cols(), 3u);
        return fixed_factors(s, max_triples);
    };
    const ComponentSet set = exact_svd(Matrix(2, 3), 4, {4, 1}, dense);
    // NaN and 1e-12 are skipped, so 3 and 2 remain.
    EXPECT_EQ(set.singular_values, (Series{3.0, 2.0}));
    // Triple 1 (u = (0, 1), v = (1, 0, 0)): sigma * u * v^T has one entry, at (1, 0).
    EXPECT_EQ(Series(set.component(0).begin(), set.component(0).end()), (Series{0.0, 1.5, 0.0, 0.0}));

    const ComponentSet two = exact_svd(Matrix(2, 3), 1, {4, 1}, dense);
    EXPECT_EQ(two.count(), 0u);  // only S[0] = NaN is read, and skipped
}

TEST(ExactSvd, FirstTripleSignIsFixed) {
    const Series s{3.0};
    const DenseSvd dense = [&s](Matrix&&, std::size_t max_triples) { return fixed_factors(s, max_triples); };
    const ComponentSet set = exact_svd(Matrix(2, 3), 2, {4, 1}, dense);
    // u = (-1, 0) becomes (1, 0) and v = (1, 0, 0) becomes (-1, 0, 0).
    EXPECT_EQ(Series(set.component(0).begin(), set.component(0).end()), (Series{-3.0, 0.0, 0.0, 0.0}));
}

TEST(ExactSvd, ShortFactorsAreRefused) {
    const DenseSvd short_factors = [](Matrix&&, std::size_t) {
        LeadingTriples t;
        t.singular_values = {1.0};
        t.left = {1.0};
        t.right = {1.0, 0.0, 0.0};
        return t;
    };
    try {
        exact_svd(Matrix(2, 3), 2, {4, 1}, short_factors);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // left has 1 value where 2 rows need 2.
        EXPECT_EQ(std::string(e.what()), kFactorShapeMismatch);
    }
}

}  // namespace
}  // namespace quorel
