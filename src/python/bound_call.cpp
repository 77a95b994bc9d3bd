#include "python/bound_call.h"

#include <csignal>
#include <map>

#include "python/interpreter_exit.h"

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

// What the interpreter's SIGINT handler is, asked of `_signal` itself (a user may replace the
// functions of `signal`). Never released: the module is never unloaded.
struct SignalModule {
    PyObject* getsignal = nullptr;
    PyObject* default_handler = nullptr;
    PyObject* sigint = nullptr;
    PyCFunction getsignal_c = nullptr;
    PyObject* getsignal_self = nullptr;
};

SignalModule const* signal_module = nullptr;

SignalModule const* find_signal_module() {
    PyObject* signal = PyImport_ImportModule("_signal");
    if (signal == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    auto* found = new SignalModule;
    found->getsignal = PyObject_GetAttrString(signal, "getsignal");
    found->default_handler = PyObject_GetAttrString(signal, "default_int_handler");
    found->sigint = PyLong_FromLong(SIGINT);
    Py_DECREF(signal);
    if (found->getsignal == nullptr || found->default_handler == nullptr ||
        found->sigint == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    // Called straight through its C function when it is one taking one argument: asked at
    // every long call, it must cost next to nothing.
    if (PyCFunction_Check(found->getsignal) &&
        (PyCFunction_GET_FLAGS(found->getsignal) & ~METH_COEXIST) == METH_O) {
        found->getsignal_c = PyCFunction_GET_FUNCTION(found->getsignal);
        found->getsignal_self = PyCFunction_GET_SELF(found->getsignal);
    }
    return found;
}

// How a call on this thread takes SIGINT, with the lock held: asked of the handler the
// interpreter has for it.
InterruptSignalHandler::Sigint sigint_for_this_call() {
    using InterruptSignalHandler::Sigint;
    SignalModule const* module = signal_module;
    if (module == nullptr || !InterruptSignalHandler::on_main_thread()) return Sigint::left;
    PyObject* handler = module->getsignal_c
                            ? module->getsignal_c(module->getsignal_self, module->sigint)
                            : PyObject_CallOneArg(module->getsignal, module->sigint);
    if (handler == nullptr) {
        PyErr_Clear();
        return Sigint::left;
    }
    // SIG_IGN and SIG_DFL are numbers; None is a handler the interpreter did not install.
    const Sigint sigint = handler == module->default_handler ? Sigint::cancels
                          : PyCallable_Check(handler) != 0   ? Sigint::runs_handler
                                                             : Sigint::left;
    Py_DECREF(handler);
    return sigint;
}

// What the owner's handler raised during the current call on the main thread, kept (with the
// lock held) until the call ends and raises it. The first error wins, as it would in Python.
struct HandlerError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
} handler_error;

// The runner of the owner's SIGINT handler (InterruptSignalHandler::run_due_handler): called on
// the main thread from a poll of a call, with the lock held or released.
bool run_sigint_handler() {
    if (interpreter_finalizing()) return true;
    const PyGILState_STATE state = PyGILState_Ensure();
    bool returned = true;
    {
        // A Ctrl-C while the handler runs is the interpreter's, as for any Python code.
        const InterruptSignalHandler::InterpreterCode interpreter_code;
        // The handler must not change what the calls it interrupted work on.
        const busy::HandlerWindow window;
        // An error the call has set but not yet raised stays as it was.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyErr_CheckSignals() != 0) {
            returned = false;
            if (handler_error.type == nullptr)
                PyErr_Fetch(&handler_error.type, &handler_error.value, &handler_error.traceback);
            else
                PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
    }
    PyGILState_Release(state);
    return returned;
}

}  // namespace

void prepare_call_scopes() {
    if (signal_module == nullptr) signal_module = find_signal_module();
    InterruptSignalHandler::set_handler_runner(run_sigint_handler);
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

CallScope::CallScope() : CallScope(sigint_for_this_call()) {}

CallScope::CallScope(InterruptSignalHandler::Sigint sigint) : handler_(sigint) {
    if (sigint == InterruptSignalHandler::Sigint::left) return;
    // A Ctrl-C that came before SIGINT was ours is the interpreter's alone: take it now, as the
    // interpreter would at its next instruction, rather than when the call ends.
    if (PyErr_CheckSignals() == 0) return;
    // Under the default handler, the call's own answer.
    if (handler_.token().takes_sigint() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_KeyboardInterrupt, "Process interrupted by user.");
    }
    throw py::error_already_set();
}

void CallScope::returned() {
    if (handler_error.type != nullptr) failed();
    if (!handler_.token().acknowledged()) return;
    // The interpreter saw that Ctrl-C too; the call answered it with what it had.
    if (PyErr_CheckSignals() == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
    PyErr_Clear();
}

void CallScope::failed() {
    if (handler_error.type == nullptr) return;
    PyErr_Restore(handler_error.type, handler_error.value, handler_error.traceback);
    handler_error = {};
    throw py::error_already_set();
}

void set_keyboard_interrupt(char const* message) {
    if (InterruptSignalHandler::on_main_thread() && PyErr_CheckSignals() != 0) {
        // A handler's own error, raised as it would have been outside the call.
        if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_KeyboardInterrupt, message);
}

}  // namespace Python
