#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// Dicts read item by item while Python code may run: a poll's signal handler, or a conversion
// that calls __index__ or __float__, can change the dict or free what it held.
namespace Python {

namespace py = pybind11;

// Calls `each(key, value)` for the items of `dict` until it returns false, each held by a strong
// reference while it is used. A change of the dict's size meanwhile is refused, as Python's own
// iteration refuses one; values replaced in place are read as they are when reached.
template <typename Each>
void for_each_item(py::dict const& dict, Each each) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (true) {
        if (PyDict_GET_SIZE(dict.ptr()) != size)
            throw std::runtime_error("dictionary changed size during iteration");
        if (!PyDict_Next(dict.ptr(), &position, &key, &value)) return;
        const auto held_key = py::reinterpret_borrow<py::object>(key);
        const auto held_value = py::reinterpret_borrow<py::object>(value);
        if (!each(held_key, held_value)) return;
    }
}

// A map argument, converted as the binding layer converts a mapping to `Map` (same signature
// name, same types accepted), but reading the dict through for_each_item.
template <typename Map>
struct MapArgument {
    Map map;
};

}  // namespace Python

namespace pybind11::detail {

template <typename Map>
struct type_caster<Python::MapArgument<Map>> {
    using key_conv = make_caster<typename Map::key_type>;
    using value_conv = make_caster<typename Map::mapped_type>;

    PYBIND11_TYPE_CASTER(Python::MapArgument<Map>, make_caster<Map>::name);

    bool load(handle src, bool convert) {
        if (!object_is_convertible_to_std_map(src, convert)) return false;
        if (isinstance<dict>(src)) return load_items(reinterpret_borrow<dict>(src), convert);
        if (!convert) return false;
        auto items = reinterpret_steal<object>(PyMapping_Items(src.ptr()));
        if (!items) throw error_already_set();
        return load_items(dict(reinterpret_borrow<iterable>(items)), convert);
    }

    static handle cast(Python::MapArgument<Map> const& src, return_value_policy policy,
                       handle parent) {
        return make_caster<Map>::cast(src.map, policy, parent);
    }

  private:
    bool load_items(dict const& items, bool convert) {
        Map& map = value.map;
        map.clear();
        if constexpr (requires { map.reserve(std::size_t{}); }) map.reserve(items.size());
        bool loaded = true;
        Python::for_each_item(items, [&](handle key, handle item) {
            key_conv key_loaded;
            value_conv value_loaded;
            loaded = key_loaded.load(key, convert) && value_loaded.load(item, convert);
            if (loaded)
                map.emplace(cast_op<typename Map::key_type&&>(std::move(key_loaded)),
                            cast_op<typename Map::mapped_type&&>(std::move(value_loaded)));
            return loaded;
        });
        return loaded;
    }
};

}  // namespace pybind11::detail
