#pragma once

#include <exception>

#include <pybind11/pybind11.h>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"

namespace Python {

namespace py = pybind11;

// Hands `list` (moved from), a list only the caller holds whose items are set from the first one
// on, to the one thread of the interpreter that frees such lists, oldest first, a slice of items
// at a time, and offers the interpreter lock after each slice: the caller's thread goes on at
// once, at nearly full speed. Freed here when no thread can start, or when a few million items
// wait already.
void release_in_slices(py::object&& list) noexcept;

// Makes, once at import, what release_in_slices starts its thread with.
void prepare_list_release();

// Held next to a Python list a long call fills. When Ctrl-C (or a cancel) ends the call, the
// items made so far are released in slices instead of by the unwinding: freeing millions of
// Python objects takes seconds, in which the interrupted call would not answer. Smaller lists,
// which are not even watched, and exceptions other than an interruption are freed as usual.
class ReleaseListOnInterrupt {
  public:
    explicit ReleaseListOnInterrupt(py::object& held)
        : held_(held),
          exceptions_(PyList_GET_SIZE(held.ptr()) < large ? -1 : std::uncaught_exceptions()) {}
    ReleaseListOnInterrupt(ReleaseListOnInterrupt const&) = delete;
    ReleaseListOnInterrupt& operator=(ReleaseListOnInterrupt const&) = delete;

    ~ReleaseListOnInterrupt() {
        if (exceptions_ < 0 || std::uncaught_exceptions() <= exceptions_ ||
            !Calls::Poll::cancelled() || !held_)
            return;
        release_in_slices(std::move(held_));
    }

  private:
    static constexpr Py_ssize_t large = Calls::ReleaseWorker::large;

    py::object& held_;
    // -1 for a list too small to hand over.
    int exceptions_;
};

}  // namespace Python
