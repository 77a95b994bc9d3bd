#include "python/bound_call.h"

#include <csignal>
#include <map>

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

// Whether SIGINT is the interpreter's default handler's (KeyboardInterrupt), with the lock held.
bool default_sigint_handler() {
    SignalModule const* module = signal_module;
    if (module == nullptr) return false;
    PyObject* handler = module->getsignal_c
                            ? module->getsignal_c(module->getsignal_self, module->sigint)
                            : PyObject_CallOneArg(module->getsignal, module->sigint);
    if (handler == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool is_default = handler == module->default_handler;
    Py_DECREF(handler);
    return is_default;
}

bool takes_sigint() {
    return InterruptSignalHandler::on_main_thread() && default_sigint_handler();
}

}  // namespace

void prepare_call_scopes() {
    if (signal_module == nullptr) signal_module = find_signal_module();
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

CallScope::CallScope() : handler_(takes_sigint()) {}

void CallScope::returned() {
    if (!handler_.token().acknowledged()) return;
    // The interpreter saw that Ctrl-C too; the call answered it with what it had.
    if (PyErr_CheckSignals() == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
    PyErr_Clear();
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
