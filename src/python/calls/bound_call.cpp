#include "python/calls/bound_call.h"

#include <map>
#include <optional>

#include "python/calls/interpreter_exit.h"

namespace Python {

namespace {

struct Declaration {
    Kind runs;
    bool holds_busy;
};

// Filled while the module registers its calls, with the interpreter lock held.
std::map<std::string, Declaration>& declarations() {
    static auto* const all = new std::map<std::string, Declaration>;
    return *all;
}

char const* kind_name(Kind runs) {
    switch (runs) {
        case Kind::briefly:
            return "briefly";
        case Kind::long_:
            return "long";
        case Kind::python_code:
            return "python_code";
    }
    return "";
}

// What a handler raised during this thread's call; the first error wins, as it would in Python.
struct KeptError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local KeptError kept;

// Whether this thread holds the interpreter lock: only then may a poll call into Python.
bool holds_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    PyThreadState* const current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// The default handler is C code: its KeyboardInterrupt has no arguments and no frame; one a
// handler of Python code raises has that handler's frame.
bool from_default_handler(PyObject* type, PyObject* value, PyObject* traceback) {
    if (type != PyExc_KeyboardInterrupt || traceback != nullptr) return false;
    if (value == nullptr) return true;
    if (!PyExceptionInstance_Check(value)) return false;
    PyObject* const args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
    return args == nullptr || (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0);
}

// A cancelled token for a call that has none of its own (a brief one) whose poll ran a handler
// that raised, until the call's error is raised: what its unwinding frees then goes to the release
// worker, as a long call's does.
thread_local std::optional<Calls::CancelToken> brief_call_cancel;

bool check_signals() {
    if (interpreter_finalizing() || !holds_lock() || !run_signal_handlers_with_lock()) return false;
    if (Calls::current_token() == nullptr) {
        brief_call_cancel.emplace();
        brief_call_cancel->cancel();
        Calls::detail::current = &*brief_call_cancel;
    }
    return true;
}

}  // namespace

bool run_signal_handlers_with_lock() {
    // Handlers are Python code in the middle of the thread's calls.
    const busy::PythonCode python(true);
    // An error the call has set but not yet raised stays as it was.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    const bool pending = PyErr_Occurred() != nullptr;
    if (pending) PyErr_Fetch(&type, &value, &traceback);
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised && kept.type == nullptr) {
        PyErr_Fetch(&kept.type, &kept.value, &kept.traceback);
        if (from_default_handler(kept.type, kept.value, kept.traceback)) {
            Py_XDECREF(kept.value);
            kept.value = PyUnicode_FromString("Process interrupted by user.");
        }
    } else if (raised) {
        PyErr_Clear();
    }
    if (pending) PyErr_Restore(type, value, traceback);
    return raised;
}

bool keeps_signal_error() {
    return kept.type != nullptr;
}

bool restore_signal_error() {
    if (brief_call_cancel && Calls::current_token() == &*brief_call_cancel)
        Calls::detail::current = nullptr;
    if (kept.type == nullptr) return false;
    PyErr_Restore(kept.type, kept.value, kept.traceback);
    kept = {};
    return true;
}

void prepare_signal_checks() {
    Calls::set_signal_check(check_signals);
}

void call_returned(Calls::CancelToken const& token) {
    // The last poll, with the lock held: a signal after the call's own last one is still the
    // call's.
    (void)run_signal_handlers_with_lock();
    if (kept.type == nullptr) return;
    if (token.acknowledged() && kept.type == PyExc_KeyboardInterrupt) {
        Py_XDECREF(kept.type);
        Py_XDECREF(kept.value);
        Py_XDECREF(kept.traceback);
        kept = {};
        return;
    }
    restore_signal_error();
    throw py::error_already_set();
}

void call_failed() {
    if (restore_signal_error()) throw py::error_already_set();
    throw;
}

void declare_call(std::string const& call, Kind runs, bool holds_busy) {
    auto [it, added] = declarations().try_emplace(call, Declaration{runs, holds_busy});
    if (added) return;
    if (runs > it->second.runs) it->second.runs = runs;
    it->second.holds_busy = it->second.holds_busy && holds_busy;
}

void declare_brief_members(py::handle type, std::string const& prefix) {
    auto const members =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
    for (auto [key, value] : members) {
        const std::string name = prefix + "." + py::str(key).cast<std::string>();
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            declare_call(name, Kind::briefly, false);
            if (!value.attr("fset").is_none()) declare_call(name + "=", Kind::briefly, false);
        } else if (PyCallable_Check(value.ptr()) || py::isinstance<py::staticmethod>(value)) {
            declare_call(name, Kind::briefly, false);
        }
    }
}

py::dict declared_calls() {
    py::dict all;
    for (auto const& [call, declaration] : declarations())
        all[py::str(call)] = py::make_tuple(kind_name(declaration.runs), declaration.holds_busy);
    return all;
}

}  // namespace Python
