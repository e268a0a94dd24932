/*
 * Checks the Mt19937 and NormalStream generators against std::mt19937: the raw outputs, a 53-bit
 * uniform in [0, 1) built from two outputs, and polar-method normals whose second deviate is
 * cached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "linalg/random.hpp"

namespace quorel {
namespace {

TEST(Mt19937, TenThousandthOutputOfDefaultSeed) {
    Mt19937 generator(5489U);
    std::uint32_t value = 0;
    for (int i = 0; i < 10000; ++i) value = generator.next();
    // The value std::mt19937 must produce at its 10000th call from its default seed.
    EXPECT_EQ(value, 4123659995U);
}

TEST(Mt19937, MatchesStandardLibraryForSeveralSeeds) {
    for (std::uint32_t seed : {0U, 1U, 42U, 4294967295U}) {
        Mt19937 ours(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.next(), reference()) << "seed " << seed << " output " << i;
    }
}

TEST(NormalStream, Uniform01PutsSecondOutputInHighBits) {
    std::mt19937 reference(42U);
    NormalStream stream(42U);
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t a = reference();
        const std::uint64_t b = reference();
        // a >> 11 keeps 21 bits and b << 21 supplies the upper 32, giving a 53-bit integer;
        // scaling by 2^-53 keeps it below 1.
        const double expected = static_cast<double>((b << 21) + (a >> 11)) * 0x1.0p-53;
        const double u = stream.uniform01();
        ASSERT_EQ(u, expected);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

// The polar method written out from its definition, against which the stream is checked.
TEST(NormalStream, PolarMethodPairsAndCache) {
    NormalStream stream(7U);
    // A second stream on the same seed replays the uniforms that stream consumes.
    NormalStream uniforms(7U);
    for (int pair = 0; pair < 200; ++pair) {
        double x = 0, y = 0, s = 0;
        do {
            x = 2.0 * uniforms.uniform01() - 1.0;
            y = 2.0 * uniforms.uniform01() - 1.0;
            s = y * y + x * x;
        } while (!(s < 1.0 && x != 0.0 && y != 0.0));
        ASSERT_GT(s, 1e-4);  // the tiny-s branch is practically never reached from a seed
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        ASSERT_EQ(stream.next_normal(), x * f);
        ASSERT_EQ(stream.next_normal(), y * f);  // the cached second deviate, drawn without new outputs
    }
}

TEST(NormalStream, SameSeedSameSequenceDifferentSeedDifferent) {
    NormalStream a(0U), b(0U), c(4294967295U);
    bool differs = false;
    for (int i = 0; i < 50; ++i) {
        const double va = a.next_normal();
        ASSERT_EQ(va, b.next_normal());
        differs = differs || va != c.next_normal();
    }
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace quorel
