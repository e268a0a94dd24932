// Local regression (LOESS) of degree 0 or 1 with the tricube kernel on an equally spaced
// series, evaluated at every `jump`-th point with linear interpolation between them, and
// the running mean: the smoothers of the seasonal-trend decomposition by LOESS.
//
// Positions are 1-based in the window arithmetic (xs, nleft, nright), as in the published
// algorithm, so that every boundary rule reads as there. A local fit is computed in
// coordinates relative to the evaluation point, so the weight vector of a window depends
// only on its shape: every interior point of a series shares one vector, which is then
// applied as a filter. Every sum runs over the window from left to right, starting at zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorel {

// What a local fit may use besides the values: `weights` (nullptr: all one) multiplies the
// tricube weight of each sample; `missing` (nullptr: none) marks samples that are absent.
// A fit whose window holds no sample of positive weight falls back to the value at the
// point itself, unless that value is missing, which raises std::invalid_argument saying
// that a gap is wider than `window` (e.g. "the trend window (trend=23)").
struct LoessSupport {
    const double* weights = nullptr;
    const unsigned char* missing = nullptr;
    std::string window;
};

// Scratch reused across calls: a window's weights and the shared interior filter.
struct LoessScratch {
    std::vector<double> w;
    std::vector<double> filter;
    std::vector<double> tricube;
};

// The fitted value at position xs (1-based; may lie outside [1, n]) from the samples
// nleft..nright of y (length n) in a window of nominal length `len`; false when the window
// holds no sample of positive weight.
bool loess_estimate(const double* y, std::int64_t n, std::int64_t len, int degree, std::int64_t xs,
                    std::int64_t nleft, std::int64_t nright, const double* weights, LoessScratch& scratch,
                    double& fitted);

// The LOESS smooth of y (length n >= 1) with window `len`, evaluated at every jump-th point
// and at the last one, linearly interpolated between them, into ys (length n).
void loess_smooth(const double* y, std::int64_t n, std::int64_t len, int degree, std::int64_t jump,
                  const LoessSupport& support, double* ys, LoessScratch& scratch);

// Running mean of `len` consecutive values of x (length n >= len) into ave (n - len + 1).
void moving_average(const double* x, std::int64_t n, std::int64_t len, double* ave);

}  // namespace quorel
