// Two doubles side by side in one register, for loops over independent sums.
#pragma once

#include <complex>
#include <cstring>

// Hot loops marked QUOREL_AVX2_CLONES are compiled twice on x86-64: for AVX2 (four doubles
// per instruction) and for the baseline instruction set, chosen at load time. Both clones do
// the same IEEE operations in the same order (fused multiply-add is not part of the AVX2
// clone and the build forbids contraction), so their results are identical bit for bit.
// Elsewhere the mark is empty.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define QUOREL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef QUOREL_AVX2_CLONES
#define QUOREL_AVX2_CLONES
#endif

namespace quorel {

// Lane-wise multiply and add round exactly like the scalar operations (the build allows
// no contraction into fused multiply-adds), so a loop that vectorises over independent
// sums, or over the real and imaginary parts of one complex value, gives the scalar
// result bit for bit; the pair only issues as one instruction.
using f64x2 = double __attribute__((vector_size(16)));

// Unaligned loads and stores of two consecutive doubles.
inline f64x2 load2(const double* p) {
    f64x2 r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

inline void store2(double* p, f64x2 v) { std::memcpy(p, &v, sizeof v); }

// A complex value as its (re, im) pair, and back.
inline f64x2 load2(const std::complex<double>* c) {
    f64x2 r;
    std::memcpy(&r, c, sizeof r);
    return r;
}

inline void store2(std::complex<double>* c, f64x2 v) { std::memcpy(static_cast<void*>(c), &v, sizeof v); }

inline f64x2 splat(double x) { return f64x2{x, x}; }

}  // namespace quorel
