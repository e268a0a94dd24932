// Binding of Lloyd's k-means iterations (the Gabor method's clustering of spectrogram cells).
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core_module/bindings.hpp"
#include "kernels/kmeans.hpp"
#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Both arrays must be 2-D with equal column counts d. Points are m × d and centroids k × d. No
// check is made here on k or m.
py::tuple kmeans_lloyd_binding(const DoubleArray& points, const DoubleArray& centroids, std::int64_t max_iter) {
    if (points.ndim() != 2 || centroids.ndim() != 2 || points.shape(1) != centroids.shape(1)) {
        throw std::invalid_argument("points and centroids must be two-dimensional with the same number of columns.");
    }
    const auto d = static_cast<std::size_t>(points.shape(1));
    const auto k = static_cast<py::ssize_t>(centroids.shape(0));
    // Copies: another thread may change the caller's arrays while the kernel runs.
    const Series values(points.data(), points.data() + points.size());
    std::vector<double> start(centroids.data(), centroids.data() + centroids.size());
    const Interruption interrupt = interruption_without_lock();
    KmeansResult r;
    {
        const py::gil_scoped_release unlocked;
        r = kmeans_lloyd(values, d, std::move(start), max_iter, interrupt);
    }
    // The final centroids are copied into a newly allocated output buffer, which array_from_values
    // then shapes (k, d). The memcpy is skipped when there are no centroids.
    Buffer<double> moved = output_buffer<double>(r.centroids.size());
    if (!moved.empty()) std::memcpy(moved.data(), r.centroids.data(), moved.size() * sizeof(double));
    const auto m = static_cast<py::ssize_t>(r.labels.size());
    // Returns a tuple (centroids, labels, iterations), with labels as a flat int64 array of one
    // label per point.
    return py::make_tuple(array_from_values(std::move(moved), {k, static_cast<py::ssize_t>(d)}),
                          array_from_values<std::int64_t>(std::move(r.labels), {m}), r.iterations);
}

constexpr const char* kKmeansDoc = R"(Lloyd's iterations of k-means from the given centroids.

points (m, d) and centroids (k, d), float64. Returns (centroids, labels, iterations): the final
centroids, each point's nearest centroid (int64; ties to the lower index) and the iterations
run, at most max_iter, fewer once no label changes. A centroid that loses all its points keeps
its place. The same operations in the same order as quorel._kmeans's NumPy loop: the same bits.)";

}  // namespace

void register_kmeans(py::module_& m) {
    m.def("kmeans_lloyd", &kmeans_lloyd_binding, "points"_a, "centroids"_a, "max_iter"_a, kKmeansDoc);
}

}  // namespace quorel
