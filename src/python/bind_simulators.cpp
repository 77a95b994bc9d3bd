/*
 * Exposes StrongSimulator to Python with four constructors, one per probability backend type
 * (SLOS, SLOS_V2, SLOS_V3, SLAP), each upcast to IProbBackend by one template. The settings mirror
 * SamplingSimulator, except that heralds go through get_heralds and set_heralds, rel_precision is
 * checked as non-negative, and the callback and interval live together in a progress member. Both
 * probs_svd overloads forward to compute and hand its result straight to Python.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "backends/slap.h"
#include "backends/slos.h"
#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/progress_callable.h"
#include "python/checked_number.h"
#include "python/simulator_binding.h"
#include "simulators/source.h"
#include "simulators/strong_simulator.h"

namespace Python {

namespace {

// Class docstring, assigned through cls.doc() once all members are bound.
constexpr const char* strong_simulator_doc =
    "Exact simulation of a linear-optical experiment: the distribution of detected output states\n"
    "for a mixture of (possibly noisy or superposed) input states, or for the inputs an imperfect\n"
    "source delivers, with heralds, detectors and post-selection.\n";

// Docstring of the progress_callback property, which is stored in the simulator's progress member.
constexpr const char* strong_progress_callback_doc =
    "A python callable to monitor the progress of the algorithm and possibly stop the algorithm.\n"
    "Its signature is Callable[[progress: float[0, 1], message: str], bool]; returning True makes\n"
    "the call return earlier. Setting None removes any existing progress callback.\n";

// Docstring attached to the first probs_svd overload only; the Source overload shares the name and
// therefore appears under the same entry.
constexpr const char* probs_svd_doc =
    "Compute the probability distribution from a SVDistribution input and as well as performance "
    "scores.\n"
    "Signatures: (SVDistribution) or (Source, FockState perfect_input).\n"
    "Returns the output distribution; the physical perf (computed from the detected photon "
    "filter)\n"
    "and the logical perf (computed from the post-selection) are read with get_physical_perf and\n"
    "get_logical_perf.\n";

// One instance is generated per backend type bound below. The null check runs before the cast, so
// a None argument becomes a TypeError instead of an empty IProbBackend pointer. The cast compiles
// only when Backend_t is related to IProbBackend.
template <typename Backend_t>
StrongSimulator make_strong_simulator(std::shared_ptr<Backend_t> backend) {
    if (!backend) throw py::type_error("StrongSimulator needs a back-end, not None");
    return StrongSimulator(std::static_pointer_cast<Backend::IProbBackend>(std::move(backend)));
}

}  // namespace

void bind_strong_simulator(bound_module& m) {
    namespace sb = simulator_binding;
    // The busy_class lambda reports the backend returned by get_backend().
    busy_class<StrongSimulator> cls(m, "StrongSimulator", [](StrongSimulator const& self) {
        return busy::use_of(self.get_backend());
    });
    // The four constructors differ only in their backend type, and pybind11 tries them in this
    // order; for example, passing a SLAP object fails the SLOS, SLOS_V2 and SLOS_V3 casts and is
    // accepted by the fourth.
    cls.def(Runs::briefly, py::init(&make_strong_simulator<Backend::SLOS>),
            py::arg("sampling_backend"))
        .def(Runs::briefly, py::init(&make_strong_simulator<Backend::SLOS_V2>),
             py::arg("sampling_backend"))
        .def(Runs::briefly, py::init(&make_strong_simulator<Backend::SLOS_V3>),
             py::arg("sampling_backend"))
        .def(Runs::briefly, py::init(&make_strong_simulator<Backend::SLAP>),
             py::arg("sampling_backend"))
        .def("__copy__", Runs::briefly,
             [](StrongSimulator const& self) { return StrongSimulator(self); })
        .def("__deepcopy__", Runs::briefly,
             [](StrongSimulator const& self, py::dict) { return self.clone(); })
        .def_readwrite("min_photons_filter", &StrongSimulator::min_photons_filter,
                       "The minimum number of detected photons in any resulting state, excluding "
                       "heralds.\nSampled states that don't have enough photons will go into the "
                       "physical perf.\n")
        .def_readwrite("keep_heralds", &StrongSimulator::keep_heralds,
                       "Whether or not to keep the modes on which there are heralds.\nKept herald "
                       "modes hold the number of photons given by their herald.\n")
        .def_property(
            "heralds", Runs::briefly, &StrongSimulator::get_heralds,
            [](StrongSimulator& self, py::object const& heralds) {
                // Unlike SamplingSimulator, the converted heralds are handed to set_heralds
                // instead of being written to a field, and the getter is the get_heralds member
                // function.
                self.set_heralds(sb::heralds_from(heralds));
            },
            "A map associating each mode to a wanted number of detected photons on this "
            "mode.\nSampled states that do not fulfill this condition will be rejected and "
            "counted into the logical perf.\n")
        .def_property(
            "postselect", Runs::briefly,
            [](StrongSimulator& self) -> PostSelect& { return self.postselect; },
            [](StrongSimulator& self, PostSelect const& ps) { self.postselect = ps; },
            "A PostSelect that will be applied so that each sample will fulfill the conditions "
            "described in the PostSelect.\nRejected states will go into the logical perf.\n")
        .def_readwrite("differentiate_perf", &StrongSimulator::differentiate_perf,
                       "Setting this to true ensures that the physical and logical perf are "
                       "correctly computed, at the expense of some computation speed.\nIf this is "
                       "false, the product of the physical and logical perf is still the global "
                       "perf.\nDefault ``False``.\n")
        .def_property(
            "rel_precision", Runs::briefly,
            [](StrongSimulator const& self) { return self.rel_precision; },
            [](StrongSimulator& self, double value) {
                // non_negative screens the value, naming rel_precision, before it is stored, so a
                // negative precision never reaches the field.
                self.rel_precision = non_negative(value, "rel_precision");
            },
            "Precision relative to the highest probability of interest in probs_svd\n")
        .def_readwrite("use_vector_cache", &StrongSimulator::use_vector_cache,
                       "Whether or not to use vector cache. Speed and memory may depend on this "
                       "value and whether the results are sparse or not\n")
        .def_property(
            "progress_callback", Runs::briefly,
            [](StrongSimulator const& self) { return sb::progress_getter(self.progress.callback); },
            [](StrongSimulator& self, py::handle callback) {
                // Callback and interval are both kept in self.progress, so the two properties
                // below read and write the same member.
                self.progress.callback = ProgressCallable::from(callback);
            },
            strong_progress_callback_doc)
        .def_property(
            "callback_interval", Runs::briefly,
            [](StrongSimulator const& self) {
                // interval_seconds converts the stored interval for Python, and the setter below
                // stores through interval_ms.
                return sb::interval_seconds(self.progress.interval);
            },
            [](StrongSimulator& self, double seconds) {
                // As in SamplingSimulator, only the interval_ms conversion of the Python double
                // reaches the stored interval.
                self.progress.interval = sb::interval_ms(seconds);
            },
            "The least time, in seconds, between two calls of the progress callback.\n");
    // Detector and perf members come from the same helper used for SamplingSimulator.
    sb::def_detectors_and_perfs(cls);
    // pybind11 tries the overloads in order: an SVDistribution argument selects this one, while a
    // Source with a FockState falls through to the second.
    cls.def(
           "probs_svd", Runs::long_,
           [](StrongSimulator& self, StateVectorDistribution const& svd) {
               return self.compute(svd);
           },
           py::arg("svd"), probs_svd_doc)
        .def("probs_svd", Runs::long_,
             [](StrongSimulator& self, Source const& source, FockState const& expected) {
                 // This overload has no py::arg names, so it takes positional arguments only.
                 return self.compute(source, expected);
             });
    // The docstring is set after every member is defined.
    cls.doc() = strong_simulator_doc;
}

}  // namespace Python
