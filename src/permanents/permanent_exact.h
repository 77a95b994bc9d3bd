#pragma once

#include <complex>

#include "runtime/matrix.h"

// Glynn's sum in integers, for the matrices whose roundings the floating-point stages cannot
// bound within the promise: each row's entries as integers times a power of two, the row sums
// and products as big integers, and perm(matrix) 2^scale rounded once to the nearest double
// (ties to even), subnormal or not. Square, finite, of order 1 to 63; exponential in the order
// like the others, and slower by the size of its integers. Polls its call's cancel state.
template <typename T>
T glynn_exact(const MatrixView<T>& matrix, long scale = 0);
