#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "python/opaque_types.h"
#include "runtime/memory_limit.h"

// What native values cost once they are Python objects, for the memory checks of the calls that
// hand them over.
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

// Python's small-object allocator rounds up to 16 bytes, without a header; malloc takes the rest.
inline double python_block_bytes(double size) {
    return size > 512 ? MemoryLimit::heap_block_bytes(size) : 16.0 * std::ceil(size / 16.0);
}

// The shared pointer's control block a smart holder owns its value through.
inline constexpr double holder_control_bytes =
    sizeof(py::memory::guarded_delete) + 3 * sizeof(void*);

// The opaque containers' holder lives inside the instance; the other classes have smart holders.
template <typename T>
inline constexpr bool held_in_instance = std::is_same_v<T, BSSamples> || std::is_same_v<T, BSCount>;

}  // namespace detail

// What a value of type T costs in Python besides its native value: a number its object; a bound
// class its instance, holder, heap block and entry in pybind11's registry.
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

// The same with the value moved into its object; what it owns on the heap is counted natively.
template <typename T>
double python_value_bytes() {
    return python_object_bytes<T>() + (detail::is_number<T> ? 0.0 : sizeof(T));
}

// A Python list of `count` values of type T handed over by a native list.
template <typename T>
double python_list_bytes(double count) {
    return count * (sizeof(PyObject*) + python_value_bytes<T>());
}

// Refuses, as MemoryLimit::check_fits does, a native list of `native` bytes that would not fit in
// memory together with the Python list it becomes.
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

}  // namespace detail

}  // namespace Python
