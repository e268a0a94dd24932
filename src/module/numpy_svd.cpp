/*
 * Turns a Matrix into a NumPy array and runs numpy.linalg.svd on it with full_matrices=False. The
 * leading singular triples are then copied into flat LeadingTriples buffers. Entries that are not
 * finite are refused before NumPy sees them, by raising numpy.linalg.LinAlgError. The
 * retaking-lock variant wraps the same call in an interpreter-lock acquisition, for kernels that
 * run with the lock released.
 */
#include "module/numpy_svd.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

// The result is laid out by triple: left holds n blocks of `rows` values and right holds n blocks
// of `cols` values. For example, a 5 x 3 matrix with max_triples 2 gives S of length 3, so n is 2,
// left holds 10 values and right holds 6.
LeadingTriples numpy_leading_triples(Matrix&& x, std::size_t max_triples) {
    const std::size_t rows = x.rows();
    const std::size_t cols = x.cols();
    // LAPACK's SVD does not converge on a matrix holding NaN (NumPy raises this error)
    // and can loop for ever on one holding an infinity, so neither reaches it.
    const std::span<const double> entries = std::as_const(x).values();
    if (!std::all_of(entries.begin(), entries.end(), [](double v) { return std::isfinite(v); })) {
        // The Python error is set with NumPy's own exception type before throwing
        // error_already_set, so the caller sees LinAlgError rather than a C++ exception.
        const py::object error = py::module_::import("numpy.linalg").attr("LinAlgError");
        PyErr_SetString(error.ptr(), "SVD did not converge");
        throw py::error_already_set();
    }
    // take_values moves the matrix's storage into the array, so x must not be read after this
    // line.
    py::array_t<double> matrix = array_from_values(
        std::move(x).take_values(), {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});

    py::object svd = py::module_::import("numpy.linalg").attr("svd");
    const py::tuple factors(svd(matrix, "full_matrices"_a = false));
    // Each factor as a C-contiguous float64 array; NumPy's conversion errors pass through.
    const DoubleArray u_array(factors[0]);
    const DoubleArray s_array(factors[1]);
    const DoubleArray vt_array(factors[2]);
    const auto u = u_array.unchecked<2>();
    const auto s = s_array.unchecked<1>();
    const auto vt = vt_array.unchecked<2>();

    // The shape check comes before any unchecked access, so a result with mismatched shapes is
    // refused rather than read out of range.
    const std::size_t n = std::min(static_cast<std::size_t>(s.shape(0)), max_triples);
    if (static_cast<std::size_t>(u.shape(0)) != rows || static_cast<std::size_t>(u.shape(1)) < n ||
        static_cast<std::size_t>(vt.shape(0)) < n || static_cast<std::size_t>(vt.shape(1)) != cols) {
        throw std::invalid_argument(kFactorShapeMismatch);
    }

    // Every value is written by the loop below.
    LeadingTriples triples;
    triples.singular_values = output_buffer<double>(n);
    triples.left = output_buffer<double>(checked_mul(n, rows));
    triples.right = output_buffer<double>(checked_mul(n, cols));
    // Column i of U is gathered entry by entry, because it is strided in a C-ordered array. Row i
    // of Vt is contiguous, so it is copied whole.
    for (std::size_t i = 0; i < n; ++i) {
        const auto col = static_cast<py::ssize_t>(i);
        triples.singular_values[i] = s(col);
        double* left = triples.left.data() + i * rows;
        for (std::size_t j = 0; j < rows; ++j) left[j] = u(static_cast<py::ssize_t>(j), col);
        std::copy_n(vt.data(col, 0), cols, triples.right.data() + i * cols);
    }
    return triples;
}

LeadingTriples numpy_leading_triples_retaking_lock(Matrix&& x, std::size_t max_triples) {
    // The lock is held until the return, which covers the destruction of every Python object that
    // numpy_leading_triples creates.
    const py::gil_scoped_acquire lock;
    return numpy_leading_triples(std::move(x), max_triples);
}

}  // namespace quorel
