#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <cxxabi.h>

#include <Python.h>

#include "python/calls/interpreter_exit.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/process_exit.h"
#include "runtime/parallel.h"

namespace Python {

// Runs `compute` with the interpreter lock released. Aside, on a task while this thread waits in
// slices, taking the lock back between them for the signal check every poll makes, so that the
// computation never waits for the lock. The lock is taken back outside any destructor: the unwind
// that ends the thread at exit must pass (python/calls/interpreter_exit.h).
template <typename Compute>
auto without_gil(Compute const& compute, bool aside) {
    std::optional<decltype(compute())> result;
    std::exception_ptr failure;
    PyThreadState* saved = PyEval_SaveThread();
    const auto between_slices = [&] {
        if (interpreter_finalizing()) return;
        PyEval_RestoreThread(saved);
        const bool requested = Calls::Poll::requested();
        saved = PyEval_SaveThread();
        if (requested) Calls::Poll::interrupt();
    };
    try {
        const ProcessExit::Busy busy;
        if (aside)
            result.emplace(Parallel::run_aside(compute, between_slices));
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
