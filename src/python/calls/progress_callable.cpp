#include "python/calls/progress_callable.h"

#include "python/calls/busy_objects.h"
#include "python/calls/interpreter_exit.h"
#include "runtime/calls/cancel.h"

namespace Python {

namespace py = pybind11;

namespace {

// A thread unwound at exit, or any thread once the interpreter is going, leaves the reference to
// the process's end rather than take a lock it may not take.
void release(PyObject* callable) {
    if (PyGILState_Check() == 0 && interpreter_finalizing()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(callable);
    PyGILState_Release(state);
}

}  // namespace

ProgressCallable::Function ProgressCallable::from(py::handle callable) {
    if (callable.is_none()) return {};
    if (PyCallable_Check(callable.ptr()) == 0)
        throw py::type_error("progress_callback must be a callable or None");
    ProgressCallable made;
    made.callable_ = std::shared_ptr<PyObject>(callable.inc_ref().ptr(), release);
    return made;
}

bool ProgressCallable::operator()(double progress, std::string const& message) const {
    if (interpreter_finalizing()) return true;
    // A signal whose handler raised before the callable runs ends the call, not the callable.
    Calls::Poll::now();
    const PyGILState_STATE state = PyGILState_Ensure();
    int cancel = -1;
    {
        const busy::PythonCode python(busy::this_thread(), false);
        // Raw references only while the callable runs: when the interpreter ends the thread
        // inside it, the unwind must find no destructor that touches a Python object.
        PyObject* args[2] = {
            PyFloat_FromDouble(progress),
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr)};
        PyObject* result = args[0] != nullptr && args[1] != nullptr
                               ? PyObject_Vectorcall(callable_.get(), args, 2, nullptr)
                               : nullptr;
        Py_XDECREF(args[0]);
        Py_XDECREF(args[1]);
        // The answer's truth value, as `if answer:` takes it: an object whose __bool__ raises
        // reports its own error.
        if (result != nullptr) cancel = PyObject_IsTrue(result);
        Py_XDECREF(result);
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
