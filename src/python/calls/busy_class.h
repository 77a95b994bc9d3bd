#pragma once

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/calls/bound_call.h"
#include "python/calls/busy_objects.h"

namespace Python {

// A bound class whose methods and properties each hold their object, and what it holds, for the
// whole call (python/calls/busy_objects.h says which classes need that): defined as with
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

    // Constructors, as bound_class registers them: the object is new, nothing to hold.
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
    // A plain data member, brief, held like the rest.
    template <typename C, typename D, typename... Extra>
    busy_class& def_readwrite(char const* name, D C::*member, Extra const&... extra) {
        return def_property(
            name, Runs::briefly, [member](T const& self) -> D const& { return self.*member; },
            [member](T& self, D const& value) { self.*member = value; }, extra...);
    }

  private:
    // Every call holds its object, so every one is wrapped, brief ones included.
    template <call_kind R, typename F>
    auto guarded(std::string const& member, R, F&& f) const {
        // The hold keeps the call's name, which pybind11 keeps as long as the class; a setter
        // is named as its property is in what a hold reports.
        std::string call = this->call_name(member);
        if (call.ends_with('=')) call.pop_back();
        return wrap_call<T>(this->call_name(member), R::kind, std::forward<F>(f),
                            [call = std::move(call), held = held_](T const& self, auto const&...) {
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
