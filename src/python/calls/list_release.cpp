#include "python/calls/list_release.h"

#include <utility>

#include <pybind11/eval.h>

#include "python/calls/interpreter_exit.h"

namespace Python {

namespace {

// About a millisecond of freeing, well inside the interpreter's switch interval (5 ms).
constexpr Py_ssize_t slice = 4096;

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

// What starts the releasing thread: `_thread.start_new_thread` and the loop it runs. The loop runs
// as Python code, so that it gives the interpreter lock up between two slices, and a thread the
// interpreter ends at exit has none of our frames on its stack. Made at import: running Python code
// while a Ctrl-C is pending would raise it there.
struct Starter {
    py::object start_new_thread;
    py::object loop;
};

// Never destroyed: the interpreter may be gone when the process destroys its statics.
Starter* starter = nullptr;

}  // namespace

void release_in_slices(py::object&& list) noexcept {
    py::object held = std::move(list);
    PyObject* const items = held.ptr();
    // The empty slots at the end are not items: the list ends where its items do.
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(items), items_set(items));
    if (starter == nullptr || interpreter_finalizing()) return;
    try {
        // Frees the last items, the list once they are all gone; false then.
        py::cpp_function step([held = std::move(held)]() mutable {
            Py_ssize_t left = PyList_GET_SIZE(held.ptr());
            const Py_ssize_t end = left > slice ? left - slice : 0;
            while (left > end) {
                --left;
                PyObject* const item = PyList_GET_ITEM(held.ptr(), left);
                PyList_SET_ITEM(held.ptr(), left, nullptr);
                Py_SET_SIZE(reinterpret_cast<PyVarObject*>(held.ptr()), left);
                Py_XDECREF(item);
            }
            if (left != 0) return true;
            held = py::object();
            return false;
        });
        starter->start_new_thread(starter->loop, py::make_tuple(step));
    } catch (py::error_already_set const&) {
        // No thread: the list is freed here, as it would have been without one.
    } catch (std::exception const&) {
    }
}

void prepare_list_release() {
    if (starter != nullptr) return;
    py::dict scope;
    // Each slice ends with the lock offered to the threads that wait for it.
    py::exec("from time import sleep\ndef release(step):\n    while step():\n        sleep(0)\n",
             scope);
    starter =
        new Starter{py::module_::import("_thread").attr("start_new_thread"), scope["release"]};
}

}  // namespace Python
