#include "linalg/loess.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "linalg/simd.hpp"

namespace quorel {

namespace {

// Tricube weight at distance r of a window of half-width h, with the published cut-offs:
// one within 0.001 h, zero beyond 0.999 h.
double tricube(double r, double h) {
    const double h9 = 0.999 * h;
    const double h1 = 0.001 * h;
    if (r > h9) return 0.0;
    if (r <= h1) return 1.0;
    const double q = r / h;
    const double t = 1.0 - q * q * q;
    return t * t * t;
}

// The half-width of the window nleft..nright around xs, widened when the nominal window
// is longer than the series.
std::int64_t half_width(std::int64_t n, std::int64_t len, std::int64_t xs, std::int64_t nleft, std::int64_t nright) {
    std::int64_t h = std::max(xs - nleft, nright - xs);
    if (len > n) h += (len - n) / 2;
    return h;
}

// The weights w[0 .. nright - nleft] that give the local fit at xs as a weighted sum of
// y[nleft - 1 .. nright - 1]: tricube times `weights`, normalised to sum one and, for
// degree 1, adjusted for the local slope when the window's spread allows it. `table`
// holds the tricube weights by distance for half-width table_h. False when no sample has
// positive weight.
bool window_weights(std::int64_t n, std::int64_t len, int degree, std::int64_t xs, std::int64_t nleft,
                    std::int64_t nright, const double* weights, const std::vector<double>& table, std::int64_t table_h,
                    double* w) {
    const std::int64_t h = half_width(n, len, xs, nleft, nright);
    const double hd = static_cast<double>(h);
    const bool tabled = h == table_h && !table.empty();
    const std::int64_t count = nright - nleft + 1;
    double a = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t d = nleft + i - xs;
        const std::int64_t r = d < 0 ? -d : d;
        double wi = tabled ? table[static_cast<std::size_t>(r)] : tricube(static_cast<double>(r), hd);
        if (weights != nullptr) wi = wi * weights[nleft - 1 + i];
        a = a + wi;
        w[i] = wi;
    }
    if (!(a > 0.0)) return false;
    for (std::int64_t i = 0; i < count; ++i) w[i] = w[i] / a;
    if (h > 0 && degree > 0) {
        double mean = 0.0;
        for (std::int64_t i = 0; i < count; ++i) mean = mean + w[i] * static_cast<double>(nleft + i - xs);
        double b = 0.0 - mean;
        double c = 0.0;
        for (std::int64_t i = 0; i < count; ++i) {
            const double dx = static_cast<double>(nleft + i - xs) - mean;
            c = c + w[i] * (dx * dx);
        }
        const double range = static_cast<double>(n) - 1.0;
        if (std::sqrt(c) > 0.001 * range) {
            b = b / c;
            for (std::int64_t i = 0; i < count; ++i) {
                w[i] = w[i] * (b * (static_cast<double>(nleft + i - xs) - mean) + 1.0);
            }
        }
    }
    return true;
}

double dot(const double* w, const double* y, std::int64_t count) {
    double s = 0.0;
    for (std::int64_t i = 0; i < count; ++i) s = s + w[i] * y[i];
    return s;
}

// out[t] = the filter applied to the window centred at y[first + t], for t < count: each
// output's sum runs over the filter from left to right, exactly as `dot` would; blocks of
// outputs are computed side by side (four to an instruction where AVX2 is available, with
// the same roundings).
QUOREL_AVX2_CLONES
void apply_filter(const double* y, const std::vector<double>& filter, std::int64_t first, std::int64_t count,
                  double* out) {
    constexpr std::int64_t kBlock = 256;
    const auto len = static_cast<std::int64_t>(filter.size());
    const std::int64_t m = (len - 1) / 2;
    double acc[kBlock];
    for (std::int64_t t0 = 0; t0 < count; t0 += kBlock) {
        const std::int64_t nb = std::min(kBlock, count - t0);
        const double* base = y + first - m + t0;
        for (std::int64_t b = 0; b < nb; ++b) acc[b] = 0.0;
        for (std::int64_t d = 0; d < len; ++d) {
            const double f = filter[static_cast<std::size_t>(d)];
            const double* src = base + d;
            for (std::int64_t b = 0; b < nb; ++b) acc[b] = acc[b] + f * src[b];
        }
        for (std::int64_t b = 0; b < nb; ++b) out[t0 + b] = acc[b];
    }
}

// The fits at the kLanes consecutive points first .. first + kLanes - 1, each from its
// centred window of half-width m (len = 2m + 1 <= n) with tricube weights `table` times
// `weights`, computed side by side: every lane does exactly the operations, in the order,
// of window_weights and dot for its own point, so the results are the same bit for bit.
// False (nothing written) when a lane's window holds no sample of positive weight.
constexpr std::int64_t kLanes = 4;

QUOREL_AVX2_CLONES
bool weighted_centred(const double* __restrict y, std::int64_t n, std::int64_t len, int degree,
                      const double* __restrict weights, const double* __restrict table, std::int64_t first,
                      double* __restrict lanes_w, double* __restrict ys) {
    using V = f64x4;
    const std::int64_t m = (len - 1) / 2;
    const double* yw = y + first - m;
    const double* ww = weights + first - m;
    const V zero = {0.0, 0.0, 0.0, 0.0};
    V a = zero;
    for (std::int64_t d = 0; d < len; ++d) {
        const double t = table[d < m ? m - d : d - m];
        V w;
        load(w, ww + d);
        w = V{t, t, t, t} * w;
        store(lanes_w + d * kLanes, w);
        a = a + w;
    }
    for (std::int64_t l = 0; l < kLanes; ++l) {
        if (!(a[l] > 0.0)) return false;
    }
    // Normalised weights, and the weighted mean position their slope adjustment needs.
    V mean = zero;
    for (std::int64_t d = 0; d < len; ++d) {
        const double x = static_cast<double>(d - m);
        V w;
        load(w, lanes_w + d * kLanes);
        w = w / a;
        store(lanes_w + d * kLanes, w);
        mean = mean + w * V{x, x, x, x};
    }
    V b = zero;  // zero where no adjustment is made: each weight is then multiplied by one
    if (m > 0 && degree > 0) {
        V c = zero;
        for (std::int64_t d = 0; d < len; ++d) {
            const double x = static_cast<double>(d - m);
            V w;
            load(w, lanes_w + d * kLanes);
            const V dx = V{x, x, x, x} - mean;
            c = c + w * (dx * dx);
        }
        const double range = static_cast<double>(n) - 1.0;
        for (std::int64_t l = 0; l < kLanes; ++l) {
            b[l] = std::sqrt(c[l]) > 0.001 * range ? (0.0 - mean[l]) / c[l] : 0.0;
        }
    }
    const V one = {1.0, 1.0, 1.0, 1.0};
    V sum = zero;
    for (std::int64_t d = 0; d < len; ++d) {
        const double x = static_cast<double>(d - m);
        V w, v;
        load(w, lanes_w + d * kLanes);
        load(v, yw + d);
        w = w * (b * (V{x, x, x, x} - mean) + one);
        sum = sum + w * v;
    }
    store(ys + first, sum);
    return true;
}

// The FFT plan for transforms of at least `points` samples, kept in the scratch while its
// size serves (the same windows recur across the passes of a decomposition).
RealFft& plan_for(LoessScratch& scratch, std::size_t points) {
    const std::size_t size = fft_size_at_least(points);
    if (!scratch.fft || scratch.fft->size() != size) scratch.fft = std::make_unique<RealFft>(size);
    return *scratch.fft;
}

// The spectrum of f[0 .. len) reversed, so that a product with a segment's spectrum gives the
// windowed sums sum_d f[d] x[t + d] (below).
void reversed_spectrum(RealFft& fft, const double* f, std::size_t len, std::vector<double>& buffer, HalfSpectrum& out) {
    buffer.resize(len);
    for (std::size_t k = 0; k < len; ++k) buffer[k] = f[len - 1 - k];
    fft.forward(buffer.data(), len, out);
}

// out[t] = sum_d f[d] x[t + d] for t < count, from the spectrum of x[0 .. count + len - 1) and
// that of the reversed f: the cyclic convolution of the two at t + len - 1, which no sample
// wraps into because the transform is at least count + len - 1 points long.
void windowed_sums(RealFft& fft, const HalfSpectrum& x, const HalfSpectrum& f, std::size_t len, std::size_t count,
                   HalfSpectrum& product, std::vector<double>& full, double* out) {
    if (product.bins() != x.bins()) product = HalfSpectrum(x.bins());
    for (std::size_t p = 0; p < x.bins(); ++p) {
        product.re[p] = x.re[p] * f.re[p] - x.im[p] * f.im[p];
        product.im[p] = x.re[p] * f.im[p] + x.im[p] * f.re[p];
    }
    full.resize(count + len - 1);
    fft.inverse(product, full.data(), full.size());
    std::copy_n(full.data() + (len - 1), count, out);
}

// The fixed filter applied to the windows centred at y[first .. first + count): apply_filter's
// results by FFT convolution.
void filter_by_fft(const double* y, const std::vector<double>& filter, std::int64_t first, std::int64_t count,
                   double* out, LoessScratch& scratch) {
    const std::size_t len = filter.size();
    const auto m = static_cast<std::int64_t>((len - 1) / 2);
    const auto points = static_cast<std::size_t>(count) + len - 1;
    RealFft& fft = plan_for(scratch, points);
    scratch.spectra.resize(3);
    HalfSpectrum& series = scratch.spectra[0];
    HalfSpectrum& kernel = scratch.spectra[1];
    fft.forward(y + first - m, points, series);
    reversed_spectrum(fft, filter.data(), len, scratch.kernel, kernel);
    windowed_sums(fft, series, kernel, len, static_cast<std::size_t>(count), scratch.spectra[2], scratch.segment, out);
}

// The weighted fits at the centred windows of points first .. first + count - 1 (half-width
// m, tricube weights `table` by distance times `weights`, which are >= 0) from the windowed
// sums S_p = sum K d^p w and T_p = sum K d^p w y (p = 0, 1, 2 and 0, 1), d the offset from
// the point: normalised weights K w / S_0 have mean S_1 / S_0 and variance S_2 / S_0 - mean^2,
// and the fit is T_0 / S_0 plus the slope adjustment b (T_1 / S_0 - mean T_0 / S_0). Points
// whose sums cannot give the direct fit's value to about 1e-12 of the series' scale (no
// sample of positive weight, less than a thousandth of the kernel's weight, a variance lost
// to cancellation, or one at the adjustment's cut-off) are listed in `direct` instead.
void weighted_by_fft(const double* y, std::int64_t n, std::int64_t len, int degree, const double* weights,
                     const std::vector<double>& table, std::int64_t first, std::int64_t count, double* ys,
                     LoessScratch& scratch, std::vector<std::int64_t>& direct) {
    const std::int64_t m = (len - 1) / 2;
    const auto ulen = static_cast<std::size_t>(len);
    const auto ucount = static_cast<std::size_t>(count);
    const std::size_t points = ucount + ulen - 1;
    const std::int64_t start = first - m;
    RealFft& fft = plan_for(scratch, points);
    const bool slope = degree > 0 && m > 0;
    const std::size_t terms = slope ? 5 : 2;
    scratch.spectra.resize(6);
    scratch.sums.resize(terms);
    for (auto& sum : scratch.sums) sum.resize(ucount);
    HalfSpectrum& w_spectrum = scratch.spectra[0];
    HalfSpectrum& wy_spectrum = scratch.spectra[1];
    std::vector<double>& segment = scratch.segment;
    segment.resize(points);
    for (std::size_t j = 0; j < points; ++j) segment[j] = weights[start + static_cast<std::int64_t>(j)];
    fft.forward(segment.data(), points, w_spectrum);
    for (std::size_t j = 0; j < points; ++j) {
        const std::int64_t i = start + static_cast<std::int64_t>(j);
        segment[j] = weights[i] * y[i];
    }
    fft.forward(segment.data(), points, wy_spectrum);
    // The kernels K d^p by position d + m in the window, and the kernel's total weight.
    double total = 0.0;
    std::int64_t reach = 0;  // the farthest offset of positive kernel weight
    for (std::int64_t r = 0; r <= m; ++r) {
        if (table[static_cast<std::size_t>(r)] > 0.0) reach = r;
    }
    std::vector<double>& kernel = scratch.w;
    kernel.resize(ulen);
    for (std::size_t power = 0; power < (slope ? 3u : 1u); ++power) {
        for (std::int64_t dd = 0; dd < len; ++dd) {
            const std::int64_t d = dd - m;
            const double x = static_cast<double>(d);
            const double k = table[static_cast<std::size_t>(d < 0 ? -d : d)];
            kernel[static_cast<std::size_t>(dd)] = power == 0 ? k : power == 1 ? k * x : k * (x * x);
            if (power == 0) total = total + k;
        }
        reversed_spectrum(fft, kernel.data(), ulen, scratch.filter, scratch.spectra[2 + power]);
    }
    HalfSpectrum& product = scratch.spectra[5];
    // S_0, T_0, then S_1, S_2, T_1.
    windowed_sums(fft, w_spectrum, scratch.spectra[2], ulen, ucount, product, segment, scratch.sums[0].data());
    windowed_sums(fft, wy_spectrum, scratch.spectra[2], ulen, ucount, product, segment, scratch.sums[1].data());
    if (slope) {
        windowed_sums(fft, w_spectrum, scratch.spectra[3], ulen, ucount, product, segment, scratch.sums[2].data());
        windowed_sums(fft, w_spectrum, scratch.spectra[4], ulen, ucount, product, segment, scratch.sums[3].data());
        windowed_sums(fft, wy_spectrum, scratch.spectra[3], ulen, ucount, product, segment, scratch.sums[4].data());
    }
    // Samples of positive weight before each position, to find windows that hold none.
    std::vector<std::int64_t>& positive = scratch.positive;
    positive.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        positive[static_cast<std::size_t>(i + 1)] = positive[static_cast<std::size_t>(i)] + (weights[i] > 0.0 ? 1 : 0);
    }
    const double cutoff = 0.001 * (static_cast<double>(n) - 1.0);
    for (std::int64_t t = 0; t < count; ++t) {
        const std::int64_t i = first + t;
        const auto u = static_cast<std::size_t>(t);
        const std::int64_t held = positive[static_cast<std::size_t>(i + reach + 1)] - positive[static_cast<std::size_t>(i - reach)];
        const double s0 = scratch.sums[0][u];
        if (held == 0 || !(s0 >= 1e-3 * total)) {
            direct.push_back(i);
            continue;
        }
        const double level = scratch.sums[1][u] / s0;
        if (!slope) {
            ys[i] = level;
            continue;
        }
        const double mean = scratch.sums[2][u] / s0;
        const double second = scratch.sums[3][u] / s0;
        const double c = second - mean * mean;
        const double spread = std::sqrt(c);
        if (!(c > 1e-6 * second) || std::fabs(spread - cutoff) <= 1e-6 * cutoff) {
            direct.push_back(i);
            continue;
        }
        const double b = spread > cutoff ? (0.0 - mean) / c : 0.0;
        ys[i] = level + b * (scratch.sums[4][u] / s0 - mean * level);
    }
}

// The sums of a local fit at xs: S_p = sum K d^p w (p = 0, 1, 2) and T_p = sum K d^p w y
// (p = 0, 1) over its window, K the tricube weight and d the offset from xs.
struct FitSums {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, t0 = 0.0, t1 = 0.0;
};

// The fit from its sums: the level T_0 / S_0, adjusted for the slope as in window_weights.
// False when the sums cannot give the direct fit's value to about 1e-12 of the series' scale:
// a variance lost to cancellation, or one at the slope adjustment's cut-off.
bool fit_from_sums(const FitSums& sums, std::int64_t n, int degree, double& fitted) {
    const double level = sums.t0 / sums.s0;
    if (degree == 0) {
        fitted = level;
        return true;
    }
    const double mean = sums.s1 / sums.s0;
    const double second = sums.s2 / sums.s0;
    const double c = second - mean * mean;
    const double spread = std::sqrt(c);
    const double cutoff = 0.001 * (static_cast<double>(n) - 1.0);
    if (!(c > 1e-6 * second) || std::fabs(spread - cutoff) <= 1e-6 * cutoff) return false;
    const double b = spread > cutoff ? (0.0 - mean) / c : 0.0;
    fitted = level + b * (sums.t1 / sums.s0 - mean * level);
    return true;
}

// The fit at xs from the window nleft .. nright (1-based, h > 0) in one pass over the window,
// accumulating its sums directly (fit_from_sums). False (nothing written) when the window holds
// no sample of positive weight or the sums cannot give the fit.
bool end_fit_one_pass(const double* y, std::int64_t n, int degree, std::int64_t xs, std::int64_t nleft,
                      std::int64_t nright, std::int64_t h, const double* weights, double& fitted) {
    const double hd = static_cast<double>(h);
    const double h9 = 0.999 * hd;
    const double h1 = 0.001 * hd;
    const double inverse = 1.0 / hd;
    FitSums sums;
    for (std::int64_t j = nleft; j <= nright; ++j) {
        const std::int64_t d = j - xs;
        const double r = static_cast<double>(d < 0 ? -d : d);
        if (r > h9) continue;
        double k = 1.0;
        if (r > h1) {
            const double q = r * inverse;
            const double t = 1.0 - q * q * q;
            k = t * t * t;
        }
        if (weights != nullptr) k = k * weights[j - 1];
        const double x = static_cast<double>(d);
        const double kx = k * x;
        sums.s0 = sums.s0 + k;
        sums.s1 = sums.s1 + kx;
        sums.s2 = sums.s2 + kx * x;
        sums.t0 = sums.t0 + k * y[j - 1];
        sums.t1 = sums.t1 + kx * y[j - 1];
    }
    if (!(sums.s0 > 0.0)) return false;
    return fit_from_sums(sums, n, degree, fitted);
}

// Fits from one fixed window by moments.
//
// The fits at xs = first .. last (1-based) all use the window nleft .. nright (the ends of a
// series, or every point of a series no longer than the window) with half-widths h(xs) = the
// farther end's distance plus `widen`. In units of h, x = d / h, the tricube weight is a
// polynomial on each side of the point: (1 - |x|^3)^3 = 1 -+ 3 x^3 + 3 x^6 -+ x^9 (upper signs
// right of xs), one within 0.001 h and zero beyond 0.999 h. So the sums S_p and T_p are
// combinations of the moments sum f x^e (f = w, w y; e <= 11) over three ranges, which follow
// from prefix sums of f u^k, u = (j - c) / g, by the binomial expansion of x = (g u + c - xs) / h.
// The prefix sums are recomputed about the middle c of each block of points no longer than an
// eighth of h, so that the expansion cancels little: its terms sum to at most about
// (1 + 2 |c - xs| / h)^11 <= 4 times the moments' own sizes. Each point then costs O(1) and each
// block O(window), instead of O(window) per point.
//
// The results agree with the direct fits to about 1e-12 of the series' scale. Points where the
// sums cannot promise that (no sample of positive weight, a weighted tricube mass below a
// hundredth of the window's weight, a variance below a hundredth of the second moment, or the
// slope adjustment's cut-off) are listed in `direct` instead.
constexpr int kMomentOrder = 12;  // x^0 .. x^11 for S_2; T_1 needs x^0 .. x^10
constexpr std::size_t kMomentRow = 24;  // the prefix sums of w u^k (12), then of w y u^k (11), one spare
constexpr double kMomentGuard = 0.01;

void fixed_window_fits(const double* y, std::int64_t n, int degree, const double* weights, std::int64_t nleft,
                       std::int64_t nright, std::int64_t widen, std::int64_t first, std::int64_t last, double* ys,
                       std::vector<double>& prefix, std::vector<std::int64_t>& direct) {
    static constexpr double binomial[kMomentOrder][kMomentOrder] = {
        {1},
        {1, 1},
        {1, 2, 1},
        {1, 3, 3, 1},
        {1, 4, 6, 4, 1},
        {1, 5, 10, 10, 5, 1},
        {1, 6, 15, 20, 15, 6, 1},
        {1, 7, 21, 35, 35, 21, 7, 1},
        {1, 8, 28, 56, 70, 56, 28, 8, 1},
        {1, 9, 36, 84, 126, 126, 84, 36, 9, 1},
        {1, 10, 45, 120, 210, 252, 210, 120, 45, 10, 1},
        {1, 11, 55, 165, 330, 462, 462, 330, 165, 55, 11, 1},
    };
    const std::int64_t count = nright - nleft + 1;
    const auto half_width_at = [&](std::int64_t xs) { return std::max(xs - nleft, nright - xs) + widen; };
    prefix.resize(static_cast<std::size_t>(count + 1) * kMomentRow);
    for (std::int64_t block = first; block <= last;) {
        const std::int64_t size = std::max<std::int64_t>(16, half_width_at(block) / 8);
        const std::int64_t block_last = std::min(last, block + size - 1);
        const std::int64_t c = block + (block_last - block) / 2;
        const double g = static_cast<double>(half_width_at(c));
        const double inverse_g = 1.0 / g;
        // Row J holds the sums over the window's first J samples.
        double* row = prefix.data();
        for (std::size_t k = 0; k < kMomentRow; ++k) row[k] = 0.0;
        for (std::int64_t j = nleft; j <= nright; ++j) {
            const double u = static_cast<double>(j - c) * inverse_g;
            double v = weights != nullptr ? weights[j - 1] : 1.0;
            double vy = v * y[j - 1];
            double* next = row + kMomentRow;
            next[0] = row[0] + v;
            next[kMomentOrder] = row[kMomentOrder] + vy;
            for (int k = 1; k < kMomentOrder - 1; ++k) {
                v = v * u;
                vy = vy * u;
                next[k] = row[k] + v;
                next[kMomentOrder + k] = row[kMomentOrder + k] + vy;
            }
            v = v * u;
            next[kMomentOrder - 1] = row[kMomentOrder - 1] + v;
            row = next;
        }
        for (std::int64_t xs = block; xs <= block_last; ++xs) {
            const std::int64_t h = half_width_at(xs);
            const double hd = static_cast<double>(h);
            // The same cut-offs as tricube(): r <= 0.001 h weighs one, r > 0.999 h nothing.
            const auto near = static_cast<std::int64_t>(std::floor(0.001 * hd));
            const auto reach = static_cast<std::int64_t>(std::floor(0.999 * hd));
            // Moments over the ranges left of xs, near it and right of it, as sums (left plus
            // right) and differences (left minus right) for the two sides.
            double left[kMomentRow], centre[kMomentRow], right[kMomentRow];
            const auto range_moments = [&](std::int64_t lo, std::int64_t hi, double* out) {
                lo = std::max(lo, nleft);
                hi = std::min(hi, nright);
                if (hi < lo) {
                    for (std::size_t k = 0; k < kMomentRow; ++k) out[k] = 0.0;
                    return;
                }
                const double* upper = prefix.data() + static_cast<std::size_t>(hi - nleft + 1) * kMomentRow;
                const double* lower = prefix.data() + static_cast<std::size_t>(lo - nleft) * kMomentRow;
                for (std::size_t k = 0; k < kMomentRow; ++k) out[k] = upper[k] - lower[k];
            };
            range_moments(xs - reach, xs - near - 1, left);
            range_moments(xs - near, xs + near, centre);
            range_moments(xs + near + 1, xs + reach, right);
            const double weight = left[0] + centre[0] + right[0];
            if (!(weight > 0.0)) {
                direct.push_back(xs - 1);
                continue;
            }
            // x = alpha u + beta: moments of x^e from those of u^k.
            const double alpha = g / hd;
            const double beta = static_cast<double>(c - xs) / hd;
            double alpha_power[kMomentOrder], beta_power[kMomentOrder];
            alpha_power[0] = 1.0;
            beta_power[0] = 1.0;
            for (int k = 1; k < kMomentOrder; ++k) {
                alpha_power[k] = alpha_power[k - 1] * alpha;
                beta_power[k] = beta_power[k - 1] * beta;
            }
            // The moment of x^e of one of the sets of u moments (offset 0: w, kMomentOrder: w y).
            const auto shifted = [&](const double* u_moments, int e) {
                double sum = 0.0;
                for (int k = 0; k <= e; ++k) {
                    sum = sum + binomial[e][k] * beta_power[e - k] * (alpha_power[k] * u_moments[k]);
                }
                return sum;
            };
            double both[kMomentRow], between[kMomentRow];
            for (std::size_t k = 0; k < kMomentRow; ++k) {
                both[k] = left[k] + right[k];
                between[k] = left[k] - right[k];
            }
            // sum f K x^p = (near) sum f x^p + (both sides) sum f (x^p + 3 x^(p+6))
            //             + (left less right) sum f (3 x^(p+3) + x^(p+9))
            const auto tricube_moment = [&](std::size_t set, int p) {
                const double* b = both + set;
                const double* d = between + set;
                const double* z = centre + set;
                return shifted(z, p) + (shifted(b, p) + 3.0 * shifted(b, p + 6)) +
                       (3.0 * shifted(d, p + 3) + shifted(d, p + 9));
            };
            FitSums sums;
            sums.s0 = tricube_moment(0, 0);
            sums.t0 = tricube_moment(kMomentOrder, 0);
            if (!(sums.s0 >= kMomentGuard * weight)) {
                direct.push_back(xs - 1);
                continue;
            }
            if (degree > 0) {
                const double s1 = tricube_moment(0, 1);
                const double s2 = tricube_moment(0, 2);
                const double mean = s1 / sums.s0;
                const double second = s2 / sums.s0;
                if (!(second - mean * mean >= kMomentGuard * second)) {
                    direct.push_back(xs - 1);
                    continue;
                }
                sums.s1 = s1 * hd;
                sums.s2 = s2 * (hd * hd);
                sums.t1 = tricube_moment(kMomentOrder, 1) * hd;
            }
            if (!fit_from_sums(sums, n, degree, ys[xs - 1])) direct.push_back(xs - 1);
        }
        block = block_last + 1;
    }
}

}  // namespace

bool loess_estimate(const double* y, std::int64_t n, std::int64_t len, int degree, std::int64_t xs,
                    std::int64_t nleft, std::int64_t nright, const double* weights, LoessScratch& scratch,
                    double& fitted) {
    const auto count = static_cast<std::size_t>(nright - nleft + 1);
    if (scratch.w.size() < count) scratch.w.resize(count);
    if (!window_weights(n, len, degree, xs, nleft, nright, weights, {}, -1, scratch.w.data())) return false;
    fitted = dot(scratch.w.data(), y + nleft - 1, nright - nleft + 1);
    return true;
}

void loess_smooth(const double* y, std::int64_t n, std::int64_t len, int degree, std::int64_t jump,
                  const LoessSupport& support, double* ys, LoessScratch& scratch) {
    if (n < 2) {
        ys[0] = y[0];
        return;
    }
    const std::int64_t newnj = std::min(jump, n - 1);
    // Interior windows: centred on the point, half-width m, the same shape everywhere.
    const std::int64_t m = (len - 1) / 2;
    const bool interior = len <= n && len % 2 == 1;
    scratch.tricube.clear();
    if (interior) {
        for (std::int64_t r = 0; r <= m; ++r) scratch.tricube.push_back(tricube(static_cast<double>(r), static_cast<double>(m)));
    }
    const std::int64_t table_h = interior ? m : -1;
    const bool filtered = interior && support.weights == nullptr;
    if (filtered) {
        scratch.filter.resize(static_cast<std::size_t>(len));
        window_weights(n, len, degree, m + 1, 1, len, nullptr, scratch.tricube, table_h, scratch.filter.data());
    }
    const auto width = static_cast<std::size_t>(std::min(len, n));
    if (scratch.w.size() < width) scratch.w.resize(width);

    // The fit at 0-based position i from the window nleft..nright (1-based).
    // Long windows (as long as those whose centred fits are convolutions) fit their ends from
    // moments (fixed_window_fits), and the few fits those leave in one pass each.
    const std::int64_t long_from = support.weights == nullptr ? kFilterByFftFrom : kWeightedByFftFrom;
    const bool shortcuts = !support.direct;
    const bool one_pass_ends = shortcuts && len < n && newnj == 1 && len >= long_from;
    const bool moment_ends = shortcuts && newnj == 1 && std::min(len, n) >= long_from;
    std::vector<std::int64_t>& direct = scratch.direct;
    auto fit_at = [&](std::int64_t i, std::int64_t nleft, std::int64_t nright) {
        const std::int64_t xs = i + 1;
        const std::int64_t count = nright - nleft + 1;
        if (one_pass_ends) {
            const std::int64_t h = std::max(xs - nleft, nright - xs);
            if (h > 0 && end_fit_one_pass(y, n, degree, xs, nleft, nright, h, support.weights, ys[i])) return;
        }
        if (filtered && nleft == xs - m && nright == xs + m) {
            ys[i] = dot(scratch.filter.data(), y + nleft - 1, count);
            return;
        }
        if (window_weights(n, len, degree, xs, nleft, nright, support.weights, scratch.tricube, table_h,
                           scratch.w.data())) {
            ys[i] = dot(scratch.w.data(), y + nleft - 1, count);
            return;
        }
        if (support.missing != nullptr && support.missing[i] != 0) {
            throw std::invalid_argument("A gap of missing values is wider than " + support.window + ".");
        }
        ys[i] = y[i];
    };

    std::int64_t nleft = 1;
    std::int64_t nright = n;
    if (len >= n && moment_ends) {
        direct.clear();
        fixed_window_fits(y, n, degree, support.weights, 1, n, (len - n) / 2, 1, n, ys, scratch.moments, direct);
        for (const std::int64_t i : direct) fit_at(i, 1, n);
        return;
    }
    if (len >= n) {
        for (std::int64_t i = 0; i < n; i += newnj) fit_at(i, nleft, nright);
    } else if (newnj == 1) {
        const std::int64_t nsh = (len + 2) / 2;
        nright = len;
        // The centred windows (points m .. n - m - 1): with the shared filter in one pass,
        // with weights kLanes points at a time.
        const bool lanes = interior && !filtered && (len < kWeightedByFftFrom || !shortcuts);
        const bool weighted_fft = interior && !filtered && !lanes;
        const std::int64_t skip_from = filtered || lanes || weighted_fft ? m : n;
        const std::int64_t skip_to =
            filtered || weighted_fft ? n - m : lanes ? m + (n - 2 * m) / kLanes * kLanes : n;
        if (moment_ends && interior) {
            // The ends: points 0 .. m - 1 from the first window, n - m .. n - 1 from the last.
            direct.clear();
            fixed_window_fits(y, n, degree, support.weights, 1, len, 0, 1, m, ys, scratch.moments, direct);
            const std::size_t first_right = direct.size();
            fixed_window_fits(y, n, degree, support.weights, n - len + 1, n, 0, n - m + 1, n, ys, scratch.moments,
                              direct);
            for (std::size_t k = 0; k < direct.size(); ++k) {
                const std::int64_t i = direct[k];
                if (k < first_right) {
                    fit_at(i, 1, len);
                } else {
                    fit_at(i, n - len + 1, n);
                }
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                if (i + 1 > nsh && nright != n) {
                    nleft = nleft + 1;
                    nright = nright + 1;
                }
                if (i >= skip_from && i < skip_to) continue;
                fit_at(i, nleft, nright);
            }
        }
        if (filtered && skip_to > skip_from) {
            if (shortcuts && len >= kFilterByFftFrom) {
                filter_by_fft(y, scratch.filter, skip_from, skip_to - skip_from, ys + skip_from, scratch);
            } else {
                apply_filter(y, scratch.filter, skip_from, skip_to - skip_from, ys + skip_from);
            }
        }
        if (weighted_fft && skip_to > skip_from) {
            direct.clear();
            weighted_by_fft(y, n, len, degree, support.weights, scratch.tricube, skip_from, skip_to - skip_from, ys,
                            scratch, direct);
            for (const std::int64_t i : direct) fit_at(i, i + 1 - m, i + 1 + m);
        }
        if (lanes) {
            if (scratch.lanes.size() < static_cast<std::size_t>(len * kLanes)) scratch.lanes.resize(static_cast<std::size_t>(len * kLanes));
            for (std::int64_t i = skip_from; i < skip_to; i += kLanes) {
                if (weighted_centred(y, n, len, degree, support.weights, scratch.tricube.data(), i, scratch.lanes.data(), ys)) continue;
                for (std::int64_t l = 0; l < kLanes; ++l) fit_at(i + l, i + l + 1 - m, i + l + 1 + m);
            }
        }
        return;
    } else {
        const std::int64_t nsh = (len + 1) / 2;
        for (std::int64_t i = 0; i < n; i += newnj) {
            if (i + 1 < nsh) {
                nleft = 1;
                nright = len;
            } else if (i + 1 >= n - nsh + 1) {
                nleft = n - len + 1;
                nright = n;
            } else {
                nleft = i + 1 - nsh + 1;
                nright = len + i + 1 - nsh;
            }
            fit_at(i, nleft, nright);
        }
    }
    if (newnj == 1) return;
    const double step = static_cast<double>(newnj);
    for (std::int64_t i = 0; i < n - newnj; i += newnj) {
        const double delta = (ys[i + newnj] - ys[i]) / step;
        for (std::int64_t j = i; j < i + newnj; ++j) ys[j] = ys[i] + delta * static_cast<double>(j - i);
    }
    const std::int64_t k = ((n - 1) / newnj) * newnj + 1;
    if (k != n) {
        fit_at(n - 1, nleft, nright);
        if (k != n - 1) {
            const double delta = (ys[n - 1] - ys[k - 1]) / static_cast<double>(n - k);
            for (std::int64_t j = k; j < n; ++j) ys[j] = ys[k - 1] + delta * static_cast<double>(j + 1 - k);
        }
    }
}

}  // namespace quorel
