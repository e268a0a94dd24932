// Readiness words: a process that fills shared memory for workers in other processes sets
// one word per piece once the piece is written, and the workers wait for that word. The
// store releases and the load acquires, so a worker that sees the word also sees every
// value written before it, on any processor.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "batch_module/arrays.hpp"
#include "batch_module/bindings.hpp"
#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// A word shared between processes must not depend on a lock held in one process's memory.
static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free);

std::int64_t& word_at(const py::array& words, std::int64_t index, bool for_writing) {
    if (!is_flat_array_of<std::int64_t>(words, for_writing)) {
        throw std::invalid_argument(std::string("words must be a one-dimensional, C-contiguous, aligned") +
                                    (for_writing ? " and writeable" : "") + " int64 array.");
    }
    if (index < 0 || index >= words.shape(0)) {
        throw std::out_of_range("index " + std::to_string(index) + " is outside words of length " +
                                std::to_string(words.shape(0)) + ".");
    }
    auto* data = static_cast<std::int64_t*>(const_cast<void*>(words.data()));
    if (reinterpret_cast<std::uintptr_t>(data + index) % std::atomic_ref<std::int64_t>::required_alignment != 0) {
        throw std::invalid_argument("words must be aligned for atomic access.");
    }
    return data[index];
}

void publish(const py::array& words, std::int64_t index, std::int64_t value) {
    std::atomic_ref<std::int64_t>(word_at(words, index, true)).store(value, std::memory_order_release);
}

std::int64_t published(const py::array& words, std::int64_t index) {
    return std::atomic_ref<std::int64_t>(word_at(words, index, false)).load(std::memory_order_acquire);
}

constexpr const char* kPublishDoc = R"(Set words[index] to value, after every write this process made before it.

A process that reads the word with published() and sees value also sees those writes,
whichever processor either runs on: words in shared memory tell workers in other
processes that the values they are to read are in place.)";

constexpr const char* kPublishedDoc = R"(The value of words[index], with every write made before it was published.)";

}  // namespace

void bind_ready(py::module_& m) {
    m.def("publish", &publish, "words"_a, "index"_a, "value"_a, kPublishDoc);
    m.def("published", &published, "words"_a, "index"_a, kPublishedDoc);
}

}  // namespace quorel
