#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "python/busy_objects.h"

namespace Python {

namespace py = pybind11;

namespace busy_detail {

template <typename... A>
struct types {};

// The result and parameter types of a lambda or a function pointer.
template <typename F>
struct signature : signature<decltype(&F::operator())> {};
template <typename R, typename... A>
struct signature<R (*)(A...)> {
    using result = R;
    using params = types<A...>;
};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...) const noexcept> : signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...) noexcept> : signature<R (*)(A...)> {};

}  // namespace busy_detail

// A bound class whose methods and properties each hold their object, and what it holds, for the
// whole call (python/busy_objects.h): defined as with py::class_, which it extends. `Held` names
// the objects a call on T uses besides T itself (a simulator's back-end or sampler); the
// constructors are left alone, the object being new.
template <typename T>
class busy_class : public py::class_<T, py::smart_holder> {
    using Base = py::class_<T, py::smart_holder>;

  public:
    // The object held by `self` that its calls change or read.
    using Held = busy::Use (*)(T const& self);

    busy_class(py::handle scope, char const* name, Held held = nullptr)
        : Base(scope, name), name_(name), held_(held) {}
    busy_class(py::handle scope, char const* name, char const* doc)
        : Base(scope, name, doc), name_(name) {}

    template <typename... Args, typename... Extra>
    busy_class& def(py::detail::initimpl::constructor<Args...> const& init, Extra const&... extra) {
        Base::def(init, extra...);
        return *this;
    }
    template <typename... Args, typename... Extra>
    busy_class& def(py::detail::initimpl::factory<Args...>&& init, Extra const&... extra) {
        Base::def(std::move(init), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    busy_class& def(char const* name, F&& f, Extra const&... extra) {
        Base::def(name, guarded(name, std::forward<F>(f)), extra...);
        return *this;
    }
    template <typename G, typename S, typename... Extra>
    busy_class& def_property(char const* name, G&& get, S&& set, Extra const&... extra) {
        Base::def_property(name, guarded(name, std::forward<G>(get)),
                           guarded(name, std::forward<S>(set)), extra...);
        return *this;
    }
    template <typename G, typename... Extra>
    busy_class& def_property_readonly(char const* name, G&& get, Extra const&... extra) {
        Base::def_property_readonly(name, guarded(name, std::forward<G>(get)), extra...);
        return *this;
    }
    template <typename C, typename D, typename... Extra>
    busy_class& def_readwrite(char const* name, D C::*member, Extra const&... extra) {
        return def_property(
            name, [member](T const& self) -> D const& { return self.*member; },
            [member](T& self, D const& value) { self.*member = value; }, extra...);
    }

  private:
    // The call's name is kept by the wrapper, which pybind11 keeps as long as the class.
    template <typename F>
    auto guarded(char const* method, F&& f) const {
        std::string call = fmt::format("{}.{}", name_, method);
        using Fn = std::decay_t<F>;
        if constexpr (std::is_member_function_pointer_v<Fn>)
            return member(std::move(call), f, f);
        else
            return callable(std::move(call), Fn(std::forward<F>(f)),
                            typename busy_detail::signature<Fn>::params{},
                            std::type_identity<typename busy_detail::signature<Fn>::result>{});
    }

    template <typename Self>
    static T const& object_of(Self const& self) {
        static_assert(
            std::is_base_of_v<T, std::decay_t<Self>> || std::is_same_v<T, std::decay_t<Self>>,
            "a busy_class method takes the object first");
        return self;
    }

    template <typename F, typename R, typename Self, typename... A>
    auto callable(std::string call, F f, busy_detail::types<Self, A...>,
                  std::type_identity<R>) const {
        return [call = std::move(call), f = std::move(f), held = held_](Self self, A... args) -> R {
            const auto hold = make_hold(call, object_of(self), held);
            return f(std::forward<Self>(self), std::forward<A>(args)...);
        };
    }

    // Member functions, of T or of a base: called on the bound type, as pybind11 does.
    template <typename Pm, typename R, typename C, typename... A>
    auto member(std::string call, Pm pm, R (C::*)(A...)) const {
        return [call = std::move(call), pm, held = held_](T& self, A... args) -> R {
            const auto hold = make_hold(call, self, held);
            return (self.*pm)(std::forward<A>(args)...);
        };
    }
    template <typename Pm, typename R, typename C, typename... A>
    auto member(std::string call, Pm pm, R (C::*)(A...) const) const {
        return [call = std::move(call), pm, held = held_](T const& self, A... args) -> R {
            const auto hold = make_hold(call, self, held);
            return (self.*pm)(std::forward<A>(args)...);
        };
    }

    static busy::Hold make_hold(std::string const& call, T const& self, Held held) {
        if (!held) return busy::Hold(call.c_str(), {busy::use_of(self)});
        return busy::Hold(call.c_str(), {busy::use_of(self), held(self)});
    }

    char const* name_;
    Held held_ = nullptr;
};

}  // namespace Python
