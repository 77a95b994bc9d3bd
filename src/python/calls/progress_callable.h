#pragma once

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

// A Python progress callable held by the native side, which copies, calls and drops it on the
// thread of a call, including a daemon thread that the interpreter ends at exit by unwinding it.
// Unlike pybind11's std::function wrapper, no copy, destructor or unwind takes the interpreter
// lock: the thread may not take it any more then, and one taken in a destructor ends in
// std::terminate.
namespace Python {

class ProgressCallable {
  public:
    using Function = std::function<bool(double, std::string const&)>;

    // None gives the empty function; anything else but a callable raises TypeError.
    static Function from(pybind11::handle callable);

    // The callable's answer as a bool (None is False); true, without calling it, once the
    // interpreter is finalising, so that the run ends as cancelled. Called on the thread of the
    // call, whose objects are refused to other threads meanwhile (python/calls/busy_objects.h).
    bool operator()(double progress, std::string const& message) const;

  private:
    std::shared_ptr<PyObject> callable_;
};

}  // namespace Python
