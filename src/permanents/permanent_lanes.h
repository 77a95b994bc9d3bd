#pragma once

#include <bit>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "permanents/block_storage.h"
#include "permanents/compensated_sum.h"
#include "permanents/native_vectors.h"
#include "permanents/scalar_traits.h"
#include "permanents/vector_products.h"

namespace Permanents {

// Products over the lanes of one native vector for as many consecutive terms as it has lanes, at
// once: two terms' vectors give one vector of half their lanes each, lanes j and j + half of a
// term multiplied as in reduce_complex, so that each shuffle and multiply serves several terms
// instead of ever fewer lanes of one. Each lane sums the products of its terms.
//
// The lanes of a Gray-code walk hold terms of one sign each, whose sums grow far beyond the
// alternating sum they make together. Floating-point lanes therefore keep the rounding error of
// every addition to their sums apart (Fast2Sum), and the total adds sums and errors with their
// signs (TwoSum). Fast2Sum's error is exact while the lane's sum is the larger operand, as it
// mostly is; otherwise it may be off by up to a rounding of the new sum (1 + (2^53 + 2) keeps -2
// where -1 was lost), and that addition is only as good as a plain one. The sum comes out nearly as
// if the terms had been added exactly but for those additions. With `Groups` > 1 a lane first adds
// the products of that many groups plainly, at the cost of a rounding of their size: a compensated
// addition per group weighs on Glynn's walks, whose terms take a few operations each.
// The terms of bunched inputs repeat, and so does that rounding: Glynn stays within a few times the
// error of its terms added exactly, but Ryser's error on all-ones matrices tripled, so its groups
// go one by one.
template <int Bytes, typename T, int Groups, bool Fused = false>
class LaneGroup {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    // Whether its terms' complex products are pinned (complex_multiply), the walk's fold's too.
    static constexpr bool fused = Fused;
    using V = typename Native<Real, Bytes>::V;
    // Terms per group.
    static constexpr int size = Native<Real, Bytes>::width;

    // Term J (0 <= J < size) of the group, as folded partial products.
    template <int J>
    [[gnu::always_inline]] inline void push(const V& re, const V& im) {
        carry<0, J>(re, im);
    }

    // Adds the products of the group's terms, term J to lane J.
    [[gnu::always_inline]] inline void accumulate() {
        if constexpr (exact || Groups == 1) {
            add(sum_re_, error_re_, out_re_);
            if constexpr (complex) add(sum_im_, error_im_, out_im_);
        } else {
            alignas(Bytes) V x = out_re_;
            uncontract(x);
            partial_re_ += x;
            if constexpr (complex) partial_im_ += out_im_;
            if (++pending_ == Groups) {
                pending_ = 0;
                add(sum_re_, error_re_, partial_re_);
                partial_re_ = V{};
                if constexpr (complex) {
                    add(sum_im_, error_im_, partial_im_);
                    partial_im_ = V{};
                }
            }
        }
    }

    // The sum over the lanes, lane j taken times signs[j] (1 or -1).
    CompensatedSum<T> total(const V& signs) const {
        const auto [re, re_error] = signed_total(sum_re_, error_re_, partial_re_, signs);
        if constexpr (complex) {
            const auto [im, im_error] = signed_total(sum_im_, error_im_, partial_im_, signs);
            return {T(re, im), T(re_error, im_error)};
        } else {
            return {static_cast<T>(re), static_cast<T>(re_error)};
        }
    }

  protected:
    // The products of the group's last terms, term J in lane J.
    const V& terms_re() const { return out_re_; }
    const V& terms_im() const { return out_im_; }

  private:
    static constexpr int levels = std::countr_zero(static_cast<unsigned>(size));
    using Index = std::conditional_t<sizeof(Real) == 8, long long, int>;
    typedef Index Mask __attribute__((vector_size(Bytes)));

    // Lane k of the vector pairing two vectors of S terms each (a's terms, then b's), each term
    // on N/S lanes: the low (or high) half of every term's lanes.
    static constexpr Index paired_lane(int k, int terms, bool high) {
        const int width = size / terms, half = width / 2, term = k / half, offset = k % half;
        return (term < terms ? 0 : size) + (term % terms) * width + offset + (high ? half : 0);
    }
    template <int Terms, bool High, typename Lanes = std::make_index_sequence<size>>
    struct Pairing;
    template <int Terms, bool High, std::size_t... K>
    struct Pairing<Terms, High, std::index_sequence<K...>> {
        static constexpr Mask mask{paired_lane(static_cast<int>(K), Terms, High)...};
    };

    // Binary carry: a term waits at the first level where its index has a zero bit.
    template <int Level, int J>
    [[gnu::always_inline]] inline void carry(const V& re, const V& im) {
        if constexpr (Level == levels) {
            out_re_ = re;
            if constexpr (complex) out_im_ = im;
        } else if constexpr ((J >> Level & 1) == 0) {
            pending_re_[Level] = re;
            if constexpr (complex) pending_im_[Level] = im;
        } else {
            constexpr int terms = 1 << Level;
            constexpr Mask low = Pairing<terms, false>::mask;
            constexpr Mask high = Pairing<terms, true>::mask;
            alignas(Bytes) V xr = __builtin_shuffle(pending_re_[Level], re, low);
            alignas(Bytes) const V yr = __builtin_shuffle(pending_re_[Level], re, high);
            if constexpr (complex) {
                alignas(Bytes) V xi = __builtin_shuffle(pending_im_[Level], im, low);
                alignas(Bytes) const V yi = __builtin_shuffle(pending_im_[Level], im, high);
                complex_multiply<Fused>(xr, xi, yr, yi);
                carry<Level + 1, J>(xr, xi);
            } else {
                xr *= yr;
                carry<Level + 1, J>(xr, xr);
            }
        }
    }

    static constexpr bool exact = std::is_integral_v<Real>;

    // A real product would otherwise be contracted with the addition of its value into one fused
    // multiply-add, and sums of real matrices would differ from those of complex ones.
    [[gnu::always_inline]] inline static void uncontract(V& x) {
        if constexpr (!complex) __asm__("" : "+x"(x));
    }

    [[gnu::always_inline]] inline static void add(V& sum, V& error, const V& term) {
        if constexpr (exact) {
            sum += term;
        } else {
            alignas(Bytes) V x = term;
            uncontract(x);
            const V s = sum + x;
            error += x - (s - sum);
            sum = s;
        }
    }

    static std::pair<Real, Real> signed_total(const V& sum, const V& error, const V& partial,
                                              const V& signs) {
        if constexpr (exact) {
            Real total(0);
            for (int j = 0; j < size; ++j) total += signs[j] * sum[j];
            return {total, Real(0)};
        } else {
            CompensatedSum<Real> total;
            for (int j = 0; j < size; ++j) {
                total.add(CompensatedSum<Real>(signs[j] * sum[j], signs[j] * error[j]));
                total.add(signs[j] * partial[j]);
            }
            return {total.sum(), total.error()};
        }
    }

    // Vector types bind to references at their natural alignment.
    alignas(Bytes) V pending_re_[levels];
    alignas(Bytes) V pending_im_[levels];
    alignas(Bytes) V out_re_, out_im_;
    alignas(Bytes) V sum_re_{}, sum_im_{};
    alignas(Bytes) V error_re_{}, error_im_{};
    alignas(Bytes) V partial_re_{}, partial_im_{};
    int pending_ = 0;
};

}  // namespace Permanents
