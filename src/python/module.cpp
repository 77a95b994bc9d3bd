#include <exception>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "fockspace/fock_space_distribution.h"
#include "fockspace/fock_space_function.h"
#include "fockspace/sample_containers.h"
#include "fockspace/state_vector_distribution.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/freed_aside.h"
#include "python/calls/interpreter_exit.h"
#include "python/calls/list_release.h"
#include "python/uninitialised.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/prompt_frees.h"
#include "states/state_vector.h"

namespace py = pybind11;

namespace {

void translate_keyboard_interrupt(std::exception_ptr exception) {
    if (!exception) return;
    // What a signal's handler raised ends the call, whatever the native code threw on its way out.
    if (Python::restore_signal_error()) return;
    try {
        std::rethrow_exception(exception);
    } catch (const KeyboardInterruptException& e) {
        PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
    }
}

// Pickle protocols 0 and 1, and a direct call of `__reduce__`, reduce through copyreg, which
// builds an instance of the bare binding base type and aborts the interpreter. Both entry points
// reduce as protocol 2 does, without going through `object.__reduce_ex__` (it would call the
// overridden `__reduce__` again): classes with their own state (the enumerations) pickle through
// it, the others raise protocol 2's TypeError. They are set on the common base, so that they also
// reach the iterator types registered on first use.
py::object reduce_as_protocol_2(py::handle self) {
    const py::handle type = py::type::handle_of(self);
    const py::object object_getstate =
        py::getattr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getstate__", py::none());
    const py::object getstate = py::getattr(type, "__getstate__", py::none());
    if (!getstate.is_none() && !getstate.is(object_getstate))
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                              py::make_tuple(type), self.attr("__getstate__")(), py::none(),
                              py::none());
    throw py::type_error(fmt::format("cannot pickle '{}' object",
                                     reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name));
}

void reduce_old_protocols_as_protocol_2(py::handle base) {
    base.attr("__reduce_ex__") =
        py::cpp_function([](py::handle self, int) { return reduce_as_protocol_2(self); },
                         py::name("__reduce_ex__"), py::is_method(base), py::arg("protocol"));
    base.attr("__reduce__") =
        py::cpp_function(&reduce_as_protocol_2, py::name("__reduce__"), py::is_method(base));
}

}  // namespace

// The registration order is part of the interface: a signature names a class by its Python
// name only when that class was registered before it.
PYBIND11_MODULE(orbandile, m, py::multiple_interpreters::not_supported()) {
    py::register_exception_translator(&translate_keyboard_interrupt);
    InterruptSignalHandler::interrupted.exchange(false);
    Python::prepare_signal_checks();
    Python::prepare_list_release();
    Python::stop_native_work_at_exit();
    Calls::merge_small_frees_at_once();
    m.attr("__doc__") = "Optimized C++ classes and functions";
    m.attr("__version__") = ORBANDILE_VERSION;

    using namespace Python;
    bound_module bm(m);
    bind_permanent_functions(bm);
    bind_annotation(bm);
    bind_parsed_basic_state(bm);
    bind_annotated_fock_state(bm);
    bind_fock_state(bm);
    bind_noisy_fock_state(bm);
    bind_state_vector(bm);
    bind_fock_space_containers(bm);
    bind_post_select(bm);
    bind_circuit_optimizer(bm);
    bind_rectangular_decomposer(bm);
    bind_slos_backends(bm);
    bind_slap_backend(bm);
    bind_clifford2017(bm);
    bind_logging(bm);
    bind_config(bm);
    bind_set_seed(bm);
    bind_bs_count(bm);
    bind_bs_samples(bm);
    bind_fs_distribution(bm);
    bind_sv_distribution(bm);
    bind_source_sampler(bm);
    bind_simple_source_iterator(bm);
    bind_source(bm);
    bind_sampling_simulator(bm);
    bind_strong_simulator(bm);
    // The values that reach millions of entries.
    free_large_values_aside<StateVector, BSCount, BSSamples, FockSpaceDistribution,
                            FockSpaceFunction, StateVectorDistribution>();

    reduce_old_protocols_as_protocol_2(py::detail::get_internals().instance_base);
    // What every object inherits from the binding layer's common base, all of it brief.
    declare_brief_members(py::detail::get_internals().instance_base, "*");
    declare_call("*._pybind11_conduit_v1_", Kind::briefly, false);
    refuse_uninitialised_instances();
    // What each bound call was declared as, for the tests that check every long call has a scope.
    m.attr("_bound_calls") = declared_calls();
}
