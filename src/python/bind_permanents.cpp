#include <array>
#include <complex>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/stl.h>

#include "permanents/permanent.h"
#include "permanents/permanent_gurvits.h"
#include "permanents/sub_permanents.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/without_gil.h"
#include "python/numpy_casters.h"
#include "runtime/matrix.h"

namespace Python {

namespace {

using cd = std::complex<double>;
template <typename T>
using In = CMatrix<MatrixView<T>>;
// The integer function asks for a writeable array although it never writes to it.
using InWriteable = CMatrix<Eigen::Ref<RowMatrix<long long>>, false>;

template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    std::size_t at = 0;
    for (const std::string_view part : {std::string_view(parts, N - 1)...})
        for (const char c : part) out[at++] = c;
    return out;
}

// Written once so that the real and complex docstrings cannot drift apart.
constexpr char permanent_ptype_doc[] =
    R"doc(:param ptype: Name of a permanent computation algorithm. Accepted values are ``"glynn"`` and ``"ryser"``.
    By default, Glynn's formula runs on all the threads allowed; it is checked and recomputed in extended
    precision where its terms cancel, keeping the result within 10*cond*2^-53 relative,
    cond = perm(|M|) / |perm(M)|. ``"glynn"`` runs the double-precision sum alone and skips that check. Any
    other text runs Ryser's formula, whose terms cancel far more: it loses up to 2^-53 times the ratio of its
    largest terms to the permanent (1e-3 relative on a 24x24 constant matrix). Every kind first scales the rows
    and columns by powers of two, which is exact, so that rows or columns of widely different scales keep their
    digits and the result is inf or 0 only where the permanent itself is beyond a double's range.
:return: The permanent value

See also orbandile.Config to control how many CPU threads you allow you program to use.
)doc";

constexpr auto permanent_fl_doc = join(R"doc(Permanent of a square floating point matrix

:param M: Square matrix of reals
)doc",
                                       permanent_ptype_doc);

constexpr auto permanent_cx_doc = join(R"doc(Permanent of a square complex matrix

:param M: Square matrix of complex values
)doc",
                                       permanent_ptype_doc);

constexpr const char* estimate_fl_doc =
    R"doc(Permanent estimate of a square floating point matrix, with a 99% confidence interval.

:param M: Square matrix of reals
:param n_iter: Number of iterations. The higher, the more accurate the result will be.
:param ptype: Name of a permanent estimate algorithm. Currently, only ``"gurvits"`` is accepted.
:return: A tuple containing:
    - The permanent value (float)
    - The 99% confidence interval size

See also orbandile.Config to control how many CPU threads you allow you program to use.
)doc";

constexpr const char* estimate_cx_doc =
    R"doc(Permanent estimate of a square complex matrix, with a 99% confidence interval.

.. note:: Permanent estimate on complex values is accurate for norm, but not for angles.

:param M: Square matrix of complex
:param n_iter: Number of iterations. The higher, the more accurate the result will be.
:param ptype: Name of a permanent estimate algorithm. Currently, only ``"gurvits"`` is accepted.
:return: A tuple containing:
    - The permanent value (float)
    - The 99% confidence interval size

See also orbandile.Config to control how many CPU threads you allow you program to use.
)doc";

// Stages of a permanent expected to end within this time (estimates that run two to three times
// the measured times) run on the calling thread, where they cannot answer Ctrl-C before they
// return: a task's start, some 40 us, would cost them up to a tenth. Longer ones run aside, where
// it costs 2 % at most.
constexpr double inline_seconds = 5e-3;

template <typename T>
T permanent_of(const MatrixView<T>& matrix, const std::string& ptype) {
    PermanentCall<T> call(matrix, ptype);
    while (!call.done())
        without_gil(
            [&] {
                call.run();
                return true;
            },
            call.seconds() > inline_seconds);
    return call.value();
}

// A sampler's steps call for sub-permanents of up to some twenty rows, a few milliseconds each,
// which the start of a task (60-115 µs of CPU here) would lengthen by several percent.
template <typename M>
bool sub_permanents_aside(M const& matrix) {
    return matrix.ref.rows() >= 21;
}

}  // namespace

void bind_permanent_functions(bound_module& m) {
    // The call opens while the interpreter lock is held; the lock is given up for the computation
    // only.
    m.def(
        "permanent_in", Runs::long_,
        [](InWriteable M, const std::string& ptype) {
            const MatrixView<long long> view(M.ref);
            return permanent_of<long long>(view, ptype);
        },
        "Permanent of a square integer matrix", py::arg("M").noconvert(), py::arg("ptype") = "");
    m.def(
        "permanent_fl", Runs::long_,
        [](In<double> M, const std::string& ptype) { return permanent_of<double>(M.ref, ptype); },
        permanent_fl_doc.data(), py::arg("M").noconvert(), py::arg("ptype") = "");
    m.def(
        "permanent_cx", Runs::long_,
        [](In<cd> M, const std::string& ptype) { return permanent_of<cd>(M.ref, ptype); },
        permanent_cx_doc.data(), py::arg("M").noconvert(), py::arg("ptype") = "");
    m.def(
        "estimate_permanent_fl", Runs::long_,
        [](In<double> M, unsigned int n_iter, const std::string& ptype) {
            return without_gil([&] { return estimate_permanent_fl(M.ref, n_iter, ptype); }, true);
        },
        estimate_fl_doc, py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "");
    m.def(
        "estimate_permanent_cx", Runs::long_,
        [](In<cd> M, unsigned int n_iter, const std::string& ptype) {
            return without_gil([&] { return estimate_permanent_cx(M.ref, n_iter, ptype); }, true);
        },
        estimate_cx_doc, py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "");
    m.def(
        "sub_permanents_fl", Runs::long_,
        [](In<double> M) {
            return without_gil([&] { return sub_permanents_fl(M.ref); }, sub_permanents_aside(M));
        },
        "Permanent of n+1 (n,n) float number sub-array", py::arg("M").noconvert());
    m.def(
        "sub_permanents_cx", Runs::long_,
        [](In<cd> M) {
            return without_gil([&] { return sub_permanents_cx(M.ref); }, sub_permanents_aside(M));
        },
        "Permanent of n+1 (n,n) complex number sub-array", py::arg("M"));
}

}  // namespace Python
