#include "permanents/permanent_exact.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "permanents/chunked_sum.h"
#include "permanents/permanent_walks.h"
#include "permanents/scalar_traits.h"
#include "runtime/calls/cancel.h"

namespace {

using Limb = std::uint64_t;
using Wide = unsigned __int128;

// A signed integer of any size: its absolute value in 64-bit limbs, least significant first, no
// leading zero limbs (zero has none).
class BigInt {
  public:
    BigInt() = default;

    // m 2^shift, m an integer below 2^63 in absolute value.
    static BigInt shifted(long long m, int shift) {
        BigInt out;
        if (m == 0) return out;
        out.negative_ = m < 0;
        const Limb absolute = m < 0 ? static_cast<Limb>(-m) : static_cast<Limb>(m);
        out.limbs_.assign(static_cast<std::size_t>(shift / 64), 0);
        const int bits = shift % 64;
        out.limbs_.push_back(absolute << bits);
        if (bits != 0 && (absolute >> (64 - bits)) != 0)
            out.limbs_.push_back(absolute >> (64 - bits));
        return out;
    }

    bool zero() const { return limbs_.empty(); }

    void add(const BigInt& b, bool subtract = false) {
        const bool b_negative = subtract != b.negative_;
        if (b.zero()) return;
        if (zero()) {
            limbs_ = b.limbs_;
            negative_ = b_negative;
            return;
        }
        if (negative_ == b_negative) {
            add_absolute(b.limbs_);
        } else if (compare_absolute(limbs_, b.limbs_) >= 0) {
            subtract_absolute(limbs_, b.limbs_);
        } else {
            std::vector<Limb> result = b.limbs_;
            subtract_absolute(result, limbs_);
            limbs_ = std::move(result);
            negative_ = b_negative;
        }
        if (zero()) negative_ = false;
    }

    // out = a b, out distinct from both.
    static void multiply(const BigInt& a, const BigInt& b, BigInt& out) {
        out.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
        if (a.zero() || b.zero()) {
            out.limbs_.clear();
            out.negative_ = false;
            return;
        }
        for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
            Limb carry = 0;
            for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
                const Wide t =
                    static_cast<Wide>(a.limbs_[i]) * b.limbs_[j] + out.limbs_[i + j] + carry;
                out.limbs_[i + j] = static_cast<Limb>(t);
                carry = static_cast<Limb>(t >> 64);
            }
            out.limbs_[i + b.limbs_.size()] = carry;
        }
        out.trim();
        out.negative_ = a.negative_ != b.negative_;
    }

    // This value times 2^exponent, rounded once to the nearest double, ties to even: the bits a
    // double keeps (53, fewer below the normal range, where its last one is worth 2^-1074) as an
    // integer, rounded by the next bit and whether any below it is set, then scaled exactly.
    double to_double(long exponent) const {
        if (zero()) return 0;
        const std::size_t top = limbs_.size() - 1;
        const long bits = static_cast<long>(top) * 64 + (64 - std::countl_zero(limbs_[top]));
        // The weight of the last bit kept, and how many of the integer's bits lie below it.
        const long lowest = std::max(bits + exponent - 53, -1074L);
        const long drop = lowest - exponent;
        Limb kept = 0;
        if (drop <= 0) {
            kept = limbs_[0];  // fewer than 54 bits
        } else {
            kept = bits_from(drop);
            if (bit(drop - 1) && ((kept & 1) != 0 || any_below(drop - 1))) ++kept;
        }
        const long scale = drop <= 0 ? exponent : lowest;
        const double value = std::ldexp(static_cast<double>(kept),
                                        static_cast<int>(std::clamp<long>(scale, -2000, 2000)));
        return negative_ ? -value : value;
    }

  private:
    // The absolute value's bits from `from` up, fewer than 64 of them.
    Limb bits_from(long from) const {
        const std::size_t limb = static_cast<std::size_t>(from / 64);
        const int shift = static_cast<int>(from % 64);
        if (limb >= limbs_.size()) return 0;
        Limb out = limbs_[limb] >> shift;
        if (shift != 0 && limb + 1 < limbs_.size()) out |= limbs_[limb + 1] << (64 - shift);
        return out;
    }

    bool bit(long at) const {
        const std::size_t limb = static_cast<std::size_t>(at / 64);
        return limb < limbs_.size() && (limbs_[limb] >> (at % 64) & 1) != 0;
    }

    // Whether any bit below `at` is set.
    bool any_below(long at) const {
        const std::size_t whole = static_cast<std::size_t>(at / 64);
        for (std::size_t i = 0; i < std::min(whole, limbs_.size()); ++i)
            if (limbs_[i] != 0) return true;
        const int rest = static_cast<int>(at % 64);
        return rest != 0 && whole < limbs_.size() && (limbs_[whole] & ((Limb{1} << rest) - 1)) != 0;
    }

    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }

    static int compare_absolute(const std::vector<Limb>& a, const std::vector<Limb>& b) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        for (std::size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        return 0;
    }

    void add_absolute(const std::vector<Limb>& b) {
        if (limbs_.size() < b.size()) limbs_.resize(b.size(), 0);
        Limb carry = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const Wide t = static_cast<Wide>(limbs_[i]) + (i < b.size() ? b[i] : 0) + carry;
            limbs_[i] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> 64);
            if (carry == 0 && i >= b.size()) break;
        }
        if (carry != 0) limbs_.push_back(carry);
    }

    // a -= b, |a| >= |b|.
    void subtract_absolute(std::vector<Limb>& a, const std::vector<Limb>& b) {
        Limb borrow = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const Limb bi = i < b.size() ? b[i] : 0;
            const Limb d = a[i] - bi - borrow;
            borrow = (a[i] < bi || (a[i] == bi && borrow)) ? 1 : 0;
            a[i] = d;
            if (borrow == 0 && i >= b.size()) break;
        }
        while (!a.empty() && a.back() == 0) a.pop_back();
    }

    std::vector<Limb> limbs_;
    bool negative_ = false;
};

// x = m 2^e with m an integer of at most 53 bits; e = INT_MAX for 0.
void integer_parts(double x, long long& m, int& e) {
    if (x == 0) {
        m = 0;
        e = INT_MAX;
        return;
    }
    int exponent = 0;
    const double fraction = std::frexp(x, &exponent);
    m = static_cast<long long>(std::ldexp(fraction, 53));
    e = exponent - 53;
    while (m % 2 == 0) {
        m /= 2;
        ++e;
    }
}

}  // namespace

std::uint64_t glynn_exact_chunks(std::size_t n) {
    return n <= exact_chunk_bits + 1 ? 1 : std::uint64_t{1} << (n - 1 - exact_chunk_bits);
}

namespace {

// File-local, so that the types and closures it makes, which hold BigInts, are file-local too.
template <typename T>
T glynn_exact_sum(const MatrixView<T>& matrix, long scale, std::size_t tasks) {
    constexpr bool complex = Permanents::Scalar<T>::complex;
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    if (n == 0) return T(std::ldexp(1.0, static_cast<int>(std::clamp<long>(scale, -2000, 2000))));
    // Row k's entries as integers times 2^base[k], doubled: flipping a sign moves a row sum by
    // twice the entry.
    std::vector<int> base(n, INT_MAX);
    std::vector<long long> mantissa(2 * n * n);
    std::vector<int> exponent(2 * n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (int part = 0; part < (complex ? 2 : 1); ++part) {
                const auto x = matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                double value = 0;
                if constexpr (complex)
                    value = part == 0 ? x.real() : x.imag();
                else
                    value = x;
                const std::size_t at = 2 * (i * n + j) + static_cast<std::size_t>(part);
                integer_parts(value, mantissa[at], exponent[at]);
                base[i] = std::min(base[i], exponent[at]);
            }
    long total_exponent = scale - static_cast<long>(n - 1);
    std::vector<BigInt> entries(2 * n * n), twice(2 * n * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (base[i] == INT_MAX) return T(0);  // a zero row
        total_exponent += base[i];
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t part = 0; part < 2; ++part) {
                const std::size_t at = 2 * (i * n + j) + part;
                if (mantissa[at] == 0) continue;
                entries[at] = BigInt::shifted(mantissa[at], exponent[at] - base[i]);
                twice[at] = BigInt::shifted(mantissa[at], exponent[at] - base[i] + 1);
            }
    }
    // Chunks of 2^exact_chunk_bits sign vectors on the threads allowed, each from row sums of its
    // own; their sums are exact, so any order of adding them gives the same bits.
    struct Part {
        BigInt re, im;
    };
    BigInt sum_re, sum_im;
    const std::size_t walk_columns = std::min(n, exact_chunk_bits + 1);
    const auto chunk_sum = [&](std::uint64_t chunk) {
        std::vector<BigInt> re(n), im(n);
        std::vector<bool> plus(n);
        // Exact sums: the order of their additions leaves them as they are.
        Permanents::seed_chunk(n, walk_columns, chunk, [&](std::size_t j, bool minus) {
            plus[j] = !minus;
            for (std::size_t i = 0; i < n; ++i) {
                re[i].add(entries[2 * (i * n + j)], minus);
                if constexpr (complex) im[i].add(entries[2 * (i * n + j) + 1], minus);
            }
        });
        Part part;
        BigInt pr, pi, t1, t2, t3, t4;
        // The chunk's signs multiply to (-1)^chunk, the walk's to (-1)^k.
        const bool odd = chunk % 2 == 1;
        const std::uint64_t terms = std::uint64_t{1} << (walk_columns - 1);
        Calls::Poll poll(64);
        for (std::uint64_t k = 0;; ++k) {
            poll();
            pr = re[0];
            if constexpr (complex) pi = im[0];
            for (std::size_t i = 1; i < n; ++i) {
                if constexpr (complex) {
                    BigInt::multiply(pr, re[i], t1);
                    BigInt::multiply(pi, im[i], t2);
                    BigInt::multiply(pr, im[i], t3);
                    BigInt::multiply(pi, re[i], t4);
                    t1.add(t2, true);
                    t3.add(t4);
                    pr = t1;
                    pi = t3;
                } else {
                    BigInt::multiply(pr, re[i], t1);
                    pr = t1;
                }
            }
            part.re.add(pr, (k % 2 == 1) != odd);
            if constexpr (complex) part.im.add(pi, (k % 2 == 1) != odd);
            if (k + 1 == terms) break;
            const std::size_t c = static_cast<std::size_t>(std::countr_zero(k + 1));
            for (std::size_t i = 0; i < n; ++i) {
                re[i].add(twice[2 * (i * n + c)], plus[c]);
                if constexpr (complex) im[i].add(twice[2 * (i * n + c) + 1], plus[c]);
            }
            plus[c] = !plus[c];
        }
        return part;
    };
    Permanents::chunked_reduce<Part>(glynn_exact_chunks(n), tasks, chunk_sum,
                                     [&](const Part& part) {
                                         sum_re.add(part.re);
                                         sum_im.add(part.im);
                                     });
    if constexpr (complex)
        return T(sum_re.to_double(total_exponent), sum_im.to_double(total_exponent));
    else
        return sum_re.to_double(total_exponent);
}

}  // namespace

template <typename T>
T glynn_exact(const MatrixView<T>& matrix, long scale, std::size_t tasks) {
    return glynn_exact_sum<T>(matrix, scale, tasks);
}

template double glynn_exact<double>(const MatrixView<double>&, long, std::size_t);
template std::complex<double> glynn_exact<std::complex<double>>(
    const MatrixView<std::complex<double>>&, long, std::size_t);
