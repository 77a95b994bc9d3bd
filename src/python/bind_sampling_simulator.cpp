/*
 * Exposes SamplingSimulator to Python as a class whose constructor needs a non-null Clifford2017
 * sampler. Python values are converted on assignment through the simulator_binding helpers
 * (heralds_from, ProgressCallable::from, interval_ms), so the C++ fields always hold converted
 * forms, and the getters convert them back. The detector and perf members come from a helper
 * shared with StrongSimulator. Accessors are tagged Runs::briefly and the two samples overloads
 * Runs::long_, and the class docstring is attached last through cls.doc().
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/progress_callable.h"
#include "python/simulator_binding.h"
#include "simulators/sampling_simulator.h"
#include "simulators/source.h"

namespace Python {

namespace {

using simulators::SamplingSimulator;

// Class docstring, kept as a constant and assigned at the end of bind_sampling_simulator rather
// than passed to the class constructor.
constexpr const char* sampling_class_doc =
    "Simulates a sampling, using a perfect sampling algorithm. It is used to take advantage of a "
    "parallel sampling\n"
    "algorithm, computing multiple output states at once, while taking noise and post-processing "
    "(heralds,\n"
    "post-selection, detector characteristics) into account.\n\n"
    ":param sampling_backend: Instance of an Orbandile sampling backend such as Clifford2017\n";

constexpr const char* sampling_progress_callback_doc =
    "A python callable to monitor the progress of the algorithm and possibly stop the algorithm.\n"
    "Its signature is Callable[[progress: float[0, 1], message: str], bool]; returning True makes "
    "the samples call\n"
    "return earlier with the samples drawn so far. Setting None removes any existing progress "
    "callback.\n";

constexpr const char* sampling_samples_doc =
    "Run a noisy sampling simulation and retrieve the results.\n\n"
    "Signatures: (SVDistribution, int max_samples, int max_shots) or\n"
    "(Source, FockState perfect_input, int max_samples, int max_shots).\n"
    "The two limits act as a dual threshold: the acquisition stops as soon as one is reached.\n\n"
    ":param max_samples: The maximum number of samples; a sample is any sampled state that passes "
    "all selections\n"
    ":param max_shots: The maximum number of shots; a shot is any sampled state with at least one "
    "photon. None means no limit\n"
    ":return: The sampled BSSamples\n";

// A None argument reaches here as an empty shared_ptr and is turned into a Python TypeError, so a
// SamplingSimulator is never built around an empty sampler; otherwise the pointer is moved into
// the simulator, which then shares ownership of the sampler.
SamplingSimulator make_simulator(std::shared_ptr<Backend::Clifford2017> sampler) {
    if (!sampler) throw py::type_error("SamplingSimulator needs a Clifford2017, not None");
    return SamplingSimulator(std::move(sampler));
}

}  // namespace

void bind_sampling_simulator(bound_module& m) {
    namespace sb = simulator_binding;
    // The lambda gives busy_class busy::use_of of the sampler the simulator points to;
    // dereferencing self.sampler() relies on make_simulator having already rejected a null
    // sampler.
    busy_class<SamplingSimulator> cls(m, "SamplingSimulator", [](SamplingSimulator const& self) {
        return busy::use_of(*self.sampler());
    });
    // __copy__ uses the copy constructor while __deepcopy__ goes through clone(); the memo dict
    // passed by Python's copy module is accepted but not used.
    cls.def(Runs::briefly, py::init(&make_simulator), py::arg("sampling_backend"))
        .def("__copy__", Runs::briefly,
             [](SamplingSimulator const& self) { return SamplingSimulator(self); })
        .def("__deepcopy__", Runs::briefly,
             [](SamplingSimulator const& self, py::dict) { return self.clone(); })
        .def_readwrite("min_photons_filter", &SamplingSimulator::min_photons_filter,
                       "The minimum number of detected photons in any resulting state, excluding "
                       "heralds.\nSampled states that don't have enough photons will go into the "
                       "physical perf.\n")
        .def_readwrite("keep_heralds", &SamplingSimulator::keep_heralds,
                       "Whether or not to keep the modes on which there are heralds.\nKept herald "
                       "modes are expected to hold the number of photons given by their herald.\n")
        .def_property(
            "heralds", Runs::briefly, [](SamplingSimulator const& self) { return self.heralds; },
            [](SamplingSimulator& self, py::object const& heralds) {
                // Heralds are converted from any Python object at assignment, and the getter above
                // returns the stored map by value, so mutating the returned dict in Python does
                // not change the simulator.
                self.heralds = sb::heralds_from(heralds);
            },
            "A map associating each mode to a wanted number of detected photons on this "
            "mode.\nSampled states that do not fulfill this condition will be rejected and "
            "counted into the logical perf.\n")
        .def_property(
            "postselect", Runs::briefly,
            [](SamplingSimulator& self) -> PostSelect& { return self.postselect; },
            [](SamplingSimulator& self, PostSelect const& ps) { self.postselect = ps; },
            "A PostSelect that will be applied so that each sample will fulfill the conditions "
            "described in the PostSelect.\nRejected states will go into the logical perf.\n")
        .def_readwrite("differentiate_perf", &SamplingSimulator::differentiate_perf,
                       "Setting this to true ensures that the physical and logical perf are "
                       "correctly computed, at the expense of some computation speed.\nIf this is "
                       "false, the product of the physical and logical perf is still the global "
                       "perf.\nDefault ``False``.\n")
        .def_property(
            "progress_callback", Runs::briefly,
            [](SamplingSimulator const& self) {
                // The stored callback is not returned directly; progress_getter builds what Python
                // sees from it.
                return sb::progress_getter(self.progress_callback);
            },
            [](SamplingSimulator& self, py::handle callback) {
                // The setter takes a raw handle rather than a typed callable so that None can be
                // passed through to ProgressCallable::from and clear the callback.
                self.progress_callback = ProgressCallable::from(callback);
            },
            sampling_progress_callback_doc)
        .def_property(
            "callback_interval", Runs::briefly,
            [](SamplingSimulator const& self) {
                // Python works in seconds while the field is written through interval_ms;
                // interval_seconds converts back, so a value set from Python is read back in the
                // same unit.
                return sb::interval_seconds(self.callback_interval);
            },
            [](SamplingSimulator& self, double seconds) {
                // The double from Python is never stored as is; only the interval_ms conversion
                // reaches the field.
                self.callback_interval = sb::interval_ms(seconds);
            },
            "The time, in seconds, between two calls of the progress callback during samples.\n");
    // The detector and perf bindings are added by a shared helper that takes the class object, so
    // they are defined the same way here and on StrongSimulator.
    sb::def_detectors_and_perfs(cls);
    // Both overloads share the name samples and pybind11 tries them in registration order: an
    // SVDistribution first argument matches this one, a Source followed by a FockState the next.
    // max_shots is std::optional, so None maps to std::nullopt.
    cls.def(
           "samples", Runs::long_,
           [](SamplingSimulator& self, StateVectorDistribution const& svd, int max_samples,
              std::optional<int> max_shots) { return self.samples(svd, max_samples, max_shots); },
           py::arg("svd"), py::arg("max_samples"), py::arg("max_shots"), sampling_samples_doc)
        .def("samples", Runs::long_,
             [](SamplingSimulator& self, Source const& source, FockState const& expected,
                int max_samples, std::optional<int> max_shots) {
                 // This overload declares no py::arg names, so only positional arguments reach it;
                 // the docstring and keyword names belong to the first overload.
                 return self.samples(source, expected, max_samples, max_shots);
             });
    // The docstring is set after every member has been defined on cls.
    cls.doc() = sampling_class_doc;
}

}  // namespace Python
