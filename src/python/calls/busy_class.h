#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/calls/bound_call.h"
#include "python/calls/busy_objects.h"

namespace Python {

// A bound class whose methods and properties each hold their object for the whole call, brief
// ones included (python/calls/busy_objects.h says which classes need that), with `held(self)`:
// the object its calls use besides (a simulator's back-end or sampler). Constructors hold
// nothing, the object being new.
template <typename T>
class busy_class : public bound_class<T, py::smart_holder> {
    using Base = bound_class<T, py::smart_holder>;
    using Class = py::class_<T, py::smart_holder>;

  public:
    using Held = busy::Use (*)(T const& self);

    busy_class(py::handle scope, char const* name, Held held = nullptr)
        : Base(scope, name), held_(held) {}
    busy_class(py::handle scope, char const* name, char const* doc) : Base(scope, name, doc) {}

    template <call_kind R, typename Init, typename... Extra>
    requires(!std::is_convertible_v<Init, char const*>) busy_class& def(R runs, Init&& init,
                                                                        Extra const&... extra) {
        Base::def(std::move(runs), std::forward<Init>(init), extra...);
        return *this;
    }
    template <call_kind R, typename F, typename... Extra>
    busy_class& def(char const* name, R runs, F&& f, Extra const&... extra) {
        Class::def(name, guarded(name, std::move(runs), std::forward<F>(f)), extra...);
        return *this;
    }
    template <Kind K, typename G, typename S, typename... Extra>
    busy_class& def_property(char const* name, RunsAs<K> runs, G&& get, S&& set,
                             Extra const&... extra) {
        Class::def_property(name, guarded(name, runs, std::forward<G>(get)),
                            guarded(std::string(name) + "=", runs, std::forward<S>(set)), extra...);
        return *this;
    }
    template <Kind K, typename G, typename... Extra>
    busy_class& def_property_readonly(char const* name, RunsAs<K> runs, G&& get,
                                      Extra const&... extra) {
        Class::def_property_readonly(name, guarded(name, runs, std::forward<G>(get)), extra...);
        return *this;
    }
    template <typename C, typename D, typename... Extra>
    busy_class& def_readwrite(char const* name, D C::*member, Extra const&... extra) {
        return def_property(
            name, Runs::briefly, [member](T const& self) -> D const& { return self.*member; },
            [member](T& self, D const& value) { self.*member = value; }, extra...);
    }

  private:
    template <call_kind R, typename F>
    auto guarded(std::string const& member, R runs, F&& f) const {
        // Kept by pybind11 as long as the class, which the hold's name must outlive; a setter is
        // named as its property.
        std::string call = this->call_name(member);
        if (call.ends_with('=')) call.pop_back();
        return registered<T>(this->call_name(member), runs, std::forward<F>(f),
                             [call = std::move(call), held = held_](T const& self, auto const&...) {
                                 return busy::Hold(call.c_str(), busy::use_of(self),
                                                   held ? held(self) : busy::Use{});
                             });
    }

    Held held_ = nullptr;
};

}  // namespace Python
