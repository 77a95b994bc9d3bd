#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "permanents/native_vectors.h"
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

// Two doubles, the parts of a complex entry or two real entries: SSE2's width, on every target.
typedef double Pair __attribute__((vector_size(16)));

// x rounded to a multiple of `grid` (a power of two, |x| < 2^51 grid), the remainder rounded to a
// multiple of `fine` (a power of two), and what that rounding left. Adding 1.5 2^52 grid leaves no
// bit below grid, and taking it off again is exact; x - high is exact (a multiple of ulp(x) below
// grid / 2, or x itself where high is 0), and so is low - its rounding. Adds |dropped| to
// `dropped`; two values at a time.
inline void split_part(const Pair& x, double grid, double fine, Pair& high, Pair& low,
                       Pair& dropped) {
    const Pair shift = Pair{} + 0x1.8p52 * grid, fine_shift = Pair{} + 0x1.8p52 * fine;
    high = (x + shift) - shift;
    const Pair rest = x - high;
    low = (rest + fine_shift) - fine_shift;
    add_absolute(dropped, Pair(rest - low));
}

// 2^(e + shift) for 2^e <= x < 2^(e + 1), x positive and finite, and at least 2^-1000: read from
// the bits where x is normal.
inline double power_of_two_near(double x, int shift) {
    const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(x) >> 52);
    const int e = biased != 0 ? biased - 1023 : std::ilogb(x);
    return std::bit_cast<double>(static_cast<std::uint64_t>(std::max(e + shift, -1000) + 1023)
                                 << 52);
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
    using detail::Pair;
    const auto n = static_cast<std::size_t>(cols);
    for (Eigen::Index i = 0; i < rows; ++i) {
        const T* row = a.data() + i * a.outerStride();
        // Two sums in turn, whose additions overlap.
        double even = 0, odd = 0;
        std::size_t j = 0;
        for (; j + 2 <= n; j += 2) {
            even += largest_part(row[j]);
            odd += largest_part(row[j + 1]);
        }
        if (j < n) even += largest_part(row[j]);
        const double sum = even + odd;
        if (sum == 0) {
            high.row(i).setZero();
            low.row(i).setZero();
            continue;
        }
        // 2^e <= sum < 2^(e + 1), and the sum above rounds down by far less than one ulp in 2^40
        // of it: sum_j |a_kj| < 2^(e + 2) = 2^51 q. Coarser grids keep every sum exact too:
        // neither goes below 2^-1000, where the shifts would leave the normal range.
        const double grid = detail::power_of_two_near(sum, 2 - 51);
        // The low parts are at most q/2 each: their sums stay below n q / 2 < 2^51 q'.
        const double fine = detail::power_of_two_near(static_cast<double>(n) * grid, 2 - 51);
        // The row's doubles two at a time (complex entries are two), a real one left over alone.
        const auto* in = reinterpret_cast<const double*>(row);
        auto* high_row = reinterpret_cast<double*>(high.data() + i * cols);
        auto* low_row = reinterpret_cast<double*>(low.data() + i * cols);
        const std::size_t width = n * sizeof(T) / sizeof(double);
        Pair row_dropped{};
        std::size_t k = 0;
        for (; k + 2 <= width; k += 2) {
            Pair x, h, l;
            std::memcpy(&x, in + k, sizeof x);
            detail::split_part(x, grid, fine, h, l, row_dropped);
            std::memcpy(high_row + k, &h, sizeof h);
            std::memcpy(low_row + k, &l, sizeof l);
        }
        if (k < width) {
            Pair h, l;
            detail::split_part(Pair{in[k], 0}, grid, fine, h, l, row_dropped);
            high_row[k] = h[0];
            low_row[k] = l[0];
        }
        // At most 2n exact terms added: rounded down by less than 2^-46 of their sum.
        dropped[static_cast<std::size_t>(i)] = (row_dropped[0] + row_dropped[1]) * (1 + 0x1p-45);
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
