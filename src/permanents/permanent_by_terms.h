#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "permanents/compensated_sum.h"
#include "permanents/scalar_traits.h"
#include "runtime/matrix.h"

namespace Permanents {

// Orders up to which the default adds up the n! products of the definition: beyond, they cost
// more than the extended sum, and complex ones no longer keep the promise without a check.
constexpr std::size_t by_terms_order = 4;

// Whether every real and imaginary part of `matrix` is 0 or within 2^+-240: products of up to
// four of them, and sums of 24 such products, then stay within the normal range.
template <typename T>
bool within_terms_range(const MatrixView<T>& matrix) {
    const auto fits = [](double x) {
        const double m = std::abs(x);
        return m == 0 || (m >= 0x1p-240 && m <= 0x1p240);
    };
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            if constexpr (Permanents::Scalar<T>::complex) {
                if (!fits(matrix(i, j).real()) || !fits(matrix(i, j).imag())) return false;
            } else if (!fits(matrix(i, j))) {
                return false;
            }
        }
    return true;
}

// The permanent of an order n <= 4 as the sum of its n! products, added with TwoSum, within
// ((n - 1) sqrt 5 + 1.1) u perm|A|: each product of n entries rounds by at most sqrt 5 u a complex
// multiplication (u a real one), so the computed one is within (n - 1) sqrt 5 u (1 + 4u) of its
// modulus, and the moduli add up to perm|A|; TwoSum keeps the sum's roundings exactly but
// in its error part, added plainly (24 u^2 perm|A| at most), and the value rounds once. Within
// within_terms_range no partial product leaves the normal range but by cancelling in one part,
// which costs less than 2^-100 of its modulus. So, 7.8 u perm|A| at most, no check needed.
template <typename T>
T permanent_by_terms(const MatrixView<T>& matrix) {
    const int n = static_cast<int>(matrix.rows());
    std::array<int, by_terms_order> columns{0, 1, 2, 3};
    Permanents::CompensatedSum<T> sum;
    do {
        T product = matrix(0, columns[0]);
        for (int i = 1; i < n; ++i) product = Permanents::times(product, matrix(i, columns[i]));
        sum.add(product);
    } while (std::next_permutation(columns.begin(), columns.begin() + n));
    return sum.value();
}

}  // namespace Permanents
