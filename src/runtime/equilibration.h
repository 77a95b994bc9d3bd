#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "runtime/matrix.h"

// Powers of two that bring every row and column of a matrix to one scale before a permanent's
// sums mix them. Glynn's and Ryser's row sums add entries of all the columns, so a column a few
// orders of magnitude above the others leaves the others' digits in its rounding; Gurvits'
// estimator mixes them the same way. perm(D1 A D2) = prod D1 prod D2 perm A, and multiplying by
// a power of two is exact, so nothing is lost by scaling, and the scale is carried apart as an
// exponent: the result is inf or 0 only where the permanent itself is beyond the range.
//
// As LAPACK's xGEEQU: each row by the power of two that puts its largest entry in [1, 2), then
// each column likewise; entries whose scaled value falls below the normal range round as any
// subnormal does, which only happens to entries 2^-1022 times smaller than both their row's and
// their column's largest.
namespace Permanents {

// floor(log2 |x|) for the larger part of x, or INT_MIN for 0; non-finite values give INT_MAX.
template <typename T>
int magnitude_exponent(const T& x) {
    double m = 0;
    if constexpr (std::is_arithmetic_v<T>)
        m = std::abs(static_cast<double>(x));
    else
        m = std::max(std::abs(static_cast<double>(x.real())),
                     std::abs(static_cast<double>(x.imag())));
    if (m == 0) return INT_MIN;
    if (!std::isfinite(m)) return INT_MAX;
    return std::ilogb(m);
}

// The exponents that scale row i by 2^rows[i] and column j by 2^columns[j]. All 0 when an entry
// is not finite, whose NaN or inf the unscaled sums then carry to the result as before.
struct Equilibration {
    std::vector<int> rows, columns;

    // log2 of the factor that takes the permanent of the scaled matrix back to the original's,
    // with the rows `skip` (an index, or -1 for none) left out, as a sub-permanent leaves one.
    long exponent(long skip = -1) const {
        long e = 0;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (static_cast<long>(i) != skip) e -= rows[i];
        for (int c : columns) e -= c;
        return e;
    }
    bool identity() const {
        return std::all_of(rows.begin(), rows.end(), [](int e) { return e == 0; }) &&
               std::all_of(columns.begin(), columns.end(), [](int e) { return e == 0; });
    }
};

template <typename T>
Equilibration equilibrate(const MatrixView<T>& a) {
    const auto m = a.rows(), n = a.cols();
    Equilibration out{std::vector<int>(static_cast<std::size_t>(m), 0),
                      std::vector<int>(static_cast<std::size_t>(n), 0)};
    // Exponents in integers, so that no scaled intermediate can overflow or underflow.
    for (Eigen::Index i = 0; i < m; ++i) {
        int top = INT_MIN;
        for (Eigen::Index j = 0; j < n; ++j) {
            const int e = magnitude_exponent(a(i, j));
            if (e == INT_MAX) {
                std::fill(out.rows.begin(), out.rows.end(), 0);
                return out;
            }
            top = std::max(top, e);
        }
        out.rows[static_cast<std::size_t>(i)] = top == INT_MIN ? 0 : -top;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        int top = INT_MIN;
        for (Eigen::Index i = 0; i < m; ++i) {
            const int e = magnitude_exponent(a(i, j));
            if (e != INT_MIN) top = std::max(top, e + out.rows[static_cast<std::size_t>(i)]);
        }
        out.columns[static_cast<std::size_t>(j)] = top == INT_MIN ? 0 : -top;
    }
    return out;
}

// x 2^e, both parts of a complex value.
template <typename T>
T scale_by_power_of_two(const T& x, long e) {
    const int clamped = static_cast<int>(std::clamp<long>(e, -100000, 100000));
    if constexpr (std::is_arithmetic_v<T>)
        return std::ldexp(x, clamped);
    else
        return T(std::ldexp(x.real(), clamped), std::ldexp(x.imag(), clamped));
}

// `a` with row i times 2^rows[i] and column j times 2^columns[j].
template <typename T>
RowMatrix<T> scaled(const MatrixView<T>& a, const Equilibration& scale) {
    RowMatrix<T> out(a.rows(), a.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            out(i, j) =
                scale_by_power_of_two(a(i, j), scale.rows[static_cast<std::size_t>(i)] +
                                                   scale.columns[static_cast<std::size_t>(j)]);
    return out;
}

}  // namespace Permanents
