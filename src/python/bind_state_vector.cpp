/*
 * Exposes StateVector, a weighted sum of Fock states, to Python, with constructors, comparison,
 * hashing, arithmetic, iteration, sampling and partial measurement. No in-place operator changes
 * self. Sums, differences and products by a state go through on_copy, scalar products go through
 * scaled, and Python rebinds the name to the returned vector. Iteration hands out snapshot
 * iterators over a sized subrange, and keep_alive ties each iterator to its vector. Scalar factors
 * given as a Python int or float are widened to a complex number with zero imaginary part before
 * the native multiplication.
 */
#include <algorithm>
#include <complex>
#include <cstddef>
#include <ranges>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/polled_list.h"
#include "python/opaque_types.h"
#include "python/python_footprint.h"
#include "python/snapshot_iterator.h"
#include "runtime/memory_limit.h"
#include "states/any_fs_utils.h"
#include "states/state_vector.h"

namespace Python {

namespace {

using cd = std::complex<double>;

// Python's in-place operators: the native in-place operation runs on a copy, which Python then
// binds to the name. The object itself never changes: a state vector is hashable, and one used as
// a dict key or a set member must keep its hash.
template <typename Operation>
StateVector on_copy(const StateVector& self, Operation operation) {
    // self arrives by const reference, so the native in-place operator can only ever run on this
    // copy.
    StateVector result(self);
    // operation is one of the +=, -= or *= lambdas below and mutates result through its reference.
    // For sv += s, the copy gains s while sv keeps its components and its hash.
    operation(result);
    return result;
}

// The iterators read a copy of the components taken when iteration starts (snapshot_iterator.h).
// Each kind of iteration has its own iterator class; the normalised one is told apart by a tag.
struct Normalized {};

constexpr const char* state_vector_doc =
    "State vector is a superposition of Fock states\n\n"
    ":param fock_state: (optional) one of:\n\n"
    "    - a ``FockState`` already constructed,\n"
    "    - the string representation of a state,\n"
    "    - a vector of integers giving the photon count of each mode.\n\n"
    ">>> import orbandile as ob\n"
    ">>> print(len(ob.StateVector()))  # an empty state vector\n"
    "0\n"
    ">>> s = ob.FockState(\"|1,0,1,0>\")\n"
    ">>> sv1 = ob.StateVector(s)\n"
    ">>> sv2 = ob.StateVector([1, 0, 1, 0])\n"
    ">>> sv3 = ob.StateVector(\"|1,0,1,0>\")\n"
    ">>> for sv in (sv1, sv2, sv3):\n"
    ">>>     print(list(sv.unnormalized_iterator()))\n"
    "[(|1,0,1,0>, (1+0j))]\n"
    "[(|1,0,1,0>, (1+0j))]\n"
    "[(|1,0,1,0>, (1+0j))]\n"
    ">>> print(sv1 == sv2 == sv3)\n"
    "True\n";

// The example amplitudes 0.1 and 0.2 have norm sqrt(0.01 + 0.04) ≈ 0.2236. Dividing each by it
// gives 0.4472 and 0.8944, the two printed values.
constexpr const char* iter_doc =
    "Iterates over (state, amplitude) composing the state vector after normalising the "
    "amplitudes.\n\n"
    ">>> import orbandile as ob\n"
    ">>> sv = 0.1*ob.StateVector([0,1]) + 0.2*ob.StateVector([1,0])\n"
    ">>> for state, amplitude in sv:\n"
    ">>>     print(state, amplitude)\n"
    "|0,1> (0.4472135954999579+0j)\n"
    "|1,0> (0.8944271909999159+0j)\n";

// This is the same vector as in the iter_doc example. Here the raw 0.1 and 0.2 coefficients come
// out, because this path applies no normalisation.
constexpr const char* unnormalized_iterator_doc =
    "Iterates over (state, amplitude) composing the state vector without normalising the "
    "amplitudes.\n\n"
    ">>> import orbandile as ob\n"
    ">>> sv = 0.1*ob.StateVector([0,1]) + 0.2*ob.StateVector([1,0])\n"
    ">>> for state, amplitude in sv.unnormalized_iterator():\n"
    ">>>     print(state, amplitude)\n"
    "|0,1> (0.1+0j)\n"
    "|1,0> (0.2+0j)\n";

constexpr const char* sv_m_doc =
    ":return: The number of modes in the state\n\n"
    ">>> import orbandile as ob\n"
    ">>> sv = ob.StateVector(\"|1,0>\")\n"
    ">>> print(sv.m)\n"
    "2\n";

// In the example, [0,1] and [1,0] each hold one photon and [2,0] holds two. The repeated count 1
// collapses in the set, which gives {1, 2}.
constexpr const char* n_doc =
    ":return: A set of all different photon count in the states composing the vector\n\n"
    ">>> import orbandile as ob\n"
    ">>> sv = 0.1*ob.StateVector([0,1]) + 0.2*ob.StateVector([2,0]) + "
    "0.5*ob.StateVector([1,0])\n"
    ">>> print(sv.n)\n"
    "{1, 2}\n";

// The example's two components have equal amplitude, so each outcome on mode 0 has probability
// 1/2; the printed 0.4999999999999999 is floating-point rounding. The remaining state is the
// unmeasured modes 1 and 2: |1,1> after detecting 0 and |1,0> after detecting 1.
constexpr const char* measure_doc =
    "Measure the state on a set of modes, actually collapsing part of the wave function.\n\n"
    ">>> import orbandile as ob\n"
    ">>> sv = ob.StateVector(\"|0,1,1>\") + ob.StateVector(\"|1,1,0>\")\n"
    ">>> result = sv.measure([0])\n"
    ">>> for s, (p, remaining) in result.items():\n"
    ">>>     print(f\"For detection {s} with probability {p}, we get the remaining state: "
    "{remaining}\")\n"
    "For detection |0> with probability 0.4999999999999999, we get the remaining state: |1,1>\n"
    "For detection |1> with probability 0.4999999999999999, we get the remaining state: |1,0>\n\n"
    ":param modes: A list of modes where the measurement is performed\n"
    ":return: A dictionary of the different possible mesurement results, with their probability "
    "and the remaining state vector\n";

}  // namespace

void bind_state_vector(bound_module& m) {
    // cls is kept as a named object because the class docstring is assigned to it after the whole
    // def chain.
    bound_class<StateVector, py::smart_holder> cls(m, "StateVector");
    // pybind11 tries these constructors in registration order: no argument, then a BasicState,
    // then a string, then a list of counts. An existing Fock state therefore binds to the
    // BasicState overload before the text or count forms are tried.
    cls.def(Runs::briefly, py::init<>())
        .def(Runs::briefly, py::init<BasicState>(), py::arg("fock_state"))
        // Taken as std::string so that None matches no overload instead of reaching the parser.
        .def(Runs::briefly,
             py::init([](const std::string& text) { return StateVector(AnyFSUtils::parse(text)); }))
        .def(Runs::briefly, py::init([](const std::vector<int>& counts) {
                 // A list such as [1, 0, 1, 0] becomes the FockState |1,0,1,0> as a single
                 // component with amplitude 1. This is the same vector the docstring builds from a
                 // FockState object or from its string.
                 return StateVector(FockState(counts));
             }))
        .def(
            "__eq__", Runs::long_,
            [](const StateVector& a, const StateVector& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", Runs::long_,
            [](const StateVector& a, const StateVector& b) { return a != b; }, py::is_operator())
        .def("__getitem__", Runs::briefly,
             [](StateVector& self, const BasicState& s) { return self[s]; })
        .def("__getitem__", Runs::long_,
             [](const StateVector& self, std::size_t i) { return self.componentAt(i); })
        .def(
            "__iter__", Runs::long_,
            [](StateVector& self) {
                // The normalised walk starts at begin_normalized but ends at the shared end().
                // Passing size() builds a sized subrange, which requires the walk from first to
                // end() to cover exactly size() components.
                const auto first = self.begin_normalized();
                return iterate_items<Normalized>(
                    std::ranges::subrange(first, self.end(), self.size()));
            },
            py::keep_alive<0, 1>(), iter_doc)
        .def(
            "unnormalized_iterator", Runs::long_,
            [](const StateVector& self) {
                // This is the same sized subrange as __iter__, but it starts at begin_unnormalized
                // on a const self, so amplitudes come out as stored. keep_alive<0, 1> keeps the
                // vector alive while the iterator is in use.
                return iterate_items(
                    std::ranges::subrange(self.begin_unnormalized(), self.end(), self.size()));
            },
            py::keep_alive<0, 1>(), unnormalized_iterator_doc)
        .def(
            "keys", Runs::long_,
            [](const StateVector& self) {
                // keys walks the same unnormalised range as unnormalized_iterator, but
                // iterate_keys yields only the state of each component.
                return iterate_keys(
                    std::ranges::subrange(self.begin_unnormalized(), self.end(), self.size()));
            },
            py::keep_alive<0, 1>(),
            "Iterates over the states composing the state vector without normalising the "
            "amplitudes")
        .def("__contains__", Runs::briefly, &StateVector::hasComponent)
        .def("__len__", Runs::briefly, &StateVector::size)
        .def("__str__", Runs::long_,
             [](const StateVector& self) { return fmt::format("{}", self); })
        .def("__repr__", Runs::long_,
             [](const StateVector& self) { return fmt::format("{}", self); })
        .def("__hash__", Runs::long_, &StateVector::hash)
        .def("__copy__", Runs::long_, [](const StateVector& self) { return StateVector(self); })
        .def("__deepcopy__", Runs::long_,
             [](const StateVector& self, py::dict) { return StateVector(self); })
        .def(
            "__add__", Runs::long_,
            [](const StateVector& a, const StateVector& b) { return a + b; }, py::is_operator())
        .def(
            "__iadd__", Runs::long_,
            [](const StateVector& self, const StateVector& other) {
                // The result equals a + other from __add__. It is built with += on a copy so that
                // the vector bound to the old name is left as it was.
                return on_copy(self, [&](StateVector& v) { v += other; });
            },
            py::is_operator())
        .def(
            "__add__", Runs::long_, [](const StateVector& a, const BasicState& s) { return a + s; },
            py::is_operator())
        .def(
            "__iadd__", Runs::long_,
            [](const StateVector& self, const BasicState& s) {
                // Adding a single BasicState follows the same copy-then-+= route, so a vector used
                // as a dict key keeps its components.
                return on_copy(self, [&](StateVector& v) { v += s; });
            },
            py::is_operator())
        .def(
            "__radd__", Runs::long_,
            [](const StateVector& a, const BasicState& s) { return s + a; }, py::is_operator())
        .def(
            "__sub__", Runs::long_,
            [](const StateVector& a, const StateVector& b) { return a - b; }, py::is_operator())
        .def(
            "__isub__", Runs::long_,
            [](const StateVector& self, const StateVector& other) {
                // Subtraction in place follows the same pattern with -= on the copy.
                return on_copy(self, [&](StateVector& v) { v -= other; });
            },
            py::is_operator())
        .def(
            "__sub__", Runs::long_, [](const StateVector& a, const BasicState& s) { return a - s; },
            py::is_operator())
        .def(
            "__rsub__", Runs::long_,
            [](const StateVector& a, const BasicState& s) { return s - a; }, py::is_operator())
        .def(
            "__isub__", Runs::long_,
            [](const StateVector& self, const BasicState& s) {
                // Subtracting a BasicState uses -= on the copy. There is no in-place reverse form,
                // since Python only calls __isub__ on the left operand.
                return on_copy(self, [&](StateVector& v) { v -= s; });
            },
            py::is_operator())
        .def(
            "__neg__", Runs::long_, [](const StateVector& a) { return -a; }, py::is_operator())
        .def(
            "__mul__", Runs::long_, [](const StateVector& a, int k) { return a * cd(k, 0); },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](const StateVector& a, double x) { return a * cd(x, 0); },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](const StateVector& a, cd z) { return a * z; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](const StateVector& a, const BasicState& s) { return a * s; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](const StateVector& a, int k) { return cd(k, 0) * a; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](const StateVector& a, double x) { return cd(x, 0) * a; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](const StateVector& a, cd z) { return z * a; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_,
            [](const StateVector& a, const BasicState& s) { return s * a; }, py::is_operator())
        .def(
            "__imul__", Runs::long_,
            [](const StateVector& self, int k) { return self.scaled(static_cast<double>(k)); },
            py::is_operator())
        .def(
            "__imul__", Runs::long_,
            [](const StateVector& self, double x) { return self.scaled(x); }, py::is_operator())
        .def(
            "__imul__", Runs::long_, [](const StateVector& self, cd z) { return self.scaled(z); },
            py::is_operator())
        .def(
            "__imul__", Runs::long_,
            [](const StateVector& self, const BasicState& s) {
                // A BasicState factor goes through on_copy like the sums. The three scalar
                // __imul__ overloads above call scaled instead, which works on the const self and
                // returns the new vector that Python rebinds.
                return on_copy(self, [&](StateVector& v) { v *= s; });
            },
            py::is_operator())
        .def(
            "__mul__", Runs::long_,
            [](const StateVector& a, const StateVector& b) { return a * b; }, py::is_operator())
        .def("__pow__", Runs::long_, &StateVector::pow)
        .def("normalize", Runs::long_, &StateVector::normalize, "Normalize the amplitudes")
        .def_property_readonly("is_normalized", Runs::briefly, &StateVector::isNormalized,
                               ":return: `True` if the state vector remained unchanged since the "
                               "previous normalisation, `False` otherwise.")
        .def_property_readonly("m", Runs::briefly, &StateVector::modeCount, sv_m_doc)
        .def_property_readonly("n", Runs::long_, &StateVector::n, n_doc)
        .def(
            "sample", Runs::long_, [](StateVector& self) { return BasicState(self.sample()); },
            "Retrieve one sample following the normalised probability amplitudes\n\n"
            ":return: The sampled state\n")
        .def(
            "samples", Runs::long_,
            [](StateVector& self, std::size_t count) {
                // count is converted to double for both the check and MemoryLimit::vector_bytes,
                // while the integer count is kept for the "{} samples" message.
                check_list_fits<BasicState>(
                    static_cast<double>(count),
                    MemoryLimit::vector_bytes<BasicState>(static_cast<double>(count)), "{} samples",
                    count);
                // Sampling runs only after the check, and its result goes to polled_list rather
                // than being converted directly.
                return polled_list(self.samples(count));
            },
            py::arg("count"),
            "Generate an ordered list of samples following the normalised probability "
            "amplitudes\n\n"
            ":param count: The number of expected samples\n"
            ":return: A list of samples of size `count`\n")
        .def("measure", Runs::long_, &StateVector::measure, py::arg("modes"), measure_doc);
    // The class docstring is assigned through the __doc__ attribute once every method has been
    // bound, instead of being given to the bound_class constructor.
    cls.attr("__doc__") = state_vector_doc;
}

}  // namespace Python
