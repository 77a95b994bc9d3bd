#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "runtime/interrupt_signal_handler.h"
#include "runtime/memory_limit.h"

namespace Python {

namespace py = pybind11;

namespace details {

template <typename T>
struct is_complex : std::false_type {};
template <typename T>
struct is_complex<std::complex<T>> : std::true_type {};

// The pybind11 instances `value` becomes: none for a number, one per state.
template <typename T>
std::size_t instances_in(T const& value) {
    if constexpr (std::is_arithmetic_v<T> || is_complex<T>::value) {
        (void)value;
        return 0;
    } else {
        return 1;
    }
}

template <typename T>
std::size_t instances_in(std::vector<T> const& values) {
    std::size_t count = 0;
    for (auto const& value : values) count += instances_in(value);
    return count;
}

// More than any state object, its native copy and its entry in pybind11's registry take.
inline constexpr std::size_t bytes_per_instance = 1024;
inline constexpr std::size_t bytes_per_item = 64;

}  // namespace details

// What a state becomes in Python besides the native value it is converted from, as measured with
// CPython 3.11: an object holding its own copy of the state, and its slot in the list.
inline constexpr double python_state_bytes = 270;

// `values` as a new Python list, built inside the call's Ctrl-C scope. pybind11 converts a
// returned vector only after that scope has closed, and turning tens of millions of results
// into Python objects takes seconds in which nothing would look at Ctrl-C.
//
// pybind11 cannot fail cleanly while it makes an instance (a failed allocation there frees the
// new value twice), so each batch first grows the instance registry itself and checks that the
// batch has room: running out of memory raises MemoryError between two items instead.
template <typename T>
py::typing::List<T> polled_list(std::vector<T> const& values) {
    constexpr std::size_t batch = 1 << 14;
    if (!MemoryLimit::has_room(values.size() * sizeof(PyObject*))) throw std::bad_alloc();
    py::typing::List<T> out(values.size());
    InterruptSignalHandler::Poll poll(batch);
    auto& registry = py::detail::get_internals().registered_instances;
    for (std::size_t start = 0; start < values.size(); start += batch) {
        const std::size_t end = std::min(values.size(), start + batch);
        std::size_t instances = 0;
        for (std::size_t i = start; i < end; ++i) instances += details::instances_in(values[i]);
        if (instances != 0) registry.reserve(registry.size() + instances);
        if (!MemoryLimit::has_room(instances * details::bytes_per_instance +
                                   (end - start) * details::bytes_per_item))
            throw std::bad_alloc();
        for (std::size_t i = start; i < end; ++i) {
            poll();
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                            py::cast(values[i]).release().ptr());
        }
    }
    return out;
}

}  // namespace Python
