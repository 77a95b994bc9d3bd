/*
 * Builds the Glynn and Ryser walks for processors with AVX-512, and passes 64 as the template
 * argument to with_sums or with_layered_sums. Besides the summing Glynn walk, it offers
 * glynn_terms_avx512, which runs the same walk over split row sums with KeptLanes. The explicit
 * instantiations at the end fix the types callers can link against.
 */
#include "permanents/permanent_walks.h"

#include <complex>
#include <cstddef>

// The walks for processors with AVX-512.
namespace Permanents {

template <typename T, template <typename> class Sums>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> glynn_avx512(Sums<T>& r, const SeedSums<T>& seed,
                                                       std::size_t walk_columns,
                                                       typename Scalar<T>::Real* magnitude) {
    return with_sums<64>(r, GlynnWalk<T>{walk_columns, seed, magnitude});
}

// Unlike glynn_avx512, this passes a null magnitude plus a terms buffer and drops what with_sums
// returns, so any result must reach the caller through terms or r. It is instantiated only for
// SplitRowSums<std::complex<double>>, so terms is a double*.
template <typename T>
ORBANDILE_TARGET_AVX512 void glynn_terms_avx512(SplitRowSums<T>& r, const SeedSums<T>& seed,
                                                std::size_t walk_columns,
                                                typename Scalar<T>::Real* terms) {
    with_sums<64>(r, GlynnWalk<T, KeptLanes>{walk_columns, seed, nullptr, terms});
}

template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> ryser_avx512(const RyserWalk<T>& walk) {
    return with_layered_sums<64>(walk);
}

// Explicit instantiations let other translation units call these templates, whose definitions live
// in this file under the AVX-512 target macro.
template CompensatedSum<double> glynn_avx512(RowSums<double>&, const SeedSums<double>&, std::size_t,
                                             double*);
template CompensatedSum<std::complex<double>> glynn_avx512(RowSums<std::complex<double>>&,
                                                           const SeedSums<std::complex<double>>&,
                                                           std::size_t, double*);
template CompensatedSum<double> glynn_avx512(SplitRowSums<double>&, const SeedSums<double>&,
                                             std::size_t, double*);
template CompensatedSum<std::complex<double>> glynn_avx512(SplitRowSums<std::complex<double>>&,
                                                           const SeedSums<std::complex<double>>&,
                                                           std::size_t, double*);
template void glynn_terms_avx512(SplitRowSums<std::complex<double>>&,
                                 const SeedSums<std::complex<double>>&, std::size_t, double*);
template CompensatedSum<long long> ryser_avx512(const RyserWalk<long long>&);
template CompensatedSum<double> ryser_avx512(const RyserWalk<double>&);
template CompensatedSum<std::complex<double>> ryser_avx512(const RyserWalk<std::complex<double>>&);

}  // namespace Permanents
