// Local regression (LOESS) of degree 0 or 1 with the tricube kernel on an equally spaced
// series, evaluated at every `jump`-th point with linear interpolation between them, and
// running means: the smoothers of the seasonal-trend decomposition by LOESS.
//
// Positions are 1-based in the window arithmetic (xs, nleft, nright), as in the published
// algorithm, so that every boundary rule reads as there. A local fit is computed in
// coordinates relative to the evaluation point, so the weight vector of a window depends
// only on its shape: every interior point of a series shares one vector, which is then
// applied as a filter. Every sum runs over the window from left to right, starting at zero.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "linalg/real_fft.hpp"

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
    // Every fit from its own window's weights, without the long windows' convolutions and
    // moments: the reference those are measured against.
    bool direct = false;
};

// Windows at least this long have their centred fits (the points a whole window away from
// both ends) computed from FFT convolutions with the tricube kernel, in O(N log N) rather than
// O(N * window): without weights the centred fits are one fixed filter; with weights w each
// fit is a ratio of the sums of K, K d and K d^2 (K the tricube weights by offset d) times w and
// w y, which are convolutions too. The results agree with the direct sums to about 1e-13 of
// the series' scale; fits whose weights are too lopsided for that (little weight in the
// window, or a slope adjustment near its cut-off) are computed directly. The fits of a fixed
// window (the ends, or every point when the series is no longer than the window) have
// half-widths that change from point to point; their sums follow from prefix sums of moments
// in O(1) per point. Below these lengths the direct sums are faster and every fit is computed
// directly.
inline constexpr std::int64_t kFilterByFftFrom = 2001;
inline constexpr std::int64_t kWeightedByFftFrom = 1001;

// Scratch reused across calls: a window's weights, the shared interior filter, the
// tricube weights by distance, the weights of several windows side by side, and the FFT
// plan, spectra and sums of the long windows' fits.
struct LoessScratch {
    std::vector<double> w;
    std::vector<double> filter;
    std::vector<double> tricube;
    std::vector<double> lanes;
    std::unique_ptr<RealFft> fft;
    std::vector<HalfSpectrum> spectra;
    std::vector<double> kernel, segment;
    std::vector<std::vector<double>> sums;
    std::vector<std::int64_t> positive;
    // The prefix moments of the long windows' end fits, and the points left to direct fits.
    std::vector<double> moments;
    std::vector<std::int64_t> direct;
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

// A running mean of `len` values fed one at a time: the sum of the first len values, then
// each new value added less the one len values back, in that order.
class RunningMean {
public:
    explicit RunningMean(std::int64_t len) : len_(len), flen_(static_cast<double>(len)), ring_(static_cast<std::size_t>(len)) {}

    // Takes x; true, with the mean of the last len values, once len values have come.
    bool push(double x, double& mean) {
        if (count_ < len_) {
            v_ = v_ + x;
            ring_[static_cast<std::size_t>(count_)] = x;
            if (++count_ < len_) return false;
        } else {
            v_ += x - ring_[static_cast<std::size_t>(pos_)];
            ring_[static_cast<std::size_t>(pos_)] = x;
            if (++pos_ == len_) pos_ = 0;
        }
        mean = v_ / flen_;
        return true;
    }

private:
    std::int64_t len_;
    double flen_;
    std::vector<double> ring_;
    double v_ = 0.0;
    std::int64_t count_ = 0;
    std::int64_t pos_ = 0;
};

}  // namespace quorel
