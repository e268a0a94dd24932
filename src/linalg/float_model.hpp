// The floating-point facts that the module's error bounds and transforms share:
// IEEE binary64 with rounding to nearest, the constants every angle is built from, and
// how far the C library's cos and sin may be off.
#pragma once

namespace quorel {

// pi and 2 pi rounded to double; every angle of the module's transforms starts from one
// of these, so transforms that must agree bit for bit agree on them.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// u: the relative error of one rounding.
inline constexpr double kUnitRoundoff = 0x1p-53;

// Absolute error of libm's cos and sin, for any argument: within one ulp of a value in
// [-1, 1], so at most u; allowed eight times over.
inline constexpr double kLibmError = 8 * kUnitRoundoff;

// gamma_m = m u / (1 - m u): the relative error bound of m chained roundings (Higham,
// Accuracy and Stability of Numerical Algorithms, Lemma 3.1).
inline constexpr double gamma(double m) { return m * kUnitRoundoff / (1.0 - m * kUnitRoundoff); }

}  // namespace quorel
