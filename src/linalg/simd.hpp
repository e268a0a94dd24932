// Several doubles side by side in one register, for loops over independent sums: two in
// the baseline instruction set, four with AVX2, eight with AVX-512. The build forbids
// contracting a multiply and an add into one fused operation, so every width rounds each
// lane exactly like the scalar code.
#pragma once

#include <complex>
#include <cstddef>
#include <cstring>
#include <type_traits>

// Hot loops marked QUOREL_AVX2_CLONES are compiled twice on x86-64: for AVX2 (four doubles
// per instruction) and for the baseline instruction set, chosen at load time. Both clones do
// the same IEEE operations in the same order (fused multiply-add is not part of the AVX2
// clone and the build forbids contraction), so their results are identical bit for bit.
// Elsewhere the mark is empty, as it is when the build defines it empty (the release wheel:
// its compiler does not emit the library's inline functions that AVX2 clones call).
#if !defined(QUOREL_AVX2_CLONES) && defined(__x86_64__) && defined(__has_attribute)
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

// Four and eight doubles, for loops compiled from one template over the vector type in
// several variants: f64x2 for the baseline instruction set, f64x4 for AVX2, f64x8 for
// AVX-512 (GCC lowers the wider vectors poorly where their instructions are missing).
using f64x4 = double __attribute__((vector_size(32)));
using f64x8 = double __attribute__((vector_size(64)));

template <class V>
inline constexpr std::size_t kVectorLanes = sizeof(V) / sizeof(double);

// Unaligned loads and stores of kVectorLanes<V> consecutive doubles. The load fills an out
// parameter: a function returning a wide vector by value would have a different calling
// convention in each variant.
template <class V>
[[gnu::always_inline]] inline void load(V& r, const double* p) {
    std::memcpy(&r, p, sizeof r);
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& x) {
    std::memcpy(p, &x, sizeof x);
}

// The vector instructions of loops built in several variants. Every choice gives the same
// results bit for bit; `automatic` takes the widest the processor has, the others let
// tests compare the variants. A request the processor cannot run falls back to the next
// narrower variant.
enum class VectorUnits { automatic, baseline, avx2, avx512 };

// Whether this processor (and its operating system) can run AVX2, and AVX-512F.
inline bool avx2_available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

inline bool avx512_available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && avx2_available();
#else
    return false;
#endif
}

// Calls work(std::type_identity<V>{}) with the work (a lambda marked always_inline,
// templated on the vector type) inlined into a function compiled for V's instructions.
template <class Work>
[[gnu::always_inline]] inline void with_baseline_lanes(const Work& work) {
    work(std::type_identity<f64x2>{});
}

#if defined(__x86_64__)
template <class Work>
[[gnu::target("avx2"), gnu::noinline]] void with_avx2_lanes(const Work& work) {
    work(std::type_identity<f64x4>{});
}

template <class Work>
[[gnu::target("avx2,avx512f"), gnu::noinline]] void with_avx512_lanes(const Work& work) {
    work(std::type_identity<f64x8>{});
}
#endif

// The work with f64x4 on AVX2 unless the baseline is asked for or AVX2 is missing, else
// with f64x2: for loops that gain nothing from AVX-512 (those bound by memory).
template <class Work>
void with_vector_units(VectorUnits units, const Work& work) {
#if defined(__x86_64__)
    if (units != VectorUnits::baseline && avx2_available()) return with_avx2_lanes(work);
#endif
    with_baseline_lanes(work);
}

// The same with f64x8 on AVX-512 where it is asked for (or `automatic`) and present.
template <class Work>
void with_widest_vector_units(VectorUnits units, const Work& work) {
#if defined(__x86_64__)
    if ((units == VectorUnits::automatic || units == VectorUnits::avx512) && avx512_available()) {
        return with_avx512_lanes(work);
    }
#endif
    with_vector_units(units, work);
}

}  // namespace quorel
