#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>

// Native objects in use by a bound call, by the rule of Python's buffered files: another thread
// that calls one waits until the call ends, and a call re-entering it (from a progress callable,
// a finaliser or a signal handler run meanwhile) gets RuntimeError. Only the binding layer marks
// objects; the core never sees the registry.
//
// Busy classes (python/calls/busy_class.h) hold their objects for every call: the simulators,
// whose calls run progress callables, and what those calls use meanwhile (back-ends, samplers).
// Every other class's calls hold the interpreter lock throughout and run no Python code but a
// signal handler, from the polls of a call on the main thread (python/calls/bound_call.h): while
// it runs, the objects of that thread's calls are in use (InUse), at the cost of one relaxed
// load per call outside that rare window.
namespace Python::busy {

// One object a call uses: its address as the key, its dynamic type for its class's name.
struct Use {
    void const* object;
    std::type_info const* type;
};

// Keyed by the address of the whole object, so that a base-class reference held by a simulator
// and the Python object of the derived class meet in one entry.
template <typename T>
Use use_of(T const& object) {
    if constexpr (std::is_polymorphic_v<T>)
        return {dynamic_cast<void const*>(&object), &typeid(object)};
    else
        return {static_cast<void const*>(&object), &typeid(T)};
}

struct Claim;

// Marks `self`, and `held` unless its object is null, as used by this thread under `call`
// ("Class.method", which must outlive the hold) until destroyed; with the interpreter lock held.
// Both are taken at once; one used by
// another thread is waited for, with the lock released in short slices between which signals
// are checked. An object this thread uses, or whose holder runs Python code in the middle of its
// call (a progress callable, a signal handler: it may be waiting for this very thread), is
// refused, also to a wait in progress: RuntimeError "reentrant call inside <Class>: <call> is in
// progress". A wait that would close a cycle of waiting threads: RuntimeError.
class Hold {
  public:
    Hold(char const* call, Use self, Use held);
    ~Hold();
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;

  private:
    std::unique_ptr<Claim> claim_;
};

// Set while a signal handler runs inside a call: only then can a call meet an object in use by
// an interrupted one.
extern std::atomic<bool> handler_window;

// The objects a long call on this thread names by reference, for its whole run; with the
// interpreter lock held.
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

// Open, with the interpreter lock held, while this thread runs Python code in the middle of its
// calls: what it holds is refused to other threads. A signal handler's opens the window too.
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

// In the window: RuntimeError "reentrant call inside <Class>: <call> is in progress" when one of
// `uses` is in use by an interrupted call; with the interpreter lock held.
[[gnu::cold]] void refuse_in_use(Use const* uses, std::size_t count);

}  // namespace Python::busy
