// Array intake and result packaging shared by every binding: converted NumPy
// arguments in, native values to the kernels, new NumPy arrays and dicts out.
//
// Caller memory. A kernel reads a caller's array in place only while no Python code can
// run: a conversion that calls `__index__`, `__float__` or a sequence's items may resize
// the array and free the memory a view points into. pybind11 converts every declared
// argument before a binding's body runs, and array arguments are taken from the array
// object afterwards, so those conversions are harmless; what remains are the deferred
// conversions of optional scalars (OptionalArg), which run inside a kernel. A kernel
// that converts one after it has started reading a caller's array either finishes
// reading that array first (ma_baseline_decompose reads the series in its first pass)
// or works on a copy taken before the conversion (SeriesInput below; SSA and MSSA copy
// their input into the trajectory matrix and keep that copy). The same holds for the
// NumPy calls some kernels make (VMD's FFT reads only its own buffers; SSA's SVD comes
// after its copy). Read-only kernels otherwise take a std::span view (series_view,
// view_of). Interruption polls (python_interruption) run the interpreter's signal
// handlers; a handler that frees the caller's array in the middle of a call is outside
// what this rule covers.
//
// Alignment. Arrays reach the kernels as typed pointers, so an argument whose data is
// not aligned for its element type (a view at an odd byte offset into a buffer) is
// copied into a fresh aligned array during conversion, like one of another dtype.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"
#include "linalg/nd_view.hpp"
#include "linalg/optional_arg.hpp"

namespace quorel {

namespace py = pybind11;

// Argument types: the binding layer casts any numeric input to an aligned C-contiguous
// array of the element type, without a copy when the caller's array already is one.
// (NumPy copies on NPY_ARRAY_ALIGNED, which pybind11 passes on but has no name for.)
inline constexpr int kIntakeFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using DoubleArray = py::array_t<double, kIntakeFlags>;
using FloatArray = py::array_t<float, kIntakeFlags>;
using Complex64Array = py::array_t<std::complex<float>, kIntakeFlags>;

// A one-dimensional series copied out of y; any other number of dimensions fails
// with "Input series must be a 1D float64 array.".
Series series_from_array(const DoubleArray& y);

// A read-only view of a one-dimensional series, for kernels that only read their
// input; the array stays alive and unchanged for the call. Same check and message as
// series_from_array.
std::span<const double> series_view(const DoubleArray& y);

// The series a kernel reads: a view of y when no Python code runs while the kernel reads
// it, or, when `converts_later` (the kernel converts an optional argument after it has
// started reading), a copy of y taken now. Same check and message as series_from_array.
class SeriesInput {
public:
    SeriesInput(const DoubleArray& y, bool converts_later);
    std::span<const double> values() const { return view_; }

private:
    Series owned_;
    std::span<const double> view_;
};

// A view of an argument array for kernels that check its dimensions themselves.
template <class T, int Flags>
NdView<T> view_of(const py::array_t<T, Flags>& array) {
    NdView<T> view;
    view.data = array.data();
    view.shape.reserve(static_cast<std::size_t>(array.ndim()));
    for (py::ssize_t d = 0; d < array.ndim(); ++d) view.shape.push_back(static_cast<std::size_t>(array.shape(d)));
    return view;
}

// The one packaging path of results: a new C-contiguous array of the given shape that
// takes over the storage of values (no copy), which must hold exactly the product of the
// extents in elements of the array. Element is the value type itself, or std::complex of
// it for values that hold real and imaginary parts in turn (complex<T> has that layout).
// Results are Buffers and nothing else.
template <class Element = double, class T>
py::array_t<Element> array_from_values(Buffer<T>&& values, const std::vector<py::ssize_t>& shape) {
    static_assert(std::is_same_v<Element, T> || std::is_same_v<Element, std::complex<T>>);
    using Values = Buffer<T>;
    if (values.empty()) return py::array_t<Element>(shape);
    auto owned = std::make_unique<Values>(std::move(values));
    auto* data = reinterpret_cast<Element*>(owned->data());
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<Values*>(p); });
    owned.release();
    return py::array_t<Element>(shape, data, owner);
}

// A new one-dimensional float64 array that takes over the storage of s (no copy).
inline py::array_t<double> array_from_series(Series&& s) {
    const auto n = static_cast<py::ssize_t>(s.size());
    return array_from_values(std::move(s), {n});
}

// A result dict that starts with "trend", "season" and "residual", each a new array of
// the given shape taking over its values; the caller adds the remaining keys.
inline py::dict trend_season_residual(Series&& trend, Series&& season, Series&& residual,
                                      const std::vector<py::ssize_t>& shape) {
    py::dict result;
    result["trend"] = array_from_values(std::move(trend), shape);
    result["season"] = array_from_values(std::move(season), shape);
    result["residual"] = array_from_values(std::move(residual), shape);
    return result;
}

// The same for one-dimensional series.
inline py::dict trend_season_residual(Series&& trend, Series&& season, Series&& residual) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(trend.size())};
    return trend_season_residual(std::move(trend), std::move(season), std::move(residual), shape);
}

// Optional scalars: absent for None, otherwise converted by the int32 or double rule
// when the kernel reads them; a refused value raises the binding layer's cast error.
OptionalArg<std::int32_t> optional_int(const py::object& value);
OptionalArg<double> optional_double(const py::object& value);

// Lets the interpreter's signal handlers run from inside long kernels: a pending
// Ctrl-C ends the call with KeyboardInterrupt (the handler's exception, whatever it is).
// The kernels run with the GIL held, so the poll may call into Python.
Interruption python_interruption();

// The same for kernels that run with the interpreter lock released: on the main thread,
// where the interpreter delivers signals, each poll takes the lock back just long enough to
// run the handlers; on other threads it never polls (their caller stops between calls).
Interruption interruption_without_lock();

// Python lists of native numbers.
py::list list_from(const std::vector<std::int32_t>& values);
py::list list_from(std::span<const double> values);

}  // namespace quorel
