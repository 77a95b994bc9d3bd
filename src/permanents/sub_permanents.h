#pragma once

#include <complex>
#include <cstddef>
#include <memory>

#include <Eigen/Core>

#include "runtime/matrix.h"

// Storage of the walks below and of their scaled copy of the matrix, kept by a caller that computes
// many sub-permanents (a sampler's runner) so that its calls allocate nothing once it has met its
// largest size. Scratch only: a copy starts empty.
class SubPermanentScratch {
  public:
    SubPermanentScratch() = default;
    SubPermanentScratch(const SubPermanentScratch&) {}
    SubPermanentScratch& operator=(const SubPermanentScratch&) { return *this; }
    SubPermanentScratch(SubPermanentScratch&&) noexcept = default;
    SubPermanentScratch& operator=(SubPermanentScratch&&) noexcept = default;

    // At least `size` bytes on a 64-byte boundary; what they held is lost when they grow.
    void* bytes(std::size_t size);

  private:
    struct Release {
        void operator()(std::byte* p) const;
    };
    std::unique_ptr<std::byte[], Release> data_;
    std::size_t capacity_ = 0;
};

// All n+1 permanents of the n x n matrices left when one row of an (n+1) x n matrix is deleted,
// in one pass over Glynn's sign vectors. `a` holds the n+1 rows packed row after row; out[k]
// receives the permanent without row k. Polls its call's cancel state as it starts and every 64
// steps, and then throws KeyboardInterruptException. n must lie in [0, 63]
// (std::invalid_argument otherwise). The rows and columns are scaled by powers of two before the
// sums (permanents/equilibration.h), and a sub-permanent whose rows that scaling leaves without a
// permutation of large entries is computed again as a permanent of its own, so an entry is inf or
// 0 only where its sub-permanent is beyond the range of T.
// T is double, std::complex<double> or std::complex<float> (computed in single precision).
template <typename T>
void sub_permanents(const T* a, int n, T* out);
template <typename T>
void sub_permanents(const T* a, int n, T* out, SubPermanentScratch& scratch);

// sub_permanents after checking that the matrix is (n+1) x n.
Eigen::VectorXd sub_permanents_fl(const MatrixView<double>& matrix);
Eigen::VectorXcd sub_permanents_cx(const MatrixView<std::complex<double>>& matrix);
