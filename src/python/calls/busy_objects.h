#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <typeinfo>

#include <Python.h>

#include "runtime/calls/cancel.h"

// Objects in use by a bound call, by the rule of Python's buffered files: another thread waits
// until the call ends, a call re-entering one (from a progress callable, a finaliser or a signal
// handler) gets RuntimeError. Busy classes (python/calls/bound_call.h), whose calls run Python
// code, hold their objects for every call; the others hold the interpreter lock throughout, but
// for the signal handlers their polls run: only a handler, or a thread it lets run by releasing
// the lock, can meet their objects in use, and one relaxed load per call suffices.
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
class InUse;

// This thread's calls, in one thread-local that a call looks up once.
struct ThreadCalls {
    // The innermost long call; changed with the interpreter lock held, as the calls open and close.
    InUse const* innermost = nullptr;
    // Above zero while the thread runs Python code in the middle of its calls; read by the threads
    // that would wait for what it holds.
    std::atomic<int> in_python{0};
    // What a signal handler raised during the call (the first error wins, as it would in Python),
    // kept until the call ends, so that nothing meanwhile runs with an error set; one for each
    // level of Python code in the middle of calls (PythonCode).
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // The signal checks this thread's polls have made, so that a call that never reached one
    // leaves a signal to the interpreter, as any quick C function does.
    std::uint32_t polls = 0;
    // For a brief call (which has no token) whose poll ran a handler that raised, a cancelled token
    // until the call's error is raised: what its unwinding frees then goes to the release worker,
    // as a long call's does.
    std::optional<Calls::CancelToken> brief_cancel;
};

inline ThreadCalls& this_thread() {
    thread_local ThreadCalls calls;
    return calls;
}

// Holds `self` and `held` (unless null) for this thread's `call`, both at once, waiting for
// another thread's call with the interpreter lock released in slices that check signals.
// RuntimeError "reentrant call inside <Class>: <call> is in progress" when this thread holds one,
// or its holder runs Python code midway (which may be waiting for this very thread); another
// when the wait would close a cycle of waiting threads.
class Hold {
  public:
    Hold(char const* call, Use self, Use held);
    ~Hold();
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;

  private:
    std::unique_ptr<Claim> claim_;
};

// Set while a signal handler runs inside a call.
extern std::atomic<bool> handler_window;

// The objects a call on this thread names by reference, for its whole run: any poll may run a
// handler.
class InUse {
  public:
    InUse(ThreadCalls& thread, char const* call, std::span<Use const> uses)
        : call_(call), uses_(uses), thread_(thread), outer_(thread.innermost) {
        thread.innermost = this;
    }
    ~InUse() { thread_.innermost = outer_; }
    InUse(InUse const&) = delete;
    InUse& operator=(InUse const&) = delete;

  private:
    friend void refuse_in_use(std::span<Use const> uses);

    char const* call_;
    std::span<Use const> uses_;
    ThreadCalls& thread_;
    InUse const* outer_;
};

// Open while this thread runs Python code in the middle of its calls: what it holds is refused to
// other threads. A signal handler's opens the window too. The calls that code makes are its own:
// they see no cancel of the interrupted call's, and a Ctrl-C one of them meets is kept for it
// alone, so that the interrupted call ends on it only if the code lets it out.
class PythonCode {
  public:
    PythonCode(ThreadCalls& thread, bool opens_window);
    ~PythonCode();
    PythonCode(PythonCode const&) = delete;
    PythonCode& operator=(PythonCode const&) = delete;

  private:
    ThreadCalls& thread_;
    InUse const* previous_calls_;
    Calls::TokenBinding no_token_{nullptr};
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
    bool window_;
    bool previous_open_;
};

// In the window: RuntimeError when one of `uses` is in use by an interrupted call.
[[gnu::cold]] void refuse_in_use(std::span<Use const> uses);

}  // namespace Python::busy
