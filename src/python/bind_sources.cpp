/*
 * Registers the photon source model and its two sampling front ends with Python. A Source is built
 * from five plain parameters. It either expands a whole input distribution through
 * generate_distribution, or hands back a SourceSampler or a SimpleSourceIterator through
 * create_sampler and create_simple_iterator; each of these is tied to one expected input and one
 * minimum photon count. The sampler's two list-returning methods check the requested count against
 * a byte estimate before generating anything. All three classes share one copy pattern: __copy__
 * and __deepcopy__ both return a native copy-constructed object.
 */
#include <vector>

#include <fmt/format.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "fockspace/state_vector_distribution.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/polled_list.h"
#include "python/checked_number.h"
#include "python/opaque_types.h"
#include "python/python_footprint.h"
#include "python/uninitialised.h"
#include "simulators/simple_source_iterator.h"
#include "simulators/source.h"
#include "simulators/source_sampler.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"

namespace Python {

namespace {

constexpr const char* source_doc =
    "Definition of a source\n"
    "\n"
    "The source is described by a phenomenological model of an imperfect quantum-dot "
    "single-photon source. Each photon of the expected input marks an emission slot in its mode; "
    "for each slot independently, the source emits a single photon, a single photon together with "
    "an additional photon (the multi-photon component), or nothing, and every emitted photon may "
    "then be lost.\n"
    "\n"
    "The input multi-photon state is built as the statistical mixture of the Fock states these "
    "slots produce. Photons that are not perfectly indistinguishable carry noise tags: photons "
    "sharing a tag interfere, photons with different tags do not.\n"
    "\n"
    ":param emission_probability: probability that the source emits at least one photon\n"
    ":param multiphoton_component: second order intensity autocorrelation at zero time delay "
    ":math:`g^{(2)}(0)`\n"
    ":param indistinguishability: 2-photon mean wavepacket overlap\n"
    ":param losses: optical losses\n"
    ":param g2_distinguishable: True if additional photons are distinguishable, False otherwise\n";
// The prob_threshold default of 0.0 described by this text matches the py::arg default given where
// generate_distribution is bound.
constexpr const char* generate_distribution_doc =
    "Simulates plugging the photonic source on certain modes and turning it on.\n"
    "Computes the input probability distribution\n"
    "\n"
    ":param expected_input: Expected input basic state, which a perfect source always delivers; "
    "an imperfect source alters it\n"
    ":param prob_threshold: Probability under which a resulting state is filtered out\n";
// The min_photons_filter default of 0 matches the py::arg default on create_sampler and on
// create_simple_iterator.
constexpr const char* create_sampler_doc =
    "Creates a SourceSampler that will be able to sample states according to this source input "
    "probability\n"
    "distribution for the given expected input, without generating the distribution.\n"
    "\n"
    ":param expected_input: Photons are generated where the photons of this state are\n"
    ":param min_photons_filter: Minimum number of photons of the states to generate\n"
    ":return: A SourceSampler for this source\n";
constexpr const char* partially_distinguishable_doc =
    ":return: ``True`` if the source needs to use NoisyStates to describe the distribution, "
    "``False`` otherwise (only FockStates)";
constexpr const char* is_perfect_doc =
    ":return: ``True`` if the source is perfect (the distribution consists of the expected state "
    "with probability one), ``False`` otherwise";

constexpr const char* sampler_doc =
    "The Sampler class is dedicated to sample according to a source distribution by using a "
    "simplified, source-specific structure,\n"
    "which makes it lighter and faster than generating the distribution.\n"
    "The Sampler must be created with the ``Source.create_sampler`` method.\n"
    "\n"
    ">>> source = Source(0.9, 0.03, 0.8)\n"
    ">>> sampler = source.create_sampler(FockState([1, 0, 1]), 1)\n"
    ">>> for state in sampler.generate_samples(5):\n"
    "...     print(state)\n"
    "|{0},0,{0}>\n"
    "|{0},0,{1}>\n"
    "|{0},0,{0}>\n"
    "|0,0,{0}>\n"
    "|{0},0,{0}>\n";
constexpr const char* generate_samples_doc =
    "Generates n_samples NoisyStates according to the source distribution for this sampler "
    "expected input.\n\n:param n_samples: the number of states to generate\n:return: a list of "
    "n_samples NoisyStates\n";
constexpr const char* generate_separated_samples_doc =
    "Generates input states from a noisy mixed state\n"
    "\n"
    "Each generated input is the result of ``NoisyFockState.separate_state`` on a state drawn "
    "from the source distribution for this sampler expected input. A simplified procedure makes "
    "it faster than calling ``generate_samples`` and ``separate_state``.\n"
    "\n"
    ":param n_samples: the number of separated states to generate\n"
    ":return: a list of n_samples BSSamples\n";
constexpr const char* zpp_doc =
    ":return: The probability of the 0-photon state in the original distribution.";
constexpr const char* physical_perf_doc =
    ":return: The probability, in the source distribution, of the states having at least "
    "min_photons_filter photons.";
// Python receives this count as a float, because both min_photons_filter properties in this file
// apply static_cast<double> to the native value.
constexpr const char* min_photons_filter_doc =
    ":return: The minimum number of wanted photons. States having less than this number of "
    "photons will not be generated.";
constexpr const char* expected_input_doc = ":return: The target state that will be sampled from.";

}  // namespace

void bind_source_sampler(bound_module& m) {
    // Copies use the C++ copy constructor. __deepcopy__ accepts the memo dict only to fit Python's
    // protocol and ignores it, so a deep copy is the same native copy as a shallow one.
    bound_class<SourceSampler, py::smart_holder>(m, "SourceSampler", sampler_doc)
        .def("__copy__", Runs::briefly, [](SourceSampler const& s) { return SourceSampler(s); })
        .def("__deepcopy__", Runs::briefly,
             [](SourceSampler const& s, py::dict) { return SourceSampler(s); })
        .def(
            "generate_samples", Runs::long_,
            [](SourceSampler const& s, int n_samples) {
                // The check receives the number of NoisyFockState entries and the sampler's own
                // byte estimate for that count. The count is reused in the "{} samples" message.
                // The check runs before generate_samples, so nothing is generated for a request
                // that does not pass it.
                check_list_fits<NoisyFockState>(n_samples, s.samples_bytes(n_samples), "{} samples",
                                                n_samples);
                // Generation starts only after the check, and the native result goes to
                // polled_list rather than being converted directly.
                return polled_list(s.generate_samples(n_samples));
            },
            py::arg("n_samples"), generate_samples_doc)
        .def(
            "generate_separated_samples", Runs::long_,
            [](SourceSampler const& s, int n_samples) {
                // This is the same guard as in generate_samples, but it is typed on BSSamples and
                // sized with separated_samples_bytes, since each entry of this list is a
                // BSSamples.
                check_list_fits<BSSamples>(n_samples, s.separated_samples_bytes(n_samples),
                                           "{} samples", n_samples);
                return polled_list(s.generate_separated_samples(n_samples));
            },
            py::arg("n_samples"), generate_separated_samples_doc)
        .def_property_readonly("zpp", Runs::briefly, &SourceSampler::zpp, zpp_doc)
        .def_property_readonly("physical_perf", Runs::briefly, &SourceSampler::physical_perf,
                               physical_perf_doc)
        .def_property_readonly(
            "min_photons_filter", Runs::briefly,
            [](SourceSampler const& s) { return static_cast<double>(s.min_photons_filter()); },
            min_photons_filter_doc)
        .def_property_readonly(
            "expected_input", Runs::briefly,
            [](SourceSampler const& s) { return s.expected_input(); }, expected_input_doc);
}

// Exposes the object returned by Source.create_simple_iterator. prob_threshold is its only
// writable property, wired to the native getter and setter pair; the other properties are
// read-only views of the native accessors.
void bind_simple_source_iterator(bound_module& m) {
    using Range = SimpleSourceIterator;
    bound_class<Range, py::smart_holder>(m, "SimpleSourceIterator")
        .def("__copy__", Runs::briefly, [](Range const& r) { return Range(r); })
        .def("__deepcopy__", Runs::briefly, [](Range const& r, py::dict) { return Range(r); })
        .def(
            "__iter__", Runs::briefly,
            [](Range const& r) {
                // return_value_policy::copy copies each yielded element into Python, so a yielded
                // state does not point into r. The iterator still holds r.begin() and r.end(),
                // which is why keep_alive<0, 1> keeps r alive for as long as the Python iterator
                // exists.
                return refusing_uninitialised(
                    py::make_iterator<py::return_value_policy::copy>(r.begin(), r.end()));
            },
            py::keep_alive<0, 1>())
        .def_property("prob_threshold", Runs::briefly, &Range::prob_threshold,
                      &Range::set_prob_threshold)
        .def_property_readonly("max_p", Runs::briefly, &Range::max_p)
        .def_property_readonly("physical_perf", Runs::briefly, &Range::physical_perf)
        .def_property_readonly(
            "min_photons_filter", Runs::briefly,
            [](Range const& r) { return static_cast<double>(r.min_photons_filter()); })
        .def_property_readonly("expected_input", Runs::briefly,
                               [](Range const& r) { return r.expected_input(); });
}

void bind_source(bound_module& m) {
    // Python callers may leave out any trailing arguments. The defaults are emission probability
    // 1.0, no multi-photon component, indistinguishability 1.0, no losses, and g2_distinguishable
    // true.
    bound_class<Source, py::smart_holder>(m, "Source", source_doc)
        .def(Runs::briefly, py::init<double, double, double, double, bool>(),
             py::arg("emission_probability") = 1.0, py::arg("multiphoton_component") = 0.0,
             py::arg("indistinguishability") = 1.0, py::arg("losses") = 0.0,
             py::arg("g2_distinguishable") = true, "Generic source constructor")
        .def(Runs::briefly, py::self == py::self)
        .def("__copy__", Runs::briefly, [](Source const& s) { return Source(s); })
        .def("__deepcopy__", Runs::briefly, [](Source const& s, py::dict) { return Source(s); })
        .def(
            "generate_distribution", Runs::long_,
            [](Source const& self, FockState const& expected_input, double prob_threshold) {
                // expected_input is taken as a FockState, so only plain Fock states match this
                // overload. The threshold goes through non_negative, labelled with the argument
                // name for its message, before the native call.
                return self.generate_distribution(expected_input,
                                                  non_negative(prob_threshold, "prob_threshold"));
            },
            py::arg("expected_input"), py::arg("prob_threshold") = 0.0, generate_distribution_doc)
        .def("create_sampler", Runs::long_, &Source::create_sampler, py::arg("expected_input"),
             py::arg("min_photons_filter") = 0, create_sampler_doc)
        .def("create_simple_iterator", Runs::long_, &Source::create_simple_iterator,
             py::arg("expected_input"), py::arg("min_photons_filter") = 0)
        .def_property_readonly("partially_distinguishable", Runs::briefly,
                               &Source::is_partially_distinguishable, partially_distinguishable_doc)
        .def_property_readonly("is_perfect", Runs::briefly, &Source::is_perfect, is_perfect_doc)
        .def_property_readonly("emission_probability", Runs::briefly, &Source::emission_probability)
        .def_property_readonly("multiphoton_component", Runs::briefly,
                               &Source::multiphoton_component)
        .def_property_readonly("indistinguishability", Runs::briefly, &Source::indistinguishability)
        .def_property_readonly("losses", Runs::briefly, &Source::losses)
        .def_property_readonly("is_g2_distinguishable", Runs::briefly, &Source::g2_distinguishable);
}

}  // namespace Python
