// Vectors for large results that are written once and handed to the caller.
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
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBlock) return std::allocator<T>().allocate(n);
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (rounded < bytes) throw std::bad_alloc();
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

// A buffer of n elements whose values are unspecified until written; for results
// the kernel fills completely. An impossible size throws std::bad_alloc.
template <class T>
Buffer<T> output_buffer(std::size_t n) {
    if (n > Buffer<T>().max_size()) throw std::bad_alloc();
    return Buffer<T>(n);
}

// A zero-filled buffer of n elements.
template <class T>
Buffer<T> zero_buffer(std::size_t n) {
    if (n > Buffer<T>().max_size()) throw std::bad_alloc();
    return Buffer<T>(n, T{});
}

}  // namespace quorel
