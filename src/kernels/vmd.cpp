#include "kernels/vmd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "linalg/fft.hpp"
#include "linalg/random.hpp"
#include "linalg/simd.hpp"

namespace quorel {

namespace {

using Complex = std::complex<double>;

// Mode spectra whose power in the upper half stays at or below this are treated as
// empty: their centre frequency is 0 instead of a ratio of vanishing sums.
constexpr double kEmptyPower = 1e-24;

// 2^-52: the spacing of doubles at 1, the change measure's starting value.
constexpr double kUnitSpacing = 0x1.0p-52;

// The series extended by mirroring half of it at each end: T = 2 * T0 samples, each
// end sample standing twice, next to its own copy.
Series mirror_extend(std::span<const double> y, std::size_t T0) {
    const std::size_t half = T0 / 2;
    Series mirrored = output_buffer<double>(checked_mul(2, T0));
    std::size_t i = 0;
    for (std::size_t j = half; j-- > 0;) mirrored[i++] = y[j];
    for (std::size_t j = 0; j < T0; ++j) mirrored[i++] = y[j];
    for (std::size_t j = T0; j-- > half;) mirrored[i++] = y[j];
    return mirrored;
}

void require_transform_length(const ComplexVector& transform, std::size_t T) {
    if (transform.size() != T) {
        throw std::invalid_argument("VMD expected a transform of " + std::to_string(T) + " values, got " +
                                    std::to_string(transform.size()) + ".");
    }
}

Buffer<double> initial_centre_frequencies(std::size_t K, std::int32_t DC, std::int32_t init, std::size_t T0,
                                          std::uint32_t seed) {
    Buffer<double> omega = zero_buffer<double>(K);
    if (init == 1) {
        for (std::size_t k = 0; k < K; ++k) omega[k] = (static_cast<double>(k) * 0.5) / static_cast<double>(K);
    } else if (init == 2) {
        // Log-uniform between the lowest resolvable frequency 1/T0 and Nyquist.
        NormalStream stream(seed);
        const double log_low = std::log(1.0 / static_cast<double>(T0));
        const double log_span = std::log(0.5) - log_low;
        for (std::size_t k = 0; k < K; ++k) omega[k] = std::exp(log_low + log_span * stream.uniform01());
        std::sort(omega.begin(), omega.end());
    }
    if (DC != 0) omega[0] = 0.0;
    return omega;
}

// Everything one iteration reads but never changes.
struct Problem {
    std::size_t T = 0;
    const double* freq = nullptr;
    const Complex* f_plus = nullptr;
    double alpha = 0.0;
    double tau = 0.0;
};

// One bin's (re, im) in a register pair (linalg/simd.hpp): lane-wise arithmetic on it is
// exactly the component-wise complex arithmetic written out.
using Pair = f64x2;

// Power-weighted mean frequency of the upper half of a mode spectrum, accumulated bin
// by bin in increasing order.
struct Centroid {
    double num = 0.0;
    double den = 0.0;

    void add(double frequency, Pair w) {
        const Pair squares = w * w;
        const double p = squares[1] + squares[0];
        num += frequency * p;
        den += p;
    }
    double value() const { return (den <= kEmptyPower || !std::isfinite(den)) ? 0.0 : num / den; }
};

// Divides each change term by T. For a power-of-two T, multiplying by 1/T is the same
// correctly rounded quotient and much cheaper.
template <bool kPowerOfTwo>
struct PerBin {
    double T;
    double inv_T;
    double operator()(double term) const {
        if constexpr (kPowerOfTwo) {
            return term * inv_T;
        } else {
            return term / T;
        }
    }
};

// One mode's update over bins [begin, end): the running sum takes in `added` and gives
// up `removed` (the mode's previous spectrum), the new spectrum is the Wiener-like
// filter of what the other modes leave, and the squared change against `removed`
// joins d in bin order. In the upper half the centroid sums follow along.
// Everything the loop reads repeatedly is held in locals: through references the
// compiler would have to reload and store them on every bin in case the spectra alias them.
template <bool kWithCentroid, class Scale>
void update_bins(const Problem& p, std::size_t begin, std::size_t end, double omega, const Complex* added,
                 const Complex* removed, const Complex* lambda, Complex* sum, Complex* out, const Scale per_bin,
                 double& d, Centroid& centroid) {
    const double alpha = p.alpha;
    const double* freq = p.freq;
    const Complex* f_plus = p.f_plus;
    double change = d;
    Centroid c = centroid;
    for (std::size_t j = begin; j < end; ++j) {
        const Pair s = (load2(sum + j) + load2(added + j)) - load2(removed + j);
        store2(sum + j, s);
        const double offset = freq[j] - omega;
        const double den = alpha * (offset * offset) + 1.0;
        const Pair w = ((load2(f_plus + j) - s) - load2(lambda + j) / 2.0) / den;
        store2(out + j, w);
        const Pair step = w - load2(removed + j);
        const Pair squares = step * step;
        change += per_bin(squares[0] + squares[1]);
        if constexpr (kWithCentroid) c.add(freq[j], w);
    }
    d = change;
    centroid = c;
}

// Updates mode spectrum `out` and returns the centroid of its upper half (0 when it is
// not wanted); adds the mode's change terms to d.
template <class Scale>
double update_mode(const Problem& p, double omega, bool want_centroid, const Complex* added, const Complex* removed,
                   const Complex* lambda, Complex* sum, Complex* out, const Scale& per_bin, double& d) {
    const std::size_t half = p.T / 2;
    Centroid centroid;
    update_bins<false>(p, 0, half, omega, added, removed, lambda, sum, out, per_bin, d, centroid);
    if (want_centroid) {
        update_bins<true>(p, half, p.T, omega, added, removed, lambda, sum, out, per_bin, d, centroid);
        return centroid.value();
    }
    update_bins<false>(p, half, p.T, omega, added, removed, lambda, sum, out, per_bin, d, centroid);
    return 0.0;
}

// The alternating updates until the change measure reaches tol or the budget is spent.
// On return `u` holds the latest mode spectra and `omega` the latest centre frequencies.
template <class Scale>
std::int64_t iterate(const Problem& p, std::size_t K, std::int32_t DC, double tol, std::int64_t N_it,
                     const Scale& per_bin, ComplexVector& u, Buffer<double>& omega,
                     const Interruption& interrupt) {
    const std::size_t T = p.T;
    // Every buffer the loop touches, allocated once; the loop itself allocates nothing.
    ComplexVector v = zero_buffer<Complex>(u.size());
    ComplexVector lambda = zero_buffer<Complex>(T);
    ComplexVector lambda_next = zero_buffer<Complex>(T);
    ComplexVector sum = zero_buffer<Complex>(T);  // carried across iterations, never reset
    Buffer<double> omega_next = zero_buffer<double>(K);

    const auto mode = [T](ComplexVector& bank, std::size_t k) { return bank.data() + k * T; };
    std::int64_t it = 0;
    double d = 0.0;
    do {
        d = kUnitSpacing;

        omega_next[0] = update_mode(p, omega[0], DC == 0, mode(u, K - 1), mode(u, 0), lambda.data(), sum.data(),
                                    mode(v, 0), per_bin, d);
        for (std::size_t k = 1; k < K; ++k) {
            omega_next[k] = update_mode(p, omega[k], true, mode(v, k - 1), mode(u, k), lambda.data(), sum.data(),
                                        mode(v, k), per_bin, d);
        }

        // Multiplier: the modes' total against the spectrum, per bin, modes in order.
        for (std::size_t j = 0; j < T; ++j) {
            Pair total = {0.0, 0.0};
            for (std::size_t k = 0; k < K; ++k) total += load2(mode(v, k) + j);
            store2(lambda_next.data() + j, (total - load2(p.f_plus + j)) * p.tau + load2(lambda.data() + j));
        }
        ++it;
        d = std::fabs(d);

        // The new bank and multiplier take over; the retired ones are cleared and
        // receive the next iteration's values.
        std::swap(u, v);
        std::fill(v.begin(), v.end(), Complex(0.0, 0.0));
        std::swap(lambda, lambda_next);
        std::fill(lambda_next.begin(), lambda_next.end(), Complex(0.0, 0.0));
        std::swap(omega, omega_next);
        interrupt.check();
    } while (d > tol && it < N_it - 1);
    return it;
}

}  // namespace

VmdResult vmd_decompose(std::span<const double> y, double alpha, double tau, std::int32_t K, std::int32_t DC,
                        std::int32_t init, double tol, std::int32_t max_iter, std::uint32_t seed,
                        const RealFft& fft, const InverseFft& ifft, const Interruption& interrupt) {
    if (y.size() < 4) throw std::invalid_argument("VMD requires series length >= 4.");

    // An odd final sample is dropped so that the mirrored signal has a length divisible by 4.
    const std::size_t T0 = y.size() - y.size() % 2;
    const auto modes = static_cast<std::size_t>(std::max<std::int32_t>(1, K));
    const std::int64_t N_it = std::max<std::int32_t>(2, max_iter);

    const Series mirrored = mirror_extend(y, T0);
    const std::size_t T = mirrored.size();
    const std::size_t half = T / 2;

    // The largest buffers first, so that a hopeless K fails before any other work.
    ComplexVector u = zero_buffer<Complex>(checked_mul(modes, T));
    VmdResult result;
    result.modes = zero_buffer<double>(checked_mul(modes, T0));

    std::vector<double> freq = zeros<double>(T);
    for (std::size_t i = 0; i < T; ++i) freq[i] = static_cast<double>(i) / static_cast<double>(T) - 0.5;

    // The spectrum centred on frequency 0, and its non-negative half alone.
    const ComplexVector X = fft(mirrored);
    require_transform_length(X, T);
    ComplexVector f_plus = zero_buffer<Complex>(T);
    for (std::size_t i = half; i < T; ++i) f_plus[i] = X[(i + half) % T];

    Buffer<double> omega = initial_centre_frequencies(modes, DC, init, T0, seed);

    // The loop is entered only when tol + 2^-52 > tol: never for a NaN tol, nor for a
    // positive one so large (2.0, 10.0) that adding 2^-52 leaves it unchanged. A negative
    // tol asks for the whole iteration budget, whatever its magnitude: -4.0 + 2^-52 also
    // rounds back to -4.0, but the change measure is never negative, so every permitted
    // iteration runs.
    if (tol < 0.0 || tol + kUnitSpacing > tol) {
        const Problem p{T, freq.data(), f_plus.data(), alpha, tau};
        const double T_real = static_cast<double>(T);
        if (std::has_single_bit(T)) {
            result.iterations = iterate(p, modes, DC, tol, N_it, PerBin<true>{T_real, 1.0 / T_real}, u, omega, interrupt);
        } else {
            result.iterations = iterate(p, modes, DC, tol, N_it, PerBin<false>{T_real, 0.0}, u, omega, interrupt);
        }
    }

    // Back to the time domain: the full spectrum by Hermitian completion of the upper
    // half, uncentred, inverted, and cut to the middle half (the series' own span).
    ComplexVector full = zero_buffer<Complex>(T);
    ComplexVector uncentred = zero_buffer<Complex>(T);
    for (std::size_t k = 0; k < modes; ++k) {
        const Complex* w = u.data() + k * T;
        std::fill(full.begin(), full.end(), Complex(0.0, 0.0));
        for (std::size_t i = half; i < T; ++i) full[i] = w[i];
        for (std::size_t i = 0; i < half; ++i) full[half - i] = std::conj(w[half + i]);
        full[0] = std::conj(full[T - 1]);
        for (std::size_t j = 0; j < T; ++j) uncentred[j] = full[(j + half) % T];

        const ComplexVector x = ifft(uncentred);
        require_transform_length(x, T);
        double* row = result.modes.data() + k * T0;
        for (std::size_t j = 0; j < T0; ++j) row[j] = x[T / 4 + j].real();
    }

    result.mode_count = modes;
    result.mode_length = T0;
    result.omega = std::move(omega);
    return result;
}

VmdResult vmd_decompose(std::span<const double> y, double alpha, double tau, std::int32_t K, std::int32_t DC,
                        std::int32_t init, double tol, std::int32_t max_iter, std::uint32_t seed,
                        const Interruption& interrupt) {
    // One plan serves the forward transform and every mode's inverse (all of length T); it
    // is made on the first transform, after the kernel's own checks.
    std::optional<ComplexFft> plan;
    const auto plan_for = [&plan](std::size_t T) -> ComplexFft& {
        if (!plan || plan->size() != T) plan.emplace(T);
        return *plan;
    };
    const RealFft fft = [&plan_for, &interrupt](const Series& x) {
        ComplexVector X = output_buffer<Complex>(x.size());
        for (std::size_t j = 0; j < x.size(); ++j) X[j] = Complex(x[j], 0.0);
        plan_for(x.size()).forward(X.data());
        interrupt.check();
        return X;
    };
    const InverseFft ifft = [&plan_for, &interrupt](const ComplexVector& X) {
        ComplexVector x = X;
        plan_for(x.size()).inverse(x.data());
        interrupt.check();
        return x;
    };
    return vmd_decompose(y, alpha, tau, K, DC, init, tol, max_iter, seed, fft, ifft, interrupt);
}

}  // namespace quorel
