// Owned native vectors shared by every kernel, and size arithmetic that cannot overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace quorel {

// One series of doubles, sample i in time order. Always owned, never a view.
using Series = std::vector<double>;

// a * b for element counts. An overflowing product is a request no machine can
// satisfy, so it is reported like any other failed allocation.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw std::bad_alloc();
    return product;
}

inline std::size_t checked_add(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw std::bad_alloc();
    return sum;
}

// A zero-filled vector of n elements. Requests beyond what the allocator can ever
// provide throw std::bad_alloc (MemoryError in Python) rather than std::length_error.
template <class T>
std::vector<T> zeros(std::size_t n) {
    if (n > std::vector<T>().max_size()) throw std::bad_alloc();
    return std::vector<T>(n);
}

}  // namespace quorel
