#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "python/calls/list_release.h"
#include "python/python_footprint.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"

namespace Python {

namespace py = pybind11;

namespace detail {

// A rehash of pybind11's table of live instances relinks every entry in one unpolled step, most of
// a second for ten million: a large table takes the list by a higher load factor instead.
[[gnu::cold, gnu::noinline]] inline void make_room_for_instances(py::detail::instance_map& registry,
                                                                 std::size_t wanted) {
    constexpr std::size_t large = std::size_t{1} << 20;
    constexpr double densest = 4.0;
    // Above the entries per bucket needed, so that no rounding of the float makes one rehash.
    const double load =
        static_cast<double>(wanted) / static_cast<double>(registry.bucket_count()) * 1.001;
    if (registry.size() >= large && load <= densest) {
        registry.max_load_factor(static_cast<float>(load));
        return;
    }
    registry.max_load_factor(1.0f);
    registry.reserve(wanted);
}

}  // namespace detail

// `values` as a Python list made inside the call, polled: pybind11 would convert a returned
// vector after the call, seconds deaf to Ctrl-C for tens of millions of items. A list handed over
// (an rvalue) is moved into its objects. pybind11 cannot fail cleanly while it makes an instance
// (it frees the value twice), so a list beyond memory is refused before its first item, and each
// batch of one that might run out first checks it has room.
template <typename Values, typename T = typename std::remove_cvref_t<Values>::value_type>
py::typing::List<T> polled_list(Values&& values) {
    constexpr bool handed_over = !std::is_lvalue_reference_v<Values>;
    constexpr std::size_t batch = 1 << 14;
    // The allocators take their arenas in larger steps than the objects they hand out.
    constexpr double batch_margin = 4;
    const double bytes = detail::python_bytes(values);
    // Below the threshold no batch can fail: the probes would only cost their system calls.
    const bool probe = bytes > MemoryLimit::unchecked_bytes;
    if (probe) {
        // The last batch's probe asks for its margin beyond the list.
        const double last_probe =
            batch_margin * bytes * std::min(1.0, static_cast<double>(batch) / values.size());
        MemoryLimit::check_fits(bytes + last_probe, "The {} values of the Python list",
                                values.size());
        if (!MemoryLimit::has_room(values.size() * sizeof(PyObject*))) throw std::bad_alloc();
    }
    py::typing::List<T> out(values.size());
    // Its slots are NULL until set, which Python code that finds the list would read: a handler
    // run by a poll, or a finaliser run by a collection, walking gc.get_objects(). Untracked, it
    // is found by none of them; interrupted, it goes to the releasing thread untracked.
    PyObject_GC_UnTrack(out.ptr());
    const Calls::ReleaseOnInterrupt<py::typing::List<T>, InSlices> release(out);
    Calls::Poll poll(batch);
    auto& registry = py::detail::get_internals().registered_instances;
    const std::size_t instances = registry.size() + detail::instances_in(values);
    if (static_cast<double>(instances) >
        static_cast<double>(registry.bucket_count()) * registry.max_load_factor())
        detail::make_room_for_instances(registry, instances);
    for (std::size_t start = 0; start < values.size(); start += batch) {
        const std::size_t end = std::min(values.size(), start + batch);
        make_room(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end - start));
        if (probe) {
            double batch_bytes = 0;
            for (std::size_t i = start; i < end; ++i)
                batch_bytes += detail::python_bytes(values[i]);
            if (!MemoryLimit::has_room(static_cast<std::size_t>(batch_margin * batch_bytes)))
                throw std::bad_alloc();
        }
        for (std::size_t i = start; i < end; ++i) {
            poll();
            py::object item;
            if constexpr (handed_over)
                item = py::cast(std::move(values[i]));
            else
                item = py::cast(values[i]);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
        }
    }
    PyObject_GC_Track(out.ptr());
    return out;
}

// A large list the call made for the purpose goes to the release worker once converted or
// interrupted: freeing it here would delay the answer to a Ctrl-C.
template <typename T>
py::typing::List<T> polled_list(std::vector<T>&& values) {
    // Named in full, so that the items are moved into their objects by the overload above.
    if (values.size() < Calls::ReleaseWorker::large)
        return polled_list<std::vector<T>, T>(std::move(values));
    const Calls::ReleaseOnInterrupt release(values);
    py::typing::List<T> out = polled_list<std::vector<T>, T>(std::move(values));
    Calls::ReleaseWorker::shared().release(std::move(values));
    return out;
}

}  // namespace Python
