#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/calls/busy_objects.h"
#include "runtime/calls/cancel.h"

// What a bound call is, declared once where it is registered: whether it may run long (then it
// has a cancel token of its own, and the objects its arguments name are in use meanwhile),
// whether it runs Python code meanwhile, and (python/calls/busy_class.h) the objects it holds busy.
// Every long call goes through `wrap_call`; the module lists the declarations in `_bound_calls`,
// which the tests walk.
namespace Python {

namespace py = pybind11;

// What a bound call is declared as.
enum class Kind : std::uint8_t {
    // Well under 0.1 s whatever its arguments: converted and forwarded, nothing more.
    briefly,
    // May run long: a cancel token of its own, and its objects in use meanwhile.
    long_,
    // May run long and calls Python code midway (a progress callable): its class holds its
    // objects busy meanwhile (python/calls/busy_objects.h).
    python_code,
};

template <Kind K>
struct RunsAs {
    static constexpr Kind kind = K;
};

// The kind every registration names, as its own type so that a registration without one does
// not compile and a brief call is registered with nothing around it but the one load that refuses
// it on an object in use (python/calls/busy_objects.h: PythonCode).
struct Runs {
    static constexpr RunsAs<Kind::briefly> briefly{};
    static constexpr RunsAs<Kind::long_> long_{};
    static constexpr RunsAs<Kind::python_code> python_code{};
};

// Records `call` ("Class.method", "Class.property=" for a setter, or a function's name) as
// declared; a name declared twice with different kinds (overloads) keeps the longest.
void declare_call(std::string const& call, Kind runs, bool holds_busy);

// Declares briefly every callable and property pybind11 itself put on `type` (an enumeration's
// members, the common base's), named `prefix.member`.
void declare_brief_members(py::handle type, std::string const& prefix);

// The declarations as a dict {name: (kind, holds_busy)}, kind one of "briefly", "long",
// "python_code".
py::dict declared_calls();

// The error a signal's handler raised during this thread's call, kept (fetched) from the poll
// that ran the handler until the call ends, so that nothing meanwhile runs with an error set. Only
// the interpreter's main thread runs handlers, so only its calls ever keep one.
bool keeps_signal_error();
// Makes the kept error the interpreter's pending one again; false when none is kept.
bool restore_signal_error();

// Runs the handlers of the signals that came, with the interpreter lock held (the check a poll
// asks of the interpreter's layer): true when one raised, whose error is kept. A default
// handler's bare KeyboardInterrupt becomes the call's KeyboardInterrupt("Process interrupted by
// user.").
bool run_signal_handlers_with_lock();

// Makes every poll of native code run the signal handlers where the interpreter lets it.
void prepare_signal_checks();

// The ends of a long call on this thread: what a handler raised meanwhile ends the call, unless
// it is a KeyboardInterrupt the call answered by returning what it had (acknowledged); a signal
// that came after the call's last poll is answered before the result is handed back.
void call_returned(Calls::CancelToken const& token);
[[noreturn]] void call_failed();

namespace detail {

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
// Calls `f` with `args` as a long call, with a cancel token of its own.
template <typename R, typename F, typename... A>
R run_long(F const& f, A&&... args) {
    Calls::CallScope scope;
    try {
        if constexpr (std::is_void_v<R>) {
            f(std::forward<A>(args)...);
            call_returned(scope.token());
        } else {
            R result = f(std::forward<A>(args)...);
            call_returned(scope.token());
            return result;
        }
    } catch (py::error_already_set const&) {
        if (keeps_signal_error()) call_failed();
        throw;
    } catch (...) {
        call_failed();
    }
}

// A parameter that names a bound object by reference: one a call may find in use.
template <typename A>
consteval bool names_bound_object() {
    using T = std::remove_cvref_t<A>;
    if constexpr (std::is_lvalue_reference_v<A> && std::is_class_v<T>)
        return std::is_base_of_v<py::detail::type_caster_generic, py::detail::make_caster<T>>;
    else
        return false;
}

template <typename... A>
constexpr std::size_t bound_objects = (std::size_t{names_bound_object<A>()} + ... + 0);

// The bound objects among the arguments of a call declared with parameters `A...`.
template <typename... A, typename... V>
std::array<busy::Use, bound_objects<A...>> uses_of(V const&... args) {
    std::array<busy::Use, bound_objects<A...>> uses{};
    [[maybe_unused]] std::size_t k = 0;
    (
        [&] {
            if constexpr (names_bound_object<A>()) uses[k++] = busy::use_of(args);
        }(),
        ...);
    return uses;
}

// Refuses, while a handler window is open, a call on an object an interrupted call uses.
template <typename... A, typename... V>
void check_not_in_use(V const&... args) {
    if constexpr (bound_objects<A...> != 0) {
        if (busy::handler_window.load(std::memory_order_relaxed)) [[unlikely]] {
            const auto uses = uses_of<A...>(args...);
            busy::refuse_in_use(uses.data(), uses.size());
        }
    }
}

template <typename F, typename R, typename... A, typename Hold>
auto wrap(std::string name, Kind runs, F f, types<A...>, std::type_identity<R>, Hold hold) {
    return
        [name = std::move(name), runs, f = std::move(f), hold = std::move(hold)](A... args) -> R {
            // Before the hold: a call refused here must not first wait for the interrupted one.
            check_not_in_use<A...>(args...);
            [[maybe_unused]] const auto held = hold(args...);
            if (runs == Kind::briefly) return f(std::forward<A>(args)...);
            const auto uses = uses_of<A...>(args...);
            const busy::InUse in_use(name.c_str(), uses.data(), uses.size());
            return run_long<R>(f, std::forward<A>(args)...);
        };
}

// A brief call, which opens no scope, checked as every call is; as it is when it names no bound
// object.
template <typename F, typename R, typename... A>
auto checked(F f, types<A...>, std::type_identity<R>) {
    if constexpr (bound_objects<A...> == 0) {
        return f;
    } else {
        return [f = std::move(f)](A... args) -> R {
            check_not_in_use<A...>(args...);
            return f(std::forward<A>(args)...);
        };
    }
}

struct NoHold {
    template <typename... A>
    int operator()(A const&...) const {
        return 0;
    }
};

}  // namespace detail

namespace detail {

template <typename R>
struct is_kind : std::false_type {};
template <Kind K>
struct is_kind<RunsAs<K>> : std::true_type {};

}  // namespace detail

// What a registration names as its kind: one of `Runs`.
template <typename R>
concept call_kind = detail::is_kind<std::decay_t<R>>::value;

// `f` (a lambda, a function pointer or a member function pointer of `Self`) as the bound call
// `name` declares it: the same parameters and result, with a cancel token of its own when it may
// run long and the objects its arguments name by reference in use meanwhile, after `hold(args...)`
// has taken what it holds busy (python/calls/busy_class.h). Refused on an object in use by a call
// interrupted by Python code.
template <typename Self = void, typename F, typename Hold = detail::NoHold>
auto wrap_call(std::string const& name, Kind runs, F&& f, Hold hold = {}) {
    declare_call(name, runs, !std::is_same_v<Hold, detail::NoHold>);
    auto callable = detail::as_callable<Self>(std::forward<F>(f));
    using Fn = decltype(callable);
    using Sig = detail::signature<Fn>;
    return detail::wrap(name, runs, std::move(callable), typename Sig::params{},
                        std::type_identity<typename Sig::result>{}, std::move(hold));
}

// `f` as registered under `name` with its kind, declared: a brief call only checked against the
// objects in use, a long one wrapped.
template <typename Self = void, call_kind R, typename F>
auto registered(std::string const& name, R runs, F&& f) {
    if constexpr (std::is_same_v<std::decay_t<R>, RunsAs<Kind::briefly>>) {
        declare_call(name, Kind::briefly, false);
        auto callable = detail::as_callable<Self>(std::forward<F>(f));
        using Sig = detail::signature<decltype(callable)>;
        return detail::checked(std::move(callable), typename Sig::params{},
                               std::type_identity<typename Sig::result>{});
    } else {
        (void)runs;
        return wrap_call<Self>(name, R::kind, std::forward<F>(f));
    }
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

// A module function declared as `runs`.
template <call_kind R, typename F, typename... Extra>
void def_call(bound_module& m, char const* name, R runs, F&& f, Extra const&... extra) {
    m.def(name, std::move(runs), std::forward<F>(f), extra...);
}

// A bound class, every member of which is registered with its kind (what pybind11 puts on a new
// class, its refusal of a constructor none was registered for, is brief): `def(name, Runs, f,
// ...)`, `def(Runs, py::init<...>(), ...)`, `def(Runs, py::self == py::self)`, `def_static`,
// `def_property(name, Runs, get, set, ...)` (both accessors), `def_property_readonly` and
// `def_property_static` the same way. Plain data members (`def_readwrite`, `def_readonly`) are
// brief without saying so: they compute nothing.
template <typename T, typename... Options>
class bound_class : public py::class_<T, Options...> {
    using Base = py::class_<T, Options...>;

  public:
    bound_class(py::handle scope, char const* name)
        : Base(scope, name), name_(qualified(scope, name)) {
        declare_brief_members(*this, name_);
    }
    bound_class(py::handle scope, char const* name, char const* doc)
        : Base(scope, name, doc), name_(qualified(scope, name)) {
        declare_brief_members(*this, name_);
    }
    // A class pybind11 made with members of its own (py::bind_map, py::bind_vector): those
    // members are its standard container operations, brief as a Python container's own are.
    explicit bound_class(Base&& made)
        : Base(std::move(made)), name_(py::str(this->attr("__qualname__")).cast<std::string>()) {
        declare_brief_members(*this, name_);
    }

    template <call_kind R, typename F, typename... Extra>
    bound_class& def(char const* name, R runs, F&& f, Extra const&... extra) {
        Base::def(name, registered<T>(call_name(name), std::move(runs), std::forward<F>(f)),
                  extra...);
        return *this;
    }
    template <call_kind R, typename... Args, typename... Extra>
    bound_class& def(R runs, py::detail::initimpl::constructor<Args...> const& init,
                     Extra const&... extra) {
        if constexpr (std::is_same_v<R, RunsAs<Kind::briefly>>) {
            declare_call(call_name("__init__"), Kind::briefly, false);
            Base::def(init, extra...);
            return *this;
        } else {
            return def_init(
                std::move(runs), [](Args... args) { return T(std::forward<Args>(args)...); },
                extra...);
        }
    }
    template <call_kind R, typename... Args, typename... Extra>
    bound_class& def(R runs, py::detail::initimpl::factory<Args...>&& init, Extra const&... extra) {
        if constexpr (std::is_same_v<R, RunsAs<Kind::briefly>>) {
            declare_call(call_name("__init__"), Kind::briefly, false);
            Base::def(std::move(init), extra...);
            return *this;
        } else {
            return def_init(std::move(runs), std::move(init.class_factory), extra...);
        }
    }
    // An operator (`py::self == py::self`), registered as pybind11 registers it, with its kind.
    template <call_kind R, py::detail::op_id id, py::detail::op_type ot, typename L, typename Rhs,
              typename... Extra>
    bound_class& def(R runs, py::detail::op_<id, ot, L, Rhs> const& op, Extra const&... extra) {
        OperatorSink<R> sink{*this, std::move(runs)};
        op.execute(sink, extra...);
        return *this;
    }
    template <call_kind R, typename F, typename... Extra>
    bound_class& def_static(char const* name, R runs, F&& f, Extra const&... extra) {
        Base::def_static(name, registered(call_name(name), std::move(runs), std::forward<F>(f)),
                         extra...);
        return *this;
    }
    template <Kind K, typename G, typename S, typename... Extra>
    bound_class& def_property(char const* name, RunsAs<K> runs, G&& get, S&& set,
                              Extra const&... extra) {
        Base::def_property(name, accessor(name, runs, std::forward<G>(get)),
                           accessor(std::string(name) + "=", runs, std::forward<S>(set)), extra...);
        return *this;
    }
    template <Kind K, typename G, typename... Extra>
    bound_class& def_property_readonly(char const* name, RunsAs<K> runs, G&& get,
                                       Extra const&... extra) {
        Base::def_property_readonly(name, accessor(name, runs, std::forward<G>(get)), extra...);
        return *this;
    }
    template <Kind K, typename G, typename S, typename... Extra>
    bound_class& def_property_static(char const* name, RunsAs<K> runs, G&& get, S&& set,
                                     Extra const&... extra) {
        Base::def_property_static(
            name, accessor<void>(name, runs, std::forward<G>(get)),
            accessor<void>(std::string(name) + "=", runs, std::forward<S>(set)), extra...);
        return *this;
    }
    template <typename C, typename D, typename... Extra>
    bound_class& def_readwrite(char const* name, D C::*member, Extra const&... extra) {
        declare_call(call_name(name), Kind::briefly, false);
        declare_call(call_name(name) + "=", Kind::briefly, false);
        Base::def_readwrite(name, member, extra...);
        return *this;
    }
    template <typename C, typename D, typename... Extra>
    bound_class& def_readonly(char const* name, D const C::*member, Extra const&... extra) {
        declare_call(call_name(name), Kind::briefly, false);
        Base::def_readonly(name, member, extra...);
        return *this;
    }

    // The other members pybind11 registers, none of which takes a kind.
    template <typename... A>
    void def_property_readonly_static(A&&...) = delete;
    template <typename... A>
    void def_readwrite_static(A&&...) = delete;
    template <typename... A>
    void def_readonly_static(A&&...) = delete;
    template <typename... A>
    void def_buffer(A&&...) = delete;

    // A constructor made by `factory`, which returns the new object by value.
    template <call_kind R, typename F, typename... Extra>
    bound_class& def_init(R runs, F&& factory, Extra const&... extra) {
        (void)runs;
        Base::def(py::init(wrap_call(call_name("__init__"), R::kind, std::forward<F>(factory))),
                  extra...);
        return *this;
    }

  protected:
    std::string call_name(std::string const& member) const { return name_ + "." + member; }

    // What pybind11's operators register through, with the kind given to them.
    template <typename R>
    struct OperatorSink {
        using type = T;
        bound_class& cls;
        R runs;
        template <typename F, typename... E>
        void def(char const* name, F&& f, E const&... e) {
            cls.def(name, runs, std::forward<F>(f), e...);
        }
    };

  private:
    // A getter or setter, declared under its member's name (a setter's ends in "=").
    template <typename Self = T, Kind K, typename F>
    auto accessor(std::string const& member, RunsAs<K> runs, F&& f) {
        return registered<Self>(call_name(member), runs, std::forward<F>(f));
    }

    // A nested class's calls are named after the classes that hold it, as Python names it.
    static std::string qualified(py::handle scope, char const* name) {
        if (!PyType_Check(scope.ptr())) return name;
        return py::str(scope.attr("__qualname__")).cast<std::string>() + "." + name;
    }

    std::string name_;
};

// An enumeration: pybind11 gives it its own members, every one of them brief.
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
