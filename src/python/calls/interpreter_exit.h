#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <cxxabi.h>

#include <pybind11/pybind11.h>

#include "python/calls/bound_call.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/process_exit.h"
#include "runtime/parallel.h"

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

// Runs `compute` with the interpreter lock released. Aside, on a task while this thread waits in
// short slices, taking the lock back between them to run the signal handlers, so that the
// computation never waits for the lock. The lock is taken back outside any destructor: the
// unwind that ends the thread at exit must pass.
template <typename Compute>
auto without_gil(Compute const& compute, bool aside) {
    std::optional<decltype(compute())> result;
    std::exception_ptr failure;
    PyThreadState* saved = PyEval_SaveThread();
    const auto check_signals = [&] {
        if (interpreter_finalizing()) return;
        PyEval_RestoreThread(saved);
        const bool raised = run_signal_handlers_with_lock();
        saved = PyEval_SaveThread();
        if (raised) throw KeyboardInterruptException("Process interrupted by user.");
    };
    try {
        const ProcessExit::Busy busy;
        if (aside)
            result.emplace(Parallel::run_aside(compute, check_signals));
        else
            result.emplace(compute());
    } catch (abi::__forced_unwind const&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace Python
