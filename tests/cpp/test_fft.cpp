// The radix-2 network shared by the real FFT and Bluestein's convolution, in the two orders
// Python never sees (spectra in bit-reversed order), against a direct DFT in long double.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "linalg/fft.hpp"
#include "support.hpp"

namespace quorel {
namespace {

struct Dft {
    std::vector<long double> re, im;
};

Dft direct_dft(const std::vector<double>& re, const std::vector<double>& im) {
    const std::size_t n = re.size();
    Dft out{std::vector<long double>(n), std::vector<long double>(n)};
    std::vector<long double> c(n), s(n);  // e^{-2 pi i r / n}, r = jk mod n
    for (std::size_t r = 0; r < n; ++r) {
        const long double angle = -2 * std::numbers::pi_v<long double> * static_cast<long double>(r) / static_cast<long double>(n);
        c[r] = std::cos(angle);
        s[r] = std::sin(angle);
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t r = j * k % n;
            out.re[k] += re[j] * c[r] - im[j] * s[r];
            out.im[k] += re[j] * s[r] + im[j] * c[r];
        }
    }
    return out;
}

class Radix2Sizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Radix2Sizes, BothOrdersGiveTheDft) {
    const std::size_t n = GetParam();
    const int bits = std::countr_zero(n);
    const std::vector<double> re = normal_values(n, static_cast<std::uint32_t>(n));
    const std::vector<double> im = normal_values(n, static_cast<std::uint32_t>(n + 1));
    const Dft want = direct_dft(re, im);
    const Radix2Transform transform(n);
    const double tolerance = 1e-15 * std::sqrt(static_cast<double>(n)) * (bits + 1) * 4;

    // Natural order in, bit-reversed order out.
    std::vector<double> a_re = re, a_im = im;
    transform.to_bit_reversed(a_re.data(), a_im.data());
    // Bit-reversed order in, natural order out.
    std::vector<double> b_re(n), b_im(n);
    for (std::size_t j = 0; j < n; ++j) {
        b_re[bit_reverse(j, bits)] = re[j];
        b_im[bit_reverse(j, bits)] = im[j];
    }
    transform.from_bit_reversed(b_re.data(), b_im.data());
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = bit_reverse(k, bits);
        EXPECT_NEAR(a_re[p], static_cast<double>(want.re[k]), tolerance) << "n " << n << " bin " << k;
        EXPECT_NEAR(a_im[p], static_cast<double>(want.im[k]), tolerance) << "n " << n << " bin " << k;
        EXPECT_NEAR(b_re[k], static_cast<double>(want.re[k]), tolerance) << "n " << n << " bin " << k;
        EXPECT_NEAR(b_im[k], static_cast<double>(want.im[k]), tolerance) << "n " << n << " bin " << k;
    }
}

// 2 and 4 have no stage tables; 4096 recurses depth first above the leaf size.
INSTANTIATE_TEST_SUITE_P(Sizes, Radix2Sizes, ::testing::Values(1, 2, 4, 8, 64, 4096));

TEST(Radix2Transform, RefusesSizesThatAreNotPowersOfTwo) {
    EXPECT_THROW(Radix2Transform(0), std::invalid_argument);
    EXPECT_THROW(Radix2Transform(12), std::invalid_argument);
}

}  // namespace
}  // namespace quorel
