#pragma once

#include <random>

#include "runtime/matrix.h"

namespace test_support {

// Haar-random: the Q factor of a complex Gaussian matrix, with the phases of R's diagonal moved
// into Q (without them Q is not uniformly distributed).
Matrix haar_unitary(int m, std::mt19937& engine);

Matrix haar_unitary(int m, unsigned seed);

}  // namespace test_support
