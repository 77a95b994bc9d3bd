#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "runtime/matrix.h"

// Glynn's sum in integers, for the matrices whose roundings the floating-point stages cannot
// bound within the promise: each row's entries as integers times a power of two, the row sums
// and products as big integers, and perm(matrix) 2^scale rounded once to the nearest double
// (ties to even), subnormal or not. Square, finite, of order 1 to 63; exponential in the order
// like the others, and slower by the size of its integers. Runs in chunks on up to `tasks` tasks
// (the same bits on any number); polls its call's cancel state.
template <typename T>
T glynn_exact(const MatrixView<T>& matrix, long scale = 0, std::size_t tasks = 1);

// Sign vectors of one chunk of glynn_exact: 2^exact_chunk_bits, milliseconds of big integers
// from some ten rows on, so that orders from 12 fill several threads.
constexpr std::size_t exact_chunk_bits = 10;

// Chunks of glynn_exact for an n x n matrix.
std::uint64_t glynn_exact_chunks(std::size_t n);
