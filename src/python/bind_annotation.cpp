/*
 * Exposes Annotation and ParsedBasicState to Python. Annotation gets an empty constructor and a
 * text constructor, mapping-style lookup, membership, iteration, length, string forms, equality
 * and a hash. Each member is registered on a bound_class with a Runs tag placed ahead of the usual
 * pybind11 arguments. ParsedBasicState gets only a text constructor and read-only accessors. Both
 * text constructors read the Python string through a C string, so the parser sees the text only up
 * to its first NUL.
 */
#include <complex>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/complex.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/uninitialised.h"
#include "states/annotation.h"
#include "states/parsed_basic_state.h"

namespace Python {

namespace {

constexpr const char* annotation_doc =
    R"doc(An Annotation is a mapping between string keys representing annotation names, and (complex) values that can be any number.

Annotations are primarily used to annotate the photons of annotated states: photons whose
annotations differ are distinguishable.

>>> import orbandile as ob
>>> a = ob.Annotation("a:0,b:1+2j")
>>> fs = ob.FockState([1, 1])
>>> print(fs.inject_annotation(a))
|{a:0,b:(1,2)},{a:0,b:(1,2)}>
)doc";

// Texts are taken as std::string, so None is refused with TypeError; like a C string, the text
// stops at its first NUL.
std::string_view c_text(const std::string& text) {
    // The view borrows text's buffer and takes its length from a scan for NUL, not from
    // text.size(). It is therefore valid only while text lives, and the constructor below uses it
    // within the same call, while s still exists.
    return text.c_str();
}

}  // namespace

void bind_annotation(bound_module& m) {
    bound_class<Annotation>(m, "Annotation", annotation_doc)
        .def(Runs::briefly, py::init<>(), "empty annotation constructor")
        .def(Runs::briefly, py::init([](const std::string& s) { return Annotation(c_text(s)); }),
             py::arg("s"), "constructor from string")
        .def("__getitem__", Runs::briefly,
             [](const Annotation& annotation,
                const std::string& name) -> std::optional<std::complex<float>> {
                 // A missing name gives std::nullopt, which the optional caster from
                 // pybind11/stl.h returns as None. So annotation["x"] on an annotation without an
                 // x key yields None instead of raising KeyError, and a present key comes back as
                 // a Python complex.
                 const auto it = annotation.find(name);
                 if (it == annotation.end()) return std::nullopt;
                 return it->second;
             })
        .def(
            "__iter__", Runs::briefly,
            [](const Annotation& annotation) {
                // keep_alive<0, 1> keeps the annotation alive for as long as the returned
                // iterator, because the begin and end positions it walks point into that
                // annotation.
                return refusing_uninitialised(
                    py::make_iterator(annotation.begin(), annotation.end()));
            },
            py::keep_alive<0, 1>())
        .def("__str__", Runs::briefly, &Annotation::to_str)
        .def("__len__", Runs::briefly, &Annotation::size)
        .def("str_value", Runs::briefly, &Annotation::str_value, py::arg("tag"),
             "give string representation of the tag value")
        .def(Runs::briefly, py::self == py::self)
        .def(Runs::briefly, py::self != py::self)
        .def(
            "__contains__", Runs::briefly,
            [](const Annotation& annotation, const std::string& k) {
                // A non-zero count means k has at least one entry, so `"a" in annotation` is True
                // exactly when __getitem__ would return a value rather than None.
                return annotation.count(k) != 0;
            },
            py::arg("k"), "check if element is part of annotation")
        .def("get", Runs::briefly, &Annotation::get, py::arg("k"), py::arg("default"),
             "retrieve an annotation or a default value")
        .def("__hash__", Runs::briefly, &Annotation::hash);
}

// ParsedBasicState is built from c_str(), so, as with Annotation, text after an embedded NUL never
// reaches it. The five getters pass straight to the native accessors.
void bind_parsed_basic_state(bound_module& m) {
    bound_class<ParsedBasicState>(m, "ParsedBasicState")
        .def(Runs::briefly,
             py::init([](const std::string& text) { return ParsedBasicState(text.c_str()); }))
        .def("get_fs_vect", Runs::briefly, &ParsedBasicState::get_fs_vect)
        .def("get_noisy_modes", Runs::briefly, &ParsedBasicState::get_noisy_modes)
        .def("get_annotated_modes", Runs::briefly, &ParsedBasicState::get_annotated_modes)
        .def("is_noisy", Runs::briefly, &ParsedBasicState::is_noisy)
        .def("is_annotated", Runs::briefly, &ParsedBasicState::is_annotated);
}

}  // namespace Python
