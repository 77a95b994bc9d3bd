#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <typeinfo>

// Native objects in use by a bound call, by the rule of Python's buffered files: another thread
// that calls one waits until the call ends, and the thread of the call re-entering it (from a
// progress callable, a finaliser or a signal handler run meanwhile) gets RuntimeError. Only the
// binding layer marks objects; the core never sees the registry.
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
// this thread already uses: RuntimeError "reentrant call inside <Class>: <call> is in progress",
// and nothing is marked. A wait that would close a cycle of threads waiting for each other:
// RuntimeError instead of a deadlock.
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

}  // namespace Python::busy
