#include "python/calls/bound_call.h"

#include <map>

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

// By Kind's value.
constexpr char const* kind_names[] = {"briefly", "long"};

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

// Runs the due signal handlers, with the interpreter lock held; true when one raised. The default
// handler's bare KeyboardInterrupt becomes KeyboardInterrupt("Process interrupted by user.").
bool run_signal_handlers_with_lock(busy::ThreadCalls& thread) {
    // An error the call has set but not yet raised stays as it was.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    const bool pending = PyErr_Occurred() != nullptr;
    if (pending) PyErr_Fetch(&type, &value, &traceback);
    bool raised = false;
    {
        // Handlers are Python code in the middle of the thread's calls.
        const busy::PythonCode python(thread, true);
        raised = PyErr_CheckSignals() != 0;
    }
    if (raised && thread.type != nullptr) {
        PyErr_Clear();
    } else if (raised) {
        PyErr_Fetch(&thread.type, &thread.value, &thread.traceback);
        if (from_default_handler(thread.type, thread.value, thread.traceback)) {
            Py_XDECREF(thread.value);
            thread.value = PyUnicode_FromString("Process interrupted by user.");
        }
    }
    if (pending) PyErr_Restore(type, value, traceback);
    return raised;
}

// The one signal check, of every poll and every wait; only where the interpreter lets a handler
// run.
bool check_signals() {
    if (interpreter_finalizing() || !holds_lock()) return false;
    busy::ThreadCalls& thread = busy::this_thread();
    ++thread.polls;
    if (!run_signal_handlers_with_lock(thread)) return false;
    if (Calls::current_token() == nullptr) {
        auto& cancel = thread.brief_cancel.emplace();
        cancel.cancel();
        Calls::detail::current = &cancel;
    }
    return true;
}

}  // namespace

bool restore_signal_error() {
    busy::ThreadCalls& kept = busy::this_thread();
    if (kept.brief_cancel && Calls::current_token() == &*kept.brief_cancel)
        Calls::detail::current = nullptr;
    if (kept.type == nullptr) return false;
    PyErr_Restore(kept.type, kept.value, kept.traceback);
    kept.type = kept.value = kept.traceback = nullptr;
    return true;
}

void prepare_signal_checks() {
    Calls::set_signal_check(check_signals);
}

void call_returned(Calls::CancelToken const* token, busy::ThreadCalls& kept, std::uint32_t polls) {
    // The last poll, with the lock held, of a call that polled.
    if (kept.polls != polls) [[unlikely]]
        (void)run_signal_handlers_with_lock(kept);
    if (kept.type == nullptr) [[likely]]
        return;
    if (token == nullptr || !token->acknowledged() || kept.type != PyExc_KeyboardInterrupt)
        call_failed();
    // A Ctrl-C the call answered by returning what it had.
    (void)restore_signal_error();
    PyErr_Clear();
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
        all[py::str(call)] =
            py::make_tuple(kind_names[static_cast<int>(declaration.runs)], declaration.holds_busy);
    return all;
}

}  // namespace Python
