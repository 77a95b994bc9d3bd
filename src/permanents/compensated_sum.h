#pragma once

#include <cmath>
#include <type_traits>

#include "permanents/scalar_traits.h"

namespace Permanents {

// high + low += x: x added to high, and the rounding error of that addition, exact, to low
// (Knuth's TwoSum): of doubles, or lane by lane of GCC vectors, which pass by reference only (by
// value they would take the calling convention of the baseline). Additions only, which no
// contraction can fuse; force-inlined, it takes each caller's instruction set and flags.
template <typename V>
[[gnu::always_inline]] inline void two_sum(V& high, V& low, const V& x) {
    const V s = high + x;
    const V x_part = s - high;
    low += (high - (s - x_part)) + (x - x_part);
    high = s;
}

// sum = a + b rounded, and error = a + b - sum exactly: the error part starts at -0, which adds
// to any value exactly, signed zeros included, and costs nothing.
template <typename V>
[[gnu::always_inline]] inline void two_sum(V& sum, V& error, const V& a, const V& b) {
    sum = a;
    error = -V{};
    two_sum(sum, error, b);
}

// A running sum that keeps the rounding error of every addition apart (TwoSum) and adds it at
// the end: the sum comes out nearly as if its terms had been added exactly, whatever their order
// and sizes. Integers add up modulo 2^64.
template <typename T>
class CompensatedSum {
  public:
    CompensatedSum() = default;
    CompensatedSum(T sum, T error) : sum_(stored(sum)), error_(stored(error)) {}

    void add(T x) {
        if constexpr (integer) {
            sum_ += stored(x);
        } else {
            // two_sum written out: through it the inliner takes another path for complex sums,
            // and the AVX-512 walks' sums of few rows came out in other bits.
            const T s = sum_ + x;
            const T x_part = s - sum_;
            error_ += (sum_ - (s - x_part)) + (x - x_part);
            sum_ = s;
        }
    }

    void add(const CompensatedSum& other) {
        add(static_cast<T>(other.sum_));
        if constexpr (!integer) error_ += other.error_;
    }

    CompensatedSum operator-() const {
        CompensatedSum negated;
        negated.sum_ = -sum_;
        negated.error_ = -error_;
        return negated;
    }

    T sum() const { return static_cast<T>(sum_); }
    T error() const { return static_cast<T>(error_); }

    T value() const {
        if constexpr (integer) {
            return static_cast<T>(sum_);
        } else {
            // Past an overflow the errors are NaN; the plain sum says what IEEE arithmetic does.
            if (!finite(sum_)) return sum_;
            return sum_ + error_;
        }
    }

  private:
    static constexpr bool integer = std::is_integral_v<T>;
    using Stored = typename Scalar<T>::Sum;

    static Stored stored(T x) { return static_cast<Stored>(x); }

    static bool finite(const T& x) {
        if constexpr (Scalar<T>::complex)
            return std::isfinite(x.real()) && std::isfinite(x.imag());
        else
            return std::isfinite(x);
    }

    Stored sum_{0}, error_{0};
};

}  // namespace Permanents
