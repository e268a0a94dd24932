// An optional scalar argument whose conversion is deferred until a kernel asks for it.
#pragma once

#include <functional>
#include <utility>

namespace quorel {

// Absent (the caller passed None) or present with a conversion that runs when the
// kernel reads the value. Kernels convert at a fixed point of their algorithm, so a
// value that cannot be converted is reported there and not before.
template <class T>
class OptionalArg {
public:
    OptionalArg() = default;
    explicit OptionalArg(std::function<T()> convert) : convert_(std::move(convert)) {}

    bool present() const { return static_cast<bool>(convert_); }
    T value() const { return convert_(); }

private:
    std::function<T()> convert_;
};

}  // namespace quorel
