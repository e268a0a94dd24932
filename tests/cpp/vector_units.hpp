// The variants of the vectorised loops that tests compare, bit for bit.
#pragma once

#include <vector>

#include "linalg/simd.hpp"

namespace quorel {

// Baseline always; AVX2 where this processor has it.
inline std::vector<VectorUnits> units_here() {
    std::vector<VectorUnits> units{VectorUnits::baseline};
    if (avx2_available()) units.push_back(VectorUnits::avx2);
    return units;
}

inline const char* name(VectorUnits units) { return units == VectorUnits::avx2 ? "AVX2" : "baseline"; }

}  // namespace quorel
