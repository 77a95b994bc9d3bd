#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "runtime/instruction_set.h"
#include "runtime/matrix.h"
#include "runtime/permanent_lanes.h"

// Glynn's sum carried to about twice double's precision, for matrices whose terms cancel far
// beyond their sum: row sums as unevaluated pairs high + low updated with TwoSum, products with
// the rounding error of every multiplication (FMA) carried to first order, and terms added with
// TwoSum. A term comes out within some n^2 2^-106 of its magnitude, so the sum stays within
// double's rounding of the permanent unless the terms outweigh it by some 2^40.
namespace Permanents {

template <typename T>
class ExtendedGlynn {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    // `matrix` is square, of order 2 to 63.
    explicit ExtendedGlynn(const MatrixView<T>& matrix);

    std::size_t n() const { return n_; }
    const Real* re(std::size_t col) const { return re_.data() + col * n_; }
    const Real* im(std::size_t col) const { return im_.data() + col * n_; }

    // The halved sum of chunk `chunk`, the sign vectors glynn_chunk gives it.
    CompensatedSum<T> chunk(std::uint64_t chunk) const;

  private:
    std::size_t n_;
    std::vector<Real> re_, im_;
};

// The chunk walks compiled for processors with and without FMA.
template <typename T>
CompensatedSum<T> extended_chunk_baseline(const ExtendedGlynn<T>& glynn, std::uint64_t chunk);
template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> extended_chunk_avx2(const ExtendedGlynn<T>& glynn,
                                                            std::uint64_t chunk);

}  // namespace Permanents
