// The planned lane transforms of the Gabor kernels against the reference complex_fft,
// and the direct transform's cosine/sine table against per-frame evaluation: equal
// bit for bit, not merely close.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/gabor_fft.hpp"

namespace quorel {
namespace {

// Compares through the byte pattern so signed zeros and NaN payloads must match, not just values.
std::uint64_t bits_of(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// `groups` lane groups of `rows` random values each; frames from `active` on are zero.
LaneBuffer random_lanes(std::size_t rows, std::size_t groups, std::size_t active, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    LaneBuffer buffer(rows * groups);
    for (std::size_t f = 0; f < active; ++f)
        for (std::size_t j = 0; j < rows; ++j) buffer[(f / kLanes) * rows + j][f % kLanes] = normal(gen);
    return buffer;
}

// Reads back with the same group/lane indexing as random_lanes.
double lane(const LaneBuffer& buffer, std::size_t rows, std::size_t f, std::size_t j) {
    return buffer[(f / kLanes) * rows + j][f % kLanes];
}

// m is the transform size and width is the frame length; every instantiation has width <= m, and
// the forward test pads a frame with zeros up to m.
struct Geometry {
    std::size_t m;
    std::size_t width;
};

// Three lane groups with ten meaningful frames: full groups, a partial one, and the
// per-group offsets of every buffer are all exercised.
constexpr std::size_t kGroups = 3;
constexpr std::size_t kActive = 10;

class GaborFftPlans : public ::testing::TestWithParam<Geometry> {};

// The reference copies the width samples into an m-long zero-padded array, runs complex_fft
// forward, and compares the first bins() outputs bit for bit.
TEST_P(GaborFftPlans, ForwardMatchesReferenceTransformOfPaddedFrame) {
    const auto [m, width] = GetParam();
    const LaneBuffer frames = random_lanes(width, kGroups, kActive, 7);
    RealFrameForward forward(m, width);
    const std::size_t bins = forward.bins();
    LaneBuffer out_re(bins * kGroups);
    LaneBuffer out_im(bins * kGroups);
    forward.run(frames.data(), out_re.data(), out_im.data(), kGroups, kActive);
    for (std::size_t f = 0; f < kActive; ++f) {
        std::vector<double> re(m, 0.0);
        std::vector<double> im(m, 0.0);
        for (std::size_t j = 0; j < width; ++j) re[j] = lane(frames, width, f, j);
        complex_fft(re, im, false);
        for (std::size_t b = 0; b < bins; ++b) {
            ASSERT_EQ(bits_of(lane(out_re, bins, f, b)), bits_of(re[b])) << "frame " << f << " bin " << b;
            ASSERT_EQ(bits_of(lane(out_im, bins, f, b)), bits_of(im[b])) << "frame " << f << " bin " << b;
        }
    }
}

// The reference rebuilds the full spectrum from the m/2 + 1 stored bins using X[m - j] =
// conj(X[j]); for m = 8, bins 5..7 mirror bins 3..1. The imaginary parts of bin 0, and of bin m/2
// for even m, are left random rather than zeroed, so the plan must handle them exactly as the
// reference does.
TEST_P(GaborFftPlans, InverseMatchesReferenceTransformOfCompletedSpectrum) {
    const auto [m, width] = GetParam();
    const std::size_t bins = m / 2 + 1;
    const LaneBuffer spec_re = random_lanes(bins, kGroups, kActive, 11);
    const LaneBuffer spec_im = random_lanes(bins, kGroups, kActive, 12);
    HermitianFrameInverse inverse(m, width);
    LaneBuffer out(width * kGroups);
    inverse.run(spec_re.data(), spec_im.data(), out.data(), kGroups, kActive);
    for (std::size_t f = 0; f < kActive; ++f) {
        std::vector<double> re(m, 0.0);
        std::vector<double> im(m, 0.0);
        for (std::size_t b = 0; b < bins; ++b) {
            re[b] = lane(spec_re, bins, f, b);
            im[b] = lane(spec_im, bins, f, b);
        }
        for (std::size_t j = bins; j < m; ++j) {
            re[j] = re[m - j];
            im[j] = -im[m - j];
        }
        complex_fft(re, im, true);
        for (std::size_t j = 0; j < width; ++j) {
            ASSERT_EQ(bits_of(lane(out, width, f, j)), bits_of(re[j])) << "frame " << f << " sample " << j;
        }
    }
}

TEST_P(GaborFftPlans, DirectTableEqualsPerFrameEvaluation) {
    const auto [m, width] = GetParam();
    // Power-of-two sizes skip this test, since they keep no table to compare.
    if (std::has_single_bit(m)) GTEST_SKIP() << "radix-2 sizes keep no direct table";
    const std::size_t bins = m / 2 + 1;

    RealFrameForward with_table(m, width);
    // A third constructor argument of 0 sets the table budget to zero, so this plan evaluates each
    // frame without the cosine/sine table.
    RealFrameForward per_frame(m, width, 0);
    ASSERT_TRUE(with_table.uses_table());
    ASSERT_FALSE(per_frame.uses_table());
    const LaneBuffer frames = random_lanes(width, kGroups, kActive, 3);
    LaneBuffer a_re(bins * kGroups), a_im(bins * kGroups), b_re(bins * kGroups), b_im(bins * kGroups);
    with_table.run(frames.data(), a_re.data(), a_im.data(), kGroups, kActive);
    per_frame.run(frames.data(), b_re.data(), b_im.data(), kGroups, kActive);
    for (std::size_t f = 0; f < kActive; ++f) {
        for (std::size_t k = 0; k < bins; ++k) {
            ASSERT_EQ(bits_of(lane(a_re, bins, f, k)), bits_of(lane(b_re, bins, f, k)));
            ASSERT_EQ(bits_of(lane(a_im, bins, f, k)), bits_of(lane(b_im, bins, f, k)));
        }
    }

    HermitianFrameInverse inverse_table(m, width);
    HermitianFrameInverse inverse_per_frame(m, width, 0);
    ASSERT_TRUE(inverse_table.uses_table());
    ASSERT_FALSE(inverse_per_frame.uses_table());
    LaneBuffer out_a(width * kGroups), out_b(width * kGroups);
    // The inverse pair runs on the forward outputs a_re/a_im, so both inverse plans see identical
    // spectra.
    inverse_table.run(a_re.data(), a_im.data(), out_a.data(), kGroups, kActive);
    inverse_per_frame.run(a_re.data(), a_im.data(), out_b.data(), kGroups, kActive);
    for (std::size_t f = 0; f < kActive; ++f)
        for (std::size_t j = 0; j < width; ++j)
            ASSERT_EQ(bits_of(lane(out_a, width, f, j)), bits_of(lane(out_b, width, f, j)));
}

TEST_P(GaborFftPlans, SingleFrameRunsEqualLaneRuns) {
    const auto [m, width] = GetParam();
    const std::size_t bins = m / 2 + 1;
    const LaneBuffer frames = random_lanes(width, kGroups, kActive, 5);
    RealFrameForward lanes(m, width);
    // FrameBatch::single builds a plan that transforms one frame per run_one() call through its
    // own input and output buffers.
    RealFrameForward single(m, width, kDirectTableBudgetBytes, {}, FrameBatch::single);
    LaneBuffer out_re(bins * kGroups), out_im(bins * kGroups);
    lanes.run(frames.data(), out_re.data(), out_im.data(), kGroups, kActive);
    for (std::size_t f = 0; f < kActive; ++f) {
        // Each frame is copied into the reused input buffer before run_one(), so results from one
        // frame cannot leak into the next.
        for (std::size_t j = 0; j < width; ++j) single.input()[j] = lane(frames, width, f, j);
        single.run_one();
        for (std::size_t b = 0; b < bins; ++b) {
            ASSERT_EQ(bits_of(single.out_re()[b]), bits_of(lane(out_re, bins, f, b))) << "frame " << f << " bin " << b;
            ASSERT_EQ(bits_of(single.out_im()[b]), bits_of(lane(out_im, bins, f, b))) << "frame " << f << " bin " << b;
        }
    }

    HermitianFrameInverse inverse_lanes(m, width);
    HermitianFrameInverse inverse_single(m, width, kDirectTableBudgetBytes, {}, FrameBatch::single);
    ASSERT_TRUE(inverse_single.one_frame_at_a_time());
    LaneBuffer out(width * kGroups);
    inverse_lanes.run(out_re.data(), out_im.data(), out.data(), kGroups, kActive);
    for (std::size_t f = 0; f < kActive; ++f) {
        for (std::size_t b = 0; b < bins; ++b) {
            inverse_single.input_re()[b] = lane(out_re, bins, f, b);
            inverse_single.input_im()[b] = lane(out_im, bins, f, b);
        }
        inverse_single.run_one();
        for (std::size_t j = 0; j < width; ++j) {
            ASSERT_EQ(bits_of(inverse_single.out()[j]), bits_of(lane(out, width, f, j))) << "frame " << f << " sample " << j;
        }
    }
}

// Powers of two (1, 2, 8, 64) take the radix-2 path and skip the table test; the other sizes use
// the direct table. Widths below m exercise zero padding, and the name generator yields test names
// such as m8_width5.
INSTANTIATE_TEST_SUITE_P(Sizes, GaborFftPlans,
                         ::testing::Values(Geometry{1, 1}, Geometry{2, 2}, Geometry{8, 5}, Geometry{64, 64},
                                           Geometry{3, 3}, Geometry{7, 4}, Geometry{6, 6}, Geometry{250, 200},
                                           Geometry{5, 5}, Geometry{9, 7}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return "m" + std::to_string(info.param.m) + "_width" + std::to_string(info.param.width);
                         });

TEST(ComplexFft, SizesZeroAndOneAndSmallWorkedExample) {
    std::vector<double> re, im;
    complex_fft(re, im, false);
    // An empty input stays empty, and a single point is its own transform.
    EXPECT_TRUE(re.empty() && im.empty());

    re = {2.5};
    im = {-1.0};
    complex_fft(re, im, true);
    EXPECT_EQ(re[0], 2.5);
    EXPECT_EQ(im[0], -1.0);

    // [1, 2, 3, 4] -> [10, -2+2i, -2, -2-2i], exactly representable on the radix-2 path.
    re = {1, 2, 3, 4};
    im = {0, 0, 0, 0};
    complex_fft(re, im, false);
    const double want_re[] = {10, -2, -2, -2};
    const double want_im[] = {0, 2, 0, -2};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(re[k], want_re[k], 1e-15);
        EXPECT_NEAR(im[k], want_im[k], 1e-15);
    }
}

// Size 16 takes the radix-2 path while 12 and 5 do not; since the round trip returns the input,
// the inverse carries the 1/m normalisation.
TEST(ComplexFft, InverseUndoesForwardForBothMethods) {
    for (std::size_t m : {16u, 12u, 5u}) {
        std::mt19937 gen(static_cast<std::uint32_t>(m));
        std::normal_distribution<double> normal;
        std::vector<double> re(m), im(m);
        for (std::size_t j = 0; j < m; ++j) {
            re[j] = normal(gen);
            im[j] = normal(gen);
        }
        std::vector<double> re0 = re, im0 = im;
        complex_fft(re, im, false);
        complex_fft(re, im, true);
        for (std::size_t j = 0; j < m; ++j) {
            EXPECT_NEAR(re[j], re0[j], 1e-13) << "m " << m;
            EXPECT_NEAR(im[j], im0[j], 1e-13) << "m " << m;
        }
    }
}

// Pins bit for bit the direct path's angle expression, ((-2pi * k) * j) / m, and its multiply
// order; reordering either operation in complex_fft would change the rounding and fail this test.
TEST(ComplexFft, DirectMethodFollowsTheAngleExpression) {
    // m = 3, forward: X[1] = sum_j x_j (cos a - i sin a) with a = ((-2 pi) * 1 * j) / 3.
    std::vector<double> re = {1.0, 2.0, -0.5};
    std::vector<double> im = {0.0, 0.25, 1.0};
    const std::vector<double> x_re = re, x_im = im;
    complex_fft(re, im, false);
    double want_re = 0.0, want_im = 0.0;
    for (int j = 0; j < 3; ++j) {
        const double angle = ((-6.283185307179586 * 1.0) * j) / 3.0;
        want_re += x_re[j] * std::cos(angle) - x_im[j] * std::sin(angle);
        want_im += x_im[j] * std::cos(angle) + x_re[j] * std::sin(angle);
    }
    EXPECT_EQ(bits_of(re[1]), bits_of(want_re));
    EXPECT_EQ(bits_of(im[1]), bits_of(want_im));
}

}  // namespace
}  // namespace quorel
