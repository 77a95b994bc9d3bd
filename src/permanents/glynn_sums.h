#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "permanents/chunked_sum.h"
#include "permanents/permanent_extended.h"
#include "permanents/permanent_walks.h"
#include "runtime/instruction_set.h"
#include "runtime/matrix.h"

// Glynn's sums of a whole matrix on the threads allowed: in double precision, of split halves
// with exact row sums, and in extended precision.
namespace Permanents {

// The walk of the selected instruction set over row sums `r` (RowSums, or SplitRowSums of a split
// matrix), adding the magnitudes of its terms to `magnitude` unless it is null.
template <typename T, typename Sums>
CompensatedSum<T> glynn_walk(Sums& r, const SeedSums<T>& seed, std::size_t walk_columns,
                             typename Permanents::Scalar<T>::Real* magnitude) {
    switch (InstructionSet::selected_isa()) {
        case InstructionSet::Isa::avx512:
            return Permanents::glynn_avx512(r, seed, walk_columns, magnitude);
        case InstructionSet::Isa::avx2:
            return Permanents::glynn_avx2(r, seed, walk_columns, magnitude);
        default:
            return Permanents::glynn_baseline(r, seed, walk_columns, magnitude);
    }
}

// Glynn's sum of a square matrix of order n >= 2 in double precision, with the sum of the
// magnitudes of its terms.
template <typename T>
ChunkedSum<T> glynn_threaded(const MatrixView<T>& matrix, std::size_t tasks) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    const Permanents::ColumnTable<T> table(matrix.data(), n, n, matrix.outerStride());
    return chunked_sum<T>(Permanents::glynn_chunks(n), tasks, [&](std::uint64_t c) {
        RowSums<T> r(table, n);
        double magnitude = 0;
        const auto sum = Permanents::glynn_chunk(
            table, n, n, c, r, [&](auto&&... args) { return glynn_walk<T>(args..., &magnitude); });
        return std::pair{sum, magnitude};
    });
}

// Glynn's sum of a square matrix of order n >= 2 split as high + low (permanent_split.h), whose
// row sums are exact, with the sum of the magnitudes of its terms.
template <typename T>
ChunkedSum<T> glynn_split_threaded(const RowMatrix<T>& high, const RowMatrix<T>& low,
                                   std::size_t tasks) {
    const std::size_t n = static_cast<std::size_t>(high.rows());
    const Permanents::ColumnTable<T> high_table(high.data(), n, n, n);
    const Permanents::ColumnTable<T> low_table(low.data(), n, n, n);
    return chunked_sum<T>(Permanents::glynn_chunks(n), tasks, [&](std::uint64_t c) {
        Permanents::SplitRowSums<T> r(high_table, low_table, n);
        double magnitude = 0;
        const auto sum = Permanents::glynn_split_chunk(high_table, n, n, c, r, [&](auto&&... args) {
            return glynn_walk<T>(args..., &magnitude);
        });
        return std::pair{sum, magnitude};
    });
}

// The extended-precision Glynn sum of a square matrix of order n >= 2, or of its split halves
// `matrix` + `low`; its tally is what the chunks add up beside (ExtendedParts), doubled as the
// value is, in chunk order. A split one's terms are kept in double precision as far as the
// magnitude of those kept, as the tally adds it up, stays within `small_budget`, shared evenly
// among the chunks.
template <typename T>
ChunkedSum<T, ExtendedParts> glynn_extended(const MatrixView<T>& matrix, const MatrixView<T>* low,
                                            std::size_t tasks, double small_budget = 0) {
    const std::uint64_t chunks = Permanents::glynn_chunks(static_cast<std::size_t>(matrix.rows()));
    const Permanents::ExtendedGlynn<T> glynn(matrix, low,
                                             small_budget / (2 * static_cast<double>(chunks)));
    return chunked_sum<T>(chunks, tasks, [&](std::uint64_t c) {
        ExtendedParts parts;
        const CompensatedSum<T> chunk_sum = glynn.chunk(c, &parts);
        return std::pair{chunk_sum, parts};
    });
}

}  // namespace Permanents
