// Cancellation of long native loops from outside, without tying the kernels to Python.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace quorel {

// Loops that can run for seconds (direct transforms, iterations) call check() after
// each unit of work: one bin, one frame, one iteration. At most once per poll interval
// check() runs the poll it was given, which abandons the call by throwing; the binding
// layer's poll throws when the interpreter has a pending signal (Ctrl-C), so the call
// ends in KeyboardInterrupt. Kernels hold all their state in owning objects, so the
// unwinding frees everything and no result is half-built. A default-constructed
// Interruption never polls (C++ callers and tests).
class Interruption {
public:
    using Poll = std::function<void()>;
    static constexpr std::chrono::milliseconds kPollInterval{5};

    Interruption() = default;
    explicit Interruption(Poll poll) : poll_(std::move(poll)), last_(Clock::now()) {}

    void check() const {
        if (!poll_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kPollInterval) return;
        last_ = now;
        poll_();
    }

private:
    using Clock = std::chrono::steady_clock;
    Poll poll_;
    mutable Clock::time_point last_{};
};

}  // namespace quorel
