// The owned vectors of the native core, and size arithmetic that cannot overflow.
//
// Buffer<T> is the one owning type for series and results: everything a kernel hands to
// the binding layer, or receives from it, lives in one. Its elements are not zero-filled
// on construction or resize, so a buffer is made either by zero_buffer (values start at
// zero) or by output_buffer (the code that follows writes every element before reading
// any). Plain std::vector stays for small scratch that never leaves a kernel; `zeros`
// makes it.
#pragma once

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quorel {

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

// Allocates blocks of 1 MiB and more on 2 MiB boundaries and advises the kernel to
// back them with transparent huge pages. A fresh result of 10^6 doubles then costs
// a handful of page faults instead of two thousand, which otherwise dominate the
// time of the linear-time kernels. Smaller blocks use the ordinary allocator. Where
// the system has no such advice (MADV_HUGEPAGE is Linux's), large blocks are only
// aligned.
template <class T>
class LargePageAllocator {
public:
    using value_type = T;

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = checked_mul(n, sizeof(T));
        if (bytes < kLargeBlock) return std::allocator<T>().allocate(n);
        const std::size_t rounded = checked_add(bytes, kHugePage - 1) / kHugePage * kHugePage;
        void* p = ::operator new(rounded, std::align_val_t{kHugePage});
#ifdef MADV_HUGEPAGE
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlock) {
            std::allocator<T>().deallocate(p, n);
        } else {
            ::operator delete(p, std::align_val_t{kHugePage});
        }
    }

    // Elements are default-initialised: a buffer that the kernel overwrites in full
    // is not zero-filled first. zero_buffer asks for zeros explicitly.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }

private:
    static constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
};

template <class T>
using Buffer = std::vector<T, LargePageAllocator<T>>;

// One series of doubles, sample i in time order. Always owned, never a view. The name
// marks the role; the type is Buffer<double>, which other vectors of doubles spell out.
using Series = Buffer<double>;

namespace detail {

// Requests beyond what the allocator can ever provide throw std::bad_alloc (MemoryError
// in Python) rather than std::length_error.
template <class Vector>
void require_size(std::size_t n) {
    if (n > Vector().max_size()) throw std::bad_alloc();
}

}  // namespace detail

// A buffer of n elements whose values are unspecified until written; for results
// the kernel fills completely.
template <class T>
Buffer<T> output_buffer(std::size_t n) {
    detail::require_size<Buffer<T>>(n);
    return Buffer<T>(n);
}

// A zero-filled buffer of n elements.
template <class T>
Buffer<T> zero_buffer(std::size_t n) {
    detail::require_size<Buffer<T>>(n);
    return Buffer<T>(n, T{});
}

// A zero-filled std::vector of n elements, for a kernel's own scratch.
template <class T>
std::vector<T> zeros(std::size_t n) {
    detail::require_size<std::vector<T>>(n);
    return std::vector<T>(n);
}

}  // namespace quorel
