/*
 * Registers the C++ AnnotatedFockState as the Python class "AnnotatedFockState": constructors,
 * mode access and slicing, copies, products, sums, merges, comparisons and the annotation queries.
 * Every binding is passed Runs::briefly, and names with several overloads (set_slice, __mul__,
 * __imul__, merge, threshold_detection) take one overload per argument type. Mixed-type overloads
 * go through the promotion helpers, so the result may be of a larger state type than self. The
 * definitions form one chain, broken where def_scalar_products and def_sums insert their shared
 * operators, and the class docstring is attached last.
 */
#include <list>
#include <map>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/dict_items.h"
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

using Annotated = AnnotatedFockState;

// Class docstring, attached through __doc__ once every method is defined.
constexpr const char* annotated_fock_state_doc =
    "\nAn annotated Fock state aims at being a general descriptor of a state.\n\n"
    "It maps annotations to photons, so as to do state arithmetic with any kind of photon "
    "(annotated with a wavelength, a polarisation, and so on).\n"
    "As it is generally impossible to infer how annotations translate into distinguishability, "
    "the user must write a translator to something the ``Galvorne`` framework can handle before "
    "using such a state in a simulation.\n\n"
    ">>> from orbandile import AnnotatedFockState\n"
    ">>> state = AnnotatedFockState(\"|0, {lambda:625.2}, {lambda:625.3}>\")\n";

// Docstring for the set_slice overload that takes another AnnotatedFockState; the promoted
// overloads are defined without one.
constexpr const char* annotated_set_slice_doc =
    "Creates a new state from ``self`` with a section replaced by an ``other`` state.\n\n"
    ":param other: The state to insert. It must have ``end - start`` modes.\n"
    ":param start: The first mode to replace.\n"
    ":param end: The mode after the last one to replace (excluded).\n"
    ":return: A new state of the smallest type able to hold ``self`` and ``other``, whose modes "
    "from ``start`` to ``end`` come from ``other`` and the others from ``self``.\n";

// Docstring given only to the first merge overload, the one that merges two annotated states; the
// promoted FockState and NoisyFockState merges follow it without text.
constexpr const char* annotated_merge_doc =
    "\n:param other: a Fock state object of any type with the same number of modes than "
    "``self``.\n"
    ":return: A new state holding the photons of both ``self`` and ``other``. Its type is "
    "inferred from ``self`` and ``other`` so that it can hold all the information:\n\n"
    "- the photons of a ``FockState`` are converted to {0} to give a ``NoisyFockState``,\n"
    "- the photons of a ``NoisyFockState`` are converted to {_:`noise_tag`} for an "
    "``AnnotatedFockState``.\n";

// Handles __getitem__ when Python passes a slice object; an integer index goes to operator[]
// instead.
Annotated slice_of(Annotated const& self, py::slice const& slice) {
    // Bounds are resolved against the mode count, so the slice is read over modes and not photons.
    const SliceBounds b = adjust(slice, self.m());
    // Returns a new state holding the selected modes, stepping by the slice's step; self is left
    // unchanged.
    return self.slice(b.start, b.stop, b.step);
}

}  // namespace

// Defines the whole class on module m; it has to run once while the module is being set up.
void bind_annotated_fock_state(bound_module& m) {
    // Instances are held by py::smart_holder rather than by pybind11's default holder.
    bound_class<Annotated, py::smart_holder> cls(m, "AnnotatedFockState");
    // Constructor overloads, tried by type: empty, copy, mode count (vacuum), parsed state,
    // string, then an int vector with or without annotations.
    cls.def(Runs::briefly, py::init<>(), "Empty Fock state")
        .def(Runs::briefly, py::init<Annotated const&>(), py::arg("fs"),
             "Constructor from an existing Fock state")
        .def(Runs::briefly, py::init<int>(), "Vacuum state constructor, 0 photon")
        .def(Runs::briefly, py::init<ParsedBasicState const&>(), py::arg("parsed_bs"),
             "Constructor from parsed basic state")
        // Taken as std::string so that None matches no overload instead of reaching the parser.
        .def(Runs::briefly, py::init<std::string const&>(), py::arg("str"),
             "Constructor from string representation")
        .def(Runs::briefly, py::init<std::vector<int> const&>(), py::arg("fs_vec"),
             "Constructor from int vector")
        .def(Runs::briefly,
             py::init([](std::vector<int> const& fs_vec,
                         MapArgument<std::map<int, std::list<std::string>>> const& annotation) {
                 // Only the map held by the MapArgument wrapper is passed on, pairing each mode
                 // with its list of annotation strings.
                 return Annotated(fs_vec, annotation.map);
             }),
             py::arg("fs_vec"), py::arg("mode_annotation"),
             "Constructor from int vector and annotation map")
        .def("__len__", Runs::briefly, &Annotated::m)
        .def_property_readonly("m", Runs::briefly, &Annotated::m, ":return: The number of modes")
        .def_property_readonly("n", Runs::briefly, &Annotated::n, ":return: The number of photons")
        .def("__getitem__", Runs::briefly, &Annotated::operator[], py::arg("mk"))
        .def("__getitem__", Runs::briefly, &slice_of)
        .def("set_slice", Runs::briefly, &promoted_set_slice_at<Annotated, FockState>)
        .def("set_slice", Runs::briefly, &promoted_set_slice_at<Annotated, NoisyFockState>)
        .def("set_slice", Runs::briefly, &promoted_set_slice_at<Annotated, Annotated>)
        .def("set_slice", Runs::briefly, &promoted_set_slice<Annotated, FockState>)
        .def("set_slice", Runs::briefly, &promoted_set_slice<Annotated, NoisyFockState>)
        .def("set_slice", Runs::briefly, &Annotated::set_slice, annotated_set_slice_doc)
        .def("slice", Runs::briefly, &Annotated::slice)
        .def("remove_modes", Runs::briefly, &Annotated::remove_modes, py::arg("modes"),
             "\n:param modes: The list of modes to remove.\n:return: A new state with only the "
             "modes that are not in ``modes``\n")
        .def(
            "__iter__", Runs::briefly, [](Annotated const& s) { return mode_iterator(s.state()); },
            py::keep_alive<0, 1>())
        .def("__str__", Runs::briefly, &Annotated::to_str, py::arg("show_annotations") = true)
        .def("__repr__", Runs::briefly, &Annotated::to_str, py::arg("show_annotations") = true)
        .def("__hash__", Runs::briefly, &Annotated::hash)
        .def("__copy__", Runs::briefly, [](Annotated const& s) { return Annotated(s); })
        .def("__deepcopy__", Runs::briefly,
             [](Annotated const& s, py::dict) { return Annotated(s); })
        .def("__mul__", Runs::briefly, &promoted_product<Annotated, FockState>, py::is_operator())
        .def("__mul__", Runs::briefly, &promoted_product<Annotated, NoisyFockState>,
             py::is_operator())
        .def(
            "__mul__", Runs::briefly, [](Annotated const& a, Annotated const& b) { return a * b; },
            py::is_operator());
    // def_scalar_products adds the scalar products shared by the state types and returns the
    // class, so the in-place products chain onto it. As with __mul__, FockState and NoisyFockState
    // operands go through promotion, while an annotated operand uses product_in_place directly.
    def_scalar_products<Annotated>(cls)
        .def("__imul__", Runs::briefly, &promoted_product_in_place<Annotated, FockState>,
             py::is_operator())
        .def("__imul__", Runs::briefly, &promoted_product_in_place<Annotated, NoisyFockState>,
             py::is_operator())
        .def("__imul__", Runs::briefly, &product_in_place<Annotated, Annotated>, py::is_operator());
    // def_sums likewise adds the shared sum operators before the chain continues. The rest of the
    // chain covers power, merges, equality and the annotation queries. __iter__ above keeps self
    // alive through keep_alive<0, 1> because the mode iterator walks self.state(), which belongs
    // to self. photon2mode and mode2photon also read self.state(), the state without annotations.
    // __copy__ and __deepcopy__ both return a plain copy, and the deep copy ignores its memo dict.
    // threshold_detection has one overload with no argument and one taking an int threshold.
    def_sums<Annotated>(cls)
        .def("__pow__", Runs::briefly, &Annotated::pow)
        .def("merge", Runs::briefly, &Annotated::merge, annotated_merge_doc)
        .def("merge", Runs::briefly, &promoted_merge<Annotated, FockState>)
        .def("merge", Runs::briefly, &promoted_merge<Annotated, NoisyFockState>)
        .def(
            "__eq__", Runs::briefly, [](Annotated const& a, Annotated const& b) { return a == b; },
            py::is_operator())
        .def(
            "__ne__", Runs::briefly, [](Annotated const& a, Annotated const& b) { return a != b; },
            py::is_operator())
        .def("clear_annotations", Runs::briefly, &Annotated::clear_annotations,
             ":return: The underlying ``FockState`` containing only the photon positions")
        .def("get_mode_annotations", Runs::briefly, &Annotated::get_mode_annotations, py::arg("m"),
             "\n:param m: The mode to get the annotations from.\n:return: A list of all "
             "annotations on this mode, with repetition if more than one photon share the same "
             "annotation.\n")
        .def("get_photon_annotation", Runs::briefly, &Annotated::get_photon_annotation,
             py::arg("n"),
             "\n:param n: The photon to take the annotation from, where photons are sorted mode "
             "by mode.\n:return: The Annotation of the given photon.\n")
        .def("inject_annotation", Runs::briefly, &Annotated::inject_annotation, py::arg("annot"),
             "\n:param annot: The annotation to inject\n:return: A new state where photons are at "
             "the same position and are all annotated with ``annot``\n")
        .def_property_readonly(
            "has_annotations", Runs::briefly, &Annotated::has_annotations,
            ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.")
        .def_property_readonly("has_polarization", Runs::briefly, &Annotated::has_polarization,
                               ":return: ``True`` if the state has any photon with polarization "
                               "annotation (key \"P\"), ``False`` otherwise.")
        .def(
            "photon2mode", Runs::briefly,
            [](Annotated const& self, int n) { return self.state().photon2mode(n); }, py::arg("n"),
            "\n:param n: The photon index.\n:return: The mode of the nth photon, where photons "
            "are sorted by ascending mode number.\n")
        .def(
            "mode2photon", Runs::briefly,
            [](Annotated const& self, int mode) { return self.state().mode2photon(mode); },
            py::arg("mode"),
            "\n:param mode: The mode of the photon.\n:return: The index of the first photon in "
            "the given mode (when photons are ordered mode by mode), or -1 if the mode is "
            "empty.\n")
        .def("prodnfact", Runs::briefly, &Annotated::prodnfact,
             ":return: The product of factorials of the photon count in each mode (``self[0]! * "
             "self[1]! * ... * self[m-1]!``)")
        .def("threshold_detection", Runs::briefly,
             [](Annotated const& self) { return self.threshold_detection(); })
        .def(
            "threshold_detection", Runs::briefly,
            [](Annotated const& self, int k) { return self.threshold_detection(k); },
            py::arg("threshold"),
            "\n:param threshold: Maximum number of photons per mode.\n:return: a new ``FockState`` "
            "where the photon count of mode m is min(threshold, self[m])\n");
    // The docstring is set as a class attribute after the chain rather than through the class
    // constructor.
    cls.attr("__doc__") = annotated_fock_state_doc;
}

}  // namespace Python
