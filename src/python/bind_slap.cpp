/*
 * Registers three Python classes: ConfiguratorMap, the SLAP probability backend and SLAPSampler.
 * ConfiguratorMap exposes its modes and default unitary read-only, with the unitary returned as a
 * numpy view into the map's own storage. SLAP is built by the generic bind_prob_backend from a
 * layout that carries its per-method docstrings, and three feed-forward methods are then added on
 * top. SLAPSampler returns its samples wrapped in a polled_list. bind_slap_backend is the only
 * function outside the anonymous namespace and registers the three classes in that order.
 */
#include <map>
#include <utility>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "backends/configurator_map.h"
#include "backends/slap.h"
#include "backends/slap_sampler.h"
#include "fockspace/fock_space_function.h"
#include "fockspace/fs_mask.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/polled_list.h"
#include "python/dict_items.h"
#include "python/prob_backend_binding.h"
#include "python/sample_count.h"
#include "states/fock_state.h"

namespace Python {

namespace {

// Docstring of ConfiguratorMap; it also states the required length of each measure tuple in the
// map.
constexpr const char* configurator_map_doc =
    "The ConfiguratorMap is a way to describe a Feed-forward configurator as the measured modes, "
    "the configured modes,\n"
    "a default unitary, and a dict associating the list of measures (as tuple of int) and the "
    "unitary to configure.\n"
    "\n"
    ":param first_measured_mode: The first mode of the measurement part of the configurator\n"
    ":param last_measured_mode: The last mode of the measurement part of the configurator. "
    "Identical to the first mode if the configurator spans over 1 mode.\n"
    ":param first_configured_mode: The first mode of the circuit that is configured by this "
    "configurator.\n"
    ":param map: A dict[tuple[int], np.ndarray] associating the measure (each tuple must have len "
    "last_measured_mode - first_measured_mode + 1) to the unitary to configure.\n"
    ":param default_unitary: The unitary to set if the measure doesn't appear in the map.";

// Docstring of the SLAP class, including a usage example.
constexpr const char* slap_doc =
    "SLAP is a strong simulation back-end able to compute all probability amplitudes at once "
    "efficiently.\n"
    "\n"
    "Usage example:\n"
    "\n"
    ">>> import numpy as np\n"
    ">>> import orbandile as ob\n"
    ">>> slap = ob.SLAP()\n"
    ">>> slap.set_unitary(np.array([[1, 1j], [1j, 1]]) * 0.7071068)\n"
    ">>> slap.set_input_state(ob.FockState([1, 1]))\n"
    ">>> print(slap.all_amplitudes())\n"
    "[0.707106818813453j, 0j, 0.707106818813453j]";

// Docstring of the first add_feed_forward_config overload, which also covers the (Matrix, int)
// overload bound after it.
constexpr const char* add_feed_forward_config_doc =
    "Add a feed-forward configurator to use in the SLAP backend. Configurators are applied in the "
    "order they are given.\n"
    "This method can also take a tuple (Matrix, int) where the Matrix is the unitary of one "
    "component and the int is the first mode of this component in the circuit.\n"
    "The first unitary must already be set before using this method.\n"
    "\n"
    ":param cfg_map: A ConfiguratorMap or a tuple (Matrix, int)";

// A read-only numpy view of the matrix, keeping `owner` alive.
py::array read_only_view(Matrix const& matrix, py::handle owner) {
    using Scalar = Matrix::Scalar;
    // The byte strides {cols*item, item} describe a row-major layout; for example, a 2x3 matrix
    // with item = 16 gets strides 48 and 16. The view points at matrix.data() without copying, and
    // passing owner as its base keeps the Python object that owns that storage alive while the
    // view exists.
    const auto item = static_cast<py::ssize_t>(sizeof(Scalar));
    py::array view(py::dtype::of<Scalar>(), {matrix.rows(), matrix.cols()},
                   {matrix.cols() * item, item}, matrix.data(), owner);
    // The view is marked non-writable, so numpy rejects writes that would otherwise modify the
    // matrix in place.
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// ConfiguratorMap uses a py::smart_holder, and its constructor takes the map through MapArgument.
void bind_configurator_map(bound_module& m) {
    bound_class<ConfiguratorMap, py::smart_holder>(m, "ConfiguratorMap")
        .def(Runs::briefly,
             py::init([](int first_measured_mode, int last_measured_mode, int first_configured_mode,
                         MapArgument<std::map<std::vector<int>, Matrix>> map,
                         Matrix default_unitary) {
                 // The map and the default unitary are moved into the ConfiguratorMap, so the
                 // converted arguments are not copied a second time.
                 return ConfiguratorMap(first_measured_mode, last_measured_mode,
                                        first_configured_mode, std::move(map.map),
                                        std::move(default_unitary));
             }),
             py::arg("first_measured_mode"), py::arg("last_measured_mode"),
             py::arg("first_configured_mode"), py::arg("map"), py::arg("default_unitary"))
        .def("__copy__", Runs::briefly,
             [](ConfiguratorMap const& self) { return ConfiguratorMap(self); })
        .def("__deepcopy__", Runs::briefly,
             [](ConfiguratorMap const& self, py::dict) { return ConfiguratorMap(self); })
        .def_property_readonly("first_measured_mode", Runs::briefly,
                               &ConfiguratorMap::first_measured_mode)
        .def_property_readonly("last_measured_mode", Runs::briefly,
                               &ConfiguratorMap::last_measured_mode)
        .def_property_readonly("first_configured_mode", Runs::briefly,
                               &ConfiguratorMap::first_configured_mode)
        .def_property_readonly("default_unitary", Runs::briefly,
                               [](py::object const& self) {
                                   // self is taken as a py::object so it can serve as the owner of
                                   // the view: the returned array reads the ConfiguratorMap's own
                                   // default unitary and keeps that object alive.
                                   return read_only_view(
                                       self.cast<ConfiguratorMap const&>().default_unitary(), self);
                               })
        .def("is_default", Runs::briefly, &ConfiguratorMap::is_default, py::arg("detection"))
        .def(
            "__getitem__", Runs::briefly,
            [](ConfiguratorMap const& self, std::vector<int> const& detection) {
                // Unlike default_unitary, the looked-up unitary is copied into a new Matrix, so
                // the returned array does not depend on the map's lifetime.
                return Matrix(self[detection]);
            },
            py::arg("detection"))
        .doc() = configurator_map_doc;
}

void bind_slap(bound_module& m) {
    // The layout only configures bind_prob_backend: queries_first, the input-state argument name
    // and one docstring per generic method.
    ProbBackendLayout layout;
    layout.queries_first = true;
    layout.input_state_arg = "input_state";
    layout.all_amplitudes_doc =
        "Compute the probability amplitudes for all possible output states\n\n:return: A vector "
        "of amplitudes (complex), ordered in Galvorne natural Fock space order";
    layout.all_probabilities_doc =
        "Compute the probabilities for all possible output states\n\n:return: A vector of "
        "probabilities (real), ordered in Galvorne natural Fock space order";
    layout.distribution_doc =
        "Compute the probability distribution from the unitary circuit and the input state\n\n"
        ":return: The output distribution";
    layout.set_unitary_doc =
        "Set the unitary matrix of a linear optics circuit\n\n:param u: The unitary matrix";
    layout.set_input_state_doc =
        "Set the input state of a linear optics circuit\n\n:param input_state: A perfect input "
        "state, which size matches the unitary matrix's";
    layout.set_mask_doc =
        "Set a mask to discard part of the Fock space. This saves time and memory during a "
        "simulation.\n\n:param mask: A ``FSMask`` instance";
    // The two add_feed_forward_config overloads are tried in order, ConfiguratorMap first through
    // addFfMap, then a (Matrix, int) tuple through addFfUnitary. Only the first overload carries
    // the docstring.
    bind_prob_backend<Backend::SLAP>(m, "SLAP", layout)
        .def("add_feed_forward_config", Runs::briefly, &Backend::SLAP::addFfMap, py::arg("cfg_map"),
             add_feed_forward_config_doc)
        .def("add_feed_forward_config", Runs::briefly, &Backend::SLAP::addFfUnitary,
             py::arg("cfg_map"))
        .def("reset_feed_forward", Runs::briefly, &Backend::SLAP::resetFfMap,
             "Clears any pre-existing feed-forward information.")
        .doc() = slap_doc;
}

// n_samples arrives as SampleCount<int>, and its value is passed to generateSamples together with
// the per-slot size sizeof(PyObject*). The result is wrapped in polled_list before it is returned.
void bind_slap_sampler(bound_module& m) {
    using Backend::SLAPSampler;
    // Unlike the simulator classes, this busy_class is created without a lambda, and every binding
    // goes through bound member functions or short lambdas.
    busy_class<SLAPSampler>(m, "SLAPSampler")
        .def(Runs::briefly, py::init<>())
        .def("__copy__", Runs::briefly, [](SLAPSampler const& self) { return SLAPSampler(self); })
        .def("__deepcopy__", Runs::briefly,
             [](SLAPSampler const& self, py::dict) { return SLAPSampler(self); })
        .def("set_unitary", Runs::briefly, &SLAPSampler::setUnitary, py::arg("u"))
        .def(
            "sampling", Runs::long_,
            [](SLAPSampler& self, FockState const& input_state, SampleCount<int> n_samples) {
                // The counts become a list of small ints, which Python shares: its slots weigh.
                return polled_list(
                    self.generateSamples(input_state, n_samples.value, sizeof(PyObject*)));
            },
            py::arg("input_state"), py::arg("n_samples"));
}

}  // namespace

// ConfiguratorMap is registered before SLAP, so the type is already known to pybind11 when
// add_feed_forward_config, which takes it, is bound.
void bind_slap_backend(bound_module& m) {
    bind_configurator_map(m);
    bind_slap(m);
    bind_slap_sampler(m);
}

}  // namespace Python
