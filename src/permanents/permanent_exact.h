#pragma once

#include <complex>

#include "runtime/matrix.h"

// Glynn's sum in integers, for the matrices whose roundings the floating-point stages cannot
// bound within the promise: each row's entries as integers times a power of two, the row sums
// and products as big integers, and the sum rounded once to the nearest double, 2^-53 relative.
// Square, finite, of order 1 to 63; exponential in the order like the others, and slower by the
// size of its integers. Polls its call's cancel state.
template <typename T>
T glynn_exact(const MatrixView<T>& matrix);
