/*
 * Implements the 32-bit Mersenne Twister and builds deviates on it. The generator regenerates its
 * whole state in one twist whenever the read position runs past the end, and tempers each word as
 * it is read. NormalStream combines two words into one 53-bit uniform and pairs of uniforms into
 * two normal deviates.
 */
#include "linalg/random.hpp"

#include <algorithm>
#include <cmath>

namespace quorel {

namespace {
constexpr std::size_t kMiddle = 397;
constexpr std::uint32_t kTwistMatrix = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;
}  // namespace

// Each word comes from the previous one by the standard recurrence. The position is set past the
// end so the first next() twists.
Mt19937::Mt19937(std::uint32_t seed) {
    state_[0] = seed;
    for (std::size_t i = 1; i < kWords; ++i) {
        const std::uint32_t prev = state_[i - 1];
        state_[i] = 1812433253U * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
    }
    position_ = kWords;  // twist before the first output
}

void Mt19937::twist() {
    for (std::size_t i = 0; i < kWords; ++i) {
        // Joins the top bit of word i with the low 31 bits of the following word; the modulo wraps
        // the last words around to the start of the array.
        const std::uint32_t y = (state_[i] & kUpperMask) | (state_[(i + 1) % kWords] & kLowerMask);
        std::uint32_t next = state_[(i + kMiddle) % kWords] ^ (y >> 1);
        if (y & 1U) next ^= kTwistMatrix;
        state_[i] = next;
    }
    position_ = 0;
}

std::uint32_t Mt19937::next() {
    if (position_ >= kWords) twist();
    std::uint32_t y = state_[position_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

double NormalStream::uniform01() {
    const std::uint32_t a = generator_.next();
    const std::uint32_t b = generator_.next();
    // a >> 11 keeps 21 bits and b fills bits 21 to 52, so the largest result is (2^53 - 1) / 2^53,
    // below 1.
    const std::uint64_t bits = (static_cast<std::uint64_t>(b) << 21) | (a >> 11);
    return static_cast<double>(bits) * 0x1.0p-53;
}

double NormalStream::next_normal() {
    if (has_cached_) {
        has_cached_ = false;
        return cached_;
    }
    double x = 0.0;
    double y = 0.0;
    double s = 0.0;
    // Rejects points outside the unit disc, on either axis or at the origin, so s lies in (0, 1).
    do {
        const double u1 = uniform01();
        const double u2 = uniform01();
        x = 2.0 * u1 - 1.0;
        y = 2.0 * u2 - 1.0;
        s = y * y + x * x;
    } while (!(s < 1.0 && x != 0.0 && y != 0.0));

    double f = 0.0;
    if (s > 1e-4) {
        f = std::sqrt(-2.0 * std::log(s) / s);
    } else {
        // Tiny s loses precision in log(s) / s: scale x and y by a power of two
        // first and put the scale back through the logarithm.
        int exponent = 0;
        std::frexp(std::max(std::fabs(x), std::fabs(y)), &exponent);
        // After this scaling the larger of |x| and |y| lies in [1, 2), so s is at least 1.
        exponent -= 1;  // frexp gives m * 2^e with m in [0.5, 1)
        x = std::ldexp(x, -exponent);
        y = std::ldexp(y, -exponent);
        s = y * y + x * x;
        // The constant adds back the logarithm of the factor by which the scaling multiplied s.
        f = std::sqrt(-2.0 * (std::log(s) + exponent * 1.3862943611198906) / s);
    }
    // y * f is the second independent deviate of the pair.
    cached_ = y * f;
    has_cached_ = true;
    return x * f;
}

}  // namespace quorel
