// Binding of the variational mode decomposition.
#include <cstdint>

#include "kernels/vmd.hpp"
#include "module/bindings.hpp"
#include "module/intake.hpp"
#include "module/numpy_fft.hpp"
#include "module/results.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// numpy_fft and numpy_ifft are handed to the kernel as its transforms, so VMD's spectra come from
// NumPy itself. K, DC and init are passed as 32-bit integers.
py::dict vmd_decompose_binding(const DoubleArray& y, double alpha, double tau, std::int32_t K, std::int32_t DC,
                               std::int32_t init, double tol, std::int32_t max_iter, std::uint32_t seed) {
    return vmd_result_dict(
        vmd_decompose(series_view(y), alpha, tau, K, DC, init, tol, max_iter, seed, numpy_fft, numpy_ifft, python_interruption()));
}

}  // namespace

void register_vmd_decompose(py::module_& m) {
    // Only max_iter (500) and seed (42) have defaults; every other argument must be given.
    m.def("vmd_decompose", &vmd_decompose_binding, "y"_a, "alpha"_a, "tau"_a, "K"_a, "DC"_a, "init"_a, "tol"_a,
          "max_iter"_a = 500, "seed"_a = 42);
}

}  // namespace quorel
