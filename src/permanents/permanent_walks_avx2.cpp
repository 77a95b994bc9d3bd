/*
 * Builds the Glynn and Ryser walks for processors with AVX2 and FMA. Each entry point carries
 * ORBANDILE_TARGET_AVX2 and hands its walk to with_sums or with_layered_sums with 32 as the
 * template argument. The functions keep no state of their own, and the explicit instantiations at
 * the end fix which element and row-sum types callers can link against.
 */
#include "permanents/permanent_walks.h"

#include <complex>
#include <cstddef>

// The walks for processors with AVX2 and FMA.
namespace Permanents {

// Packs the column count, seed and magnitude pointer into a GlynnWalk, which with_sums then runs
// against the row sums r.
template <typename T, template <typename> class Sums>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> glynn_avx2(Sums<T>& r, const SeedSums<T>& seed,
                                                   std::size_t walk_columns,
                                                   typename Scalar<T>::Real* magnitude) {
    return with_sums<32>(r, GlynnWalk<T>{walk_columns, seed, magnitude});
}

template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> ryser_avx2(const RyserWalk<T>& walk) {
    return with_layered_sums<32>(walk);
}

// Both double and complex<double> take a double* here, so Scalar<T>::Real is double for each.
// Glynn has no long long instantiation, unlike Ryser below.
template CompensatedSum<double> glynn_avx2(RowSums<double>&, const SeedSums<double>&, std::size_t,
                                           double*);
template CompensatedSum<std::complex<double>> glynn_avx2(RowSums<std::complex<double>>&,
                                                         const SeedSums<std::complex<double>>&,
                                                         std::size_t, double*);
template CompensatedSum<double> glynn_avx2(SplitRowSums<double>&, const SeedSums<double>&,
                                           std::size_t, double*);
template CompensatedSum<std::complex<double>> glynn_avx2(SplitRowSums<std::complex<double>>&,
                                                         const SeedSums<std::complex<double>>&,
                                                         std::size_t, double*);
template CompensatedSum<long long> ryser_avx2(const RyserWalk<long long>&);
template CompensatedSum<double> ryser_avx2(const RyserWalk<double>&);
template CompensatedSum<std::complex<double>> ryser_avx2(const RyserWalk<std::complex<double>>&);

}  // namespace Permanents
