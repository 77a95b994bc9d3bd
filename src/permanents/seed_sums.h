#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "permanents/block_storage.h"
#include "permanents/column_table.h"
#include "permanents/compensated_sum.h"
#include "permanents/native_vectors.h"
#include "permanents/row_sums.h"
#include "permanents/scalar_traits.h"

namespace Permanents {

// Row sums of a Gray-code walk that never drift: each as an unevaluated pair high + low, flipped
// with TwoSum, which keeps every rounding in `low`. However many flips it took, high + low rounds
// to the row sum rounded once, and so RowSums, which pile up a rounding at every step, are
// re-seeded from it now and then. Starts at the sign vector of all + over the first `columns`
// columns, halved, as Glynn's walks start. Built on first use only: a walk too short to reach a
// re-seed never pays for it.
template <typename T>
class SeedSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    SeedSums(const ColumnTable<T>& table, std::size_t rows, std::size_t columns)
        : table_(table), size_(table.stride()), rows_(rows), columns_(columns) {
        if (columns > max_columns) throw std::invalid_argument("Glynn's orders stop at 63");
    }
    SeedSums(const SeedSums&) = default;
    SeedSums& operator=(const SeedSums&) = delete;

    // Forms the sums of the starting sign vector, unless done already.
    template <int Bytes = 16>
    [[gnu::always_inline]] inline void build() {
        if (built_) return;
        built_ = true;
        high_re_.assign(size_, Real(1));
        low_re_.assign(size_, Real(0));
        if constexpr (complex) {
            high_im_.assign(size_, Real(0));
            low_im_.assign(size_, Real(0));
        }
        std::fill_n(plus_, columns_, Sign(1));
        const std::size_t rows = rows_, columns = columns_;
        for (std::size_t i = 0; i < rows; ++i) high_re_[i] = Real(0);
        for (std::size_t j = 0; j < columns; ++j) {
            add_column<Bytes, false>(high_re_.data(), low_re_.data(), table_.re(j));
            if constexpr (complex)
                add_column<Bytes, false>(high_im_.data(), low_im_.data(), table_.im(j));
        }
        // Exact but for subnormals, which the walk's own halving rounds alike.
        for (std::size_t i = 0; i < rows; ++i) {
            high_re_[i] *= Real(0.5);
            low_re_[i] *= Real(0.5);
            if constexpr (complex) {
                high_im_[i] *= Real(0.5);
                low_im_[i] *= Real(0.5);
            }
        }
    }

    // Flips the sign of column `col`.
    template <int Bytes = 16>
    [[gnu::always_inline]] inline void flip(std::size_t col) {
        if (plus_[col]) {
            add_column<Bytes, true>(high_re_.data(), low_re_.data(), table_.re(col));
            if constexpr (complex)
                add_column<Bytes, true>(high_im_.data(), low_im_.data(), table_.im(col));
        } else {
            add_column<Bytes, false>(high_re_.data(), low_re_.data(), table_.re(col));
            if constexpr (complex)
                add_column<Bytes, false>(high_im_.data(), low_im_.data(), table_.im(col));
        }
        plus_[col] = !plus_[col];
    }

    // Sets `sums` to these row sums, each rounded once.
    template <int Bytes = 16>
    [[gnu::always_inline]] inline void round_into(RowSums<T>& sums) const {
        round<Bytes>(sums.re(), high_re_.data(), low_re_.data());
        if constexpr (complex) round<Bytes>(sums.im(), high_im_.data(), low_im_.data());
    }

    // Flips columns `first` and `second` in one pass, which hands out(i, re, im) the native
    // vector of row sums at i, rounded once (`im` only when complex). `Vectors` of them when it
    // is not 0, so that a caller keeping them in registers finds each at a constant index.
    template <int Bytes, int Vectors, typename Out>
    [[gnu::always_inline]] inline void flip_two(std::size_t first, std::size_t second, Out&& out) {
        using V = typename Native<Real, Bytes>::V;
        constexpr int N = Native<Real, Bytes>::width;
        // Multiplying by 1 or -1 is exact, and so is an addition contracted with it.
        alignas(Bytes) const V sign_first = V{} + (plus_[first] ? Real(-1) : Real(1));
        alignas(Bytes) const V sign_second = V{} + (plus_[second] ? Real(-1) : Real(1));
        plus_[first] = !plus_[first];
        plus_[second] = !plus_[second];
        const auto pass = [&](int i) {
            alignas(Bytes) V re, im;
            flip_two_at<Bytes>(high_re_.data() + i, low_re_.data() + i, table_.re(first) + i,
                               table_.re(second) + i, sign_first, sign_second, re);
            if constexpr (complex)
                flip_two_at<Bytes>(high_im_.data() + i, low_im_.data() + i, table_.im(first) + i,
                                   table_.im(second) + i, sign_first, sign_second, im);
            out(i, re, im);
        };
        if constexpr (Vectors > 0) {
#pragma GCC unroll 32
            for (int m = 0; m < Vectors; ++m) pass(m * N);
        } else {
            for (std::size_t i = 0; i < size_; i += N) pass(static_cast<int>(i));
        }
    }

  private:
    using Sign = unsigned char;

    template <int Bytes, typename V>
    [[gnu::always_inline]] inline static void flip_two_at(
        Real* __restrict high, Real* __restrict low, const Real* __restrict first,
        const Real* __restrict second, const V& sign_first, const V& sign_second, V& rounded) {
        alignas(Bytes) V h, l, c;
        load(h, high);
        load(l, low);
        load(c, first);
        c *= sign_first;
        two_sum(h, l, c);
        load(c, second);
        c *= sign_second;
        two_sum(h, l, c);
        store(high, h);
        store(low, l);
        rounded = h + l;
    }

    // high + low ± column, the rounding error of every addition kept in low.
    template <int Bytes, bool minus>
    [[gnu::always_inline]] inline void add_column(Real* __restrict high, Real* __restrict low,
                                                  const Real* __restrict column) const {
        using V = typename Native<Real, Bytes>::V;
        constexpr std::size_t N = Native<Real, Bytes>::width;
        alignas(Bytes) V h, l, c;
        for (std::size_t i = 0; i < size_; i += N) {
            load(h, high + i);
            load(l, low + i);
            load(c, column + i);
            if constexpr (minus) c = -c;
            two_sum(h, l, c);
            store(high + i, h);
            store(low + i, l);
        }
    }

    template <int Bytes>
    [[gnu::always_inline]] inline void round(Real* __restrict out, const Real* __restrict high,
                                             const Real* __restrict low) const {
        using V = typename Native<Real, Bytes>::V;
        constexpr std::size_t N = Native<Real, Bytes>::width;
        alignas(Bytes) V h, l;
        for (std::size_t i = 0; i < size_; i += N) {
            load(h, high + i);
            load(l, low + i);
            h += l;
            store(out + i, h);
        }
    }

    // Up to the four blocks of RegisterSums inline; Glynn's orders stop at 63 columns.
    using Blocks = InlineBlocks<Real, 4 * lanes<Real>>;
    static constexpr std::size_t max_columns = 64;

    const ColumnTable<T>& table_;
    std::size_t size_, rows_, columns_;
    bool built_ = false;
    Blocks high_re_, low_re_, high_im_, low_im_;
    Sign plus_[max_columns] = {};
};

}  // namespace Permanents
