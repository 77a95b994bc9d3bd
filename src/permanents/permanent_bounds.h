#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#include "permanents/glynn_sums.h"
#include "permanents/permanent_lanes.h"
#include "permanents/permanent_split.h"
#include "runtime/combinatorics.h"
#include "runtime/matrix.h"

// The error bounds of the default permanent's stages and the floors of perm|A| they are weighed
// against; the derivations are in this area's README, "How a permanent is computed".
namespace Permanents {

// |x|; std::abs of a complex value guards against overflow at several times the cost, and an
// overflow here only costs the floor below.
inline double modulus(double x) {
    return std::abs(x);
}
inline double modulus(const std::complex<double>& x) {
    return std::sqrt(std::norm(x));
}

// x, formed with `roundings` roundings to nearest (each within u = 2^-53 of its result; a libm
// function's, within an ulp, counts as two), moved below every value it may stand for: less
// (roundings + 1) u |x|, the extra u for the second-order terms and this product's own rounding,
// and a step further down for the subtraction's. A floor or a limit taken so never rounds up.
inline double rounded_down(double x, int roundings) {
    return std::nextafter(x - std::abs(x) * ((roundings + 1) * 0x1p-53), -HUGE_VAL);
}

// A floor of log perm|A|: n! times the geometric mean of |A|'s entries to the n-th power, -inf
// where an entry is 0. Gurvits' bound perm P >= n!/n^n cap P for nonnegative P, with
// cap P = inf_x prod_i (Px)_i / prod_i x_i >= n^n prod_ij p_ij^(1/n) by the AM-GM inequality
// (Px)_i = sum_j (1/n)(n p_ij x_j) >= prod_j (n p_ij x_j)^(1/n).
// Its roundings: each |a| is formed on an entry scaled by a power of two into the normal range
// (within 2u), and the product of the n^2 of them keeps its exponent apart (u a factor), so
// log_product is off by 3.01 n^2 u from the product and by 4u (|log_product| + 700) from its
// logarithms (log of a mantissa in [2^-501, 1), within an ulp; the exponent times log 2, and their
// sum); divided by n, added to lgamma(n + 1) (within 8 ulps) and rounded: 32u = 2^-48 times
// n + (|log_product| + 700) / n + lgamma(n + 1) covers it all, and the result is rounded down.
template <typename T>
double log_geometric_floor(const MatrixView<T>& matrix) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    double mantissa = 1;
    long exponent = 0;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            const T x = matrix(i, j);
            const double largest = Permanents::largest_part(x);
            if (!(largest > 0) || !std::isfinite(largest)) return -HUGE_VAL;
            // |x|'s squares would leave the normal range: the entry by a power of two first.
            int e = 0;
            if (!(largest >= 0x1p-400 && largest <= 0x1p400)) e = std::ilogb(largest);
            if constexpr (Permanents::Scalar<T>::complex)
                mantissa *= modulus(T(std::ldexp(x.real(), -e), std::ldexp(x.imag(), -e)));
            else
                mantissa *= std::ldexp(std::abs(x), -e);
            exponent += e;
            if (!(mantissa < 0x1p500 && mantissa > 0x1p-500)) {
                mantissa = std::frexp(mantissa, &e);
                exponent += e;
            }
        }
    const double nd = static_cast<double>(n);
    const double log_product = std::log(mantissa) + static_cast<double>(exponent) * std::log(2.0);
    const double log_factorial = MathUtils::log_gamma(nd + 1);
    const double margin = 0x1p-48 * (nd + (std::abs(log_product) + 700) / nd + log_factorial);
    return rounded_down(log_factorial + log_product / nd - margin, 1);
}

// The accuracy the default promises: 10 cond 2^-53, cond = perm|A| / |perm A|.
constexpr double promised_error = 10;
constexpr double unit_roundoff = 0x1p-53;

// Bound on the error of the Glynn sum of a split matrix, whose walk forms every row sum within
// half an ulp (runtime README, "How a permanent is computed"): per term, its n row sums and n-1
// products round by (1 + u)^n (1 + 3u)^(n-1) (u for a real product), and the lanes add it
// with at most 9 roundings of the terms' magnitudes (8 groups plainly, then one Fast2Sum whose
// error may itself be off by a rounding); the sum then rounds once more. `magnitude` sums
// |re| + |im| of the terms, in plain additions that may have rounded it down by 2^-6 at the most.
// Terms and row sums below the normal range lose at most 2^-1074 each, 2^-1000 over any walk.
template <typename T>
double split_error(std::size_t n, T value, double magnitude) {
    const double nd = static_cast<double>(n);
    const double per_term = Permanents::Scalar<T>::complex ? 4 * nd + 8 : 2 * nd + 8;
    return unit_roundoff * (1.05 * per_term * magnitude + std::abs(value)) + 0x1p-1000;
}

// prod_i sum_j |a_ij|, rounded up: it bounds every row sum's product, and so a Glynn sum's
// magnitude (times sqrt 2 for |re| + |im| of complex terms). Each |a| is within 1.5 u, and one
// that underflows costs less than 2^-1000 of a scaled row's sum, whose largest entry is near 1:
// the factor 1.01 covers both.
template <typename T>
double absolute_row_product(const MatrixView<T>& matrix) {
    double rows = 1;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        double sum = 0;
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) sum += modulus(matrix(i, j));
        rows *= 1.01 * sum;
    }
    return rows;
}

// A floor of perm|A| from the split walk of |A|, whose terms cancel far less than A's: its value
// less its bound, each |a|'s rounding (an ulp at most, 2u: (1 + 2u)^-n >= 1 - 2nu of perm|A|)
// taken off, and the difference and product rounded down; -inf where |A| does not split.
template <typename T>
double absolute_floor(const MatrixView<T>& matrix, std::size_t tasks) {
    const RowMatrix<double> absolute = matrix.cwiseAbs();
    RowMatrix<double> high, low;
    if (!Permanents::split_exactly(MatrixView<double>(absolute), high, low)) return -HUGE_VAL;
    const auto [value, magnitude] = glynn_split_threaded<double>(high, low, tasks);
    const double n = static_cast<double>(matrix.rows());
    return rounded_down((value - split_error<double>(matrix.rows(), value, magnitude)) *
                            (1 - 2 * n * unit_roundoff),
                        2);
}

// Whether `error`, a bound on how far a permanent `value` of `matrix` can be off, keeps the
// promise: error <= 10 2^-53 perm|A|, with perm|A| >= |perm A| >= |value| - error, or, where
// that floor is too low, the floor log_geometric_floor gives, or else, where that is still too
// low and `walk_tasks` is not 0, the split walk of |A| on that many tasks. Each comparison rounds
// towards refusing: 10 2^-53 is exact, and the side that must be larger is rounded down past its
// roundings (|value|, a hypot, counts two; its difference and product one each). In logarithms,
// the sides are within an ulp (log) and half an ulp (the sum) of theirs, and the slack
// 4u (|log error| + |log limit| + |log floor|) holds both and the rounding of the left side.
template <typename T>
bool within_promise(const MatrixView<T>& matrix, T value, double error,
                    std::size_t walk_tasks = 0) {
    if (!std::isfinite(error) || !std::isfinite(std::abs(value))) return false;
    const double limit = promised_error * unit_roundoff;
    if (error <= rounded_down(limit * (std::abs(value) - error), 4)) return true;
    const double log_floor = log_geometric_floor(matrix);
    if (log_floor > -HUGE_VAL) {
        const double log_error = std::log(error), log_limit = std::log(limit);
        const double slack =
            4 * unit_roundoff * (std::abs(log_error) + std::abs(log_limit) + std::abs(log_floor));
        if (log_error + slack <= log_limit + log_floor) return true;
    }
    return walk_tasks != 0 && error <= rounded_down(limit * absolute_floor(matrix, walk_tasks), 1);
}

// Bound on the error of the extended-precision sum (permanent_extended.h), from the magnitude of
// its terms: a term of exact row sums comes out within 4 n^2 u^2 of its magnitude (twice that
// here); the sum adds the terms with TwoSum, and their errors and first-order corrections (n u
// of a term at most) plainly, over 2^(n-1) terms; it rounds once at the end. Row sums of one
// matrix updated with TwoSum are each within 2^34 u^2 of the row's absolute sum over a chunk.
template <typename T>
double extended_error(const MatrixView<T>& matrix, T value, double magnitude, bool split) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    const double nd = static_cast<double>(n);
    const double u2 = unit_roundoff * unit_roundoff;
    const double terms = std::ldexp(1.0, static_cast<int>(n) - 1);
    const double drift = split ? 0 : 0x1p34 * nd * absolute_row_product(matrix);
    return unit_roundoff * std::abs(value) +
           u2 * ((8 * nd * nd + terms * (nd + 1) * unit_roundoff) * 1.05 * magnitude + drift) +
           0x1p-1000;
}

}  // namespace Permanents
