// The variants of the vectorised loops that tests compare, bit for bit.
#pragma once

#include <vector>

#include "linalg/simd.hpp"

namespace quorel {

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
