/*
 * Builds the Glynn and Ryser walks for processors without AVX2, and passes 16 as the template
 * argument to with_sums or with_layered_sums. Unlike the AVX2 and AVX-512 variants, these
 * functions carry no target macro. The instantiations below fix which types callers can link
 * against.
 */
#include "permanents/permanent_walks.h"

#include <complex>
#include <cstddef>

// The walks for processors without AVX2.
namespace Permanents {

// Matches the body of glynn_avx2 except for the template argument and the missing target macro. r
// is passed by non-const reference so that with_sums can work on it directly.
template <typename T, template <typename> class Sums>
CompensatedSum<T> glynn_baseline(Sums<T>& r, const SeedSums<T>& seed, std::size_t walk_columns,
                                 typename Scalar<T>::Real* magnitude) {
    return with_sums<16>(r, GlynnWalk<T>{walk_columns, seed, magnitude});
}

template <typename T>
CompensatedSum<T> ryser_baseline(const RyserWalk<T>& walk) {
    return with_layered_sums<16>(walk);
}

template CompensatedSum<double> glynn_baseline(RowSums<double>&, const SeedSums<double>&,
                                               std::size_t, double*);
template CompensatedSum<std::complex<double>> glynn_baseline(RowSums<std::complex<double>>&,
                                                             const SeedSums<std::complex<double>>&,
                                                             std::size_t, double*);
template CompensatedSum<double> glynn_baseline(SplitRowSums<double>&, const SeedSums<double>&,
                                               std::size_t, double*);
template CompensatedSum<std::complex<double>> glynn_baseline(SplitRowSums<std::complex<double>>&,
                                                             const SeedSums<std::complex<double>>&,
                                                             std::size_t, double*);
// Only Ryser is instantiated for long long, so integer matrices go through with_layered_sums and
// never through the Glynn walk here.
template CompensatedSum<long long> ryser_baseline(const RyserWalk<long long>&);
template CompensatedSum<double> ryser_baseline(const RyserWalk<double>&);
template CompensatedSum<std::complex<double>> ryser_baseline(
    const RyserWalk<std::complex<double>>&);

}  // namespace Permanents
