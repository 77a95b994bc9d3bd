/*
 * Exposes NoisyFockState to Python under that name, held by py::smart_holder. It can be built from
 * nothing, from another noisy state, from a FockState with or without a per-photon noise tag list,
 * from a ParsedBasicState or from a string. The combining operations set_slice, __mul__, __imul__
 * and merge take FockState, AnnotatedFockState or NoisyFockState operands, and the mixed cases go
 * through the promoted_* helpers. Scalar products and sums come from def_scalar_products and
 * def_sums. Queries that ignore noise tags, such as iteration, prodnfact and threshold_detection,
 * forward to the FockState returned by state(), and the class docstring is attached last.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/mode_iterator.h"
#include "python/opaque_types.h"
#include "python/slice_bounds.h"
#include "python/state_arithmetic.h"
#include "python/state_promotion.h"
#include "states/annotated_fock_state.h"
#include "states/noisy_fock_state.h"
#include "states/parsed_basic_state.h"

namespace Python {

namespace {

// Class docstring, attached through __doc__ at the end of bind_noisy_fock_state; the other
// constants each feed a single method.
constexpr const char* noisy_fock_state_doc =
    "\nA ``NoisyFockState`` is a collection of one or several batches of indistinguishable photons "
    "where the "
    "photons from different batches are distinguishable.\n\n"
    "Each batch is represented by an integer noise tag between 0 and 255. As for "
    "``AnnotatedFockState``, photons "
    "are written with braces, but only the noise tag goes inside the braces.\n\n"
    "A ``NoisyFockState`` is constructed from a ``FockState`` and a list of n noise tags, one per "
    "photon, starting "
    "from mode 0.\n\n"
    ">>> from orbandile import FockState, NoisyFockState\n"
    ">>> state = NoisyFockState(FockState([1, 0, 2]), [0, 0, 1])\n"
    ">>> print(state)\n"
    "|{0},0,{0}{1}>\n";

// Passed only to the merge overload taking another NoisyFockState; the FockState and
// AnnotatedFockState merge overloads get no text.
constexpr const char* noisy_merge_doc =
    "\n:param other: a Fock state object of any type with the same number of modes than ``self``.\n"
    ":return: A new state holding the photons of both ``self`` and ``other``. Its type is inferred "
    "from ``self`` and "
    "``other`` so that it can hold all the information:\n\n"
    "- the photons of a ``FockState`` are converted to {0} to give a ``NoisyFockState``,\n"
    "- the photons of a ``NoisyFockState`` are converted, for an ``AnnotatedFockState``, to an "
    "annotation named "
    "``_`` whose value is the noise tag.\n";

// Passed to the native Noisy::set_slice, which is registered fifth of the six set_slice overloads.
constexpr const char* noisy_set_slice_doc =
    "\nCreates a new state from ``self`` with a section replaced by an ``other`` state.\n\n"
    ":param other: The state to insert. It must have ``end - start`` modes.\n"
    ":param start: The first mode to replace.\n"
    ":param end: The mode after the last one to replace (excluded).\n"
    ":return: A new state of the smallest type able to hold ``self`` and ``other``, whose modes "
    "from ``start`` to "
    "``end`` come from ``other`` and the others from ``self``.\n";

constexpr const char* separate_state_doc =
    "\nSeparate a noisy state into a list of perfect Fock states.\n\n"
    "The photons within one resulting state are all indistinguishable, while photons of different "
    "states are all "
    "distinguishable.\n\n"
    ">>> state = NoisyFockState(FockState([1, 2]), [0, 0, 1])\n"
    ">>> print(state.separate_state())\n"
    "[ |1, 1>, |0, 1> ]\n\n"
    ":return: A list of Fock states where each represents a collection of indistinguishable "
    "photons from the "
    "original state\n";

constexpr const char* split_state_doc =
    "\n>>> state = NoisyFockState(FockState([1, 2]), [0, 0, 1])\n>>> "
    "print(state.split_state())\n{0: |1, 1>, 1: |0, "
    "1>}\n\n:return: A dict of states where each state represents a collection of "
    "indistinguishable photons from the "
    "original state,\n         associated with the noise tag they were defined with.\n";

}  // namespace

// Registers the class on m. One def chain is broken only where def_scalar_products and def_sums
// insert their operators and hand the class back.
void bind_noisy_fock_state(bound_module& m) {
    using Noisy = NoisyFockState;
    bound_class<Noisy, py::smart_holder> noisy(m, "NoisyFockState");
    // Constructor overloads are tried in registration order: none, NoisyFockState, FockState,
    // FockState with a noise list, ParsedBasicState, then string. The noise list converts from a
    // Python list of ints through pybind11/stl.h into std::vector<unsigned char>, so each tag must
    // fit in an unsigned char.
    noisy.def(Runs::briefly, py::init<>(), "Empty noisy fockstate")
        .def(Runs::briefly, py::init<Noisy const&>(), py::arg("nfs"),
             "Constructor from existing noisy fockstate")
        .def(Runs::briefly, py::init([](FockState const& fs) { return Noisy(FockState(fs)); }),
             py::arg("fs"),
             "Constructor from existing fockstate, setting all photons to a {0} noise tag")
        .def(Runs::briefly,
             py::init([](FockState const& fs, std::vector<unsigned char> const& noise) {
                 // fs is copied into a temporary FockState, as in the single-argument overload,
                 // and passed with the tag list and false.
                 return Noisy(FockState(fs), noise, false);
             }),
             py::arg("fs"), py::arg("noise"),
             "Constructor from existing fockstate and a noise tag list describing the tag for each "
             "photon (in "
             "order)")
        .def(Runs::briefly, py::init<ParsedBasicState const&>(), py::arg("parsed_bs"),
             "Constructor from parsed basic state")
        // Taken as std::string so that None matches no overload instead of reaching the parser.
        .def(Runs::briefly, py::init<std::string const&>(), py::arg("str"),
             "Constructor from string representation")
        .def("__len__", Runs::briefly, &Noisy::m)
        .def_property_readonly("m", Runs::briefly, &Noisy::m, ":return: The number of modes")
        .def_property_readonly("n", Runs::briefly, &Noisy::n, ":return: The number of photons")
        .def("__getitem__", Runs::briefly, &Noisy::operator[], py::arg("mk"))
        .def("__getitem__", Runs::briefly,
             [](Noisy const& self, py::slice const& slice) {
                 // adjust turns the Python slice into start, stop and step bounded by m(), and
                 // slice builds the new state from those three values. The integer-index
                 // __getitem__ above goes straight to operator[].
                 const SliceBounds b = adjust(slice, self.m());
                 return self.slice(b.start, b.stop, b.step);
             })
        .def("set_slice", Runs::briefly, &promoted_set_slice_at<Noisy, FockState>)
        .def("set_slice", Runs::briefly, &promoted_set_slice_at<Noisy, AnnotatedFockState>)
        .def("set_slice", Runs::briefly, &promoted_set_slice_at<Noisy, Noisy>)
        .def("set_slice", Runs::briefly, &promoted_set_slice<Noisy, FockState>)
        .def("set_slice", Runs::briefly, &Noisy::set_slice, noisy_set_slice_doc)
        .def("set_slice", Runs::briefly, &promoted_set_slice<Noisy, AnnotatedFockState>)
        .def("slice", Runs::briefly, &Noisy::slice)
        .def("remove_modes", Runs::briefly, &Noisy::remove_modes, py::arg("modes"),
             "\n:param modes: The list of modes to remove.\n:return: A new state with only the "
             "modes that are not in "
             "``modes``\n")
        .def(
            "__iter__", Runs::briefly, [](Noisy const& s) { return mode_iterator(s.state()); },
            py::keep_alive<0, 1>())
        .def("__str__", Runs::briefly, &Noisy::to_str, py::arg("show_annotations") = true)
        .def("__repr__", Runs::briefly, &Noisy::to_str, py::arg("show_annotations") = true)
        .def("__hash__", Runs::briefly, &Noisy::hash)
        .def("__copy__", Runs::briefly, [](Noisy const& s) { return Noisy(s); })
        .def("__deepcopy__", Runs::briefly, [](Noisy const& s, py::dict) { return Noisy(s); })
        .def("__mul__", Runs::briefly, &promoted_product<Noisy, FockState>, py::is_operator())
        .def(
            "__mul__", Runs::briefly, [](Noisy const& a, Noisy const& b) { return a * b; },
            py::is_operator())
        .def("__mul__", Runs::briefly, &promoted_product<Noisy, AnnotatedFockState>,
             py::is_operator());
    // def_scalar_products returns the class, so the chain continues. __imul__ with a FockState
    // goes through promoted_product_in_place, while a NoisyFockState operand uses
    // product_in_place. The three __mul__ overloads above are tried in the order FockState,
    // NoisyFockState, AnnotatedFockState.
    def_scalar_products<Noisy>(noisy)
        .def("__imul__", Runs::briefly, &promoted_product_in_place<Noisy, FockState>,
             py::is_operator())
        .def("__imul__", Runs::briefly, &product_in_place<Noisy, Noisy>, py::is_operator());
    // def_sums also returns the class for chaining. Further down, has_annotations is true exactly
    // when n() > 0, and has_polarization is always False. clear_annotations, prodnfact and both
    // threshold_detection overloads work on state() and so drop the tags. The one-argument
    // threshold_detection passes threshold straight to state().threshold_detection(k).
    def_sums<Noisy>(noisy)
        .def("__pow__", Runs::briefly, &Noisy::pow)
        .def(
            "__eq__", Runs::briefly, [](Noisy const& a, Noisy const& b) { return a == b; },
            py::is_operator())
        .def(
            "__ne__", Runs::briefly, [](Noisy const& a, Noisy const& b) { return a != b; },
            py::is_operator())
        .def(
            "clear_annotations", Runs::briefly, [](Noisy const& self) { return self.state(); },
            ":return: The underlying ``FockState`` containing only the photon positions")
        .def("get_mode_annotations", Runs::briefly, &Noisy::get_mode_annotations, py::arg("m"),
             "\n:param m: The mode to get the annotations from.\n:return: A list of all noise tags "
             "on this mode, with "
             "repetition if more than 1 photon share the same tag.\n")
        .def("get_photon_annotation", Runs::briefly, &Noisy::get_photon_annotation, py::arg("n"),
             "\n:param n: The photon to take the noise from, where photons are sorted mode by "
             "mode.\n:return: The "
             "noise tag of the given photon.\n")
        .def_property_readonly(
            "has_annotations", Runs::briefly, [](Noisy const& self) { return self.n() > 0; },
            ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.")
        .def("inject_annotation", Runs::briefly,
             [](Noisy const&, py::args const&, py::kwargs const&) {
                 // Any positional or keyword arguments are accepted, and the call always throws
                 // std::runtime_error, which pybind11 raises in Python as RuntimeError.
                 throw std::runtime_error("Can't inject annotation in a NoisyFockState");
             })
        .def_property_readonly(
            "has_polarization", Runs::briefly, [](Noisy const&) { return false; },
            ":return: ``True`` if the state has any photon with polarization annotation (key "
            "\"P\"), ``False`` "
            "otherwise.")
        .def("separate_state", Runs::briefly, &Noisy::separate_state, separate_state_doc)
        .def("split_state", Runs::briefly, &Noisy::split_state, split_state_doc)
        .def("photon2mode", Runs::briefly, &Noisy::photon2mode, py::arg("n"),
             "\n:param n: The photon index.\n:return: The mode of the nth photon, where photons "
             "are sorted by "
             "ascending mode number.\n")
        .def("mode2photon", Runs::briefly, &Noisy::mode2photon, py::arg("mode"),
             "\n:param mode: The mode of the photon.\n:return: The index of the first photon in "
             "the given mode (when "
             "photons are ordered mode by mode), or -1 if the mode is empty.\n")
        .def(
            "prodnfact", Runs::briefly, [](Noisy const& self) { return self.state().prodnfact(); },
            ":return: The product of factorials of the photon count in each mode (``self[0]! * "
            "self[1]! * ... * "
            "self[m-1]!``)")
        .def("merge", Runs::briefly, &Noisy::merge, noisy_merge_doc)
        .def("merge", Runs::briefly, &promoted_merge<Noisy, FockState>)
        .def("merge", Runs::briefly, &promoted_merge<Noisy, AnnotatedFockState>)
        .def("threshold_detection", Runs::briefly,
             [](Noisy const& self) { return self.state().threshold_detection(); })
        .def(
            "threshold_detection", Runs::briefly,
            [](Noisy const& self, int k) { return self.state().threshold_detection(k); },
            py::arg("threshold"),
            "\n:param threshold: Maximum number of photons per mode.\n:return: a new ``FockState`` "
            "where the photon "
            "count of mode m is min(threshold, self[m])\n");
    // Attached after all members, as in bind_fs_distribution.
    noisy.attr("__doc__") = noisy_fock_state_doc;
}

}  // namespace Python
