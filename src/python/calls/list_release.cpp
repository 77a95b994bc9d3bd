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

// A few hundred megabytes: Ctrl-C after Ctrl-C on calls that build lists faster than one thread
// frees them would otherwise grow the process without bound.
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

// One slice of the oldest list; false once nothing waits, ending the thread.
bool release_step() {
    Starter& waiting = *starter;
    if (waiting.lists.empty()) {
        waiting.running = false;
        return false;
    }
    PyObject* const list = waiting.lists.front().ptr();
    const Py_ssize_t size = PyList_GET_SIZE(list);
    const Py_ssize_t end = size > slice ? size - slice : 0;
    waiting.items -= size - end;
    free_items_down_to(list, end);
    if (end == 0) waiting.lists.pop_front();
    return true;
}

}  // namespace

void InSlices::operator()(py::object&& list) const noexcept {
    py::object held = std::move(list);
    PyObject* const items = held.ptr();
    // The empty slots at the end are not items: the list ends where its items do.
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(items), items_set(items));
    if (starter == nullptr || interpreter_finalizing()) return;
    Starter& waiting = *starter;
    // A list alone goes whole, so that the Ctrl-C that cut it is answered at once.
    if (waiting.items > 0)
        free_items_down_to(items, std::max<Py_ssize_t>(0, most_waiting - waiting.items));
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
