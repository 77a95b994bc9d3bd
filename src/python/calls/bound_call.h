#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/calls/busy_objects.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"

// What a bound call is, declared where it is registered: whether it may run long, and the objects
// it holds busy. `_bound_calls` lists them for the tests. Every call that names bound objects
// records them in use while it runs, whatever its kind: any poll runs the signal handlers.
namespace Python {

namespace py = pybind11;

enum class Kind : std::uint8_t {
    // Well under 0.1 s whatever its arguments: no cancel token of its own, though a handler run by
    // one of its polls ends it all the same.
    briefly,
    // May run long: a cancel token of its own, which a progress callable's stop or a Ctrl-C ends
    // with its tasks and nothing else.
    long_,
};

// As a type, so that a registration without a kind does not compile.
template <Kind K>
using RunsAs = std::integral_constant<Kind, K>;
struct Runs {
    static constexpr RunsAs<Kind::briefly> briefly{};
    static constexpr RunsAs<Kind::long_> long_{};
};

// `call` is "Class.method", "Class.property=" for a setter, or a function's name; overloads of
// different kinds keep the longest.
void declare_call(std::string const& call, Kind runs, bool holds_busy);
// What pybind11 itself put on `type` is brief.
void declare_brief_members(py::handle type, std::string const& prefix);
// {name: (kind, holds_busy)}, kind one of "briefly", "long".
py::dict declared_calls();

// What a signal handler raised during this thread's call is kept until the call ends, so that
// nothing meanwhile runs with an error set; this makes it the pending error again.
bool restore_signal_error();

// Makes the polls of native code run the signal handlers where the interpreter lets them.
void prepare_signal_checks();

// What a handler raised ends the call, unless it is a KeyboardInterrupt the call answered by
// returning what it had (`token` acknowledged it). A signal after the last of the call's polls
// (`polls` as it opened) is still the call's; one that came before it reached any is left to the
// interpreter.
void call_returned(Calls::CancelToken const* token, busy::ThreadCalls& thread, std::uint32_t polls);
[[noreturn]] void call_failed();

namespace detail {

// The result and parameters of a lambda or a function pointer, as std::function deduces them.
template <typename F>
constexpr std::type_identity<decltype(std::function{std::declval<F>()})> signature{};

// A member function pointer as a callable taking the object first (of `Self`, the bound type, as
// pybind11 takes it); anything else as it is.
template <typename Self, typename R, typename C, typename... A, bool N>
auto as_member(R (C::*pm)(A...) noexcept(N)) {
    return [pm](Self& self, A... args) -> R { return (self.*pm)(std::forward<A>(args)...); };
}
template <typename Self, typename R, typename C, typename... A, bool N>
auto as_member(R (C::*pm)(A...) const noexcept(N)) {
    return [pm](Self const& self, A... args) -> R { return (self.*pm)(std::forward<A>(args)...); };
}
template <typename Self, typename F>
auto as_callable(F&& f) {
    if constexpr (std::is_member_function_pointer_v<std::decay_t<F>>)
        return as_member<Self>(f);
    else
        return std::decay_t<F>(std::forward<F>(f));
}

// A parameter that names a bound object by reference: one a call may find in use.
template <typename A, typename T = std::remove_cvref_t<A>>
constexpr bool names_bound_object = std::conjunction_v<
    std::is_lvalue_reference<A>, std::is_class<T>,
    std::is_base_of<py::detail::type_caster_generic, py::detail::make_caster<T>>>;

template <typename... A>
constexpr std::size_t bound_objects = (std::size_t{names_bound_object<A>} + ... + 0);

// The bound objects among the arguments of a call declared with parameters `A...`.
template <typename... A, typename... V>
std::array<busy::Use, bound_objects<A...>> uses_of(V const&... args) {
    std::array<busy::Use, bound_objects<A...>> uses{};
    [[maybe_unused]] std::size_t k = 0;
    ((names_bound_object<A> ? void(uses[k++] = busy::use_of(args)) : void()), ...);
    return uses;
}

struct NoHold {
    int operator()(auto const&...) const { return 0; }
};

template <typename R, typename Run>
R returned(Run const& run, busy::ThreadCalls& thread, std::uint32_t polls,
           Calls::CancelToken const* token) {
    if constexpr (std::is_void_v<R>) {
        run();
        call_returned(token, thread, polls);
    } else {
        R result = run();
        call_returned(token, thread, polls);
        return result;
    }
}

template <Kind K, typename F, typename R, typename... A, typename Hold>
auto wrap(std::string name, F f, std::type_identity<std::function<R(A...)>>, Hold hold) {
    if constexpr (K == Kind::briefly && bound_objects<A...> == 0 && std::is_same_v<Hold, NoHold>) {
        // Nothing a handler could change under it.
        return f;
    } else {
        return [name = std::move(name), f = std::move(f), hold = std::move(hold)](A... args) -> R {
            const auto uses = uses_of<A...>(args...);
            // While a handler window is open, a call on an object an interrupted call uses is
            // refused; before the hold, so as not to wait first for the interrupted call.
            if constexpr (bound_objects<A...> != 0)
                if (busy::handler_window.load(std::memory_order_relaxed)) [[unlikely]]
                    busy::refuse_in_use(uses);
            busy::ThreadCalls& thread = busy::this_thread();
            const std::uint32_t polls = thread.polls;
            try {
                [[maybe_unused]] const auto held = hold(args...);
                const busy::InUse in_use(thread, name.c_str(), uses);
                const auto run = [&]() -> R { return f(std::forward<A>(args)...); };
                if constexpr (K == Kind::briefly) {
                    return returned<R>(run, thread, polls, nullptr);
                } else {
                    Calls::CallScope scope;
                    Calls::ReleaseWorker::shared().wait_until_idle();
                    return returned<R>(run, thread, polls, &scope.token());
                }
            } catch (...) {
                call_failed();
            }
        };
    }
}

}  // namespace detail

// What a registration names as its kind: one of `Runs`.
template <typename R>
concept call_kind = std::is_same_v<std::decay_t<R>, RunsAs<std::decay_t<R>::value>>;

// `f` (a lambda, a function pointer or a member function pointer of `Self`) as the bound call
// `name`, declared: a long one with a cancel token of its own and its objects in use meanwhile,
// after `hold(args...)` has taken what it holds busy (busy_class below).
template <typename Self = void, call_kind R, typename F, typename Hold = detail::NoHold>
auto registered(std::string const& name, R, F&& f, Hold hold = {}) {
    declare_call(name, R::value, !std::is_same_v<Hold, detail::NoHold>);
    auto callable = detail::as_callable<Self>(std::forward<F>(f));
    return detail::wrap<R::value>(name, std::move(callable), detail::signature<decltype(callable)>,
                                  std::move(hold));
}

// The module, whose functions are registered with their kind: `def(name, Runs, f, extra...)`.
class bound_module {
  public:
    explicit bound_module(py::module_ module) : module_(std::move(module)) {}
    // The scope of the classes registered in it.
    operator py::handle() const { return module_; }

    template <call_kind R, typename F, typename... Extra>
    bound_module& def(char const* name, R runs, F&& f, Extra const&... extra) {
        module_.def(name, registered(name, std::move(runs), std::forward<F>(f)), extra...);
        return *this;
    }
    auto attr(char const* name) const { return module_.attr(name); }

  private:
    py::module_ module_;
};

// A bound class, every member of which is registered with its kind: `def(name, Runs, f, ...)`,
// `def(Runs, py::init...)`, `def(Runs, py::self == py::self)`... Data members are brief. A busy
// class's methods and properties each hold their object for the whole call, brief ones included
// (python/calls/busy_objects.h says which classes need that), with `held(self)`: the object its
// calls use besides (a simulator's back-end or sampler). Constructors hold nothing, the object
// being new.
template <typename T, bool Busy, typename... Options>
class class_binding : public py::class_<T, Options...> {
    using Base = py::class_<T, Options...>;

  public:
    using Held = busy::Use (*)(T const& self);

    template <typename... Doc>
    requires(std::is_convertible_v<Doc, char const*>&&...)
        class_binding(py::handle scope, char const* name, Doc... doc)
        : Base(scope, name, doc...), name_(qualified(scope, name)) {
        declare_brief_members(*this, name_);
    }
    class_binding(py::handle scope, char const* name, Held held) requires Busy
        : class_binding(scope, name) {
        held_ = held;
    }
    // A class py::bind_map made, its operations all brief.
    explicit class_binding(Base&& made)
        : Base(std::move(made)), name_(py::str(this->attr("__qualname__")).cast<std::string>()) {
        declare_brief_members(*this, name_);
    }

    template <call_kind R, typename F, typename... Extra>
    class_binding& def(char const* name, R runs, F&& f, Extra const&... extra) {
        Base::def(name, member(name, runs, std::forward<F>(f)), extra...);
        return *this;
    }
    // A brief constructor of nothing a handler could change is registered as pybind11 registers
    // it; another, as a factory.
    template <call_kind R, typename... Args, typename... Extra>
    class_binding& def(R runs, py::detail::initimpl::constructor<Args...> init,
                       Extra const&... extra) {
        if constexpr (R::value != Kind::briefly || detail::bound_objects<Args...> != 0)
            return def_init(
                runs, [](Args... args) { return T(std::forward<Args>(args)...); }, extra...);
        else
            return brief_init(init, extra...);
    }
    template <call_kind R, typename... Args, typename... Extra>
    class_binding& def(R runs, py::detail::initimpl::factory<Args...>&& init,
                       Extra const&... extra) {
        return def_init(runs, std::move(init.class_factory), extra...);
    }
    // An operator, registered as pybind11 registers it, with its kind.
    template <call_kind R, py::detail::op_id id, py::detail::op_type ot, typename L, typename Rhs,
              typename... Extra>
    class_binding& def(R runs, py::detail::op_<id, ot, L, Rhs> const& op, Extra const&... extra) {
        OperatorSink<R> sink{*this, runs};
        op.execute(sink, extra...);
        return *this;
    }
    template <call_kind R, typename F, typename... Extra>
    class_binding& def_static(char const* name, R runs, F&& f, Extra const&... extra) {
        Base::def_static(name, registered(call_name(name), runs, std::forward<F>(f)), extra...);
        return *this;
    }
    template <call_kind R, typename G, typename S, typename... Extra>
    class_binding& def_property(char const* name, R runs, G&& get, S&& set, Extra const&... extra) {
        Base::def_property(name, member(name, runs, std::forward<G>(get)),
                           member(std::string(name) + "=", runs, std::forward<S>(set)), extra...);
        return *this;
    }
    template <call_kind R, typename G, typename... Extra>
    class_binding& def_property_readonly(char const* name, R runs, G&& get, Extra const&... extra) {
        Base::def_property_readonly(name, member(name, runs, std::forward<G>(get)), extra...);
        return *this;
    }
    template <call_kind R, typename G, typename S, typename... Extra>
    class_binding& def_property_static(char const* name, R runs, G&& get, S&& set,
                                       Extra const&... extra) {
        Base::def_property_static(name, registered(call_name(name), runs, std::forward<G>(get)),
                                  registered(call_name(name) + "=", runs, std::forward<S>(set)),
                                  extra...);
        return *this;
    }
    template <typename C, typename D, typename... Extra>
    class_binding& def_readwrite(char const* name, D C::*member, Extra const&... extra) {
        if constexpr (Busy) {
            return def_property(
                name, Runs::briefly, [member](T const& self) -> D const& { return self.*member; },
                [member](T& self, D const& value) { self.*member = value; }, extra...);
        } else {
            declare_call(call_name(name), Kind::briefly, false);
            declare_call(call_name(name) + "=", Kind::briefly, false);
            Base::def_readwrite(name, member, extra...);
            return *this;
        }
    }

    // A constructor made by `factory`, which returns the new object by value.
    template <call_kind R, typename F, typename... Extra>
    class_binding& def_init(R runs, F&& factory, Extra const&... extra) {
        Base::def(py::init(registered(call_name("__init__"), runs, std::forward<F>(factory))),
                  extra...);
        return *this;
    }

  protected:
    std::string call_name(std::string const& member) const { return name_ + "." + member; }

    // What pybind11's operators register through, with the kind given to them.
    template <typename R>
    struct OperatorSink {
        using type = T;
        class_binding& cls;
        R runs;
        template <typename F, typename... E>
        void def(char const* name, F&& f, E const&... e) {
            cls.def(name, runs, std::forward<F>(f), e...);
        }
    };

  private:
    // Registrations without a kind.
    using Base::def_buffer;
    using Base::def_property_readonly_static;
    using Base::def_readonly;
    using Base::def_readonly_static;
    using Base::def_readwrite_static;

    // A method or a property's accessor: a setter is named "property=".
    template <typename R, typename F>
    auto member(std::string const& name, R runs, F&& f) const {
        if constexpr (!Busy) {
            return registered<T>(call_name(name), runs, std::forward<F>(f));
        } else {
            // Kept by pybind11 as long as the class, which the hold's name must outlive; a setter
            // holds under its property's name.
            std::string call = call_name(name);
            if (call.ends_with('=')) call.pop_back();
            return registered<T>(
                call_name(name), runs, std::forward<F>(f),
                [call = std::move(call), held = held_](T const& self, auto const&...) {
                    return busy::Hold(call.c_str(), busy::use_of(self),
                                      held ? held(self) : busy::Use{});
                });
        }
    }

    template <typename Init, typename... Extra>
    class_binding& brief_init(Init&& init, Extra const&... extra) {
        declare_call(call_name("__init__"), Kind::briefly, false);
        Base::def(std::forward<Init>(init), extra...);
        return *this;
    }

    // A nested class's calls are named after the classes that hold it, as Python names it.
    static std::string qualified(py::handle scope, char const* name) {
        if (!PyType_Check(scope.ptr())) return name;
        return py::str(scope.attr("__qualname__")).cast<std::string>() + "." + name;
    }

    std::string name_;
    Held held_ = nullptr;
};

template <typename T, typename... Options>
using bound_class = class_binding<T, false, Options...>;
template <typename T>
using busy_class = class_binding<T, true, py::smart_holder>;

// An enumeration, whose members pybind11 makes, all brief.
template <typename E>
class bound_enum : public py::enum_<E> {
  public:
    template <typename... Extra>
    bound_enum(py::handle scope, char const* name, Extra const&... extra)
        : py::enum_<E>(scope, name, extra...) {
        declare_brief_members(*this, py::str(this->attr("__qualname__")).cast<std::string>());
    }
};

}  // namespace Python
