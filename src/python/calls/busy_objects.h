#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <typeinfo>

// Native objects in use by a bound call, by the rule of Python's buffered files: another thread
// that calls one waits until the call ends, and the thread of the call re-entering it (from a
// progress callable, a finaliser or a signal handler run meanwhile) gets RuntimeError. Only the
// binding layer marks objects; the core never sees the registry.
//
// Which classes hold their objects busy (python/calls/busy_class.h): those whose calls run Python
// code midway (StrongSimulator and SamplingSimulator, through their progress callables: declared
// Runs::python_code), and those such a call uses meanwhile (their back-ends SLOS, SLOS_V2,
// SLOS_V3 and SLAP, and their sampler Clifford2017); SLAPSampler, a sampler like it, is held
// too, at no cost worth sparing. Every other class's calls hold the interpreter lock from start
// to end and run no Python code midway but one: a signal handler, which a call on the main
// thread runs from its polls (python/calls/bound_call.h). While it runs, the objects of the
// calls in progress on the main thread are in use (InUse): a call that takes one of them by
// reference, from the handler or from a thread that runs meanwhile, is refused as a re-entrant
// one and changes nothing. That window is rare, so its cost is one relaxed load per call
// outside it. A call that gives the lock up (the permanents) works on arrays of its own
// arguments, not on bound objects. The module's test of declared calls checks that every
// Runs::python_code call holds busy.
namespace Python::busy {

// One object a call uses: its address as the registry's key, and its dynamic type for the name
// of its Python class in messages.
struct Use {
    void const* object;
    std::type_info const* type;
};

// The key of an object: the address of the whole object, so that a base-class reference held by
// a simulator and the Python object of the derived class meet in one entry.
template <typename T>
Use use_of(T const& object) {
    if constexpr (std::is_polymorphic_v<T>)
        return {dynamic_cast<void const*>(&object), &typeid(object)};
    else
        return {static_cast<void const*>(&object), &typeid(T)};
}

// Marks `uses` as used by the calling thread under `call` ("Class.method", which must outlive
// the hold) until destroyed; called with the interpreter lock held. An object used by another
// thread is waited for, with the lock released in short slices between which signals are
// checked, so Ctrl-C ends the wait on the main thread; all objects are taken at once. An object
// this thread already uses, or one whose holder runs Python code in the middle of its call (a
// progress callable, a signal handler, which may be waiting for this very thread): RuntimeError
// "reentrant call inside <Class>: <call> is in progress", and nothing is marked; a wait in
// progress is refused so at its next slice. A wait that would close a cycle of threads waiting
// for each other: RuntimeError instead of a deadlock.
class Hold {
  public:
    static constexpr std::size_t max_uses = 2;

    Hold(char const* call, std::initializer_list<Use> uses);
    ~Hold();
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;

  private:
    std::array<void const*, max_uses> objects_{};
    std::size_t count_ = 0;
};

// Set while a signal handler runs inside a call (PythonCode): only then can a call meet an object
// in use by an interrupted one.
extern std::atomic<bool> handler_window;

// The objects a long call in progress on this thread uses (those its arguments name by
// reference), from its start to its end; called with the interpreter lock held.
class InUse {
  public:
    InUse(char const* call, Use const* uses, std::size_t count);
    ~InUse();
    InUse(InUse const&) = delete;
    InUse& operator=(InUse const&) = delete;

  private:
    friend void refuse_in_use(Use const* uses, std::size_t count);
    friend class PythonCode;

    char const* call_;
    Use const* uses_;
    std::size_t count_;
    InUse const* outer_;
};

// Opened, with the interpreter lock held, while this thread runs Python code in the middle of its
// calls (progress callables, signal handlers): what it holds is refused to other threads rather
// than waited for. With a handler window, the objects of the calls in progress on it are in use
// until it closes.
class PythonCode {
  public:
    explicit PythonCode(bool opens_window);
    ~PythonCode();
    PythonCode(PythonCode const&) = delete;
    PythonCode& operator=(PythonCode const&) = delete;

  private:
    InUse const* previous_calls_;
    bool window_;
    bool previous_open_;
};

// With a handler window open: RuntimeError "reentrant call inside <Class>: <call> is in progress"
// when one of the `count` uses is in use by an interrupted call. Called with the interpreter lock
// held.
[[gnu::cold]] void refuse_in_use(Use const* uses, std::size_t count);

}  // namespace Python::busy
