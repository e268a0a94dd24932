// A read-only view of a C-contiguous array as the binding layer hands it over.
#pragma once

#include <cstddef>
#include <vector>

namespace quorel {

// The values and the extent of every axis; kernels check the number of dimensions and
// the extents themselves, in their own order.
template <class T>
struct NdView {
    const T* data = nullptr;
    std::vector<std::size_t> shape;

    std::size_t ndim() const { return shape.size(); }
};

}  // namespace quorel
