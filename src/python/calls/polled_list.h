#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "python/calls/list_release.h"
#include "python/opaque_types.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"

namespace Python {

namespace py = pybind11;

namespace detail {

template <typename T>
struct is_complex : std::false_type {};
template <typename T>
struct is_complex<std::complex<T>> : std::true_type {};

template <typename T>
inline constexpr bool is_number = std::is_arithmetic_v<T> || is_complex<T>::value;

// The pybind11 instances `value` becomes: none for a number, one per state.
template <typename T>
std::size_t instances_in(T const&) {
    return is_number<T> ? 0 : 1;
}

template <typename T>
std::size_t instances_in(std::vector<T> const& values) {
    std::size_t count = 0;
    for (auto const& value : values) count += instances_in(value);
    return count;
}

// A block from Python's small-object allocator: no header, rounded up to 16 bytes; larger ones
// come from malloc.
inline double python_block_bytes(double size) {
    return size > 512 ? MemoryLimit::heap_block_bytes(size) : 16.0 * std::ceil(size / 16.0);
}

// The shared pointer's control block a smart holder owns its value through.
inline constexpr double holder_control_bytes =
    sizeof(py::memory::guarded_delete) + 3 * sizeof(void*);

// The opaque containers are bound with pybind11's default holder, a unique_ptr that lives inside
// the instance; every other class the lists hold, with a smart holder.
template <typename T>
inline constexpr bool held_in_instance = std::is_same_v<T, BSSamples> || std::is_same_v<T, BSCount>;

}  // namespace detail

// What a value of type T becomes in Python besides its native value: a number its object; a
// bound class an instance with its holder, the heap block of its own copy of the value (the
// copy's size aside, as the native list counts it) and its entry in pybind11's registry.
template <typename T>
double python_object_bytes() {
    using detail::python_block_bytes;
    if constexpr (std::is_floating_point_v<T>) {
        return python_block_bytes(sizeof(PyFloatObject));
    } else if constexpr (detail::is_complex<T>::value) {
        return python_block_bytes(sizeof(PyComplexObject));
    } else if constexpr (std::is_integral_v<T>) {
        // Small ints are shared; a count or a mode may still exceed them.
        return python_block_bytes(sizeof(PyLongObject) + sizeof(T));
    } else {
        double holder = 0;
        if constexpr (!detail::held_in_instance<T>)
            holder = python_block_bytes(sizeof(void*) + sizeof(py::smart_holder) + sizeof(void*)) +
                     MemoryLimit::heap_block_bytes(detail::holder_control_bytes);
        return python_block_bytes(sizeof(py::detail::instance)) + holder +
               MemoryLimit::heap_block_bytes(sizeof(T)) - sizeof(T) +
               MemoryLimit::hash_map_bytes<std::pair<const void* const, py::detail::instance*>>(1);
    }
}

// The same with the value moved into its object, what it owns on the heap aside (the native list
// counts that part).
template <typename T>
double python_value_bytes() {
    return python_object_bytes<T>() + (detail::is_number<T> ? 0.0 : sizeof(T));
}

// A Python list of `count` values of type T handed over by a native list.
template <typename T>
double python_list_bytes(double count) {
    return count * (sizeof(PyObject*) + python_value_bytes<T>());
}

// Refuses (std::length_error, "{what} need about ...") a call whose native list of `count`
// values, `native` bytes, and the Python list it becomes would not fit in memory together.
template <typename T, typename... Args>
void check_list_fits(double count, double native, fmt::format_string<Args...> what,
                     Args&&... args) {
    MemoryLimit::check_fits(native + python_list_bytes<T>(count), what,
                            std::forward<Args>(args)...);
}

namespace detail {

// What `value` becomes in Python, its heap parts aside: a list for a vector.
template <typename T>
double python_bytes(T const& value) {
    // CPython shares the ints from -5 to 256.
    if constexpr (std::is_integral_v<T>) {
        const auto v = static_cast<long long>(value);
        if (v >= -5 && v <= 256) return 0.0;
    } else {
        (void)value;
    }
    return python_value_bytes<T>();
}

// A vector that becomes a Python list, not an opaque BSSamples.
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::bool_constant<!held_in_instance<std::vector<T>>> {};

template <typename T>
double python_bytes(std::vector<T> const& values) {
    double bytes = python_block_bytes(sizeof(PyListObject)) +
                   MemoryLimit::heap_block_bytes(values.size() * sizeof(PyObject*));
    // Only ints and lists differ from one value to the next.
    if constexpr (std::is_integral_v<T> || is_vector<T>::value) {
        for (auto const& value : values) bytes += python_bytes(value);
    } else {
        bytes += static_cast<double>(values.size()) * python_value_bytes<T>();
    }
    return bytes;
}

// Makes pybind11's table of live instances take `wanted` entries without a rehash while a list is
// made. A rehash relinks every entry in one unpolled step, most of a second for ten million of
// them: a large table takes the list by a higher load factor instead, a little more per lookup,
// up to `densest`; beyond that, or in a small table, it grows in one step.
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

// `values` as a new Python list, built inside the call, polled: pybind11 converts a returned
// vector only after the call has returned, and turning tens of millions of results into Python
// objects takes seconds in which nothing would look at Ctrl-C. The items of a list handed over (an
// rvalue) are moved into their objects.
//
// A list beyond memory is refused before its first item. pybind11 cannot fail cleanly while it
// makes an instance (a failed allocation there frees the new value twice), so the instance
// registry is grown once for the whole list first (batch by batch, it would rehash whole every
// batch), and each batch of a list large enough to run out checks that it has room: running out
// raises MemoryError between two items instead.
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
    const ReleaseListOnInterrupt release(out);
    Calls::Poll poll(batch);
    auto& registry = py::detail::get_internals().registered_instances;
    const std::size_t instances = registry.size() + detail::instances_in(values);
    if (static_cast<double>(instances) >
        static_cast<double>(registry.bucket_count()) * registry.max_load_factor())
        detail::make_room_for_instances(registry, instances);
    for (std::size_t start = 0; start < values.size(); start += batch) {
        const std::size_t end = std::min(values.size(), start + batch);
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
    return out;
}

// The same for a list the call made for the purpose. A large one goes to the release worker once
// converted or interrupted: freed here, it would delay the answer to a Ctrl-C, or, after the last
// poll, leave that Ctrl-C to the interpreter, which raises it once the call has returned, its
// result lost. A small one skips the guards, whose cost would show on the tiniest calls.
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
