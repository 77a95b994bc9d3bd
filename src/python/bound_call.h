#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "runtime/interrupt_signal_handler.h"

// What a bound call is, declared once where it is registered: whether it may run long (then it
// has a Ctrl-C scope and a cancel token, which its loops poll), whether it runs Python code
// meanwhile, and (python/busy_class.h) the objects it holds busy. Every long call goes through
// `wrap_call`; the module lists the declarations in `_bound_calls`, which the tests walk.
namespace Python {

namespace py = pybind11;

enum class Runs : std::uint8_t {
    // Well under 0.1 s whatever its arguments: converted and forwarded, nothing more.
    briefly,
    // May run long: a Ctrl-C scope and a cancel token.
    long_,
    // May run long and calls Python code midway (a progress callable): its class holds its
    // objects busy meanwhile (python/busy_objects.h).
    python_code,
};

// Records `call` ("Class.method", or a function's name) as declared; a name declared twice with
// different kinds (overloads) keeps the longest.
void declare_call(std::string const& call, Runs runs, bool holds_busy);

// The declarations as a dict {name: (kind, holds_busy)}, kind one of "briefly", "long",
// "python_code".
py::dict declared_calls();

// The Ctrl-C scope of one long call, opened and closed with the interpreter lock held. It takes
// SIGINT over only on the main thread and only while the interpreter's default handler is in
// place: a user's own disposition (ignored, default, a handler of theirs) is left as it is.
class CallScope {
  public:
    CallScope();
    CallScope(CallScope const&) = delete;
    CallScope& operator=(CallScope const&) = delete;

    // After the call returned normally. A Ctrl-C the call answered by returning what it had
    // (acknowledged) is not raised again by the interpreter.
    void returned();

  private:
    InterruptSignalHandler::ScopedHandler handler_;
};

// Looks up, once at import, what CallScope asks the interpreter.
void prepare_call_scopes();

// Sets KeyboardInterrupt(message) as the error of a call that ended on its cancel token. On the
// main thread a Ctrl-C the interpreter also saw is taken with it, so that it is raised once.
void set_keyboard_interrupt(char const* message);

namespace call_detail {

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

template <typename Self, typename Pm, typename R, typename C, typename... A>
auto as_member(Pm pm, R (C::*)(A...)) {
    return [pm](Self& self, A... args) -> R { return (self.*pm)(std::forward<A>(args)...); };
}
template <typename Self, typename Pm, typename R, typename C, typename... A>
auto as_member(Pm pm, R (C::*)(A...) const) {
    return [pm](Self const& self, A... args) -> R { return (self.*pm)(std::forward<A>(args)...); };
}
template <typename Self, typename Pm, typename R, typename C, typename... A>
auto as_member(Pm pm, R (C::*)(A...) noexcept) {
    return [pm](Self& self, A... args) -> R { return (self.*pm)(std::forward<A>(args)...); };
}
template <typename Self, typename Pm, typename R, typename C, typename... A>
auto as_member(Pm pm, R (C::*)(A...) const noexcept) {
    return [pm](Self const& self, A... args) -> R { return (self.*pm)(std::forward<A>(args)...); };
}

// A member function pointer as a callable taking the object first (of `Self`, the bound type,
// as pybind11 takes it); anything else as it is.
template <typename Self, typename F>
auto as_callable(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_member_function_pointer_v<Fn>)
        return as_member<Self>(f, f);
    else
        return Fn(std::forward<F>(f));
}
// Calls `f` with `args` inside a scope when the call may run long.
template <typename R, typename F, typename... A>
R run(Runs runs, F const& f, A&&... args) {
    if (runs == Runs::briefly) return f(std::forward<A>(args)...);
    CallScope scope;
    if constexpr (std::is_void_v<R>) {
        f(std::forward<A>(args)...);
        scope.returned();
    } else {
        R result = f(std::forward<A>(args)...);
        scope.returned();
        return result;
    }
}

template <typename F, typename R, typename... A, typename Hold, typename When>
auto wrap(Runs runs, F f, types<A...>, std::type_identity<R>, Hold hold, When when) {
    return
        [runs, f = std::move(f), hold = std::move(hold), when = std::move(when)](A... args) -> R {
            [[maybe_unused]] const auto held = hold(args...);
            return run<R>(when(args...) ? runs : Runs::briefly, f, std::forward<A>(args)...);
        };
}

struct NoHold {
    template <typename... A>
    int operator()(A const&...) const {
        return 0;
    }
};

struct Always {
    template <typename... A>
    bool operator()(A const&...) const {
        return true;
    }
};

}  // namespace call_detail

// A call that may run long for some arguments only; `may_run_long(args...)` tells, cheaply and
// before the call, whether these can. A small call then opens no Ctrl-C scope.
template <typename When>
struct RunsLongWhen {
    When may_run_long;
};
template <typename When>
RunsLongWhen(When) -> RunsLongWhen<When>;

namespace call_detail {
template <typename T>
struct is_runs_long_when : std::false_type {};
template <typename When>
struct is_runs_long_when<RunsLongWhen<When>> : std::true_type {};
}  // namespace call_detail

// `f` (a lambda, a function pointer or a member function pointer of `Self`) as the bound call
// `name` declares it: the same parameters and result, inside a Ctrl-C scope when it may run
// long (and `when(args...)` holds), after `hold(args...)` has taken what it holds busy
// (python/busy_class.h).
template <typename Self = void, typename F, typename Hold = call_detail::NoHold,
          typename When = call_detail::Always>
auto wrap_call(std::string const& name, Runs runs, F&& f, Hold hold = {}, When when = {}) {
    declare_call(name, runs, !std::is_same_v<Hold, call_detail::NoHold>);
    auto callable = call_detail::as_callable<Self>(std::forward<F>(f));
    using Fn = decltype(callable);
    using Sig = call_detail::signature<Fn>;
    return call_detail::wrap(runs, std::move(callable), typename Sig::params{},
                             std::type_identity<typename Sig::result>{}, std::move(hold),
                             std::move(when));
}

// A module function declared as `runs`.
template <typename F, typename... Extra>
void def_call(py::module_& m, char const* name, Runs runs, F&& f, Extra const&... extra) {
    m.def(name, wrap_call(name, runs, std::forward<F>(f)), extra...);
}
template <typename When, typename F, typename... Extra>
void def_call(py::module_& m, char const* name, RunsLongWhen<When> runs, F&& f,
              Extra const&... extra) {
    m.def(name,
          wrap_call(name, Runs::long_, std::forward<F>(f), call_detail::NoHold{},
                    std::move(runs.may_run_long)),
          extra...);
}

// A bound class whose methods may be declared long: `def(name, Runs, f, extra...)`; the others
// are defined as with py::class_, which it extends.
template <typename T, typename... Options>
class bound_class : public py::class_<T, Options...> {
    using Base = py::class_<T, Options...>;

  public:
    bound_class(py::handle scope, char const* name) : Base(scope, name), name_(name) {}
    bound_class(py::handle scope, char const* name, char const* doc)
        : Base(scope, name, doc), name_(name) {}

    template <typename F, typename... Extra>
    bound_class& def(char const* name, Runs runs, F&& f, Extra const&... extra) {
        Base::def(name, wrap_call<T>(call_name(name), runs, std::forward<F>(f)), extra...);
        return *this;
    }
    template <typename When, typename F, typename... Extra>
    bound_class& def(char const* name, RunsLongWhen<When> runs, F&& f, Extra const&... extra) {
        Base::def(name,
                  wrap_call<T>(call_name(name), Runs::long_, std::forward<F>(f),
                               call_detail::NoHold{}, std::move(runs.may_run_long)),
                  extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    requires(!std::is_same_v<std::decay_t<F>, Runs> &&
             !call_detail::is_runs_long_when<std::decay_t<F>>::value)
        bound_class& def(char const* name, F&& f, Extra const&... extra) {
        Base::def(name, std::forward<F>(f), extra...);
        return *this;
    }
    // Constructors and operators, as py::class_ defines them.
    template <typename First, typename... Rest>
    requires(!std::is_convertible_v<First, char const*>) bound_class& def(First&& first,
                                                                          Rest&&... rest) {
        Base::def(std::forward<First>(first), std::forward<Rest>(rest)...);
        return *this;
    }
    template <typename F, typename... Extra>
    bound_class& def_static(char const* name, Runs runs, F&& f, Extra const&... extra) {
        Base::def_static(name, wrap_call(call_name(name), runs, std::forward<F>(f)), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    requires(!std::is_same_v<std::decay_t<F>, Runs>)
        bound_class& def_static(char const* name, F&& f, Extra const&... extra) {
        Base::def_static(name, std::forward<F>(f), extra...);
        return *this;
    }
    // The members that chain, so that a chain goes on with the methods above.
    template <typename... A>
    bound_class& def_property(A&&... a) {
        Base::def_property(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    bound_class& def_property_readonly(A&&... a) {
        Base::def_property_readonly(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    bound_class& def_property_static(A&&... a) {
        Base::def_property_static(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    bound_class& def_readwrite(A&&... a) {
        Base::def_readwrite(std::forward<A>(a)...);
        return *this;
    }

    // A constructor made by `factory`, which returns the new object by value.
    template <typename F, typename... Extra>
    bound_class& def_init(Runs runs, F&& factory, Extra const&... extra) {
        Base::def(py::init(wrap_call(call_name("__init__"), runs, std::forward<F>(factory))),
                  extra...);
        return *this;
    }

  protected:
    std::string call_name(char const* method) const { return std::string(name_) + "." + method; }

  private:
    char const* name_;
};

}  // namespace Python
