/*
 * Exposes two circuit tools to Python: CircuitOptimizer, which fits a circuit with variable
 * parameters to a target unitary, and RectangularDecomposer, which turns a unitary into an
 * interferometer. Circuits cross the boundary only as byte strings: make_optimizer deserialises
 * the incoming circuit, and circuit_to_bytes serialises each result, so optimize and decompose
 * return their circuit at once. Target matrices are taken without conversion and made into a
 * native Matrix. Numeric settings pass through finite or non_negative before they reach the native
 * setters. The fidelity property is computed as one minus the latest result's fitness.
 */
#include <complex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "circuits/circuit_optimization_fidelity.h"
#include "circuits/circuit_optimizer.h"
#include "circuits/rectangular_decomposer.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/checked_number.h"
#include "python/numpy_casters.h"
#include "runtime/calls/cancel.h"
#include "runtime/rng.h"
#include "serialisation/circuit_deserializer.h"
#include "serialisation/circuit_serializer.h"

namespace Python {

namespace {

// Exact dtype and layout only: the one copy is the native matrix made from it.
using Target = CMatrix<MatrixView<std::complex<double>>>;

constexpr const char* optimizer_doc =
    "CircuitOptimizer fits a unitary matrix on an interferometer containing variable parameters.\n"
    "\n"
    "A gradient descent algorithm is used to get as close as possible to the unitary matrix. The "
    "distance between the target and the result is computed with fidelity.\n"
    "\n"
    ":param target_matrix: Unitary matrix to fit\n"
    ":param serial_circuit: Byte representation of a unitary circuit serialised with the "
    "specialised protobuf call\n"
    ":param empty_modes: Optional list of modes where there won't be any input. Knowing this "
    "information makes the gradient descent easier\n"
    "    (quicker, better fidelity on the remaining columns)";

constexpr const char* optimize_trials_doc =
    "Start the gradient descent algorithm multiple times, from arbitrary starting points.\n"
    "\n"
    ":param max_trials: Number of gradient descent algorithms to run (default 4). Several CPU "
    "cores may be used to run them parallely (see orbandile.Config for additional information)\n"
    ":return: Byte representation of the optimised circuit, serialised with the specialised "
    "protobuf call";

constexpr const char* optimize_guess_doc =
    "Start the gradient descent algorithm from guessed starting points.\n"
    "\n"
    ":param first_guess: Guessed optimized parameters\n"
    ":return: Byte representation of the optimised circuit, serialised with the specialised "
    "protobuf call";

// Serialises into an in-memory stream and copies the result into py::bytes with an explicit
// length, so zero bytes inside the serialised circuit are kept rather than ending the data.
py::bytes circuit_to_bytes(const Circuit::CompositeCircuit& circuit) {
    std::ostringstream out;
    Serial::CircuitSerializer::toStream(circuit, out);
    // With the rvalue str() overload of C++20, moving the stream hands over its buffer instead of
    // copying it.
    const std::string bytes = std::move(out).str();
    return py::bytes(bytes.data(), bytes.size());
}

std::unique_ptr<Circuit::CircuitOptimizer> make_optimizer(
    Target target, const std::string& serial_circuit, const std::vector<int>& empty_modes,
    std::optional<unsigned long> random_seed) {
    // Drawn in every case, so that building an optimiser always moves the thread's generator on.
    const unsigned long drawn = RNG::rng();
    // The Python bytes arrive as a std::string, which may contain zero bytes, and are read back as
    // a stream by the deserializer.
    std::istringstream in(serial_circuit);
    auto circuit = Serial::CircuitDeserializer::deserialize(in);
    // The fidelity problem is built from the target, the deserialised circuit and the modes that
    // get no input; empty_modes defaults to an empty list. The optimiser then takes sole ownership
    // of the problem through the unique_ptr.
    auto problem = std::make_unique<Circuit::CircuitOptimizationFidelity>(Matrix(target.ref),
                                                                          circuit, empty_modes);
    // With random_seed=7 the optimiser is seeded with 7; with None, the default, it gets the value
    // drawn above.
    return std::make_unique<Circuit::CircuitOptimizer>(std::move(problem),
                                                       random_seed.value_or(drawn));
}

}  // namespace

void bind_circuit_optimizer(bound_module& m) {
    using Circuit::CircuitOptimizer;
    // py::init(&make_optimizer) hands pybind11 the unique_ptr that the factory returns, and the
    // class holds it through py::smart_holder.
    bound_class<CircuitOptimizer, py::smart_holder> cls(m, "CircuitOptimizer");
    // noconvert stops pybind11 from retrying target_matrix through a conversion. Only an array the
    // Target caster accepts as it is can be passed; anything else leaves no matching constructor
    // and raises TypeError.
    cls.def(Runs::briefly, py::init(&make_optimizer), py::arg("target_matrix").noconvert(),
            py::arg("serial_circuit"), py::arg("empty_modes") = std::vector<int>{},
            py::arg("random_seed") = py::none())
        .def(
            "optimize", Runs::long_,
            [](CircuitOptimizer& self, std::uint32_t max_trials) {
                // pybind11 tries the two optimize overloads in registration order. An int, or no
                // argument at all, lands here, so optimize() runs four trials. A list of floats
                // fails the uint32 cast and reaches the first_guess overload below. A negative
                // count fits neither overload.
                self.optimize(max_trials);
                // The best circuit is serialised right after the run, so each call returns the
                // bytes of its own result.
                return circuit_to_bytes(*self.generateBestCircuit());
            },
            optimize_trials_doc, py::arg("max_trials") = 4)
        .def(
            "optimize", Runs::long_,
            [](CircuitOptimizer& self, std::vector<double> first_guess) {
                // optimize(first_guess=[...]) or a positional list of floats reaches this
                // overload. The guess is moved into the native call rather than copied a second
                // time.
                self.optimize(std::move(first_guess));
                return circuit_to_bytes(*self.generateBestCircuit());
            },
            optimize_guess_doc, py::arg("first_guess") = std::vector<double>{})
        .def(
            "set_threshold", Runs::briefly,
            [](CircuitOptimizer& self, double threshold) {
                // The threshold goes through finite, labelled for its error message, before
                // setThreshold sees it.
                self.setThreshold(finite(threshold, "The optimiser's threshold"));
            },
            "Set a fidelity threshold.\n\nGradient descent algorithm will try to match this "
            "threshold before stopping.\n\n:param threshold: Fidelity threshold (typically 1e-6)",
            py::arg("threshold"))
        .def(
            "set_max_time_per_trial", Runs::briefly,
            [](CircuitOptimizer& self, double seconds) {
                // The time goes through non_negative, labelled for its error message, before
                // setMaxTimePerTrial sees it. In Python the argument is named max_time.
                self.setMaxTimePerTrial(non_negative(seconds, "The optimiser's time per trial"));
            },
            "Set a time limit for a single gradient descent.\n\n:param max_time: Time (in seconds) "
            "which stops the trial when exceeded",
            py::arg("max_time"))
        .def("set_max_eval_per_trial", Runs::briefly, &CircuitOptimizer::setMaxEvalPerTrial,
             "Set a maximum number of iterations in a single gradient descent.\n\n:param max_eval: "
             "Number of iterations which stops a trial when exceeded",
             py::arg("max_eval"))
        .def_property_readonly(
            "fidelity", Runs::briefly,
            [](const CircuitOptimizer& self) { return 1.0 - self.result().getFitness(); },
            ":return: The computed fidelity for the latest optimisation");
    // The docstring is set through cls.doc() once the members are bound, because the bound_class
    // above was built without one.
    cls.doc() = optimizer_doc;
}

void bind_rectangular_decomposer(bound_module& m) {
    using Circuit::RectangularDecomposer;
    bound_class<RectangularDecomposer, py::smart_holder>(m, "RectangularDecomposer")
        .def(
            Runs::briefly, py::init([](double precision) {
                // The constructor applies the same non_negative check as set_precision, so both
                // routes to the precision follow one rule. precision defaults to 1e-6.
                return RectangularDecomposer(non_negative(precision, "The decomposer's precision"));
            }),
            py::arg("precision") = 1e-6)
        .def(
            "decompose", Runs::long_,
            [](RectangularDecomposer& self, Target target, bool add_phase_correction) {
                // decompose leaves its result in the decomposer, and getInterferometer builds the
                // circuit from it. get_interferometer later reads that same result, using whatever
                // add_phase_correction it is given then.
                self.decompose(Matrix(target.ref));
                return circuit_to_bytes(*self.getInterferometer(add_phase_correction));
            },
            py::arg("target").noconvert(), py::arg("add_phase_correction") = false)
        .def(
            "get_interferometer", Runs::briefly,
            [](const RectangularDecomposer& self, bool add_phase_correction) {
                // The decomposer is only read here, so two calls with different flags serialise
                // both variants of the last decomposition.
                return circuit_to_bytes(*self.getInterferometer(add_phase_correction));
            },
            py::arg("add_phase_correction") = false)
        .def(
            "set_precision", Runs::briefly,
            [](RectangularDecomposer& self, double precision) {
                self.setPrecision(non_negative(precision, "The decomposer's precision"));
            },
            py::arg("precision"))
        .def("get_precision", Runs::briefly, &RectangularDecomposer::getPrecision);
}

}  // namespace Python
