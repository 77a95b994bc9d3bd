#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace Python {

namespace py = pybind11;

// Hands `list`, which only the caller holds and whose items are set from the first on, to the one
// thread that frees such lists a slice at a time, offering the interpreter lock between slices:
// the caller goes on at once. Freed here when no thread can start, or what exceeds a few million
// items waiting already.
void release_in_slices(py::object&& list) noexcept;

// Makes, once at import, what release_in_slices starts its thread with.
void prepare_list_release();

// A Python list a long call fills, as Calls::ReleaseOnInterrupt hands it over when interrupted:
// freeing millions of Python objects takes seconds, in which the call would not answer.
struct InSlices {
    void operator()(py::object&& list) const noexcept { release_in_slices(std::move(list)); }
};

}  // namespace Python
