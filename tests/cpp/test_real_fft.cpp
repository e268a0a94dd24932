// The planned real FFT of the Hankel products against a direct DFT in long double, its
// inverse against the samples, and the bit-reversed storage of its spectra.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include "linalg/real_fft.hpp"
#include "support.hpp"

namespace quorel {
namespace {

class RealFftSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RealFftSizes, ForwardMatchesDirectDftForEveryPaddingLength) {
    const std::size_t size = GetParam();
    RealFft fft(size);
    // Counts below size are zero-padded: one sample, just over half, one short and full.
    for (const std::size_t count : {std::size_t{1}, size / 2 + 1, size - 1, size}) {
        const std::vector<double> x = normal_values(count, static_cast<std::uint32_t>(size + count));
        HalfSpectrum spectrum;
        fft.forward(x.data(), count, spectrum);
        ASSERT_EQ(spectrum.bins(), size / 2 + 1);
        // Every bin of the small plans; a spread of 65 bins (the last included) of the large.
        const std::size_t stride = std::max<std::size_t>(1, size / 128);
        for (std::size_t k = 0; k <= size / 2; k += stride) {
            long double re = 0, im = 0;
            for (std::size_t j = 0; j < count; ++j) {
                // Reducing j * k modulo size first keeps the angle within one period before the
                // long double conversion.
                const long double angle = -2 * std::numbers::pi_v<long double> * static_cast<long double>(j * k % size) /
                                          static_cast<long double>(size);
                re += x[j] * std::cos(angle);
                im += x[j] * std::sin(angle);
            }
            // Bins are stored in permuted order, so bin k is read at position(k).
            const std::size_t p = fft.position(k);
            // The tolerance grows with sqrt(count) and log2(size); for size 64, count 64 it is
            // 1e-14 * 8 * 6 * 4 = 1.92e-12.
            const double tolerance = 1e-14 * std::sqrt(static_cast<double>(count)) * std::log2(size) * 4;
            EXPECT_NEAR(spectrum.re[p], static_cast<double>(re), tolerance) << "size " << size << " bin " << k;
            EXPECT_NEAR(spectrum.im[p], static_cast<double>(im), tolerance) << "size " << size << " bin " << k;
        }
    }
}

TEST_P(RealFftSizes, InverseRestoresTheSamples) {
    const std::size_t size = GetParam();
    RealFft fft(size);
    const std::vector<double> x = normal_values(size, 7);
    HalfSpectrum spectrum;
    fft.forward(x.data(), size, spectrum);
    std::vector<double> back(size);
    fft.inverse(spectrum, back.data(), size);
    for (std::size_t j = 0; j < size; ++j) EXPECT_NEAR(back[j], x[j], 1e-14 * std::log2(size) * 4);
}

TEST_P(RealFftSizes, PositionsArePermutationWithNyquistLast) {
    const std::size_t size = GetParam();
    RealFft fft(size);
    std::set<std::size_t> seen;
    // All size/2 + 1 positions must be distinct, with Nyquist in the last slot, size/2.
    for (std::size_t k = 0; k <= size / 2; ++k) seen.insert(fft.position(k));
    EXPECT_EQ(seen.size(), size / 2 + 1);
    EXPECT_EQ(*seen.rbegin(), size / 2);
    EXPECT_EQ(fft.position(size / 2), size / 2);
}

// 4 and 8 are the smallest plans; 8192 and 16384 cross into the depth-first recursion.
INSTANTIATE_TEST_SUITE_P(Sizes, RealFftSizes, ::testing::Values(4, 8, 16, 64, 512, 4096, 8192, 16384));

TEST(RealFft, CircularConvolutionByProductOfSpectra) {
    const std::size_t size = 64;
    RealFft fft(size);
    const std::vector<double> a = normal_values(20, 1);
    const std::vector<double> b = normal_values(30, 2);
    HalfSpectrum fa, fb;
    fft.forward(a.data(), a.size(), fa);
    fft.forward(b.data(), b.size(), fb);
    HalfSpectrum product(fa.bins());
    // Bins are multiplied slot by slot without position(), which works because both spectra share
    // one layout.
    for (std::size_t k = 0; k < fa.bins(); ++k) {
        product.re[k] = fa.re[k] * fb.re[k] - fa.im[k] * fb.im[k];
        product.im[k] = fa.re[k] * fb.im[k] + fa.im[k] * fb.re[k];
    }
    // Linear convolution of 20 and 30 samples has 20 + 30 - 1 = 49 terms, under 64, so the
    // circular result has no wraparound.
    std::vector<double> c(49);
    fft.inverse(product, c.data(), c.size());
    for (std::size_t t = 0; t < c.size(); ++t) {
        double expected = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (t >= i && t - i < b.size()) expected += a[i] * b[t - i];
        }
        EXPECT_NEAR(c[t], expected, 1e-13);
    }
}

TEST(RealFft, RefusesSizesThatAreNotPowersOfTwo) {
    // 2 is refused although a power of two, since 4 is the smallest plan; fft_size_at_least rounds
    // up to a power of two of at least 4.
    EXPECT_THROW(RealFft(2), std::invalid_argument);
    EXPECT_THROW(RealFft(12), std::invalid_argument);
    EXPECT_EQ(fft_size_at_least(0), 4U);
    EXPECT_EQ(fft_size_at_least(1000), 1024U);
    EXPECT_EQ(fft_size_at_least(1024), 1024U);
}

}  // namespace
}  // namespace quorel
