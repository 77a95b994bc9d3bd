#pragma once

#include <type_traits>
#include <typeinfo>

#include <pybind11/pybind11.h>

#include "runtime/calls/release_worker.h"

namespace Python {

namespace py = pybind11;

namespace detail {

// pybind11's own deallocation of T, which destroys the holder.
template <typename T>
inline void (*bound_dealloc)(py::detail::value_and_holder&) = nullptr;

// Whether the instance going away takes its value with it: a value shared with native code
// lives on there, and is not the instance's to empty.
inline bool owns_alone(py::detail::value_and_holder& v_h) {
    if (!v_h.holder_constructed() || !v_h.inst->owned) return false;
    switch (v_h.type->holder_enum_v) {
        case py::detail::holder_enum_t::std_unique_ptr:
            return true;
        case py::detail::holder_enum_t::smart_holder: {
            auto const& holder = v_h.holder<py::smart_holder>();
            return holder.has_pointee() && !holder.is_disowned &&
                   !holder.vptr_is_using_noop_deleter && holder.vptr.use_count() == 1;
        }
        default:
            return false;
    }
}

template <typename T>
void dealloc_freeing_aside(py::detail::value_and_holder& v_h) {
    if (owns_alone(v_h)) {
        T& value = *v_h.value_ptr<T>();
        if (Calls::is_large(value)) Calls::ReleaseWorker::shared().release(std::move(value));
    }
    bound_dealloc<T>(v_h);
}

}  // namespace detail

// The large values of the bound classes `T...` are freed on the release worker when their last
// Python reference goes: an object dropped by `del` or by rebinding its name runs no poll, and
// millions of entries take a second to free, during which no signal is answered. Called once they
// are bound.
template <typename... T>
void free_large_values_aside() {
    const auto divert = []<typename U>(std::type_identity<U>) {
        py::detail::type_info* const info = py::detail::get_type_info(typeid(U));
        if (info == nullptr || info->dealloc == &detail::dealloc_freeing_aside<U>) return;
        detail::bound_dealloc<U> = info->dealloc;
        info->dealloc = &detail::dealloc_freeing_aside<U>;
    };
    (divert(std::type_identity<T>{}), ...);
}

}  // namespace Python
