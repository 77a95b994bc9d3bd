#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "permanents/block_storage.h"
#include "permanents/column_table.h"
#include "permanents/compensated_sum.h"
#include "permanents/scalar_traits.h"
#include "runtime/instruction_set.h"
#include "runtime/matrix.h"

// Glynn's sum carried to about twice double's precision, for matrices whose terms cancel far
// beyond their sum: row sums as unevaluated pairs high + low, products with the rounding error of
// every multiplication (FMA) carried to first order, and terms added with TwoSum.
//
// Given a matrix split as permanent_split.h does, the pairs are the two halves' row sums, both
// exact, renormalised (Fast2Sum) before each product: a term then comes out within some 4 n^2 u^2
// of its magnitude, u = 2^-53, whatever its row sums cancel. Given one matrix, they are updated
// with TwoSum, whose low parts round once per step, an error relative to the rows' absolute sums
// rather than to the terms: the default always splits.
//
// Where a few terms outweigh the rest by far, as in matrices whose |A| is of rank one, the walk of
// a complex matrix in vector lanes can form its terms in double precision first, as the split walk
// does, and take the extended product only for the largest, keeping the others in double precision
// as far as their weights, bounds of their moduli, fit a budget: their error is bounded by that
// weight (small_term_error, permanent_bounds.h).
namespace Permanents {

// What a chunk of the extended sum adds up besides its sum: the bound on the roundings of its
// error parts in units of u (TermSum), the sum of |re| + |im| of its extended terms' leading
// parts, and that of the weights of the terms it kept in double precision (modulus_weight), each
// added up plainly.
struct ExtendedParts {
    double rounding = 0, magnitude = 0, small = 0;
    ExtendedParts& operator+=(const ExtendedParts& other) {
        rounding += other.rounding;
        magnitude += other.magnitude;
        small += other.small;
        return *this;
    }
};
inline ExtendedParts operator*(double factor, const ExtendedParts& parts) {
    return {factor * parts.rounding, factor * parts.magnitude, factor * parts.small};
}

template <typename T>
class ExtendedGlynn {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    // `matrix` is square, of order 2 to 63; `low`, when not null, its low half, `matrix` then
    // being the high one, both as split_rows makes them (their renormalisation relies on the
    // grids). Each chunk of a split matrix may keep terms (of halved row sums) in double precision
    // as far as the sum of their weights (modulus_weight) stays within `small_budget`; 0 keeps
    // none.
    explicit ExtendedGlynn(const MatrixView<T>& matrix, const MatrixView<T>* low = nullptr,
                           double small_budget = 0);

    std::size_t n() const { return n_; }
    bool split() const { return split_; }
    double small_budget() const { return small_budget_; }
    // Column `col` of the matrix, or of its low half, padded with zeros to rows() entries.
    const Real* re(std::size_t col, bool low = false) const {
        return (low ? low_re_ : re_).data() + col * rows_;
    }
    const Real* im(std::size_t col, bool low = false) const {
        return (low ? low_im_ : im_).data() + col * rows_;
    }
    // The order rounded up to whole vectors of eight.
    std::size_t rows() const { return rows_; }
    // Whether the split walk's kernel may form the first pass of a walk that keeps terms: with
    // AVX-512, where the rows fill whole blocks of 8 but for 2 at most. Its padding costs more
    // than the lanes' own pass at 9-13 or 17-21 rows, and with AVX2 at every order.
    bool split_walk_first_pass() const { return high_table_.has_value(); }
    // The halves as the split walk takes them, where it forms the first pass.
    const ColumnTable<T>& high_table() const { return *high_table_; }
    const ColumnTable<T>& low_table() const { return *low_table_; }

    // The halved sum of chunk `chunk`, the sign vectors glynn_chunk gives it; `parts`, unless
    // null, gets what it adds up beside, of its halved terms.
    CompensatedSum<T> chunk(std::uint64_t chunk, ExtendedParts* parts = nullptr) const;

  private:
    std::size_t n_, rows_;
    bool split_;
    double small_budget_;
    // Each column on a cache line (rows_ a multiple of 8), as the walks load them.
    BlockVector<Real> re_, im_, low_re_, low_im_;
    std::optional<ColumnTable<T>> high_table_, low_table_;
};

// The chunk walks compiled for processors with and without FMA, and with AVX-512; the first keeps
// no term in double precision.
template <typename T>
CompensatedSum<T> extended_chunk_baseline(const ExtendedGlynn<T>& glynn, std::uint64_t chunk,
                                          ExtendedParts* parts = nullptr);
template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> extended_chunk_avx2(const ExtendedGlynn<T>& glynn,
                                                            std::uint64_t chunk,
                                                            ExtendedParts* parts = nullptr);
template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> extended_chunk_avx512(const ExtendedGlynn<T>& glynn,
                                                                std::uint64_t chunk,
                                                                ExtendedParts* parts = nullptr);

}  // namespace Permanents
