#pragma once

#include <cstddef>

#include "runtime/matrix.h"

namespace Permanents {

// Ryser's formula on up to `threads` threads, the same bits on every count; T is long long,
// double or std::complex<double>.
template <typename T>
T ryser_threaded(const MatrixView<T>& matrix, std::size_t threads);

}  // namespace Permanents
