/*
 * Checks the dense linear-algebra helpers against plain loops written from their definitions: dot
 * products, vector subtraction and normalisation, matrix-vector products, rank-one deflation,
 * trajectory matrices, diagonal averaging, component sums and row means. Most checks use exact
 * equality, so the fast paths must add in the same order as the reference loops. Inputs come from
 * fixed seeds. The products are also run for each vector-unit variant that units_here reports.
 * Errors are checked by exception type and exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/matrix.hpp"
#include "support.hpp"

namespace quorel {
namespace {

// X * v and X^T * u into new vectors, with the automatic choice of vector units.
Series times(const Matrix& x, std::span<const double> v) {
    // Filled with NaN so that any entry the product fails to write stays NaN, and since NaN
    // compares unequal to everything, the equality check then fails.
    Series out(x.rows(), NAN);
    matvec_into(x, v, out);
    return out;
}

Series transposed_times(const Matrix& x, std::span<const double> u) {
    Series out(x.cols(), NAN);
    matvec_transposed_into(x, u, out);
    return out;
}

Series random_series(std::size_t n, std::uint32_t seed) {
    // A fixed seed gives the same values on every run; std::normal_distribution's algorithm is
    // left to the library, which does not matter because each test compares against loops over
    // these same values.
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Series s(n);
    for (double& x : s) x = normal(generator);
    return s;
}

Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    Matrix m(rows, cols);
    const Series values = random_series(rows * cols, seed);
    // The flat values fill in storage order, which the TrajectoryMatrix tests show is row by row.
    std::copy(values.begin(), values.end(), m.values().begin());
    return m;
}

// Passes only on std::invalid_argument with exactly this message; a normal return fails, and any
// other exception escapes for gtest to report.
void expect_invalid_argument(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(Dot, ChecksLengthsAndSumsInOrder) {
    expect_invalid_argument([] { dot(Series{1, 2, 3}, Series{1, 2, 3, 4}); }, "dot: vector size mismatch.");
    EXPECT_EQ(dot(Series{}, Series{}), 0.0);
    EXPECT_EQ(dot(Series{1, 2, 3}, Series{4, 5, 6}), 32.0);
    // Left to right: (1e16 + 1) + -1e16 loses the 1.
    EXPECT_EQ(dot(Series{1e16, 1, -1e16}, Series{1, 1, 1}), 0.0);
}

TEST(SubtractVectors, ChecksBothLengths) {
    expect_invalid_argument([] { subtract_vectors(Series{1, 2, 3}, Series{1, 2, 3}, Series{1, 2}); },
                            "subtract_vectors: size mismatch.");
    expect_invalid_argument([] { subtract_vectors(Series{1, 2, 3}, Series{1, 2}, Series{1, 2, 3}); },
                            "subtract_vectors: size mismatch.");
    // The result equals a - b - c: 5 - 1 - 3 = 1 and 7 - 2 - 1 = 4.
    EXPECT_EQ(subtract_vectors(Series{5, 7}, Series{1, 2}, Series{3, 1}), (Buffer<double>{1, 4}));
}

TEST(Normalize, DividesOnlyAboveMachineEpsilon) {
    Series zero{0, 0, 0};
    normalize(zero);
    EXPECT_EQ(zero, (Series{0, 0, 0}));

    Series v{3, 4};
    normalize(v);
    EXPECT_EQ(v, (Series{0.6, 0.8}));

    // A one-entry vector of length exactly 2^-52 is not divided, while 2^-51 just above it becomes
    // 1.
    Series at_floor{0x1.0p-52};
    normalize(at_floor);
    EXPECT_EQ(at_floor[0], 0x1.0p-52);

    Series above_floor{0x1.0p-51};
    normalize(above_floor);
    EXPECT_EQ(above_floor[0], 1.0);

    // A NaN length is not treated as small: the division still happens and turns the finite entry
    // into NaN.
    Series with_nan{NAN, 1.0};
    normalize(with_nan);
    EXPECT_TRUE(std::isnan(with_nan[1]));
}

// The unrolled and vectorised products against the plain double loops, bit for bit, for
// shapes that exercise every remainder path (rows not a multiple of 8 or 4, odd cols).
TEST(Matvec, MatchesPlainLoopsBitForBit) {
    for (const auto& [rows, cols] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {3, 5}, {8, 2}, {9, 7}, {17, 33}, {24, 64}, {31, 1}}) {
        const Matrix x = random_matrix(rows, cols, static_cast<std::uint32_t>(rows * 100 + cols));
        const Series v = random_series(cols, 1);
        const Series u = random_series(rows, 2);

        // The reference loops add one product at a time, in column order for X v and in row order
        // per column for X^T u; only these orders match bit for bit.
        Series xv(rows, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < cols; ++j) s = s + x(i, j) * v[j];
            xv[i] = s;
        }
        Series xtu(cols, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) xtu[j] = x(i, j) * u[i] + xtu[j];
        }
        EXPECT_EQ(times(x, v), xv) << rows << " x " << cols;
        EXPECT_EQ(transposed_times(x, u), xtu) << rows << " x " << cols;
        // Each available variant is forced in turn, and out is refilled with NaN at the right
        // length before each call so stale values cannot pass.
        for (const VectorUnits units : units_here()) {
            Series out(rows, NAN);
            matvec_into(x, v, out, units);
            EXPECT_EQ(out, xv) << rows << " x " << cols << ", " << name(units);
            out.assign(cols, NAN);
            matvec_transposed_into(x, u, out, units);
            EXPECT_EQ(out, xtu) << rows << " x " << cols << ", " << name(units);
        }
    }
}

TEST(Matvec, FusedDeflationEqualsDeflateThenMatvec) {
    for (const auto& [rows, cols] : std::vector<std::pair<std::size_t, std::size_t>>{{3, 4}, {16, 9}, {21, 10}}) {
        const Series u = random_series(rows, 8);
        const Series v = random_series(cols, 9);
        const Series next = random_series(cols, 10);
        Matrix separate = random_matrix(rows, cols, 11);
        Matrix fused = separate;
        deflate(separate, 1.5, u, v);
        const Series expected = times(separate, next);
        Series out(rows, 0.0);
        deflate_then_matvec(fused, 1.5, u, v, next, out);
        EXPECT_EQ(out, expected) << rows << " x " << cols;
        EXPECT_TRUE(std::equal(fused.values().begin(), fused.values().end(), separate.values().begin()));
    }
}

// Several terms in one sweep equal deflating by each in turn, in either variant.
TEST(Matvec, FusedDeflationBySeveralTermsEqualsOneAtATime) {
    for (const auto& [rows, cols] : std::vector<std::pair<std::size_t, std::size_t>>{{3, 5}, {17, 9}, {21, 12}}) {
        const Series u1 = random_series(rows, 20);
        const Series v1 = random_series(cols, 21);
        const Series u2 = random_series(rows, 22);
        const Series v2 = random_series(cols, 23);
        const Series next = random_series(cols, 24);
        Matrix separate = random_matrix(rows, cols, 25);
        const Matrix original = separate;
        deflate(separate, 1.5, u1, v1);
        deflate(separate, -0.75, u2, v2);
        const Series expected = times(separate, next);
        const std::vector<RankOneTerm> terms{{1.5, u1, v1}, {-0.75, u2, v2}};
        for (const VectorUnits units : units_here()) {
            // Reset from the untouched original for each variant, because the call deflates its
            // matrix in place.
            Matrix fused = original;
            Series out(rows, NAN);
            deflate_then_matvec(fused, terms, next, out, units);
            EXPECT_EQ(out, expected) << rows << " x " << cols << ", " << name(units);
            EXPECT_TRUE(std::equal(fused.values().begin(), fused.values().end(), separate.values().begin()));
        }
    }
}

TEST(Deflate, SubtractsScaledOuterProduct) {
    Matrix x = random_matrix(5, 7, 3);
    const Matrix original = x;
    const Series u = random_series(5, 4);
    const Series v = random_series(7, 5);
    deflate(x, 2.5, u, v);
    for (std::size_t i = 0; i < 5; ++i) {
        // The expected value multiplies sigma by u[i] before v[j]; forming u[i] * v[j] first could
        // round differently.
        for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(x(i, j), original(i, j) - (2.5 * u[i]) * v[j]);
    }
}

TEST(TrajectoryMatrix, RowsAreDelayedSeries) {
    // A series of 5 with window 2 gives 2 rows and 5 - 2 + 1 = 4 columns, row i starting at sample
    // i.
    const Matrix x = trajectory_matrix(Series{1, 2, 3, 4, 5}, 2);
    ASSERT_EQ(x.rows(), 2u);
    ASSERT_EQ(x.cols(), 4u);
    EXPECT_EQ(std::vector<double>(x.values().begin(), x.values().end()), (std::vector<double>{1, 2, 3, 4, 2, 3, 4, 5}));
}

TEST(TrajectoryMatrix, StackedChannelsInChannelOrder) {
    Matrix y(5, 2);
    for (std::size_t t = 0; t < 5; ++t) {
        y(t, 0) = static_cast<double>(t + 1);
        y(t, 1) = static_cast<double>(10 * (t + 1));
    }
    // Each channel contributes its own window rows, channel 0 first: 2 * 2 = 4 rows by 4 columns.
    const Matrix x = stacked_trajectory_matrix(y, 2);
    ASSERT_EQ(x.rows(), 4u);
    ASSERT_EQ(x.cols(), 4u);
    EXPECT_EQ(std::vector<double>(x.values().begin(), x.values().end()),
              (std::vector<double>{1, 2, 3, 4, 2, 3, 4, 5, 10, 20, 30, 40, 20, 30, 40, 50}));
}

TEST(DiagonalAverage, OnesGiveOnes) {
    EXPECT_EQ(diagonal_average(1.0, Series{1, 1}, Series{1, 1, 1, 1}, 5), (Series{1, 1, 1, 1, 1}));
}

// Against the counting loop of the definition, bit for bit.
TEST(DiagonalAverage, MatchesCountingLoop) {
    for (const auto& [p, q] :
         std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}, {5, 5}, {7, 12}, {12, 7}, {9, 19}}) {
        // With n = p + q - 1 every position gets at least one term, so count is never zero.
        const std::size_t n = p + q - 1;
        const Series u = random_series(p, 6);
        const Series v = random_series(q, 7);
        Series out(n, 0.0);
        std::vector<double> count(n, 0.0);
        for (std::size_t i = 0; i < p; ++i) {
            for (std::size_t j = 0; j < q; ++j) {
                out[i + j] = (1.75 * u[i]) * v[j] + out[i + j];
                count[i + j] = count[i + j] + 1;
            }
        }
        for (std::size_t t = 0; t < n; ++t) out[t] = out[t] / count[t];
        EXPECT_EQ(diagonal_average(1.75, u, v, n), out) << p << " x " << q;
        for (const VectorUnits units : units_here()) {
            Series into(n, NAN);
            diagonal_average_into(1.75, u, v, into, units);
            EXPECT_EQ(into, out) << p << " x " << q << ", " << name(units);
        }
    }
}

TEST(DiagonalAverage, UncoveredPositionsStayZero) {
    // With p = q = 2 only positions 0 to 2 get terms, each averaging 2; positions 3 and 4 come out
    // 0, not the NaN of 0 / 0.
    EXPECT_EQ(diagonal_average(2.0, Series{1, 1}, Series{1, 1}, 5), (Series{2, 2, 2, 0, 0}));
}

TEST(DiagonalAverage, IntoColumnTouchesOnlyThatColumn) {
    Matrix target(5, 3);
    for (double& x : target.values()) x = -1.0;
    diagonal_average_into_column(1.0, Series{1, 1}, Series{1, 1, 1, 1}, 5, 1, target);
    for (std::size_t t = 0; t < 5; ++t) {
        EXPECT_EQ(target(t, 0), -1.0);
        EXPECT_EQ(target(t, 1), 1.0);
        EXPECT_EQ(target(t, 2), -1.0);
    }
}

TEST(SumSelected, SkipsInvalidIndicesAndRepeatsDuplicates) {
    const std::vector<double> components{1, 2, 10, 20, 100, 200};
    // components holds three length-2 components back to back; -1 and 7 are skipped and 0 counts
    // twice, giving 2 * {1, 2}.
    EXPECT_EQ(sum_selected(components, 2, {-1, 0, 0, 7}), (Buffer<double>{2, 4}));
    // 3 is past the last component, leaving {100, 200} + {10, 20}.
    EXPECT_EQ(sum_selected(components, 2, {2, 1, 3}), (Buffer<double>{110, 220}));
    EXPECT_EQ(sum_selected({}, 2, {0, 1}), (Buffer<double>{0, 0}));
}

TEST(ChannelMean, AveragesEachRowInChannelOrder) {
    Matrix c(2, 3);
    const double values[] = {1, 2, 6, 1e16, 1, -1e16};
    std::copy(std::begin(values), std::end(values), c.values().begin());
    // Row 0 averages (1 + 2 + 6) / 3 = 3; row 1 sums left to right, losing the 1 against 1e16, so
    // its mean is 0.
    EXPECT_EQ(channel_mean(c), (Series{3, 0}));
}

TEST(Matrix, UnallocatableSizeIsBadAlloc) {
    // With a 64-bit size_t, 2^40 * 2^40 and 2^62 * 8 overflow the element count (the second wraps
    // to 0), and 2^60 doubles exceed any memory; each must surface as std::bad_alloc.
    EXPECT_THROW(Matrix(std::size_t{1} << 40, std::size_t{1} << 40), std::bad_alloc);
    EXPECT_THROW(Matrix(std::size_t{1} << 62, 8), std::bad_alloc);
    EXPECT_THROW(Matrix(std::size_t{1} << 30, std::size_t{1} << 30), std::bad_alloc);
}

}  // namespace
}  // namespace quorel
