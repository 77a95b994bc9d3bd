#include "python/calls/interpreter_exit.h"

#include <chrono>

namespace Python {

namespace {

// Longer than any poll period of a long call; a loop that never polls is not waited for longer.
constexpr std::chrono::milliseconds patience(3000);

// Called with no interpreter left: no Python API here.
void stop_native_work() {
    (void)ProcessExit::stop_and_wait(patience);
}

}  // namespace

void stop_native_work_at_exit() {
    // Registered once per process, however often the module is initialised.
    static const bool registered = Py_AtExit(stop_native_work) == 0;
    (void)registered;
}

}  // namespace Python
