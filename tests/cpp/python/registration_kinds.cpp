// Built by the tests, never linked: every form of registration compiles with its kind, and each
// one given without it (REGISTRATION_WITHOUT_KIND names which) must not compile.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include "python/calls/bound_call.h"

#define FORM_none 0
#define FORM_method 1
#define FORM_constructor 2
#define FORM_operator 3
#define FORM_property 4
#define FORM_static 5
#define FORM_function 6
// Pasting through a second macro lets REGISTRATION_WITHOUT_KIND expand first: defined as method,
// it gives FORM_method, so WITHOUT is 1.
#define FORM_JOIN(a, b) a##b
#define FORM_OF(form) FORM_JOIN(FORM_, form)
// Left undefined, the name pastes into FORM_REGISTRATION_WITHOUT_KIND, an unknown identifier that
// #if reads as 0, matching FORM_none, so every form keeps its kind.
#define WITHOUT FORM_OF(REGISTRATION_WITHOUT_KIND)

namespace {

struct Counter {
    int value = 0;
    // The operator form below, py::self == py::self, binds this comparison.
    bool operator==(Counter const& other) const { return value == other.value; }
};

enum class Colour { red };

}  // namespace

void register_every_form(pybind11::module_ module) {
    using namespace Python;
    namespace py = pybind11;
    bound_module m(module);
    bound_class<Counter> cls(m, "Counter");
#if WITHOUT == FORM_method
    cls.def("get", [](Counter const& c) { return c.value; });
#else
    cls.def("get", Runs::briefly, [](Counter const& c) { return c.value; });
#endif
#if WITHOUT == FORM_constructor
    cls.def(py::init<>());
#else
    // Two constructors are chained here, each with its own kind, and the second builds a Counter
    // from an int.
    cls.def(Runs::briefly, py::init<>()).def(Runs::long_, py::init([](int v) {
                                                 return Counter{v};
                                             }));
#endif
#if WITHOUT == FORM_operator
    cls.def(py::self == py::self);
#else
    cls.def(Runs::briefly, py::self == py::self);
#endif
#if WITHOUT == FORM_property
    cls.def_property(
        "value", [](Counter const& c) { return c.value; }, [](Counter& c, int v) { c.value = v; });
#else
    cls.def_property(
           "value", Runs::briefly, [](Counter const& c) { return c.value; },
           [](Counter& c, int v) { c.value = v; })
        .def_readwrite("plain", &Counter::value);
#endif
#if WITHOUT == FORM_static
    cls.def_static("zero", [] { return Counter{}; });
#else
    cls.def_static("zero", Runs::briefly, [] { return Counter{}; });
#endif
#if WITHOUT == FORM_function
    m.def("twice", [](int v) { return 2 * v; });
#else
    m.def("twice", Runs::long_, [](int v) { return 2 * v; });
#endif
    // The enum is registered the same way in every build, whichever form is left out.
    bound_enum<Colour>(m, "Colour").value("red", Colour::red);
}
