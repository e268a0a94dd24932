#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "linalg/deflated_matrix.hpp"
#include "linalg/matrix.hpp"
#include "support.hpp"

namespace quorel {
namespace {

// The stacked trajectory matrix written out from its definition: row c * window + i holds
// samples i .. i + cols - 1 of channel c.
Matrix stacked_trajectory(const std::vector<double>& samples, std::size_t channels, std::size_t window) {
    const std::size_t length = samples.size() / channels;
    const std::size_t cols = length - window + 1;
    Matrix x(channels * window, cols);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < window; ++i) {
            for (std::size_t j = 0; j < cols; ++j) x(c * window + i, j) = samples[c * length + i + j];
        }
    }
    return x;
}

// Removes terms one by one from a DeflatedMatrix and from a plain copy deflated entry by
// entry, and compares every product with plain loops over the copy, bit for bit.
void expect_plain_products(const Matrix& x, std::size_t channels, VectorUnits units, std::size_t terms) {
    const std::size_t rows = x.rows();
    const std::size_t cols = x.cols();
    DeflatedMatrix w(x, channels, units);
    Matrix plain = x;
    const auto expect_products = [&](std::uint32_t seed, const char* when) {
        const std::vector<double> v = normal_values(cols, seed);
        const std::vector<double> u = normal_values(rows, seed + 1);
        std::vector<double> wv(rows, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < cols; ++j) s = s + plain(i, j) * v[j];
            wv[i] = s;
        }
        std::vector<double> wtu(cols, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) wtu[j] = plain(i, j) * u[i] + wtu[j];
        }
        std::vector<double> out(rows, NAN);
        w.times(v, out);
        EXPECT_EQ(out, wv) << when;
        out.assign(cols, NAN);
        w.transposed_times(u, out);
        EXPECT_EQ(out, wtu) << when;
    };
    expect_products(1, "before any removal");
    for (std::size_t k = 0; k < terms; ++k) {
        const auto seed = static_cast<std::uint32_t>(10 * k + 100);
        const double sigma = 0.5 + static_cast<double>(k);
        const std::vector<double> u = normal_values(rows, seed);
        const std::vector<double> v = normal_values(cols, seed + 1);
        const std::vector<double> next = normal_values(cols, seed + 2);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) plain(i, j) = plain(i, j) - (sigma * u[i]) * v[j];
        }
        std::vector<double> expected(rows, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < cols; ++j) s = s + plain(i, j) * next[j];
            expected[i] = s;
        }
        std::vector<double> out(rows, NAN);
        w.remove_then_times(sigma, u, v, next, out);
        EXPECT_EQ(out, expected) << "removing term " << k;
        expect_products(seed + 3, "after a removal");
    }
}

// Window and column counts around the block widths leave partial blocks of rows (per
// channel) and of columns; enough terms are removed to pass from recomputing the entries
// to the stored matrix.
TEST(DeflatedMatrix, TrajectoryProductsMatchPlainLoopsBitForBit) {
    struct Shape {
        std::size_t length, channels, window;
    };
    for (const Shape& s : std::vector<Shape>{{30, 1, 13}, {40, 1, 8}, {21, 1, 20}, {25, 3, 7}, {19, 2, 9}}) {
        const Matrix x = stacked_trajectory(normal_values(s.length * s.channels, 5), s.channels, s.window);
        for (const VectorUnits units : units_here()) {
            SCOPED_TRACE(testing::Message() << s.length << " samples, " << s.channels << " channels, window "
                                            << s.window << ", " << name(units));
            EXPECT_TRUE(DeflatedMatrix(x, s.channels, units).recomputed());
            expect_plain_products(x, s.channels, units, 5);
        }
    }
}

TEST(DeflatedMatrix, FinallyDeflatesTheStoredMatrix) {
    const Matrix x = stacked_trajectory(normal_values(30, 6), 1, 10);
    for (const VectorUnits units : units_here()) {
        DeflatedMatrix w(x, 1, units);
        const std::vector<double> u(10, 0.5);
        const std::vector<double> v(21, 0.25);
        std::vector<double> out(10);
        std::size_t removed = 0;
        while (w.recomputed()) {
            ASSERT_LT(removed, 10u);
            w.remove_then_times(1.0, u, v, v, out);
            ++removed;
        }
        EXPECT_GE(removed, 1u);
    }
}

// Matrices that are not trajectory matrices of the given channel count, or only nearly
// so, are used as stored.
TEST(DeflatedMatrix, OtherMatricesAreStored) {
    const Matrix trajectory = stacked_trajectory(normal_values(24, 7), 2, 5);
    Matrix one_entry_off = trajectory;
    one_entry_off(3, 2) = std::nextafter(one_entry_off(3, 2), 1e300);
    Matrix signed_zero = stacked_trajectory(std::vector<double>(24, 0.0), 2, 5);
    signed_zero(1, 0) = -0.0;
    for (const VectorUnits units : units_here()) {
        EXPECT_TRUE(DeflatedMatrix(trajectory, 2, units).recomputed());
        // Two channels of five rows are not one channel of ten, nor five of two.
        EXPECT_FALSE(DeflatedMatrix(trajectory, 1, units).recomputed());
        EXPECT_FALSE(DeflatedMatrix(trajectory, 5, units).recomputed());
        EXPECT_FALSE(DeflatedMatrix(trajectory, 3, units).recomputed());
        EXPECT_FALSE(DeflatedMatrix(one_entry_off, 2, units).recomputed());
        EXPECT_FALSE(DeflatedMatrix(signed_zero, 2, units).recomputed());
        expect_plain_products(one_entry_off, 2, units, 2);
    }
}

}  // namespace
}  // namespace quorel
