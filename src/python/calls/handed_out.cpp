#include "python/calls/handed_out.h"

#include "python/calls/list_release.h"
#include "runtime/calls/cancel.h"

namespace Python {

namespace {

// Items per check, and per slice of the release at the end: a few tens of microseconds.
constexpr Py_ssize_t batch = 4096;

// Drops the item at `i` if `list` alone holds it, the last item taking its place.
bool drop_if_alone(PyObject* list, Py_ssize_t i) {
    PyObject* const item = PyList_GET_ITEM(list, i);
    if (Py_REFCNT(item) != 1) return false;
    const Py_ssize_t last = PyList_GET_SIZE(list) - 1;
    PyList_SET_ITEM(list, i, PyList_GET_ITEM(list, last));
    PyList_SET_ITEM(list, last, nullptr);
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list), last);
    Py_DECREF(item);
    return true;
}

}  // namespace

HandedOut::~HandedOut() {
    if (held_ && PyList_GET_SIZE(held_.ptr()) > batch) InSlices{}(std::move(held_));
}

py::object HandedOut::keep(py::object item) {
    if (!held_) {
        PyObject* const list = PyList_New(0);
        if (list == nullptr) {
            PyErr_Clear();  // not held: its consumer frees it, as it would without this
            return item;
        }
        // Private: no handler walking gc.get_objects() changes it.
        PyObject_GC_UnTrack(list);
        held_ = py::reinterpret_steal<py::object>(list);
    }
    // A loop that takes the items one at a time still holds the last one only: the one before is
    // let go at once, and its memory goes to the next item as it would without this.
    if (const Py_ssize_t size = PyList_GET_SIZE(held_.ptr()); size >= 2)
        drop_if_alone(held_.ptr(), size - 2);
    if (PyList_Append(held_.ptr(), item.ptr()) != 0) {
        PyErr_Clear();
        return item;
    }
    if (++unchecked_ == batch) {
        unchecked_ = 0;
        check();
    }
    return item;
}

void HandedOut::check() {
    PyObject* const list = held_.ptr();
    // What the consumer kept waits with what waits already for the releasing thread, in bounds.
    make_room(PyList_GET_SIZE(list), batch);
    // The newest items from the last, so that an item moved into a hole was checked already.
    const Py_ssize_t size = PyList_GET_SIZE(list);
    for (Py_ssize_t i = size - 1; i >= 0 && i >= size - batch; --i) drop_if_alone(list, i);
    // As many of the others, in turn.
    for (Py_ssize_t k = 0; k < batch && PyList_GET_SIZE(list) > 0; ++k) {
        if (next_older_ >= PyList_GET_SIZE(list)) next_older_ = 0;
        if (!drop_if_alone(list, next_older_)) ++next_older_;
    }
}

void HandedOut::finish() {
    if (!held_) return;
    PyObject* const list = held_.ptr();
    for (Py_ssize_t left = PyList_GET_SIZE(list); left > 0;) {
        Calls::Poll::now();
        for (const Py_ssize_t end = left > batch ? left - batch : 0; left > end;) {
            --left;
            PyObject* const item = PyList_GET_ITEM(list, left);
            PyList_SET_ITEM(list, left, nullptr);
            Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list), left);
            Py_DECREF(item);
        }
    }
    held_ = py::object();
}

}  // namespace Python
