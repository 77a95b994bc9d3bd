#pragma once

#include <complex>
#include <cstring>

#include "runtime/matrix.h"

namespace serialisation_test {

// Equal to the last bit, signed zeros and NaN payloads included: what a round trip must keep.
inline bool same_bits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(std::complex<double>) * a.size()) == 0;
}

}  // namespace serialisation_test
