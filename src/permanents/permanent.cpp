#include "permanents/permanent.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "permanents/equilibration.h"
#include "permanents/glynn_sums.h"
#include "permanents/permanent_bounds.h"
#include "permanents/permanent_by_terms.h"
#include "permanents/permanent_exact.h"
#include "permanents/permanent_ryser.h"
#include "permanents/permanent_split.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"

using Permanents::by_terms_order;
using Permanents::dropped_error;
using Permanents::extended_error;
using Permanents::extended_first_order;
using Permanents::extended_term_error;
using Permanents::glynn_extended;
using Permanents::glynn_split_threaded;
using Permanents::glynn_threaded;
using Permanents::permanent_by_terms;
using Permanents::promised_error;
using Permanents::RowSums;
using Permanents::ryser_threaded;
using Permanents::SeedSums;
using Permanents::small_term_budget;
using Permanents::small_term_error;
using Permanents::split_error;
using Permanents::task_count;
using Permanents::unit_roundoff;
using Permanents::within_floor;
using Permanents::within_promise;
using Permanents::within_terms_range;

template <typename T>
T permanentGlynn(const MatrixView<T>& matrix) {
    return Permanents::glynn(matrix,
                             [](RowSums<T>& r, const SeedSums<T>& seed, std::size_t walk_columns) {
                                 return Permanents::glynn_walk<T>(r, seed, walk_columns, nullptr);
                             });
}

namespace {

// Ryser counts its 2^n subsets in 64 bits; Glynn's 2^(n-1) sign vectors would fit one more
// order, but would take centuries there too, so every kind stops where Ryser's counter does.
void check_order(std::size_t n, const char* kind) {
    if (n >= 64)
        throw std::invalid_argument(
            fmt::format("Cannot compute the permanent of a {0}x{0} matrix with {1}: the order "
                        "must be below 64",
                        n, kind));
}

// Seconds a row of a term takes on one core, with a margin for cores other work slows.
constexpr double glynn_row_seconds[2] = {0.2e-9, 0.5e-9};
constexpr double split_row_seconds[2] = {0.4e-9, 0.8e-9};
// The extended sum's vector walks take a tenth of the baseline's time where they extend every term,
// up to twice that where they keep terms in double precision.
constexpr double extended_row_seconds[2] = {3e-9, 10e-9};
constexpr double extended_vector_row_seconds[2] = {1.5e-9, 4e-9};
// Big integers: some hundred limb operations a row.
constexpr double exact_row_seconds[2] = {100e-9, 400e-9};
constexpr double ryser_row_seconds[2] = {0.3e-9, 0.6e-9};

}  // namespace

template <typename T>
PermanentCall<T>::PermanentCall(const MatrixView<T>& matrix, const std::string& ptype) {
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Input should have size [N,N]");
    const Config settings = config.snapshot();
    threads_ = max_thread_count(settings);
    n_ = static_cast<std::size_t>(matrix.rows());
    if constexpr (std::is_same_v<T, long long>) {
        if (ptype == "glynn") throw std::invalid_argument("Cannot use Glynn for int");
        method_ = Method::ryser;
    } else {
        method_ = ptype == "glynn" ? Method::glynn
                  : ptype.empty()  ? Method::certified
                                   : Method::ryser;
    }
    check_order(n_, method_ == Method::ryser ? "Ryser" : "Glynn");
    if (n_ != 0 && matrix.data() == nullptr) throw std::invalid_argument("A is null");
    // Glynn's sums need two columns; smaller orders are Ryser's at no cost in accuracy.
    if (method_ != Method::ryser && n_ < 2) method_ = Method::ryser;
    if constexpr (std::is_same_v<T, long long>) {
        matrix_ = matrix;
    } else {
        const bool certified = method_ == Method::certified;
        const Permanents::PermanentScaling scaling = Permanents::scale_for_permanent(
            matrix, matrix_, certified && n_ > extended_first_order<T>, certified);
        exponent_ = scaling.exponent;
        zero_ = scaling.zero;
        floor_ = Permanents::scaling_floor(scaling);
        // Big integers take the entries themselves where the scaled copy rounded one.
        if (!scaling.exact) unscaled_ = matrix;
        // NaN and inf pass through the plain sum as IEEE arithmetic has them; no bound holds there.
        if (method_ == Method::certified && !matrix_.allFinite()) method_ = Method::glynn;
    }
}

template <typename T>
void PermanentCall<T>::finish(T scaled_value) {
    if constexpr (std::is_same_v<T, long long>)
        value_ = scaled_value;
    else
        value_ = Permanents::scale_by_power_of_two(scaled_value, exponent_);
    done_ = true;
}

template <typename T>
double PermanentCall<T>::seconds() const {
    if (done_ || zero_) return 0;
    const bool complex = Permanents::Scalar<T>::complex;
    const double n = static_cast<double>(n_);
    double row_seconds = 0, rows = 0;
    std::size_t tasks = 1;
    switch (method_) {
        case Method::ryser:
            row_seconds = ryser_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_));
            tasks = ryser_task_count(static_cast<unsigned>(n_), threads_);
            break;
        case Method::exact:
            row_seconds = exact_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks = std::min<std::uint64_t>(threads_, glynn_exact_chunks(n_));
            break;
        case Method::extended:
            row_seconds = InstructionSet::selected_isa() == InstructionSet::Isa::baseline
                              ? extended_row_seconds[complex]
                              : extended_vector_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks = std::min<std::uint64_t>(threads_, Permanents::glynn_chunks(n_));
            break;
        case Method::certified:
            row_seconds = split_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks =
                std::min<std::uint64_t>(task_count(rows, threads_), Permanents::glynn_chunks(n_));
            break;
        default:
            row_seconds = glynn_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks =
                std::min<std::uint64_t>(task_count(rows, threads_), Permanents::glynn_chunks(n_));
    }
    return rows * row_seconds / static_cast<double>(std::max<std::size_t>(tasks, 1));
}

template <typename T>
void PermanentCall<T>::run() {
    const MatrixView<T> matrix(matrix_);
    if constexpr (std::is_same_v<T, long long>) {
        finish(ryser_threaded<T>(matrix, threads_));
    } else {
        if (zero_) {
            finish(T(0));
            return;
        }
        const double rows = std::ldexp(static_cast<double>(n_), static_cast<int>(n_) - 1);
        switch (method_) {
            case Method::ryser:
                finish(ryser_threaded<T>(matrix, threads_));
                break;
            case Method::glynn:
                finish(glynn_threaded<T>(matrix, task_count(rows, threads_)).value);
                break;
            case Method::certified: {
                if (n_ <= by_terms_order && within_terms_range(matrix)) {
                    finish(permanent_by_terms(matrix));
                    break;
                }
                const std::vector<double> dropped = Permanents::split_rows(matrix, high_, low_);
                dropped_ = dropped_error(matrix, dropped);
                // Ceilings of perm|A|, formed at most once here, both in one pass: the product of
                // the rows' or columns' absolute sums, and the least of it and the pattern's.
                std::optional<Permanents::Ceilings> ceilings;
                const auto formed = [&]() -> const Permanents::Ceilings& {
                    if (!ceilings) ceilings = Permanents::permanent_ceilings(matrix);
                    return *ceilings;
                };
                const auto ceiling = [&] { return formed().product; };
                const auto lowest_ceiling = [&] { return formed().lowest(); };
                // The extended sum, unless the part of its bound known before it runs, from the
                // terms' magnitude, already breaks the promise on a ceiling of perm|A|.
                const auto extended_or_exact = [&](double magnitude) {
                    return dropped_ + extended_term_error(n_, magnitude) <=
                                   promised_error * unit_roundoff * ceiling()
                               ? Method::extended
                               : Method::exact;
                };
                // What the split dropped is part of both floating-point stages' bounds: where it
                // alone outweighs the promise on every floor, they cannot pass.
                if (dropped_ != 0 && !(dropped_ <= promised_error * unit_roundoff * ceiling())) {
                    method_ = Method::exact;
                    break;
                }
                // Terms of few rows rarely outweigh perm|A| by the split bound's factor 4n + 8,
                // and their extended sum costs less than a double sum and its floor: taken first,
                // its magnitude bounded by the rows' absolute sums.
                if (n_ <= extended_first_order<T>) {
                    magnitude_ = Permanents::extended_first_magnitude(matrix);
                    method_ = Method::extended;
                    break;
                }
                // The extended sum weighs its own terms and keeps the smaller in double
                // precision, within a budget from a floor of perm|A| where there is one: the
                // higher of the geometric one and the walks' (what the walk's
                // value and bound leave of |perm A|, and the walk of |A|, which zeros and spread
                // scales do not lower). A ceiling, too high, can cost a second sum.
                const auto keep_small_terms = [&](double log_floor, double walk_floor) {
                    measure_terms_ = true;
                    const double floor = std::max(std::exp(log_floor), walk_floor);
                    small_budget_ =
                        small_term_budget<T>(n_, floor > 0 ? floor : lowest_ceiling(), dropped_);
                    // Where it would keep under half the terms (every term of one size, as with
                    // entries spread over many decades), storing and sorting them costs more than
                    // it saves: every term extended. Only complex vector walks keep terms, so only
                    // they are guessed; elsewhere the flag stays set, for real matrices too, and
                    // the walk extends every term whatever it says.
                    keep_terms_ =
                        !(Permanents::Scalar<T>::complex && small_budget_ > 0 &&
                          n_ >= Permanents::kept_share_order &&
                          InstructionSet::selected_isa() != InstructionSet::Isa::baseline &&
                          Permanents::kept_share_guess(matrix, small_budget_) <
                              Permanents::least_kept_share);
                };
                const double log_floor = Permanents::log_geometric_floor(matrix);
                const double first_term = Permanents::first_term_magnitude(matrix, dropped);
                // Where one term of the walk already outweighs what any floor could accept (a
                // constant or rank-one |A|, whose terms outweigh perm|A| 2^11 times at 20 rows),
                // or most likely outweighs perm|A| so, the extended sum runs without it; unless
                // even that term outweighs its promise, when big integers do.
                const Permanents::SplitWalkOutlook outlook =
                    Permanents::split_walk_outlook(matrix, first_term, log_floor, lowest_ceiling);
                // Where only the walk of |A| could accept the walk, that floor first; where the
                // walk is then unlikely to pass, the extended sum's vector walks, which keep what
                // that floor allows in double precision.
                if (outlook == Permanents::SplitWalkOutlook::walk_of_absolute_first &&
                    InstructionSet::selected_isa() != InstructionSet::Isa::baseline) {
                    walk_floor_ = Permanents::absolute_floor(matrix, task_count(rows, threads_));
                    if (!Permanents::split_walk_likely(matrix, walk_floor_, log_floor)) {
                        method_ = extended_or_exact(first_term);
                        keep_small_terms(log_floor, walk_floor_);
                        break;
                    }
                }
                if (outlook != Permanents::SplitWalkOutlook::may_pass &&
                    outlook != Permanents::SplitWalkOutlook::walk_of_absolute_first) {
                    method_ = extended_or_exact(first_term);
                    keep_small_terms(log_floor, 0);
                    break;
                }
                const auto [value, magnitude, rounding] =
                    glynn_split_threaded<T>(high_, low_, task_count(rows, threads_));
                magnitude_ = magnitude;
                const double error = split_error(n_, value, magnitude, rounding, dropped_);
                // The walk of |A| costs less than the extended sum; for a real A about as much
                // as the walk of A, which it then follows.
                double absolute = walk_floor_;
                if (within_floor(error, floor_) || within_floor(error, walk_floor_) ||
                    within_promise(matrix, value, error,
                                   walk_floor_ != 0 ? 0 : task_count(rows, threads_), log_floor,
                                   &absolute)) {
                    finish(value);
                    break;
                }
                method_ = extended_or_exact(magnitude_);
                walk_floor_ = absolute;
                keep_small_terms(log_floor, std::max(std::abs(value) - error, absolute));
                break;
            }
            case Method::extended: {
                const MatrixView<T> high(high_), low(low_);
                const auto [value, parts, join_rounding] =
                    glynn_extended<T>(high, &low, threads_, keep_terms_ ? small_budget_ : 0);
                // Its terms' leading parts are within 4n u of their modulus, at most
                // 2^-40 of it, and the plain sum rounds down by 2^-6 at most, as the split
                // walk's: bound_slack covers both.
                if (measure_terms_) magnitude_ = parts.magnitude;
                const double error = extended_error(n_, value, magnitude_,
                                                    parts.rounding + join_rounding, dropped_) +
                                     small_term_error<T>(n_, parts.small);
                if (within_floor(error, floor_) || within_floor(error, walk_floor_) ||
                    within_promise(matrix, value, error))
                    finish(value);
                else if (parts.small != 0)
                    small_budget_ = 0;
                else
                    method_ = Method::exact;
                break;
            }
            case Method::exact:
                // Rounded once, with the scaling's exponent.
                value_ = unscaled_.size() != 0 ? glynn_exact<T>(unscaled_, 0, threads_)
                                               : glynn_exact<T>(matrix, exponent_, threads_);
                done_ = true;
        }
    }
}

template <typename T>
T permanent_driver(const MatrixView<T>& matrix, const std::string& ptype) {
    PermanentCall<T> call(matrix, ptype);
    while (!call.done()) call.run();
    return call.value();
}

long long permanent_in(const MatrixView<long long>& matrix, const std::string& ptype) {
    return permanent_driver<long long>(matrix, ptype);
}

double permanent_fl(const MatrixView<double>& matrix, const std::string& ptype) {
    return permanent_driver<double>(matrix, ptype);
}

std::complex<double> permanent_cx(const MatrixView<std::complex<double>>& matrix,
                                  const std::string& ptype) {
    return permanent_driver<std::complex<double>>(matrix, ptype);
}

template class PermanentCall<long long>;
template class PermanentCall<double>;
template class PermanentCall<std::complex<double>>;
template double permanentGlynn<double>(const MatrixView<double>&);
template std::complex<double> permanentGlynn<std::complex<double>>(
    const MatrixView<std::complex<double>>&);
