#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include <pybind11/eigen.h>
#include <Eigen/Core>

#include "backends/slos.h"
#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"
#include "python/bindings.h"
#include "python/numpy_casters.h"
#include "python/prob_backend_binding.h"
#include "simulators/post_select.h"

namespace Python {

namespace {

constexpr const char* all_prob_normalize_output_doc =
    "Multiplies in place each entry of a vector by the product of the factorials of the photon "
    "counts per mode of the corresponding state of an ``FSArray``.\n"
    "\n"
    "For instance, if the ``FSArray`` iterates over `|3,0>`, `|2,1>` and `|0,3>`, this call would "
    "normalise a 3 elements vector with the coefficients 3!*0! = 6, 2!*1! = 2 and 0!*3! = 6.\n"
    "\n"
    ":param c: Vector of reals\n"
    ":param fsa: FSArray whose size must match the one of the vector\n"
    ":return: A normalised vector\n";

// The back-end keeps its own copy: later changes to the Python object do not reach it.
template <typename Backend_t>
void set_post_select(Backend_t& backend, std::optional<PostSelect> const& post_select) {
    if (!post_select) {
        backend.set_predicate({});
        return;
    }
    backend.set_predicate([copy = *post_select](FockState const& state) { return copy(state); });
}

// The predicate-driven back-ends add the post-selection, the direction, the index lookup and the
// output states.
template <typename Backend_t>
void bind_predicate_backend(bound_module& m, const char* name) {
    bind_prob_backend<Backend_t>(m, name, {},
                                 [](busy_class<Backend_t>& cls) {
                                     cls.def("set_post_select", Runs::briefly,
                                             &set_post_select<Backend_t>, py::arg("mask"));
                                 })
        .def("set_backward", Runs::briefly, &Backend_t::set_backward, py::arg("bool"))
        .def("get_index", Runs::briefly, &Backend_t::get_index)
        .def("get_states", Runs::long_, &Backend_t::getFockSpace);
}

}  // namespace

void bind_slos_backends(bound_module& m) {
    m.def(
        "all_prob_normalize_output", Runs::briefly,
        [](CMatrix<Eigen::Ref<Eigen::VectorXd>> c, FsArray const& fsa) {
            // The native function scales a prefix; from Python a short vector is a mistake that
            // would leave the rest unnormalised without a word.
            if (static_cast<unsigned long long>(c.ref.size()) < fsa.count())
                throw std::invalid_argument(
                    fmt::format("all_prob_normalize_output needs one coefficient for each of the "
                                "{} states of the array, not {}",
                                fsa.count(), c.ref.size()));
            Backend::allProbabilitiesNormalizeOutput(c.ref, fsa);
        },
        py::arg("c").noconvert(), py::arg("fsa"), all_prob_normalize_output_doc);

    bind_predicate_backend<Backend::SLOS_V2>(m, "SLOS_V2");
    bind_predicate_backend<Backend::SLOS_V3>(m, "SLOS_V3");

    bind_prob_backend<Backend::SLOS>(m, "SLOS");
}

}  // namespace Python
