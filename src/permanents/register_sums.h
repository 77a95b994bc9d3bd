#pragma once

#include <cstddef>
#include <type_traits>

#include "permanents/block_storage.h"
#include "permanents/native_vectors.h"
#include "permanents/row_sums.h"
#include "permanents/scalar_traits.h"
#include "permanents/seed_sums.h"
#include "permanents/vector_products.h"

namespace Permanents {

// A copy of RowSums of `Blocks` whole blocks kept in vector variables. Fully unrolled, they live
// in registers as far as the register file holds them, so a step loads only the column it adds
// and stores nothing. Products are formed in the same order as RowSums::product, so both give the
// same values. `Split` keeps SplitRowSums, exact, which a walk never re-seeds.
template <int Bytes, int Blocks, typename T, bool Split = false>
class RegisterSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    static constexpr bool exact = Split;
    static constexpr int bytes = Bytes;
    using V = typename Native<Real, Bytes>::V;
    using Source = std::conditional_t<Split, SplitRowSums<T>, RowSums<T>>;

    [[gnu::always_inline]] inline explicit RegisterSums(const RowSums<T>& sums) requires(!Split)
        : high_(sums) {}
    [[gnu::always_inline]] inline explicit RegisterSums(const SplitRowSums<T>& sums) requires Split
        : high_(sums.high()),
          low_(sums.low()) {}

    // Flips columns `first` and `second` of `seed` and takes its row sums.
    [[gnu::always_inline]] inline void reseed(SeedSums<T>& seed, std::size_t first,
                                              std::size_t second) {
        static_assert(!Split, "exact sums are never re-seeded");
        seed.template flip_two<Bytes, M>(first, second,
                                         [this](int i, const V& re, [[maybe_unused]] const V& im) {
                                             high_.re[i / N] = re;
                                             if constexpr (complex) high_.im[i / N] = im;
                                         });
    }

    [[gnu::always_inline]] inline void add(std::size_t col) {
        high_.template update<false>(col);
        if constexpr (Split) low_.template update<false>(col);
    }
    [[gnu::always_inline]] inline void subtract(std::size_t col) {
        high_.template update<true>(col);
        if constexpr (Split) low_.template update<true>(col);
    }

    // The product's partial products, one per lane of a native vector, in the order of
    // RowSums::fold, its complex products pinned where `Fused`.
    template <bool Fused = false>
    [[gnu::always_inline]] inline void fold(V& out_re, V& out_im) const {
        alignas(Bytes) V pr[K];
        [[maybe_unused]] alignas(Bytes) V pi[K];
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            value(k, pr[k], pi[k]);
        }
#pragma GCC unroll 8
        for (int b = 1; b < Blocks; ++b)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                alignas(Bytes) V xr, xi;
                value(b * K + k, xr, xi);
                if constexpr (complex)
                    complex_multiply<Fused>(pr[k], pi[k], xr, xi);
                else
                    pr[k] *= xr;
            }
        multiply_halves<complex, K, Fused>(pr, pi);
        out_re = pr[0];
        if constexpr (complex) out_im = pi[0];
    }

    [[gnu::always_inline]] inline T product() const {
        alignas(Bytes) V re, im;
        fold(re, im);
        if constexpr (complex) {
            Real out_re, out_im;
            reduce_complex<Real, N>(re, im, out_re, out_im);
            return {out_re, out_im};
        } else {
            return static_cast<T>(reduce_real<Real, N>(re));
        }
    }

  private:
    static constexpr int N = Native<Real, Bytes>::width;
    static constexpr int K = static_cast<int>(lanes<Real>) / N;
    static constexpr int M = Blocks * K;

    // One set of row sums with the columns of its table.
    struct Part {
        [[gnu::always_inline]] inline explicit Part(const RowSums<T>& sums)
            : column_re(sums.table().re(0)),
              column_im(sums.table().im(0)),
              stride(sums.table().stride()) {
#pragma GCC unroll 32
            for (int m = 0; m < M; ++m) {
                load(re[m], sums.re() + m * N);
                if constexpr (complex) load(im[m], sums.im() + m * N);
            }
        }

        template <bool minus>
        [[gnu::always_inline]] inline void update(std::size_t col) {
            const std::size_t offset = col * stride;
            alignas(Bytes) V c;
#pragma GCC unroll 32
            for (int m = 0; m < M; ++m) {
                load(c, column_re + offset + m * N);
                if constexpr (minus)
                    re[m] -= c;
                else
                    re[m] += c;
                if constexpr (complex) {
                    load(c, column_im + offset + m * N);
                    if constexpr (minus)
                        im[m] -= c;
                    else
                        im[m] += c;
                }
            }
        }

        const Real* column_re = nullptr;
        const Real* column_im = nullptr;
        std::size_t stride = 0;
        // Vector types bind to references at their natural alignment.
        alignas(Bytes) V re[M];
        alignas(Bytes) V im[complex ? M : 1];
    };

    // Row sums m (`im` only when complex), high + low rounded once when split.
    [[gnu::always_inline]] inline void value(int m, V& re, [[maybe_unused]] V& im) const {
        if constexpr (Split) {
            re = high_.re[m] + low_.re[m];
            if constexpr (complex) im = high_.im[m] + low_.im[m];
        } else {
            re = high_.re[m];
            if constexpr (complex) im = high_.im[m];
        }
    }

    Part high_;
    struct Empty {};
    [[no_unique_address]] std::conditional_t<Split, Part, Empty> low_;
};

}  // namespace Permanents
