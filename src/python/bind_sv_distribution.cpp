/*
 * Exposes StateVectorDistribution to Python as SVDistribution: a mapping from state vectors to
 * probabilities, with dict-style access, arithmetic and sampling. Each key-based method has two
 * overloads. The BasicState overload wraps the state into a single-component StateVector before
 * reaching the map, so a Fock state and its one-term vector address the same entry. Unlike the
 * StateVector bindings, the in-place products here change the distribution itself. Tensor products
 * are static methods and accept either two distributions or a list of them.
 */
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "fockspace/fock_space_distribution.h"
#include "fockspace/state_vector_distribution.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/polled_list.h"
#include "python/checked_number.h"
#include "python/dict_items.h"
#include "python/opaque_types.h"
#include "python/python_footprint.h"
#include "python/snapshot_iterator.h"
#include "states/basic_state.h"
#include "states/fock_state.h"
#include "states/state_vector.h"

namespace Python {

namespace {

constexpr const char* sv_distribution_doc =
    "State vector distribution holding pure states (i.e. state vectors). This class is one way of "
    "representing a mixed state.\n\nThe ``SVDistribution`` can be build via any of the following "
    "parameters:\n\n:param fs: (optional) build from a single Fock state which gets a probability "
    "of 1.\n:param sv: (optional) build from a single state vector which gets a probability of "
    "1.\n:param bsd: (optional) build from an existing dictionary or distribution where keys are "
    "perfect Fock states.\n:param svd: (optional) build from an existing dictionary or "
    "distribution where keys are state vectors.\n";
// The None default described here is the py::none() default of the get binding. An absent state
// with no default given therefore returns None.
constexpr const char* sv_get_doc =
    "Retrieve the probability for a given state, with a default value if the state doesn't exist "
    "in the distribution.\n\n:param sv: State to search\n:param default: Default probability "
    "value (defaults to None)\n:return: The state probability, if found, the default value "
    "otherwise\n";
// The binding forwards value to SVD::add unchanged, so no cutoff is applied in this file.
constexpr const char* sv_add_doc =
    "Increment the probability of a given state. If the state doesn't exist beforehand, use the "
    "given probability. Probabilities that are too low (1e-16) are discarded.\n\n:param sv: State "
    "vector\n:param value: Probability\n";
constexpr const char* sv_items_doc =
    "Iterate over tuples of (state vector, probability) contained in the distribution";
constexpr const char* sv_keys_doc = "Iterate over state vectors contained in the distribution";
constexpr const char* sv_tensor_product_doc =
    "Compute the tensor product of two distributions\n\n:param svd1: Left hand-side "
    "distribution\n:param svd2: Right hand-side distribution\n:param prob_threshold: Threshold "
    "under which probabilities are discarded during the tensor product (defaults to ``0.``, i.e. "
    "no probability is discarded).\n:return: The result of the tensor product\n";
constexpr const char* sv_list_tensor_product_doc =
    "Compute a series of tensor product between distributions\n\n:param distributions: List of "
    "distributions\n:param prob_threshold: Threshold under which probabilities are discarded "
    "during the tensor product (defaults to ``0.``, i.e. no probability is discarded).\n:return: "
    "The result of the tensor product\n";
constexpr const char* sv_normalize_doc =
    "Normalize the probabilities in place (i.e. their sum is equal to 1)";
constexpr const char* sv_n_max_doc =
    ":return: The maximum number of photons in any state of the distribution";
// The documented default of True for non_null matches the py::arg default where sample is bound.
constexpr const char* sv_sample_doc =
    "Generate an ordered list of state vectors from the distribution.\n\n:param count: Number of "
    "expected state vectors\n:param non_null: If ``True`` avoids returning in void state (i.e. "
    "state containing 0 photon). Defaults to ``True``.\n:return: A list of state vectors "
    "following the probability distribution\n";
constexpr const char* svd_values_doc =
    "Iterate over the probabilities contained in the distribution";
constexpr const char* svd_m_doc = ":return: The number of modes of all states in the distribution";

// Absent keys are a KeyError naming the key as the caller gave it.
template <typename Key>
void erase(StateVectorDistribution& d, StateVector const& sv, Key const& key) {
    // d.erase reports whether sv was present. Only when it was absent is key formatted with "{}"
    // into the KeyError message, so Key needs an fmt formatter only on this path.
    if (!d.erase(sv)) throw py::key_error(fmt::format("{}", key));
}

}  // namespace

void bind_sv_distribution(bound_module& m) {
    using SVD = StateVectorDistribution;

    // Unlike the other bound classes in these files, this one is declared without
    // py::smart_holder.
    bound_class<SVD> cls(m, "SVDistribution");
    // pybind11 tries these constructors in registration order. A Fock state matches the fs
    // overload before sv is tried, and a dict is tried first as BasicState keys, then as
    // StateVector keys. A FockSpaceDistribution or SVD instance reaches its own overload later.
    cls.def(Runs::briefly, py::init<>(), "empty distribution")
        .def(Runs::briefly,
             py::init([](BasicState state) { return SVD(StateVector(std::move(state))); }),
             py::arg("fs"), "constructor from existing fockstate")
        .def(Runs::long_, py::init([](StateVector const& sv) { return SVD(sv); }), py::arg("sv"),
             "constructor from existing StateVector")
        .def(Runs::long_,
             py::init([](MapArgument<std::unordered_map<BasicState, double>> const& bsd) {
                 // bsd is read through a const reference, so SVD is built from the BasicState map
                 // as given. The StateVector-keyed overload below instead takes its argument by
                 // value and moves the map in.
                 return SVD(bsd.map);
             }),
             py::arg("bsd"), "constructor from dict of BasicStates")
        .def(Runs::long_,
             py::init([](MapArgument<SVD::map_t> svd) { return SVD(std::move(svd.map)); }),
             py::arg("svd"), "constructor from dict of StateVectors")
        .def(Runs::long_, py::init([](FockSpaceDistribution const& bsd) { return SVD(bsd); }),
             py::arg("bsd"), "constructor from existing BSD")
        .def(Runs::long_, py::init([](SVD const& d) { return SVD(d); }), py::arg("svd"),
             "constructor from existing SVD")
        .def("__copy__", Runs::long_, [](SVD const& d) { return SVD(d); })
        .def("__deepcopy__", Runs::long_, [](SVD const& d, py::dict) { return SVD(d); })
        .def(
            "__getitem__", Runs::briefly,
            [](SVD const& d, BasicState const& state) { return d.get(StateVector(state)); },
            py::arg("fs"))
        .def("__getitem__", Runs::long_, &SVD::get, py::arg("sv"))
        .def(
            "get", Runs::long_,
            [](SVD const& d, StateVector const& sv,
               std::optional<double> fallback) -> std::optional<double> {
                // find yields an empty optional for an absent state, which keeps "absent" apart
                // from a stored probability of 0.
                const std::optional<double> p = d.find(sv);
                // A stored probability always wins over the fallback. For a state stored with 0.3,
                // get(sv, 0.0) returns 0.3; for an absent state it returns 0.0, or None when no
                // default is given.
                return p ? p : fallback;
            },
            py::arg("sv"), py::arg("default") = py::none(), sv_get_doc)
        .def(
            "__setitem__", Runs::briefly,
            [](SVD& d, BasicState const& state, double value) { d.set(StateVector(state), value); },
            py::arg("fs"), py::arg("value"))
        .def("__setitem__", Runs::long_, &SVD::set, py::arg("sv"), py::arg("value"))
        .def(
            "__delitem__", Runs::briefly,
            [](SVD& d, BasicState const& state) { erase(d, StateVector(state), state); },
            py::arg("fs"))
        .def("__delitem__", Runs::long_, [](SVD& d, StateVector const& sv) { erase(d, sv, sv); })
        .def("add", Runs::long_, &SVD::add, py::arg("sv"), py::arg("value"), sv_add_doc)
        .def(
            "add", Runs::briefly,
            [](SVD& d, BasicState const& state, double value) { d.add(StateVector(state), value); },
            py::arg("fs"), py::arg("value"))
        .def(
            "__contains__", Runs::briefly,
            [](SVD const& d, BasicState const& state) { return d.contains(StateVector(state)); },
            py::arg("sv"))
        .def("__contains__", Runs::long_, &SVD::contains, py::arg("sv"))
        .def("__len__", Runs::briefly, &SVD::size)
        .def(
            "items", Runs::long_, [](SVD const& d) { return iterate_items(d); },
            py::keep_alive<0, 1>(), sv_items_doc)
        .def(
            "keys", Runs::long_, [](SVD const& d) { return iterate_keys(d); },
            py::keep_alive<0, 1>(), sv_keys_doc)
        .def(
            "values", Runs::long_, [](SVD const& d) { return iterate_values(d); },
            py::keep_alive<0, 1>(), svd_values_doc)
        .def(
            "__iter__", Runs::long_, [](SVD const& d) { return iterate_keys(d); },
            py::keep_alive<0, 1>())
        .def("__repr__", Runs::long_, [](SVD const& d) { return fmt::format("{}", d); })
        .def("__str__", Runs::long_, [](SVD const& d) { return fmt::format("{}", d); })
        .def(
            "__eq__", Runs::long_, [](SVD const& a, SVD const& b) { return a == b; },
            py::is_operator())
        .def(
            "__ne__", Runs::long_, [](SVD const& a, SVD const& b) { return a != b; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_,
            [](SVD const& d, FockState const& s) { return d * BasicState(s); }, py::is_operator())
        .def(
            "__mul__", Runs::long_,
            [](SVD const& d, NoisyFockState const& s) { return d * BasicState(s); },
            py::is_operator())
        .def(
            "__mul__", Runs::long_,
            [](SVD const& d, AnnotatedFockState const& s) { return d * BasicState(s); },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](SVD const& d, StateVector const& sv) { return d * sv; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](SVD const& a, SVD const& b) { return a * b; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_,
            [](SVD const& d, FockState const& s) { return BasicState(s) * d; }, py::is_operator())
        .def(
            "__rmul__", Runs::long_,
            [](SVD const& d, NoisyFockState const& s) { return BasicState(s) * d; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_,
            [](SVD const& d, AnnotatedFockState const& s) { return BasicState(s) * d; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](SVD const& d, StateVector const& sv) { return sv * d; },
            py::is_operator())
        .def(
            "__imul__", Runs::long_,
            [](SVD& d, FockState const& s) -> SVD& { return d *= StateVector(BasicState(s)); },
            py::is_operator())
        .def(
            "__imul__", Runs::long_,
            [](SVD& d, NoisyFockState const& s) -> SVD& { return d *= StateVector(BasicState(s)); },
            py::is_operator())
        .def(
            "__imul__", Runs::long_,
            [](SVD& d, AnnotatedFockState const& s) -> SVD& {
                // Annotated states take the same path as the plain and noisy forms. The state is
                // converted to BasicState, wrapped as a one-term StateVector, and d is multiplied
                // by it in place and returned.
                return d *= StateVector(BasicState(s));
            },
            py::is_operator())
        .def(
            "__imul__", Runs::long_, [](SVD& d, StateVector const& sv) -> SVD& { return d *= sv; },
            py::is_operator())
        .def(
            "__imul__", Runs::long_, [](SVD& d, SVD const& other) -> SVD& { return d *= other; },
            py::is_operator())
        .def("__pow__", Runs::long_, [](SVD const& d, unsigned long k) { return d.pow(k); })
        .def_static(
            "tensor_product", Runs::long_,
            [](SVD const& svd1, SVD const& svd2, double prob_threshold) {
                // The threshold goes through finite, labelled with the argument name, before the
                // two-distribution tensor product runs.
                return tensor_product(svd1, svd2, finite(prob_threshold, "prob_threshold"));
            },
            py::arg("svd1"), py::arg("svd2"), py::arg("prob_threshold") = 0.0,
            sv_tensor_product_doc)
        .def_static(
            "tensor_product", Runs::long_,
            [](std::vector<SVD> const& distributions, double prob_threshold) {
                // The list overload is chosen when the first argument is a Python list. pybind11's
                // stl conversion fills the std::vector with one SVD per element before the series
                // product runs with the same finite check.
                return tensor_product(distributions, finite(prob_threshold, "prob_threshold"));
            },
            py::arg("distributions"), py::arg("prob_threshold") = 0.0, sv_list_tensor_product_doc)
        .def("normalize", Runs::long_, &SVD::normalize, sv_normalize_doc)
        .def_property_readonly(
            "m", Runs::briefly,
            [](SVD const& d) -> std::optional<int> {
                // An empty distribution has no key to read a mode count from, so Python gets None.
                if (d.empty()) return std::nullopt;
                // The first key's mode count is reported for the whole distribution, following the
                // rule in svd_m_doc that all its states share one mode count.
                return d.begin()->first.modeCount();
            },
            svd_m_doc)
        .def_property_readonly(
            "n_max", Runs::briefly, [](SVD const& d) { return d.n_max(); }, sv_n_max_doc)
        .def(
            "sample", Runs::long_,
            [](SVD const& d, std::size_t count, bool non_null) {
                // Besides count and non_null, the native sample receives
                // python_list_bytes<StateVector>(1), the footprint of a single list element. Its
                // result is then handed to polled_list.
                return polled_list(d.sample(count, non_null, python_list_bytes<StateVector>(1)));
            },
            py::arg("count"), py::arg("non_null") = true, sv_sample_doc);
    // As with StateVector, the class docstring is assigned through __doc__ after every method is
    // bound.
    cls.attr("__doc__") = sv_distribution_doc;
}

}  // namespace Python
