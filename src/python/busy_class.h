#pragma once

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/bound_call.h"
#include "python/busy_objects.h"

namespace Python {

// A bound class whose methods and properties each hold their object, and what it holds, for the
// whole call (python/busy_objects.h says which classes need that): defined as with
// bound_class, which it extends. `Held` names the object a call on T uses besides T itself (a
// simulator's back-end or sampler); the constructors are left alone, the object being new.
template <typename T>
class busy_class : public bound_class<T, py::smart_holder> {
    using Base = bound_class<T, py::smart_holder>;
    using Class = py::class_<T, py::smart_holder>;

  public:
    // The object held by `self` that its calls change or read.
    using Held = busy::Use (*)(T const& self);

    busy_class(py::handle scope, char const* name, Held held = nullptr)
        : Base(scope, name), held_(held) {}
    busy_class(py::handle scope, char const* name, char const* doc) : Base(scope, name, doc) {}

    template <typename... Args, typename... Extra>
    busy_class& def(py::detail::initimpl::constructor<Args...> const& init, Extra const&... extra) {
        Class::def(init, extra...);
        return *this;
    }
    template <typename... Args, typename... Extra>
    busy_class& def(py::detail::initimpl::factory<Args...>&& init, Extra const&... extra) {
        Class::def(std::move(init), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    busy_class& def(char const* name, Runs runs, F&& f, Extra const&... extra) {
        Class::def(name, guarded(name, runs, std::forward<F>(f)), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    requires(!std::is_same_v<std::decay_t<F>, Runs>) busy_class& def(char const* name, F&& f,
                                                                     Extra const&... extra) {
        return def(name, Runs::briefly, std::forward<F>(f), extra...);
    }
    template <typename G, typename S, typename... Extra>
    busy_class& def_property(char const* name, G&& get, S&& set, Extra const&... extra) {
        Class::def_property(name, guarded(name, Runs::briefly, std::forward<G>(get)),
                            guarded(name, Runs::briefly, std::forward<S>(set)), extra...);
        return *this;
    }
    template <typename G, typename... Extra>
    busy_class& def_property_readonly(char const* name, G&& get, Extra const&... extra) {
        Class::def_property_readonly(name, guarded(name, Runs::briefly, std::forward<G>(get)),
                                     extra...);
        return *this;
    }
    template <typename C, typename D, typename... Extra>
    busy_class& def_readwrite(char const* name, D C::*member, Extra const&... extra) {
        return def_property(
            name, [member](T const& self) -> D const& { return self.*member; },
            [member](T& self, D const& value) { self.*member = value; }, extra...);
    }

  private:
    template <typename F>
    auto guarded(char const* method, Runs runs, F&& f) const {
        // The hold keeps the call's name, which pybind11 keeps as long as the class.
        return wrap_call<T>(
            this->call_name(method), runs, std::forward<F>(f),
            [call = this->call_name(method), held = held_](T const& self, auto const&...) {
                return make_hold(call, self, held);
            });
    }

    static busy::Hold make_hold(std::string const& call, T const& self, Held held) {
        if (!held) return busy::Hold(call.c_str(), {busy::use_of(self)});
        return busy::Hold(call.c_str(), {busy::use_of(self), held(self)});
    }

    Held held_ = nullptr;
};

}  // namespace Python
