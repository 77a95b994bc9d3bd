#pragma once

#include <pybind11/pybind11.h>

namespace Python {

namespace py = pybind11;

// Makes, once at import, what InSlices starts its thread with.
void prepare_list_release();

// A Python list a long call fills, as Calls::ReleaseOnInterrupt hands it over when interrupted:
// freeing millions of Python objects takes seconds, in which the call would not answer. The list,
// which only the caller holds and whose items are set from the first on, goes whole to the one
// thread that frees such lists a slice at a time, offering the interpreter lock between slices:
// the caller goes on at once. Freed here when no thread can start.
struct InSlices {
    void operator()(py::object&& list) const noexcept;
};

// Called by a call that fills a list, before each batch of `adding` items, `made` in it already:
// frees what of the waiting items would take them and the list past a few million, at most
// `adding`. The next long call holds the interpreter lock, which the releasing thread then rarely
// gets: the call pays for its room as it goes, so that what waits never grows past the bound (or
// past what waited already, one list alone being handed over whole), and a Ctrl-C that cuts the
// list short is answered without freeing any of it.
void make_room(Py_ssize_t made, Py_ssize_t adding) noexcept;

}  // namespace Python
