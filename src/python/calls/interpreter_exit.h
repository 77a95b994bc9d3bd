#pragma once

#include <chrono>

#include <Python.h>

#include "runtime/calls/process_exit.h"

// Native code and the end of the interpreter. At exit, Python 3.11 ends a daemon thread that waits
// for the interpreter lock with pthread_exit, a forced unwind through our frames: nothing on that
// path may take the lock again (a destructor doing so ends in std::terminate) or touch a Python
// object, and native work still running must stop before the process destroys its statics.
namespace Python {

// Whether the interpreter is shutting down; callable without the interpreter lock.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Makes the interpreter's last step, before the process destroys its statics, cancel the native
// calls still running and wait a little longer than any poll period for their threads.
inline void stop_native_work_at_exit() {
    // Called with no interpreter left: no Python API there.
    static const bool registered =
        Py_AtExit([] { (void)ProcessExit::stop_and_wait(std::chrono::milliseconds(3000)); }) == 0;
    (void)registered;
}

}  // namespace Python
