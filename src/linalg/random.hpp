// The module's random source: MT19937 with standard seeding, uniform doubles and
// polar-method normal deviates. Every call that needs randomness builds its own stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorel {

// The 32-bit Mersenne Twister (624 words, offset 397). For a given seed its output
// stream equals that of every conforming implementation.
class Mt19937 {
public:
    explicit Mt19937(std::uint32_t seed);
    std::uint32_t next();

private:
    void twist();

    static constexpr std::size_t kWords = 624;
    std::array<std::uint32_t, kWords> state_{};
    std::size_t position_ = kWords;
};

class NormalStream {
public:
    explicit NormalStream(std::uint32_t seed) : generator_(seed) {}

    // A double in [0, 1) with 53 random bits: the second of two outputs gives the
    // high 32 bits, the top 21 bits of the first give the low ones.
    double uniform01();

    // A standard normal deviate by the Marsaglia polar method. Deviates come in
    // pairs; the second of each pair is cached and returned by the next call.
    double next_normal();

    std::uint32_t next_raw() { return generator_.next(); }

private:
    Mt19937 generator_;
    bool has_cached_ = false;
    double cached_ = 0.0;
};

}  // namespace quorel
