#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "runtime/matrix.h"

// A matrix split as high + low + dropped so that a Gray-code walk adds up the row sums of high and
// of low exactly in double. Each row k gets a grid q_k, a power of two with
// sum_j |a_kj| < 2^51 q_k: high_kj is a_kj rounded to a multiple of q_k, so every signed sum of a
// row of high is a multiple of q_k below 2^53 q_k; low_kj is the remainder a_kj - high_kj (exact)
// rounded to a finer grid q'_k with n q_k < 2^51 q'_k, where the same holds. A walk's row sums of
// high and of low are then exact however many steps it takes, and high + low rounded once is
// within half an ulp of the row sum of A' = high + low: no sum of its terms is ever off by more
// than its terms' own roundings, however much the row sums cancel.
//
// What the finer grid leaves, Delta = A - A', is nonzero only where a part of an entry lies some
// 2^-45 / n below its row's largest (round-off where a zero belongs, an imaginary part far below
// its real one), at most q'_k / 2 and at most the part itself. The split never fails: the
// permanent's bounds carry the dropped part's own (permanent_bounds.h, dropped_error).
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

// x rounded to a multiple of `grid` (a power of two, |x| < 2^51 grid), the remainder rounded to a
// multiple of `fine` (a power of two), and what that rounding left. Adding 1.5 2^52 grid leaves no
// bit below grid, and taking it off again is exact; x - high is exact (a multiple of ulp(x) below
// grid / 2, or x itself where high is 0), and so is low - its rounding. Returns |dropped|.
inline double split_part(double x, double grid, double fine, double& high, double& low) {
    const double shift = 0x1.8p52 * grid, fine_shift = 0x1.8p52 * fine;
    high = (x + shift) - shift;
    const double rest = x - high;
    low = (rest + fine_shift) - fine_shift;
    return std::abs(rest - low);
}

}  // namespace detail

// Splits `a` (finite entries, as after equilibration) into `high` + `low` and returns, for each
// row k, D_k >= sum_j |Delta_kj| (|re| + |im| for complex entries), 0 where nothing was dropped.
template <typename T>
std::vector<double> split_rows(const MatrixView<T>& a, RowMatrix<T>& high, RowMatrix<T>& low) {
    const auto rows = a.rows(), cols = a.cols();
    high.resize(rows, cols);
    low.resize(rows, cols);
    std::vector<double> dropped(static_cast<std::size_t>(rows), 0.0);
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
        // ulp in 2^40 of it: sum_j |a_kj| < 2^(ilogb + 2) = 2^51 q. Coarser grids keep every sum
        // exact too: neither goes below 2^-1000, where the shifts would leave the normal range.
        const double grid = std::max(std::ldexp(1.0, std::ilogb(sum) + 2 - 51), 0x1p-1000);
        // The low parts are at most q/2 each: their sums stay below n q / 2 < 2^51 q'.
        const double fine = std::max(std::ldexp(1.0, std::ilogb(n * grid) + 2 - 51), 0x1p-1000);
        double row_dropped = 0;
        for (Eigen::Index j = 0; j < cols; ++j) {
            const T x = a(i, j);
            if constexpr (std::is_arithmetic_v<T>) {
                double h = 0, l = 0;
                row_dropped += detail::split_part(x, grid, fine, h, l);
                high(i, j) = h;
                low(i, j) = l;
            } else {
                double hr = 0, lr = 0, hi = 0, li = 0;
                row_dropped += detail::split_part(x.real(), grid, fine, hr, lr);
                row_dropped += detail::split_part(x.imag(), grid, fine, hi, li);
                high(i, j) = T(hr, hi);
                low(i, j) = T(lr, li);
            }
        }
        // At most 2n exact terms added: rounded down by less than 2^-46 of their sum.
        dropped[static_cast<std::size_t>(i)] = row_dropped * (1 + 0x1p-45);
    }
    return dropped;
}

// split_rows, and whether nothing was dropped: A = high + low exactly.
template <typename T>
bool split_exactly(const MatrixView<T>& a, RowMatrix<T>& high, RowMatrix<T>& low) {
    const std::vector<double> dropped = split_rows(a, high, low);
    return std::all_of(dropped.begin(), dropped.end(), [](double d) { return d == 0; });
}

}  // namespace Permanents
