// Bindings of the spectral kernels without the interpreter lock: the FFT of any length, VMD on
// that FFT, and the Gabor transforms and cluster decomposition. Each converts its arguments,
// copies the series (another thread may change the caller's array while the kernel runs),
// releases the lock for the kernel and packages the result as `_quorel_native` does.
#include <complex>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core_module/bindings.hpp"
#include "kernels/gabor_cluster.hpp"
#include "kernels/gabor_stft.hpp"
#include "kernels/vmd.hpp"
#include "linalg/fft.hpp"
#include "module/intake.hpp"
#include "module/results.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Complex128Array = py::array_t<std::complex<double>, kIntakeFlags>;

// An owned copy of an argument array and a view of it with the argument's shape.
template <class T, int Flags>
struct OwnedView {
    // Sizes the owned copy from the argument's element count; values is declared before view, so
    // it exists when the body fills both.
    explicit OwnedView(const py::array_t<T, Flags>& array) : values(static_cast<std::size_t>(array.size())) {
        // Takes the argument's shape from view_of first; only the data pointer is replaced below.
        view = view_of(array);
        // The elements are copied byte for byte in the argument's memory order. An empty argument
        // copies nothing, so memcpy never receives a null pointer.
        if (!values.empty()) std::memcpy(values.data(), array.data(), values.size() * sizeof(T));
        // The view now reads the owned copy, which stays unchanged while the lock is released.
        // Because view.data points into values, the view is valid only as long as this object, and
        // a copy of an OwnedView would still read the original's values.
        view.data = values.data();
    }
    std::vector<T> values;
    NdView<T> view;
};

// Transforms a copy of x in place and returns that copy as a new complex array; x itself is never
// written.
py::array_t<std::complex<double>> fft_binding(const Complex128Array& x, bool inverse) {
    if (x.ndim() != 1) throw std::invalid_argument("x must be one-dimensional.");
    const auto n = static_cast<std::size_t>(x.shape(0));
    Buffer<std::complex<double>> values = output_buffer<std::complex<double>>(n);
    // With n == 0 the copy is skipped.
    if (n > 0) std::memcpy(values.data(), x.data(), n * sizeof(std::complex<double>));
    // The interruption handle is made while the lock is still held; only its check runs inside the
    // released block.
    const Interruption interrupt = interruption_without_lock();
    {
        const py::gil_scoped_release unlocked;
        // A plan is built on each call, for this series' length n.
        ComplexFft plan(n);
        if (inverse) {
            plan.inverse(values.data());
        } else {
            plan.forward(values.data());
        }
        // This check runs once the transform has finished, so a Ctrl-C during a long transform
        // takes effect only then.
        interrupt.check();
    }
    // The result is repackaged as 2n doubles, and checked_mul guards the product. A
    // complex<double> is laid out as its real part then its imaginary part, so for n = 3 the
    // buffer holds re0, im0, re1, im1, re2, im2.
    Buffer<double> flat = output_buffer<double>(checked_mul(n, 2));
    if (n > 0) std::memcpy(flat.data(), values.data(), n * sizeof(std::complex<double>));
    // The doubles are handed over as complex<double> elements of shape (n,).
    return array_from_values<std::complex<double>>(std::move(flat), {static_cast<py::ssize_t>(n)});
}

// Runs VMD on a copy of y with the lock released and returns the dict that vmd_result_dict builds
// from the kernel's result.
py::dict vmd_decompose_binding(const DoubleArray& y, double alpha, double tau, std::int32_t K, std::int32_t DC,
                               std::int32_t init, double tol, std::int32_t max_iter, std::uint32_t seed) {
    const Series series = series_from_array(y);
    const Interruption interrupt = interruption_without_lock();
    VmdResult r;
    {
        const py::gil_scoped_release unlocked;
        // The interruption handle goes into the kernel, which decides when to check it.
        r = vmd_decompose(series, alpha, tau, K, DC, init, tol, max_iter, seed, interrupt);
    }
    return vmd_result_dict(std::move(r));
}

// Copies x and window, computes the short-time spectrum without the lock, and returns it as a
// complex64 array of shape (n_frames, n_bins), both taken from the kernel's result.
py::array_t<std::complex<float>> gabor_stft_rfft_binding(const DoubleArray& x, std::int32_t win_len, std::int32_t hop,
                                                         std::int32_t n_fft, const DoubleArray& window) {
    const Series series = series_from_array(x);
    const OwnedView w(window);
    const Interruption interrupt = interruption_without_lock();
    Spectrum spectrum;
    {
        const py::gil_scoped_release unlocked;
        spectrum = gabor_stft_rfft(series, win_len, hop, n_fft, w.view, interrupt);
    }
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(spectrum.n_frames),
                                         static_cast<py::ssize_t>(spectrum.n_bins)};
    // The spectrum's values are moved, not copied, into the returned array.
    return array_from_values<std::complex<float>>(std::move(spectrum.values), shape);
}

py::array_t<double> gabor_istft_rfft_binding(const Complex64Array& Z, std::int32_t win_len, std::int32_t hop,
                                             std::int32_t n_fft, const DoubleArray& window, std::int32_t length) {
    // Z is copied too, keeping its shape, because the inverse reads it after the lock is released.
    const OwnedView spectrum(Z);
    const OwnedView w(window);
    const Interruption interrupt = interruption_without_lock();
    Buffer<double> y;
    {
        const py::gil_scoped_release unlocked;
        y = gabor_istft_rfft(spectrum.view, win_len, hop, n_fft, w.view, length, interrupt);
    }
    // The rebuilt series comes back as a one-dimensional float64 array.
    return array_from_series(std::move(y));
}

// Copies the series, the three float32 arrays and the window, runs the cluster decomposition
// without the lock, and returns gabor_cluster_result_dict's packaging of the result.
py::dict gabor_cluster_decompose_binding(const DoubleArray& x, const FloatArray& centroids, const FloatArray& mu,
                                         const FloatArray& sigma, std::int32_t win_len, std::int32_t hop,
                                         std::int32_t n_fft, const DoubleArray& window, bool use_log_amp,
                                         std::int32_t max_clusters, double trend_freq_thr) {
    const Series series = series_from_array(x);
    // Each of centroids, mu and sigma gets its own owned copy with its own shape.
    const OwnedView c(centroids), m(mu), s(sigma);
    const OwnedView w(window);
    const Interruption interrupt = interruption_without_lock();
    GaborClusterResult r;
    {
        const py::gil_scoped_release unlocked;
        r = gabor_cluster_decompose(series, c.view, m.view, s.view, win_len, hop, n_fft, w.view, use_log_amp,
                                    max_clusters, trend_freq_thr, interrupt);
    }
    return gabor_cluster_result_dict(std::move(r));
}

constexpr const char* kFftDoc = R"(The discrete Fourier transform of a complex series of any length.

Forward: X[k] = sum_j x[j] exp(-2 pi i jk/n); inverse: x[j] = (1/n) sum_k X[k] exp(2 pi i jk/n).
Radix-2 for powers of two, Bluestein's chirp-z convolution otherwise; returns a new array.)";

constexpr const char* kVmdDoc = R"(Variational mode decomposition, as _quorel_native.vmd_decompose computes it.

The same arguments and the same result dict; the forward and inverse transforms are the core
library's FFT instead of NumPy's, so the results agree with that function's to rounding.)";

constexpr const char* kGaborDoc = R"(As the function of the same name in _quorel_native: the same
arguments, checks, messages and results bit for bit.)";

}  // namespace

// Registers five functions. The defaults are inverse False, max_iter 500, seed 42, max_clusters -1
// and trend_freq_thr 0.08; every other argument is required.
void register_spectral(py::module_& m) {
    m.def("fft", &fft_binding, "x"_a, "inverse"_a = false, kFftDoc);
    m.def("vmd_decompose", &vmd_decompose_binding, "y"_a, "alpha"_a, "tau"_a, "K"_a, "DC"_a, "init"_a, "tol"_a,
          "max_iter"_a = 500, "seed"_a = 42, kVmdDoc);
    m.def("gabor_stft_rfft", &gabor_stft_rfft_binding, "x"_a, "win_len"_a, "hop"_a, "n_fft"_a, "window"_a, kGaborDoc);
    m.def("gabor_istft_rfft", &gabor_istft_rfft_binding, "Z"_a, "win_len"_a, "hop"_a, "n_fft"_a, "window"_a,
          "length"_a, kGaborDoc);
    m.def("gabor_cluster_decompose", &gabor_cluster_decompose_binding, "x"_a, "centroids"_a, "mu"_a, "sigma"_a,
          "win_len"_a, "hop"_a, "n_fft"_a, "window"_a, "use_log_amp"_a, "max_clusters"_a = -1,
          "trend_freq_thr"_a = 0.08, kGaborDoc);
}

}  // namespace quorel
