/*
 * Each operator is a pybind11 overload whose lambda converts the state to BasicState and returns
 * what BasicState's own arithmetic gives. Both templates take a class binding for State and add to
 * it in place. They return the same binding so that a caller can chain further `.def` calls on it.
 * Neither holds any state, and the order in which they are called does not matter.
 */
#pragma once

#include <complex>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "states/annotated_fock_state.h"
#include "states/basic_state.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"
#include "states/state_vector.h"

// The members of the three basic-state classes that give a StateVector. Each state keeps its own
// kind inside the vector.
namespace Python {

namespace py = pybind11;

// Products with a number: complex, float, int, each as __mul__ then __rmul__.
template <typename State, typename Class>
Class& def_scalar_products(Class& cls) {
    using cd = std::complex<double>;
    // The int and double overloads build `cd(k, 0)` or `cd(x, 0)`, so a real factor becomes a
    // complex with zero imaginary part. For example, `s * 2` gives the same product as `s *
    // (2+0j)`. `__rmul__` keeps the scalar on the left, as in `z * BasicState(s)`.
    cls.def(
           "__mul__", Runs::briefly, [](State const& s, cd z) { return BasicState(s) * z; },
           py::is_operator())
        .def(
            "__rmul__", Runs::briefly, [](State const& s, cd z) { return z * BasicState(s); },
            py::is_operator())
        .def(
            "__mul__", Runs::briefly,
            [](State const& s, double x) { return BasicState(s) * cd(x, 0); }, py::is_operator())
        .def(
            "__rmul__", Runs::briefly,
            [](State const& s, double x) { return cd(x, 0) * BasicState(s); }, py::is_operator())
        .def(
            "__mul__", Runs::briefly,
            [](State const& s, int k) { return BasicState(s) * cd(k, 0); }, py::is_operator())
        .def(
            "__rmul__", Runs::briefly,
            [](State const& s, int k) { return cd(k, 0) * BasicState(s); }, py::is_operator());
    // The binding is returned so that its definitions can go on in the same chain.
    return cls;
}

// Sums and differences with each kind (FockState, NoisyFockState, AnnotatedFockState), then the
// negation.
template <typename State, typename Class>
Class& def_sums(Class& cls) {
    // These are generic lambdas, so one body serves all three right-hand kinds. Each kind is
    // converted to BasicState before the sum.
    const auto add = [](State const& a, auto const& b) { return BasicState(a) + BasicState(b); };
    const auto sub = [](State const& a, auto const& b) { return BasicState(a) - BasicState(b); };
    // pybind11 cannot bind a generic lambda, so each kind gets its own overload with a concrete
    // type. That fixed type is what lets pybind11 choose by the type of the right operand.
    cls.def(
           "__add__", Runs::briefly,
           [add](State const& a, FockState const& b) { return add(a, b); }, py::is_operator())
        .def(
            "__add__", Runs::briefly,
            [add](State const& a, NoisyFockState const& b) { return add(a, b); }, py::is_operator())
        .def(
            "__add__", Runs::briefly,
            [add](State const& a, AnnotatedFockState const& b) { return add(a, b); },
            py::is_operator())
        .def(
            "__sub__", Runs::briefly,
            [sub](State const& a, FockState const& b) { return sub(a, b); }, py::is_operator())
        .def(
            "__sub__", Runs::briefly,
            [sub](State const& a, NoisyFockState const& b) { return sub(a, b); }, py::is_operator())
        .def(
            "__sub__", Runs::briefly,
            [sub](State const& a, AnnotatedFockState const& b) { return sub(a, b); },
            py::is_operator())
        .def(
            "__neg__", Runs::briefly, [](State const& s) { return -BasicState(s); },
            py::is_operator());
    // The same binding is returned, for chaining, as def_scalar_products does.
    return cls;
}

}  // namespace Python
