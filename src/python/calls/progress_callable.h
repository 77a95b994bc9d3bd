#pragma once

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

// A Python progress callable the native side copies, calls and drops on the thread of a call,
// also one the interpreter unwinds at exit: unlike pybind11's std::function wrapper, no copy,
// destructor or unwind takes the interpreter lock.
namespace Python {

class ProgressCallable {
  public:
    using Function = std::function<bool(double, std::string const&)>;

    // None gives the empty function; anything else but a callable raises TypeError.
    static Function from(pybind11::handle callable);

    // The callable's answer as a bool (None is False); true, without calling it, once the
    // interpreter is finalising, so that the run ends as cancelled.
    bool operator()(double progress, std::string const& message) const;

  private:
    std::shared_ptr<PyObject> callable_;
};

}  // namespace Python
