// Helpers shared by the C++ tests: seeded normal samples, and the variants of the
// vectorised loops that tests compare bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "linalg/simd.hpp"

namespace quorel {

// n standard normal samples from MT19937 seeded with `seed`.
inline std::vector<double> normal_values(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> values(n);
    for (double& x : values) x = normal(generator);
    return values;
}

// Baseline always; AVX2 and AVX-512 where this processor has them.
inline std::vector<VectorUnits> units_here() {
    std::vector<VectorUnits> units{VectorUnits::baseline};
    if (avx2_available()) units.push_back(VectorUnits::avx2);
    if (avx512_available()) units.push_back(VectorUnits::avx512);
    return units;
}

inline const char* name(VectorUnits units) {
    switch (units) {
        case VectorUnits::baseline: return "baseline";
        case VectorUnits::avx2: return "AVX2";
        case VectorUnits::avx512: return "AVX-512";
        default: return "automatic";
    }
}

}  // namespace quorel
