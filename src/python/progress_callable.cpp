#include "python/progress_callable.h"

#include <cxxabi.h>

#include <utility>

#include "python/interpreter_exit.h"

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
    // Raw references only while the callable runs: when the interpreter ends the thread inside
    // it, the unwind must find no destructor that touches a Python object; they leak then.
    PyObject* args[2] = {
        PyFloat_FromDouble(progress),
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr)};
    PyObject* result = args[0] != nullptr && args[1] != nullptr
                           ? PyObject_Vectorcall(owner_->callable, args, 2, nullptr)
                           : nullptr;
    Py_XDECREF(args[0]);
    Py_XDECREF(args[1]);
    if (result == nullptr) {
        py::error_already_set error;
        PyGILState_Release(state);
        throw error;
    }
    bool cancel = false;
    try {
        // pybind11's conversion, as the simulators always used: None is False, a str an error.
        cancel = py::handle(result).cast<bool>();
    } catch (abi::__forced_unwind const&) {
        throw;  // `__bool__` ran Python code and the thread is ended: nothing to release
    } catch (...) {
        Py_DECREF(result);
        PyGILState_Release(state);
        throw;
    }
    Py_DECREF(result);
    PyGILState_Release(state);
    return cancel;
}

}  // namespace Python
