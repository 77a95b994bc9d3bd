#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>

// Objects in use by a bound call, by the rule of Python's buffered files: another thread waits
// until the call ends, a call re-entering one (from a progress callable, a finaliser or a signal
// handler) gets RuntimeError. Busy classes (python/calls/busy_class.h), whose calls run Python
// code, hold their objects for every call; the others hold the interpreter lock throughout, so
// only a signal handler can meet their objects in use, and one relaxed load per call suffices.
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

// The objects a long call on this thread names by reference, for its whole run.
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

// Open while this thread runs Python code in the middle of its calls: what it holds is refused to
// other threads. A signal handler's opens the window too.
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

// In the window: RuntimeError when one of `uses` is in use by an interrupted call.
[[gnu::cold]] void refuse_in_use(Use const* uses, std::size_t count);

}  // namespace Python::busy
