#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/matrix.h"

// Exact permanents of double matrices, for the tests that weigh an error bound against the error
// itself: every double is an integer times a power of two, so Ryser's formula over each row's
// entries as integers (on the grid of the row's smallest part) is exact in big integers. Slow:
// meant for orders up to some 12 and rows whose entries span a few hundred bits at most.
namespace DyadicReference {

// A signed integer of any size, least significant limb first, no leading zero limbs.
class BigInt {
  public:
    using Limb = std::uint64_t;

    BigInt() = default;

    // m 2^shift, m < 2^64, shift >= 0.
    BigInt(Limb m, long shift, bool negative) {
        if (m == 0) return;
        limbs_.assign(static_cast<std::size_t>(shift / 64), 0);
        const int bits = static_cast<int>(shift % 64);
        limbs_.push_back(m << bits);
        if (bits != 0 && (m >> (64 - bits)) != 0) limbs_.push_back(m >> (64 - bits));
        negative_ = negative;
    }

    bool zero() const { return limbs_.empty(); }

    // this += b, or -= b.
    void add(const BigInt& b, bool subtract = false) {
        const bool b_negative = b.negative_ != subtract;
        if (b.zero()) return;
        if (zero()) {
            limbs_ = b.limbs_;
            negative_ = b_negative;
            return;
        }
        if (negative_ == b_negative) {
            if (limbs_.size() < b.limbs_.size()) limbs_.resize(b.limbs_.size(), 0);
            Limb carry = 0;
            for (std::size_t i = 0; i < limbs_.size(); ++i) {
                const auto t = static_cast<unsigned __int128>(limbs_[i]) +
                               (i < b.limbs_.size() ? b.limbs_[i] : 0) + carry;
                limbs_[i] = static_cast<Limb>(t);
                carry = static_cast<Limb>(t >> 64);
            }
            if (carry != 0) limbs_.push_back(carry);
        } else if (!less_in_magnitude(limbs_, b.limbs_)) {
            subtract_magnitude(limbs_, b.limbs_, false);
        } else {
            subtract_magnitude(limbs_, b.limbs_, true);
            negative_ = b_negative;
        }
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
        if (limbs_.empty()) negative_ = false;
    }

    // out = a b; out is neither.
    static void multiply(const BigInt& a, const BigInt& b, BigInt& out) {
        out.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
        for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
            Limb carry = 0;
            for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
                const auto t = static_cast<unsigned __int128>(a.limbs_[i]) * b.limbs_[j] +
                               out.limbs_[i + j] + carry;
                out.limbs_[i + j] = static_cast<Limb>(t);
                carry = static_cast<Limb>(t >> 64);
            }
            out.limbs_[i + b.limbs_.size()] = carry;
        }
        while (!out.limbs_.empty() && out.limbs_.back() == 0) out.limbs_.pop_back();
        out.negative_ = !out.limbs_.empty() && a.negative_ != b.negative_;
    }

    // This value times 2^bits, bits >= 0.
    BigInt shifted(long bits) const {
        BigInt out;
        if (zero()) return out;
        const int within = static_cast<int>(bits % 64);
        out.limbs_.assign(static_cast<std::size_t>(bits / 64), 0);
        Limb carry = 0;
        for (const Limb limb : limbs_) {
            out.limbs_.push_back(limb << within | carry);
            carry = within == 0 ? 0 : limb >> (64 - within);
        }
        if (carry != 0) out.limbs_.push_back(carry);
        out.negative_ = negative_;
        return out;
    }

    // This value times 2^exponent with its 64 leading bits kept and the rest cut off: within
    // 2^-63 of it, and no larger in magnitude.
    long double to_long_double(long exponent) const {
        if (zero()) return 0;
        const std::size_t top = limbs_.size() - 1;
        const int lead = std::countl_zero(limbs_[top]);
        Limb head = limbs_[top] << lead;
        if (top > 0 && lead != 0) head |= limbs_[top - 1] >> (64 - lead);
        const long shift = static_cast<long>(top) * 64 - lead + exponent;
        const long double value =
            std::ldexp(static_cast<long double>(head), static_cast<int>(shift));
        return negative_ ? -value : value;
    }

  private:
    static bool less_in_magnitude(const std::vector<Limb>& a, const std::vector<Limb>& b) {
        if (a.size() != b.size()) return a.size() < b.size();
        for (std::size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }

    // a = a - b, or b - a when `reversed`; the result is not negative.
    static void subtract_magnitude(std::vector<Limb>& a, const std::vector<Limb>& b,
                                   bool reversed) {
        if (a.size() < b.size()) a.resize(b.size(), 0);
        Limb borrow = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const Limb x = reversed ? b[i] : a[i];
            const Limb y = reversed ? a[i] : i < b.size() ? b[i] : 0;
            a[i] = x - y - borrow;
            borrow = x < y || (x == y && borrow != 0) ? 1 : 0;
        }
    }

    std::vector<Limb> limbs_;
    bool negative_ = false;
};

// x = m 2^e with m an odd integer below 2^53; e = LONG_MAX for 0.
inline void integer_parts(double x, BigInt::Limb& m, long& e, bool& negative) {
    negative = std::signbit(x);
    if (x == 0) {
        m = 0;
        e = LONG_MAX;
        return;
    }
    int exponent = 0;
    const double fraction = std::frexp(std::abs(x), &exponent);
    m = static_cast<BigInt::Limb>(std::ldexp(fraction, 53));
    e = exponent - 53;
    const int zeros = std::countr_zero(m);
    m >>= zeros;
    e += zeros;
}

// A Gaussian integer times 2^exponent: an exact permanent.
struct Exact {
    BigInt re, im;
    long exponent = 0;

    std::complex<long double> value() const {
        return {re.to_long_double(exponent), im.to_long_double(exponent)};
    }

    // |x - this|, within 2^-62 of it: x is taken apart into integers on a common grid with this.
    template <typename T>
    long double distance(const T& x) const {
        const std::complex<double> z(x);
        BigInt::Limb m[2];
        long e[2];
        bool negative[2];
        integer_parts(z.real(), m[0], e[0], negative[0]);
        integer_parts(z.imag(), m[1], e[1], negative[1]);
        const long grid = std::min({exponent, e[0], e[1]});
        BigInt parts[2] = {re.shifted(exponent - grid), im.shifted(exponent - grid)};
        for (int k = 0; k < 2; ++k)
            if (m[k] != 0) parts[k].add(BigInt(m[k], e[k] - grid, negative[k]), true);
        return std::hypot(parts[0].to_long_double(grid), parts[1].to_long_double(grid));
    }
};

// perm a by Ryser's formula over the subsets in Gray-code order, in (Gaussian) big integers.
template <typename T>
Exact permanent(const RowMatrix<T>& a) {
    constexpr bool complex = !std::is_arithmetic_v<T>;
    const int n = static_cast<int>(a.rows());
    Exact out;
    if (n == 0) {
        out.re = BigInt(1, 0, false);
        return out;
    }
    // entries[2 (i n + j) + part]: row i's entries as integers on its grid 2^base[i].
    std::vector<BigInt> entries(static_cast<std::size_t>(2 * n * n));
    for (int i = 0; i < n; ++i) {
        BigInt::Limb m[2 * 64];
        long e[2 * 64];
        bool negative[2 * 64];
        long base = LONG_MAX;
        for (int j = 0; j < n; ++j) {
            const std::complex<double> z(a(i, j));
            integer_parts(z.real(), m[2 * j], e[2 * j], negative[2 * j]);
            integer_parts(z.imag(), m[2 * j + 1], e[2 * j + 1], negative[2 * j + 1]);
            base = std::min({base, e[2 * j], e[2 * j + 1]});
        }
        if (base == LONG_MAX) return out;  // a zero row
        out.exponent += base;
        for (int k = 0; k < 2 * n; ++k)
            if (m[k] != 0)
                entries[static_cast<std::size_t>(2 * i * n + k)] =
                    BigInt(m[k], e[k] - base, negative[k]);
    }
    std::vector<BigInt> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n));
    BigInt product_re, product_im, t1, t2, t3, t4;
    unsigned long code = 0;
    for (unsigned long k = 1; k < 1ul << n; ++k) {
        const int column = std::countr_zero(k);
        code ^= 1ul << column;
        const bool subtract = (code >> column & 1ul) == 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(2 * (i * n + column));
            re[static_cast<std::size_t>(i)].add(entries[at], subtract);
            if constexpr (complex) im[static_cast<std::size_t>(i)].add(entries[at + 1], subtract);
        }
        product_re = re[0];
        if constexpr (complex) product_im = im[0];
        for (std::size_t i = 1; i < static_cast<std::size_t>(n); ++i) {
            if constexpr (complex) {
                BigInt::multiply(product_re, re[i], t1);
                BigInt::multiply(product_im, im[i], t2);
                BigInt::multiply(product_re, im[i], t3);
                BigInt::multiply(product_im, re[i], t4);
                t1.add(t2, true);
                t3.add(t4);
                std::swap(product_re, t1);
                std::swap(product_im, t3);
            } else {
                BigInt::multiply(product_re, re[i], t1);
                std::swap(product_re, t1);
            }
        }
        const bool minus = (n - std::popcount(code)) % 2 == 1;
        out.re.add(product_re, minus);
        if constexpr (complex) out.im.add(product_im, minus);
    }
    return out;
}

// Bounds on perm|a|: exact for real a. For complex a, the permanent of |a| rounded down (std::hypot
// is within an ulp; two steps below it are on the safe side), and that times (1 + 2^-50)^n, which
// covers |a| rounded up as far.
template <typename T>
std::pair<long double, long double> absolute_permanent(const RowMatrix<T>& a) {
    if constexpr (std::is_arithmetic_v<T>) {
        const long double value = permanent<double>(a.cwiseAbs()).value().real();
        return {value, value * (1 + 0x1p-62L)};
    } else {
        RowMatrix<double> low(a.rows(), a.cols());
        for (Eigen::Index i = 0; i < a.rows(); ++i)
            for (Eigen::Index j = 0; j < a.cols(); ++j) {
                const double m = std::hypot(a(i, j).real(), a(i, j).imag());
                low(i, j) = std::nextafter(std::nextafter(m, 0.0), 0.0);
            }
        const long double value = permanent<double>(low).value().real();
        return {value, value * std::pow(1 + 0x1p-50L, a.rows()) * (1 + 0x1p-62L)};
    }
}

}  // namespace DyadicReference
