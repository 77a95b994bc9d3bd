#pragma once

#include <pybind11/pybind11.h>

namespace Python {

namespace py = pybind11;

// Makes, once at import, what InSlices starts its thread with.
void prepare_list_release();

// A Python list a long call fills, as Calls::ReleaseOnInterrupt hands it over when interrupted:
// freeing millions of Python objects takes seconds, in which the call would not answer. The list,
// which only the caller holds and whose items are set from the first on, goes to the one thread
// that frees such lists a slice at a time, offering the interpreter lock between slices: the
// caller goes on at once. Freed here when no thread can start, or what exceeds a few million
// items waiting already.
struct InSlices {
    void operator()(py::object&& list) const noexcept;
};

}  // namespace Python
