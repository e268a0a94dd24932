#include "module/intake.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorel {

Series series_from_array(const DoubleArray& y) {
    if (y.ndim() != 1) throw std::invalid_argument("Input series must be a 1D float64 array.");
    const auto n = static_cast<std::size_t>(y.shape(0));
    Series s = zeros<double>(n);
    if (n > 0) std::memcpy(s.data(), y.data(), n * sizeof(double));
    return s;
}

py::array_t<double> array_from_values(std::vector<double>&& values, const std::vector<py::ssize_t>& shape) {
    if (values.empty()) return py::array_t<double>(shape);
    // The array owns the vector through a capsule, so the values are not copied.
    auto owned = std::make_unique<std::vector<double>>(std::move(values));
    double* data = owned->data();
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<double>*>(p); });
    owned.release();
    return py::array_t<double>(shape, data, owner);
}

py::array_t<double> array_from_series(Series&& s) {
    const auto n = static_cast<py::ssize_t>(s.size());
    return array_from_values(std::move(s), {n});
}

OptionalArg<std::int32_t> optional_int(const py::object& value) {
    if (value.is_none()) return {};
    return OptionalArg<std::int32_t>([value] { return value.cast<std::int32_t>(); });
}

OptionalArg<double> optional_double(const py::object& value) {
    if (value.is_none()) return {};
    return OptionalArg<double>([value] { return value.cast<double>(); });
}

py::list list_from(const std::vector<std::int32_t>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

py::list list_from(const std::vector<double>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
    return out;
}

}  // namespace quorel
