#pragma once

#include <cstddef>

#include "permanents/block_storage.h"
#include "permanents/column_table.h"
#include "permanents/native_vectors.h"
#include "permanents/scalar_traits.h"
#include "permanents/vector_products.h"

// Row sums of the Gray-code permanent kernels live in arrays padded to whole 64-byte blocks, real
// and imaginary parts apart, and a product runs as one independent partial product per lane of a
// block, combined by a fixed tree at the end: the O(n) update and the O(n) product of every step
// vectorise and carry no long dependency chain. Padding rows hold a row sum of 1 and zero matrix
// entries, so they never change a product.
namespace Permanents {

// sums ± column over `size` values, a multiple of lanes<R>.
template <int Bytes, bool minus, typename R>
[[gnu::always_inline]] inline void update(R* __restrict sums, const R* __restrict column,
                                          std::size_t size) {
    using V = typename Native<R, Bytes>::V;
    constexpr std::size_t N = Native<R, Bytes>::width;
    alignas(Bytes) V s, c;
    for (std::size_t i = 0; i < size; i += N) {
        load(s, sums + i);
        load(c, column + i);
        if constexpr (minus)
            s -= c;
        else
            s += c;
        store(sums + i, s);
    }
}

// Row sums of a Gray-code walk over the columns of a ColumnTable, starting at zero.
template <typename T>
class RowSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    RowSums(const ColumnTable<T>& table, std::size_t rows)
        : table_(table),
          size_(table.stride()),
          re_(size_, Real(1)),
          im_(complex ? size_ : 0, Real(0)) {
        for (std::size_t i = 0; i < rows; ++i) re_[i] = Real(0);
    }

    std::size_t size() const { return size_; }
    Real* re() { return re_.data(); }
    Real* im() { return im_.data(); }
    const Real* re() const { return re_.data(); }
    const Real* im() const { return im_.data(); }
    const ColumnTable<T>& table() const { return table_; }

    template <int Bytes = 16>
    [[gnu::always_inline]] inline void add(std::size_t col) {
        update<Bytes, false>(re_.data(), table_.re(col), size_);
        if constexpr (complex) update<Bytes, false>(im_.data(), table_.im(col), size_);
    }

    template <int Bytes = 16>
    [[gnu::always_inline]] inline void subtract(std::size_t col) {
        update<Bytes, true>(re_.data(), table_.re(col), size_);
        if constexpr (complex) update<Bytes, true>(im_.data(), table_.im(col), size_);
    }

    // Multiplies the first `rows` row sums (padding excluded) by `factor`.
    void scale(std::size_t rows, Real factor) {
        for (std::size_t i = 0; i < rows; ++i) {
            re_[i] *= factor;
            if constexpr (complex) im_[i] *= factor;
        }
    }

    // The product's partial products, one per lane of a native vector (`im` only when complex),
    // its complex products pinned where `Fused` (complex_multiply).
    template <int Bytes, bool Fused = false, typename V>
    [[gnu::always_inline]] inline void fold(V& re, V& im) const {
        if constexpr (complex)
            complex_fold<Bytes, Fused>(re_.data(), im_.data(), size_, re, im);
        else
            real_fold<Bytes>(re_.data(), size_, re);
    }

    template <int Bytes>
    [[gnu::always_inline]] inline T product() const {
        alignas(Bytes) typename Native<Real, Bytes>::V re, im;
        fold<Bytes>(re, im);
        if constexpr (complex) {
            Real out_re, out_im;
            reduce_complex<Real, Native<Real, Bytes>::width>(re, im, out_re, out_im);
            return {out_re, out_im};
        } else {
            return static_cast<T>(reduce_real<Real, Native<Real, Bytes>::width>(re));
        }
    }

  private:
    const ColumnTable<T>& table_;
    std::size_t size_;
    BlockVector<Real> re_;
    BlockVector<Real> im_;
};

// Row sums kept as two parts, high + low, over the two halves of a matrix split so that every
// sum of either part's entries is exact in double (permanent_split.h): the walk then never drifts
// and each row sum it multiplies, high + low rounded once, is within half an ulp of the exact
// one. Padding rows of high hold 1 and those of low 0.
template <typename T>
class SplitRowSums {
  public:
    SplitRowSums(const ColumnTable<T>& high, const ColumnTable<T>& low, std::size_t rows)
        : high_(high, rows), low_(low, rows) {
        for (std::size_t i = rows; i < low_.size(); ++i)
            low_.re()[i] = typename RowSums<T>::Real(0);
    }
    std::size_t size() const { return high_.size(); }
    RowSums<T>& high() { return high_; }
    RowSums<T>& low() { return low_; }
    const RowSums<T>& high() const { return high_; }
    const RowSums<T>& low() const { return low_; }

  private:
    RowSums<T> high_, low_;
};

}  // namespace Permanents
