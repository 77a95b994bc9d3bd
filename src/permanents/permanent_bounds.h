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

// A floor of log perm|A|: n! times the geometric mean of |A|'s entries to the n-th power, -inf
// where an entry is 0. Gurvits' bound perm P >= n!/n^n cap P for nonnegative P, with
// cap P = inf_x prod_i (Px)_i / prod_i x_i >= n^n prod_ij p_ij^(1/n) by the AM-GM inequality
// (Px)_i = sum_j (1/n)(n p_ij x_j) >= prod_j (n p_ij x_j)^(1/n). The entries' product is formed
// with its exponent apart, each of its n^2 factors and |a| itself rounded once: less 4 n^2 u in
// all.
template <typename T>
double log_geometric_floor(const MatrixView<T>& matrix) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    double mantissa = 1;
    long exponent = 0;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            const double m = modulus(matrix(i, j));
            if (!(m > 0) || !std::isfinite(m)) return -HUGE_VAL;
            mantissa *= m;
            if (!(mantissa < 0x1p500 && mantissa > 0x1p-500)) {
                int e = 0;
                mantissa = std::frexp(mantissa, &e);
                exponent += e;
            }
        }
    const double nd = static_cast<double>(n);
    const double log_product = std::log(mantissa) + static_cast<double>(exponent) * std::log(2.0);
    return MathUtils::log_gamma(nd + 1) + log_product / nd - 1e-9 * (1 + std::abs(log_product));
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
// less its bound, the magnitudes' own roundings (half an ulp each) taken off; -inf where |A|
// does not split.
template <typename T>
double absolute_floor(const MatrixView<T>& matrix, std::size_t tasks) {
    const RowMatrix<double> absolute = matrix.cwiseAbs();
    RowMatrix<double> high, low;
    if (!Permanents::split_exactly(MatrixView<double>(absolute), high, low)) return -HUGE_VAL;
    const auto [value, magnitude] = glynn_split_threaded<double>(high, low, tasks);
    const double n = static_cast<double>(matrix.rows());
    return (value - split_error<double>(matrix.rows(), value, magnitude)) *
           (1 - 2 * n * unit_roundoff);
}

// Whether `error`, a bound on how far a permanent `value` of `matrix` can be off, keeps the
// promise: error <= 10 2^-53 perm|A|, with perm|A| >= |perm A| >= |value| - error, or, where
// that floor is too low, the floor log_geometric_floor gives, or else, where that is still too
// low and `walk_tasks` is not 0, the split walk of |A| on that many tasks.
template <typename T>
bool within_promise(const MatrixView<T>& matrix, T value, double error,
                    std::size_t walk_tasks = 0) {
    if (!std::isfinite(error) || !std::isfinite(std::abs(value))) return false;
    const double limit = promised_error * unit_roundoff;
    if (error <= limit * (std::abs(value) - error)) return true;
    if (std::log(error) <= std::log(limit) + log_geometric_floor(matrix)) return true;
    return walk_tasks != 0 && error <= limit * absolute_floor(matrix, walk_tasks);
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

// Whether `error` keeps the promise against `floor`, a floor of perm|A| known beforehand: the
// product of the permutation the scaling found (equilibration.h), which no cancellation lowers.
inline bool within_floor(double error, double floor) {
    return error <= promised_error * unit_roundoff * floor;
}

}  // namespace Permanents
