/*
 * Copies a row-major matrix into column-major storage with separate real and imaginary arrays,
 * each column zero-padded to whole 64-byte blocks so that every column starts on a cache line.
 */
#pragma once

#include <cstddef>

#include "permanents/block_storage.h"
#include "permanents/scalar_traits.h"

namespace Permanents {

// The matrix stored column after column, each column padded with zeros to `stride()` rows.
template <typename T>
class ColumnTable {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    // Example: 5 rows of doubles give a stride of 8, so column j fills re_[8j] to re_[8j+4] and
    // its slots 5 to 7 stay 0.
    ColumnTable(const T* data, std::size_t rows, std::size_t cols, std::size_t outer_stride)
        : stride_(padded_size<Real>(rows)),
          re_(stride_ * cols, Real(0)),
          im_(complex ? stride_ * cols : 0, Real(0)) {
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                // outer_stride is the distance in elements between the starts of consecutive rows
                // of data.
                const T value = data[i * outer_stride + j];
                if constexpr (complex) {
                    re_[j * stride_ + i] = value.real();
                    im_[j * stride_ + i] = value.imag();
                } else {
                    re_[j * stride_ + i] = static_cast<Real>(value);
                }
            }
    }

    std::size_t stride() const { return stride_; }
    const Real* re(std::size_t col) const { return re_.data() + col * stride_; }
    const Real* im(std::size_t col) const { return im_.data() + col * stride_; }

  private:
    std::size_t stride_;
    BlockVector<Real> re_;
    BlockVector<Real> im_;
};

}  // namespace Permanents
