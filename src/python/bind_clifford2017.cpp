/*
 * Exposes the Clifford2017 sampler to Python. set_input_state and set_unitary store what sample
 * and samples then draw from: one output state, or a count of them. __copy__ and __deepcopy__ both
 * use the C++ copy constructor. Before samples runs, the size of its result is estimated from the
 * input state and the count, checked against MemoryLimit, and reserved by a KeepRoom guard for the
 * whole draw.
 */
#include <cstdint>

#include <fmt/format.h>
#include <pybind11/eigen.h>

#include "backends/clifford2017.h"
#include "fockspace/sample_containers.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/sample_count.h"
#include "runtime/memory_limit.h"
#include "states/fock_state.h"

namespace Python {

namespace {

using Backend::Clifford2017;

constexpr const char* clifford_class_doc =
    "Clifford & Clifford 2017 sampling back-end\n"
    "\n"
    "The samples generation is distributed on multiple CPU cores.\n"
    "To control the number of CPU cores used in the computation, please see ``ob.Config``.\n";

constexpr const char* clifford_samples_doc =
    "Generate a list of samples.\n"
    "\n"
    "The computation uses the internal configuration of orbandile (see ``orbandile.Config``) to "
    "be parallelised as much as possible.\n"
    "\n"
    ":param count: The number of expected samples\n"
    ":return: A BSSamples of size count containing all generated samples\n";

}  // namespace

// Both copy hooks return a new Clifford2017 built by its copy constructor, so __deepcopy__ ignores
// its memo dict.
void bind_clifford2017(bound_module& m) {
    busy_class<Clifford2017>(m, "Clifford2017", clifford_class_doc)
        .def(Runs::briefly, py::init<>())
        .def("__copy__", Runs::briefly, [](Clifford2017 const& self) { return Clifford2017(self); })
        .def("__deepcopy__", Runs::briefly,
             [](Clifford2017 const& self, py::dict) { return Clifford2017(self); })
        .def("set_input_state", Runs::briefly, &Clifford2017::setInputState, py::arg("input_state"),
             "Set the input Fock state for the sampling\n\n:param input_state: The input state\n")
        .def("set_unitary", Runs::briefly, &Clifford2017::setUnitary, py::arg("u"),
             "Set the unitary matrix to sample on.\n\n:param u: The unitary matrix\n")
        .def(
            "sample", Runs::long_, [](Clifford2017& self) { return self.sample(); },
            "Generate one output sample.\n\n:return: One possible sample\n")
        .def(
            "samples", Runs::long_,
            [](Clifford2017& self, SampleCount<std::uint32_t> count) {
                // Checked here rather than in the sampler, whose callers may count on Ctrl-C to
                // keep what is done.
                const double bytes =
                    Clifford2017::samples_bytes(self.get_input_state(), count.value);
                // The size is checked before any sample is drawn, so a count too large for the
                // limit fails at once. The count also fills the "{} samples" text passed with the
                // check.
                MemoryLimit::check_fits(bytes, "{} samples", count.value);
                // room is destroyed only after self.samples returns, so its reservation covers the
                // whole draw. The block figure comes from the count and the input state's photon
                // number.
                const MemoryLimit::KeepRoom room(
                    bytes, collected_samples_blocks(count.value, self.get_input_state().n()));
                // The same count.value sizes the check, the reservation and the draw.
                return self.samples(count.value);
            },
            py::arg("count"), clifford_samples_doc);
}

}  // namespace Python
