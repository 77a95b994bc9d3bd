#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "runtime/process_exit.h"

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

// Makes the interpreter's last step (after its own finalisation, before the process destroys its
// statics) cancel the native calls still running and wait a moment for their threads.
void stop_native_work_at_exit();

// Runs `compute` with the interpreter lock released, as the binding of a call that the system says
// releases it. The lock is taken back outside any destructor, so that the unwind that ends the
// thread at exit passes through; the computation counts as busy for that exit.
template <typename Compute>
auto without_gil(Compute const& compute) {
    std::optional<decltype(compute())> result;
    std::exception_ptr failure;
    PyThreadState* const saved = PyEval_SaveThread();
    // Nothing here calls Python, so nothing but the computation's own exceptions is caught.
    try {
        const ProcessExit::Busy busy;
        result.emplace(compute());
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace Python
