#pragma once

#include <complex>
#include <cstdint>

// The arithmetic of the scalar types a permanent takes: real and complex floating point, and
// 64-bit integers.
namespace Permanents {

// Sum: the type in which values of T add up.
template <typename T>
struct Scalar {
    static constexpr bool complex = false;
    using Real = T;
    using Sum = T;
};
template <typename R>
struct Scalar<std::complex<R>> {
    static constexpr bool complex = true;
    using Real = R;
    using Sum = std::complex<R>;
};
// Integers wrap modulo 2^64, which signed arithmetic cannot express without overflow.
template <>
struct Scalar<long long> {
    static constexpr bool complex = false;
    using Real = std::uint64_t;
    using Sum = std::uint64_t;
};

// x y in plain arithmetic, rounded as written: std::complex's own product checks its result for
// NaN and calls out of line.
template <typename T>
[[gnu::always_inline]] inline T times(const T& x, const T& y) {
    if constexpr (Scalar<T>::complex)
        return T(x.real() * y.real() - x.imag() * y.imag(),
                 x.real() * y.imag() + x.imag() * y.real());
    else
        return x * y;
}

}  // namespace Permanents
