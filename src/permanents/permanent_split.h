#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

#include "runtime/matrix.h"

// A matrix split as high + low so that a Gray-code walk adds up the row sums of either part
// exactly in double. Each row k gets a grid q_k, a power of two with sum_j |a_kj| < 2^51 q_k:
// high_kj is a_kj rounded to a multiple of q_k, so every signed sum of a row of high is a
// multiple of q_k below 2^53 q_k; low_kj = a_kj - high_kj is exact and a multiple of a finer grid
// q'_k with n q_k < 2^51 q'_k, where the same holds. A walk's row sums of high and of low are then
// exact however many steps it takes, and high + low rounded once is within half an ulp of the
// row sum of the matrix itself: no sum of its terms is ever off by more than its terms' own
// roundings, however much the row sums cancel. That needs every nonzero part of an entry to be a
// multiple of q'_k, an ulp at least, which holds unless an entry lies some 2^-45 / n below its
// row's largest; the split fails then.
namespace Permanents {

// max(|re|, |im|): a bound of |x| within sqrt 2, and of each part.
template <typename T>
double largest_part(const T& x) {
    if constexpr (std::is_arithmetic_v<T>)
        return std::abs(static_cast<double>(x));
    else
        return std::max(std::abs(x.real()), std::abs(x.imag()));
}

namespace detail {

// x rounded to a multiple of `grid` (a power of two, |x| < 2^51 grid) and the remainder; false
// when the remainder is not a multiple of `fine` (|low| <= grid < 2^51 fine). Adding 1.5 2^52 grid
// leaves no bit below grid, and taking it off again is exact.
inline bool split_part(double x, double grid, double fine, double& high, double& low) {
    const double shift = 0x1.8p52 * grid, fine_shift = 0x1.8p52 * fine;
    high = (x + shift) - shift;
    low = x - high;
    return (low + fine_shift) - fine_shift == low;
}

}  // namespace detail

// Splits `a` (finite entries, as after equilibration) into `high` + `low`; false when an entry
// is too small beside its row for the finer grid.
template <typename T>
bool split_exactly(const MatrixView<T>& a, RowMatrix<T>& high, RowMatrix<T>& low) {
    const auto rows = a.rows(), cols = a.cols();
    high.resize(rows, cols);
    low.resize(rows, cols);
    const double n = static_cast<double>(cols);
    for (Eigen::Index i = 0; i < rows; ++i) {
        double sum = 0;
        for (Eigen::Index j = 0; j < cols; ++j) sum += largest_part(a(i, j));
        if (sum == 0) {
            high.row(i).setZero();
            low.row(i).setZero();
            continue;
        }
        // 2^ilogb(sum) <= sum < 2^(ilogb + 1), and the sum above rounds down by far less than one
        // ulp in 2^40 of it: sum_j |a_kj| < 2^(ilogb + 2) = 2^51 q.
        const int e = std::ilogb(sum) + 2;
        const double grid = std::ldexp(1.0, e - 51);
        // The low parts are at most q/2 each: their sums stay below n q / 2 < 2^51 q'.
        const double fine = std::ldexp(1.0, std::ilogb(n * grid) + 2 - 51);
        if (!(fine >= 0x1p-1000)) return false;
        for (Eigen::Index j = 0; j < cols; ++j) {
            const T x = a(i, j);
            if constexpr (std::is_arithmetic_v<T>) {
                double h = 0, l = 0;
                if (!detail::split_part(x, grid, fine, h, l)) return false;
                high(i, j) = h;
                low(i, j) = l;
            } else {
                double hr = 0, lr = 0, hi = 0, li = 0;
                if (!detail::split_part(x.real(), grid, fine, hr, lr) ||
                    !detail::split_part(x.imag(), grid, fine, hi, li))
                    return false;
                high(i, j) = T(hr, hi);
                low(i, j) = T(lr, li);
            }
        }
    }
    return true;
}

}  // namespace Permanents
