#include "python/calls/list_release.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <utility>

#include <pybind11/eval.h>

#include "python/calls/interpreter_exit.h"
#include "runtime/calls/cancel.h"

namespace Python {

namespace {

// About a millisecond of freeing, well inside the interpreter's switch interval (5 ms).
constexpr Py_ssize_t slice = 4096;

// A few hundred megabytes, with the list being made: Ctrl-C after Ctrl-C on calls that build
// lists faster than one thread frees them would otherwise grow the process without bound.
constexpr Py_ssize_t most_waiting = Py_ssize_t{1} << 21;

// The items are set in order: the first empty slot ends them.
Py_ssize_t items_set(PyObject* list) {
    Py_ssize_t low = 0;
    Py_ssize_t high = PyList_GET_SIZE(list);
    while (low < high) {
        const Py_ssize_t middle = low + (high - low) / 2;
        if (PyList_GET_ITEM(list, middle) != nullptr)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The releasing thread's loop is Python code, so that it gives the interpreter lock up between
// slices and a thread ended at exit has none of our frames on its stack. Made at import: Python
// code run while a Ctrl-C is pending would raise it there. Used with the interpreter lock held.
struct Starter {
    py::object start_new_thread;
    py::object loop;
    py::object step;
    std::deque<py::object> lists;
    Py_ssize_t items = 0;
    // A forked child has no releasing thread.
    bool running = false;
    std::uint32_t generation = 0;
};

// Never destroyed: the interpreter may be gone when the process destroys its statics.
Starter* starter = nullptr;

// Frees the items of `list` from the end down to `end`.
void free_items_down_to(PyObject* list, Py_ssize_t end) {
    for (Py_ssize_t left = PyList_GET_SIZE(list); left > end;) {
        --left;
        PyObject* const item = PyList_GET_ITEM(list, left);
        PyList_SET_ITEM(list, left, nullptr);
        Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list), left);
        Py_XDECREF(item);
    }
}

// Frees `count` of the waiting items (all, if fewer wait), the oldest list's first.
void free_waiting(Py_ssize_t count) {
    Starter& waiting = *starter;
    while (count > 0 && !waiting.lists.empty()) {
        PyObject* const list = waiting.lists.front().ptr();
        const Py_ssize_t size = PyList_GET_SIZE(list);
        const Py_ssize_t end = size > count ? size - count : 0;
        waiting.items -= size - end;
        count -= size - end;
        free_items_down_to(list, end);
        if (end == 0) waiting.lists.pop_front();
    }
}

// One slice; false once nothing waits, ending the thread.
bool release_step() {
    if (starter->lists.empty()) {
        starter->running = false;
        return false;
    }
    free_waiting(slice);
    return true;
}

}  // namespace

void InSlices::operator()(py::object&& list) const noexcept {
    py::object held = std::move(list);
    PyObject* const items = held.ptr();
    // Shrunk by another thread a slice at a time, it is never found by Python code.
    PyObject_GC_UnTrack(items);
    // The empty slots at the end are not items: the list ends where its items do.
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(items), items_set(items));
    if (starter == nullptr || interpreter_finalizing()) return;
    Starter& waiting = *starter;
    // Whole: make_room kept it within the bound, with what waits, as it grew.
    const Py_ssize_t count = PyList_GET_SIZE(items);
    if (count == 0) return;
    try {
        waiting.lists.push_back(std::move(held));
        waiting.items += count;
        const std::uint32_t generation = Calls::fork_generation();
        if (waiting.running && waiting.generation == generation) return;
        waiting.running = true;
        waiting.generation = generation;
        starter->start_new_thread(starter->loop, py::make_tuple(starter->step));
        return;
    } catch (std::exception const&) {
        // py::error_already_set among them.
    }
    // No thread: what waits is freed here, as it would have been without one.
    waiting.running = false;
    waiting.items = 0;
    const std::deque<py::object> lists = std::move(waiting.lists);
    waiting.lists.clear();
}

void make_room(Py_ssize_t made, Py_ssize_t adding) noexcept {
    if (starter == nullptr || starter->items == 0) [[likely]]
        return;
    free_waiting(std::min(adding, starter->items + made + adding - most_waiting));
}

void prepare_list_release() {
    if (starter != nullptr) return;
    py::dict scope;
    // Each slice ends with the lock offered to the threads that wait for it.
    py::exec("from time import sleep\ndef release(step):\n    while step():\n        sleep(0)\n",
             scope);
    starter = new Starter{py::module_::import("_thread").attr("start_new_thread"),
                          scope["release"],
                          py::cpp_function(release_step),
                          {},
                          0,
                          false,
                          0};
}

}  // namespace Python
