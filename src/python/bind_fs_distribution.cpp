/*
 * Exposes FockSpaceDistribution and FockSpaceFunction to Python as FSDistribution and FSFunction.
 * Both classes are created first. Each then gets constructors, container methods and conversions
 * to the other class. Next come the shared `m` property and the static tensor products from
 * def_mode_count_and_products, then comparison and arithmetic operators, and the class docstring
 * is attached last. FSDistribution becomes FSFunction through toFockSpaceFunction and comes back
 * through toFSD(0.0), so each class accepts the other in constructors and mixed operators.
 * Key-based methods run check_m on the state before touching the container, double thresholds pass
 * through finite first, and the iterator methods use keep_alive<0, 1> so an iterator keeps its
 * Python container alive.
 */
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "fockspace/distribution_products.h"
#include "fockspace/distribution_simplification.h"
#include "fockspace/fock_space_distribution.h"
#include "fockspace/fock_space_function.h"
#include "fockspace/fs_array.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/checked_number.h"
#include "python/dict_items.h"
#include "python/opaque_types.h"
#include "python/snapshot_iterator.h"
#include "states/fock_state.h"

namespace Python {

namespace {

// The two class docstrings are attached through __doc__ at the end of bind_fs_distribution rather
// than when the class is created. items_doc, keys_doc and fsd_values_doc are shared by both
// classes.
constexpr const char* fs_distribution_doc =
    "Fock state distribution holding measured states (i.e. perfect Fock states), of the same size "
    "(number of modes).\nNegative values are discarded, then the distribution is normalized.\nThe "
    "class is then immutable, it can be moved into a FSFunction to allow modifications.\n\nThe "
    "``FSDistribution`` can be build via any of the following parameters:\n\n:param fs: "
    "(optional) build from a single state which gets a probability of 1.\n:param fsd: (optional) "
    "build from an existing dictionary or distribution. Keys have to be perfect Fock states.\n"
    ":param fsa: (optional) a `FSArray` requiring a same size probability vector\n:param probs: "
    "(optional) the probability vector working with parameter `fsa`\n";
constexpr const char* fs_function_doc =
    "Fock state function holding measured states (i.e. perfect Fock states), of the same size "
    "(number of modes).\n\nThe ``FSFunction`` can be build via any of the following "
    "parameters:\n\n:param fsf: (optional) build from an existing dictionary or FSFunction. Keys "
    "have to be perfect Fock states.\n:param fsa: (optional) a `FSArray` requiring a same size "
    "values vector\n:param probs: (optional) the values vector working with parameter `fsa`\n";
constexpr const char* items_doc =
    "Iterate over tuples of (Fock states, probability) contained in the distribution";
constexpr const char* keys_doc = "Iterate over Fock states contained in the distribution";
constexpr const char* fsd_values_doc =
    "Iterate over the probabilities contained in the distribution";
constexpr const char* fsd_m_doc = ":return: The number of modes of all states in the distribution";
// Describes non_null from the Python side; the binding inverts it before calling sample.
constexpr const char* sample_doc =
    "Generate an ordered list of samples from the distribution.\n\n:param count: Number of "
    "expected samples\n:param non_null: If ``True`` avoids returning in void state (i.e. state "
    "containing 0 photon). Defaults to ``True``.\n:return: A list of samples following the "
    "probability distribution\n";
constexpr const char* photon_threshold_doc =
    "Applies a maximum photon per mode threshold to all states in the distribution.\n\n:param "
    "photon_threshold: Max number of photons allowed per mode. Any bigger value will be changed "
    "to ``photon_threshold``\n:return: The thresholded distribution\n";
constexpr const char* group_modes_doc =
    "Group modes by merging their contents in shorter states within the whole distribution.\n\n"
    "This call can be used to perform coarse grain comparison between two very large "
    "distributions\n\n:param group_size: Size of mode groups to consider (e.g. if 2, `|1,1,3,4>` "
    "gives `|2,7>`)\n:return: The resulting distribution\n";
constexpr const char* trim_doc =
    "Remove all entries for which ``abs(value)`` is below ``threshold``.\n\n:threshold: "
    "threshold\n";
constexpr const char* trim_relative_doc =
    "Remove all entries whose value is below ``relative_threshold * max_proba``, where "
    "``max_proba`` is the current maximal value in the distribution.\nThen the distribution is "
    "normalized again.\n\n:relative_threshold: threshold\n";
// Shared by FSDistribution and FSFunction through def_mode_count_and_products, as is the list
// variant below.
constexpr const char* tensor_product_doc =
    "Compute the tensor product of two distributions\n\n:param bsd1: Left hand-side "
    "distribution\n:param bsd2: Right hand-side distribution\n:param merge_modes: If ``True``, "
    "resulting states will merge their modes (both distribution must contain states of the same "
    "size).\n                    Apply a standard tensor product otherwise (defaults to "
    "``False``)\n:param prob_threshold: Threshold under which probabilities are discarded during "
    "the tensor product (defaults to ``0.``, i.e. no probability is discarded).\n:return: The "
    "result of the tensor product\n";
constexpr const char* list_tensor_product_doc =
    "Compute a series of tensor product between distributions\n\n:param distributions: List of "
    "distributions\n:param merge_modes: If ``True``, resulting states will merge their modes "
    "(both distribution must contain states of the same size).\n                    Apply a "
    "standard tensor product otherwise (defaults to ``False``)\n:param prob_threshold: Threshold "
    "under which probabilities are discarded during the tensor product (defaults to ``0.``, i.e. "
    "no probability is discarded).\n:return: The result of the tensor product\n";

// `m`, then the pairwise and list products, which both distribution classes register in this order.
template <typename T>
void def_mode_count_and_products(bound_class<T>& cls) {
    // T is FSD or FSF. The helper returns nothing, so callers restart their def chain after it.
    // Both products are static, so Python calls them on the class, as in
    // FSDistribution.tensor_product(a, b).
    cls.def_property_readonly(
           "m", Runs::briefly, [](T const& t) { return t.get_m(); }, fsd_m_doc)
        .def_static(
            "tensor_product", Runs::long_,
            [](T const& bsd1, T const& bsd2, bool merge_modes, double prob_threshold) {
                // The returned value is discarded here; the call is kept for its check on
                // prob_threshold, done before any product work starts.
                finite(prob_threshold, "prob_threshold");
                // merge_modes picks the routine: merge_product when True, tensor_product
                // otherwise, each receiving the same threshold. With the defaults (False, 0.0),
                // tensor_product(bsd1, bsd2, 0.0) runs.
                return merge_modes ? merge_product(bsd1, bsd2, prob_threshold)
                                   : tensor_product(bsd1, bsd2, prob_threshold);
            },
            py::arg("bsd1"), py::arg("bsd2"), py::arg("merge_modes") = false,
            py::arg("prob_threshold") = 0.0, tensor_product_doc)
        .def_static(
            "list_tensor_product", Runs::long_,
            [](std::vector<T> const& distributions, bool merge_modes, double prob_threshold) {
                // Same check as the pairwise version, made once for the whole list.
                finite(prob_threshold, "prob_threshold");
                // The list overloads of merge_product and tensor_product receive the whole vector,
                // which pybind11/stl.h builds element by element from the Python list.
                return merge_modes ? merge_product(distributions, prob_threshold)
                                   : tensor_product(distributions, prob_threshold);
            },
            py::arg("distributions"), py::arg("merge_modes") = false,
            py::arg("prob_threshold") = 0.0, list_tensor_product_doc);
}

}  // namespace

// Registers both classes on module m. Map wraps the dict argument, and its map member is moved
// into the constructors so the converted dict is handed over rather than duplicated.
void bind_fs_distribution(bound_module& m) {
    using Map = MapArgument<std::unordered_map<FockState, double>>;
    using FSD = FockSpaceDistribution;
    using FSF = FockSpaceFunction;

    // Both classes exist before any member, so that signatures name the other class.
    bound_class<FSD> fsd(m, "FSDistribution");
    bound_class<FSF> fsf(m, "FSFunction");

    // Constructor overloads are tried in registration order: a FockState, a dict, an
    // FSDistribution, an FsArray with probabilities, then an FSFunction. The FSFunction case goes
    // through toFSD(0.0), just as to_distribution does.
    fsd.def(Runs::briefly, py::init([](FockState const& fs) { return FSD(fs); }), py::arg("fs"),
            "constructor from existing fockstate")
        .def(Runs::long_, py::init([](Map map) { return FSD(std::move(map.map), false, 0.0); }),
             py::arg("bsd"), "constructor from dict of FockStates")
        .def(Runs::long_, py::init([](FSD const& d) { return FSD(d); }), py::arg("bsd"),
             "constructor from existing FSDistribution")
        .def(Runs::long_, py::init([](FsArray const& fsa, std::vector<double> const& probs) {
                 return FSD(fsa, probs, 0.0);
             }),
             py::arg("fsa"), py::arg("probs"), "constructor from FsArray and list of probabilities")
        .def(Runs::long_, py::init([](FSF const& f) { return f.toFSD(0.0); }), py::arg("bsf"),
             "constructor from existing FSFunction")
        .def("__copy__", Runs::long_, [](FSD const& d) { return FSD(d); })
        .def("__deepcopy__", Runs::long_, [](FSD const& d, py::dict) { return FSD(d); })
        .def(
            "to_function", Runs::long_, [](FSD const& d) { return d.toFockSpaceFunction(); },
            "convert to an editable FSFunction")
        .def(
            "move_to_function", Runs::long_,
            [](FSD& d) { return std::move(d).toFockSpaceFunction(); },
            "transfer into an editable FSFunction - the current FSDistribution is cleared")
        .def(
            "__getitem__", Runs::briefly,
            [](FSD const& d, FockState const& fs) {
                // fs goes through check_m before get reads it. __contains__, __setitem__ and
                // __delitem__ use the same order, so the container only ever sees states that
                // passed the check.
                d.check_m(fs);
                return d.get(fs);
            },
            py::arg("fs"))
        .def(
            "items", Runs::long_, [](FSD const& d) { return iterate_items(d); },
            py::keep_alive<0, 1>(), items_doc)
        .def(
            "keys", Runs::long_, [](FSD const& d) { return iterate_keys(d); },
            py::keep_alive<0, 1>(), keys_doc)
        .def(
            "values", Runs::long_, [](FSD const& d) { return iterate_values(d); },
            py::keep_alive<0, 1>(), fsd_values_doc)
        .def(
            "__iter__", Runs::long_, [](FSD const& d) { return iterate_keys(d); },
            py::keep_alive<0, 1>())
        .def(
            "__contains__", Runs::briefly,
            [](FSD& d, FockState const& fs) {
                // Same check_m-then-lookup order as __getitem__, so contains is only reached for
                // states that passed check_m.
                d.check_m(fs);
                return d.contains(fs);
            },
            py::arg("fs"))
        .def("__len__", Runs::briefly, &FSD::size)
        .def("__repr__", Runs::long_, [](FSD const& d) { return fmt::format("{}", d); })
        .def("__str__", Runs::long_, [](FSD const& d) { return fmt::format("{}", d); })
        .def("__pow__", Runs::long_, &FSD::pow)
        .def(
            "sample", Runs::long_,
            [](FSD const& d, std::size_t count, bool non_null) {
                // non_null is inverted. The Python default sample(10) calls d.sample(10, false),
                // and sample(10, non_null=False) calls d.sample(10, true).
                return d.sample(count, !non_null);
            },
            py::arg("count"), py::arg("non_null") = true, sample_doc)
        .def("photon_threshold_simplification", Runs::long_, &photon_threshold_simplification,
             py::arg("photon_threshold"), photon_threshold_doc)
        .def("group_modes_simplification", Runs::long_, &group_modes_simplification,
             py::arg("group_size"), group_modes_doc)
        .def(
            "trim", Runs::long_,
            [](FSD& d, double threshold) { d.trim(finite(threshold, "threshold")); },
            py::arg("threshold"), trim_doc)
        .def(
            "trim_relative", Runs::long_,
            [](FSD& d, double relative_threshold) {
                // As with trim, the threshold passes through finite, and the value finite returns
                // is what trim_relative receives.
                d.trim_relative(finite(relative_threshold, "relative_threshold"));
            },
            py::arg("relative_threshold"), trim_relative_doc);
    // Adds `m` and the static products between the plain methods and the operators. The helper
    // returns void, so the FSDistribution chain restarts on the next line.
    def_mode_count_and_products(fsd);
    // Overloads sharing a name are tried in registration order, with FSDistribution before
    // FSFunction as the right operand. py::is_operator makes pybind11 return NotImplemented when
    // no overload matches, which lets Python try the reflected operator. __rmul__ computes fs * d,
    // so in FockState * FSDistribution the state stays on the left.
    fsd.def(
           "__eq__", Runs::long_, [](FSD const& a, FSD const& b) { return a == b; },
           py::is_operator())
        .def(
            "__ne__", Runs::long_, [](FSD const& a, FSD const& b) { return a != b; },
            py::is_operator())
        .def(
            "__eq__", Runs::long_, [](FSD const& a, FSF const& b) { return a == b; },
            py::is_operator())
        .def(
            "__ne__", Runs::long_, [](FSD const& a, FSF const& b) { return a != b; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](FSD const& a, FSD const& b) { return a * b; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](FSD const& d, FockState const& fs) { return d * fs; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](FSD const& d, FockState const& fs) { return fs * d; },
            py::is_operator());
    // The class docstring is attached only once every member exists.
    fsd.attr("__doc__") = fs_distribution_doc;

    // Unlike FSDistribution, FSFunction also has a no-argument constructor. Its dict overload
    // moves the map in the same way but passes only false, where the distribution passes false and
    // 0.0.
    fsf.def(Runs::briefly, py::init<>(), "null function")
        .def(Runs::long_, py::init([](Map map) { return FSF(std::move(map.map), false); }),
             py::arg("bsd"), "constructor from dict of FockStates")
        .def(Runs::long_, py::init([](FSF const& f) { return FSF(f); }), py::arg("bsf"),
             "constructor from existing FSFunction")
        .def(Runs::long_, py::init([](FsArray const& fsa, std::vector<double> const& values) {
                 return FSF(fsa, values, -1.0);
             }),
             py::arg("fsa"), py::arg("values"), "constructor from FsArray and list of values")
        .def(Runs::long_, py::init([](FSD const& d) { return d.toFockSpaceFunction(); }),
             py::arg("bsd"), "constructor from existing FSDistribution")
        .def("__copy__", Runs::long_, [](FSF const& f) { return FSF(f); })
        .def("__deepcopy__", Runs::long_, [](FSF const& f, py::dict) { return FSF(f); })
        .def(
            "to_distribution", Runs::long_, [](FSF const& f) { return f.toFSD(0.0); },
            "normalize and returns a FSDistribution")
        .def(
            "move_to_distribution", Runs::long_, [](FSF& f) { return std::move(f).toFSD(0.0); },
            "transform into a normalized FSDistribution - the current FSFunction is cleared")
        .def(
            "__getitem__", Runs::briefly,
            [](FSF const& f, FockState const& fs) {
                // Same check_m-before-get order as FSDistribution.__getitem__.
                f.check_m(fs);
                return f.get(fs);
            },
            py::arg("fs"))
        .def(
            "__setitem__", Runs::briefly,
            [](FSF& f, FockState const& fs, double value) {
                // check_m runs before either branch, so erase and set only ever see states that
                // passed it.
                f.check_m(fs);
                // f[fs] = 0 must not leave the old value behind; the native set ignores zeros.
                if (value == 0.0)
                    f.erase(fs);
                else
                    f.set(fs, value);
            },
            py::arg("fs"), py::arg("value"))
        .def(
            "__delitem__", Runs::briefly,
            [](FSF& f, FockState const& fs) {
                f.check_m(fs);
                // erase's boolean becomes 1 or 0, so deleting an absent state returns 0 from this
                // lambda instead of raising here; Python's del statement discards the value.
                return f.erase(fs) ? 1 : 0;
            },
            py::arg("fs"))
        .def(
            "items", Runs::long_, [](FSF const& f) { return iterate_items(f); },
            py::keep_alive<0, 1>(), items_doc)
        .def(
            "keys", Runs::long_, [](FSF const& f) { return iterate_keys(f); },
            py::keep_alive<0, 1>(), keys_doc)
        .def(
            "values", Runs::long_, [](FSF const& f) { return iterate_values(f); },
            py::keep_alive<0, 1>(), fsd_values_doc)
        .def(
            "__iter__", Runs::long_, [](FSF const& f) { return iterate_keys(f); },
            py::keep_alive<0, 1>())
        .def(
            "__contains__", Runs::briefly,
            [](FSF& f, FockState const& fs) {
                f.check_m(fs);
                return f.contains(fs);
            },
            py::arg("fs"))
        .def("__len__", Runs::briefly, &FSF::size)
        .def("__repr__", Runs::long_, [](FSF const& f) { return fmt::format("{}", f); })
        .def("__str__", Runs::long_, [](FSF const& f) { return fmt::format("{}", f); })
        .def("__pow__", Runs::long_, &FSF::pow)
        .def(
            "trim", Runs::long_,
            [](FSF& f, double threshold) { f.trim(finite(threshold, "threshold")); },
            py::arg("threshold"), trim_doc);
    // Registers `m` and the static products for FSFunction after trim, in the same position as for
    // FSDistribution.
    def_mode_count_and_products(fsf);
    // __mul__ overloads are tried in this order: FSFunction, FockState, FSDistribution, then
    // double. The reflected forms compute fs * f, d * f and x * f, so the left operand stays on
    // the left. The in-place operators return FSF& with return_value_policy::reference, so `f +=
    // g` hands back the same Python object; pybind11's default for an lvalue-reference result
    // would copy it and rebind the name to that copy.
    fsf.def(
           "__eq__", Runs::long_, [](FSF const& a, FSF const& b) { return a == b; },
           py::is_operator())
        .def(
            "__ne__", Runs::long_, [](FSF const& a, FSF const& b) { return a != b; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](FSF const& a, FSF const& b) { return a * b; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](FSF const& f, FockState const& fs) { return f * fs; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](FSF const& f, FockState const& fs) { return fs * f; },
            py::is_operator())
        .def(
            "__mul__", Runs::long_, [](FSF const& f, FSD const& d) { return f * d; },
            py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](FSF const& f, FSD const& d) { return d * f; },
            py::is_operator())
        .def(
            "__neg__", Runs::long_, [](FSF const& f) { return -f; }, py::is_operator())
        .def(
            "__mul__", Runs::long_, [](FSF const& f, double x) { return f * x; }, py::is_operator())
        .def(
            "__rmul__", Runs::long_, [](FSF const& f, double x) { return x * f; },
            py::is_operator())
        .def(
            "__truediv__", Runs::long_, [](FSF const& f, double x) { return f / x; },
            py::is_operator())
        .def(
            "__add__", Runs::long_, [](FSF const& a, FSF const& b) { return a + b; },
            py::is_operator())
        .def(
            "__sub__", Runs::long_, [](FSF const& a, FSF const& b) { return a - b; },
            py::is_operator())
        .def(
            "__imul__", Runs::long_, [](FSF& f, double x) -> FSF& { return f *= x; },
            py::is_operator(), py::return_value_policy::reference)
        .def(
            "__itruediv__", Runs::long_, [](FSF& f, double x) -> FSF& { return f /= x; },
            py::is_operator(), py::return_value_policy::reference)
        .def(
            "__iadd__", Runs::long_, [](FSF& a, FSF const& b) -> FSF& { return a += b; },
            py::is_operator(), py::return_value_policy::reference)
        .def(
            "__isub__", Runs::long_, [](FSF& a, FSF const& b) -> FSF& { return a -= b; },
            py::is_operator(), py::return_value_policy::reference);
    // Attached last, as for FSDistribution.
    fsf.attr("__doc__") = fs_function_doc;
}

}  // namespace Python
