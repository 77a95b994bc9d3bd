#include "python/progress_callable.h"

#include <utility>

#include "python/interpreter_exit.h"
#include "runtime/interrupt_signal_handler.h"
#include "runtime/keyboard_interrupt_exception.h"

namespace Python {

namespace py = pybind11;

ProgressCallable::Function ProgressCallable::from(py::handle callable) {
    if (callable.is_none()) return {};
    if (PyCallable_Check(callable.ptr()) == 0)
        throw py::type_error("progress_callback must be a callable or None");
    return ProgressCallable(std::make_shared<Owner const>(callable.inc_ref().ptr()));
}

ProgressCallable::Owner::~Owner() {
    if (PyGILState_Check() != 0) {
        Py_DECREF(callable);
        return;
    }
    // A thread unwound at exit, or any thread once the interpreter is going: the reference is
    // left to the process's end rather than taken with a lock this thread may not take.
    if (interpreter_finalizing()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(callable);
    PyGILState_Release(state);
}

bool ProgressCallable::operator()(double progress, std::string const& message) const {
    if (interpreter_finalizing()) return true;
    const PyGILState_STATE state = PyGILState_Ensure();
    int cancel = -1;
    bool interrupted = false;
    {
        // A Ctrl-C while the callable runs is the interpreter's, as outside the call.
        const InterruptSignalHandler::InterpreterCode interpreter_code;
        // One that came before is the call's, and answered by it: the interpreter is not to raise
        // it in the callable.
        interrupted = InterruptSignalHandler::Poll::requested();
        // Raw references only while the callable runs: when the interpreter ends the thread
        // inside it, the unwind must find no destructor that touches a Python object; they leak
        // then.
        PyObject* args[2] = {
            PyFloat_FromDouble(progress),
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr)};
        PyObject* result = !interrupted && args[0] != nullptr && args[1] != nullptr
                               ? PyObject_Vectorcall(owner_->callable, args, 2, nullptr)
                               : nullptr;
        Py_XDECREF(args[0]);
        Py_XDECREF(args[1]);
        if (result != nullptr) {
            // The answer's truth value, as `if answer:` takes it: None is False, and an object
            // whose __bool__ raises reports its own error.
            cancel = PyObject_IsTrue(result);
            Py_DECREF(result);
        }
        // A Ctrl-C that came while the callable ran but too late for its code to see is raised
        // here, as the interpreter would at its next instruction.
        if (cancel >= 0 && PyErr_CheckSignals() != 0) cancel = -1;
    }
    if (interrupted) {
        PyGILState_Release(state);
        throw KeyboardInterruptException("Process interrupted by user.");
    }
    if (cancel < 0) {
        py::error_already_set error;
        PyGILState_Release(state);
        throw error;
    }
    PyGILState_Release(state);
    return cancel != 0;
}

}  // namespace Python
