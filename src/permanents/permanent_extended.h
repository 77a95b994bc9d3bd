#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "permanents/permanent_lanes.h"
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
namespace Permanents {

template <typename T>
class ExtendedGlynn {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    // `matrix` is square, of order 2 to 63; `low`, when not null, its low half, `matrix` then
    // being the high one, both as split_rows makes them (their renormalisation relies on the
    // grids).
    explicit ExtendedGlynn(const MatrixView<T>& matrix, const MatrixView<T>* low = nullptr);

    std::size_t n() const { return n_; }
    bool split() const { return split_; }
    // Column `col` of the matrix, or of its low half.
    const Real* re(std::size_t col, bool low = false) const {
        return (low ? low_re_ : re_).data() + col * n_;
    }
    const Real* im(std::size_t col, bool low = false) const {
        return (low ? low_im_ : im_).data() + col * n_;
    }

    // The halved sum of chunk `chunk`, the sign vectors glynn_chunk gives it; `rounding`, unless
    // null, gets the bound on the roundings of its error parts in units of u (TermSum), and
    // `magnitude` the sum of |re| + |im| of its halved terms' leading parts.
    CompensatedSum<T> chunk(std::uint64_t chunk, double* rounding = nullptr,
                            double* magnitude = nullptr) const;

  private:
    std::size_t n_;
    bool split_;
    std::vector<Real> re_, im_, low_re_, low_im_;
};

// The chunk walks compiled for processors with and without FMA, and with AVX-512.
template <typename T>
CompensatedSum<T> extended_chunk_baseline(const ExtendedGlynn<T>& glynn, std::uint64_t chunk,
                                          double* rounding = nullptr, double* magnitude = nullptr);
template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> extended_chunk_avx2(const ExtendedGlynn<T>& glynn,
                                                            std::uint64_t chunk,
                                                            double* rounding = nullptr,
                                                            double* magnitude = nullptr);
template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> extended_chunk_avx512(const ExtendedGlynn<T>& glynn,
                                                                std::uint64_t chunk,
                                                                double* rounding = nullptr,
                                                                double* magnitude = nullptr);

}  // namespace Permanents
