// Bindings of the Gabor transforms and the Gabor cluster decomposition.
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/gabor_cluster.hpp"
#include "kernels/gabor_stft.hpp"
#include "module/bindings.hpp"
#include "module/intake.hpp"
#include "module/results.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The spectrum's values move into a 2-D complex64 array with frames on the first axis and bins on
// the second.
py::array_t<std::complex<float>> gabor_stft_rfft_binding(const DoubleArray& x, std::int32_t win_len,
                                                         std::int32_t hop, std::int32_t n_fft,
                                                         const DoubleArray& window) {
    // The interruption hook from python_interruption() is passed with the kernel's inputs.
    Spectrum spectrum = gabor_stft_rfft(series_view(x), win_len, hop, n_fft, view_of(window), python_interruption());
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(spectrum.n_frames),
                                         static_cast<py::ssize_t>(spectrum.n_bins)};
    return array_from_values<std::complex<float>>(std::move(spectrum.values), shape);
}

// Z must convert to a complex64 array. `length` is passed through to the kernel, and the output is
// a 1-D float64 array.
py::array_t<double> gabor_istft_rfft_binding(const Complex64Array& Z, std::int32_t win_len, std::int32_t hop,
                                             std::int32_t n_fft, const DoubleArray& window,
                                             std::int32_t length) {
    return array_from_series(
        gabor_istft_rfft(view_of(Z), win_len, hop, n_fft, view_of(window), length, python_interruption()));
}

// The centroids, mu and sigma arrays are taken as float arrays and the series x as float64. The
// kernel's result moves into the dict built by gabor_cluster_result_dict.
py::dict gabor_cluster_decompose_binding(const DoubleArray& x, const FloatArray& centroids, const FloatArray& mu,
                                         const FloatArray& sigma, std::int32_t win_len, std::int32_t hop,
                                         std::int32_t n_fft, const DoubleArray& window, bool use_log_amp,
                                         std::int32_t max_clusters, double trend_freq_thr) {
    GaborClusterResult r = gabor_cluster_decompose(series_view(x), view_of(centroids), view_of(mu), view_of(sigma), win_len,
                                                   hop, n_fft, view_of(window), use_log_amp, max_clusters,
                                                   trend_freq_thr, python_interruption());
    return gabor_cluster_result_dict(std::move(r));
}

}  // namespace

void register_gabor_stft_rfft(py::module_& m) {
    // The Python keyword names match the binding's parameters, including the capital Z of the
    // inverse transform.
    m.def("gabor_stft_rfft", &gabor_stft_rfft_binding, "x"_a, "win_len"_a, "hop"_a, "n_fft"_a, "window"_a);
}

void register_gabor_istft_rfft(py::module_& m) {
    m.def("gabor_istft_rfft", &gabor_istft_rfft_binding, "Z"_a, "win_len"_a, "hop"_a, "n_fft"_a, "window"_a,
          "length"_a);
}

void register_gabor_cluster_decompose(py::module_& m) {
    // Only max_clusters and trend_freq_thr have defaults. The default max_clusters of -1 is passed
    // to the kernel unchanged.
    m.def("gabor_cluster_decompose", &gabor_cluster_decompose_binding, "x"_a, "centroids"_a, "mu"_a, "sigma"_a,
          "win_len"_a, "hop"_a, "n_fft"_a, "window"_a, "use_log_amp"_a, "max_clusters"_a = -1,
          "trend_freq_thr"_a = 0.08);
}

}  // namespace quorel
