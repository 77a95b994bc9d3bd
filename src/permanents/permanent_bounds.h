#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include <immintrin.h>

#include "permanents/equilibration.h"
#include "permanents/glynn_sums.h"
#include "permanents/permanent_lanes.h"
#include "permanents/permanent_split.h"
#include "runtime/combinatorics.h"
#include "runtime/matrix.h"

// The error bounds of the default permanent's stages and the floors of perm|A| they are weighed
// against; the derivations are in this area's README, "How a permanent is computed".
namespace Permanents {

// |x|; std::abs of a complex value guards against overflow at several times the cost, and an
// overflow here only costs the floor below.
inline double modulus(double x) {
    return std::abs(x);
}
inline double modulus(const std::complex<double>& x) {
    return std::sqrt(std::norm(x));
}

// x, formed with `roundings` roundings to nearest (each within u = 2^-53 of its result; a libm
// function's, within an ulp, counts as two), moved below every value it may stand for: less
// (roundings + 1) u |x|, the extra u for the second-order terms and this product's own rounding,
// and a step further down for the subtraction's. A floor or a limit taken so never rounds up.
inline double rounded_down(double x, int roundings) {
    return std::nextafter(x - std::abs(x) * ((roundings + 1) * 0x1p-53), -HUGE_VAL);
}

// |x|^2 of row[0] and row[1], as std::norm forms each: two at a time.
template <typename T>
[[gnu::always_inline]] inline detail::Pair squared_moduli(const T* row) {
    using detail::Pair;
    const auto* parts = reinterpret_cast<const double*>(row);
    if constexpr (Scalar<T>::complex) {
        typedef std::int64_t Order __attribute__((vector_size(16)));
        Pair a, b;
        std::memcpy(&a, parts, sizeof a);
        std::memcpy(&b, parts + 2, sizeof b);
        a *= a;
        b *= b;
        return __builtin_shuffle(a, b, Order{0, 2}) + __builtin_shuffle(a, b, Order{1, 3});
    } else {
        Pair x;
        std::memcpy(&x, parts, sizeof x);
        return x * x;
    }
}

// A floor of log perm|A|: n! times the geometric mean of |A|'s entries to the n-th power, -inf
// where an entry is 0. Gurvits' bound perm P >= n!/n^n cap P for nonnegative P, with
// cap P = inf_x prod_i (Px)_i / prod_i x_i >= n^n prod_ij p_ij^(1/n) by the AM-GM inequality
// (Px)_i = sum_j (1/n)(n p_ij x_j) >= prod_j (n p_ij x_j)^(1/n).
// Its roundings: the product is that of the squares |a|^2, each formed on an entry scaled by a
// power of two into the normal range (within 2u), the exponent kept apart (u a factor; two
// products joined at the end take as many), and halved in logarithms: log_product is off by
// 1.51 n^2 u from the product and by 4u (|log_product| + 700) from its logarithms (log of a
// mantissa in [1/4, 1), within an ulp; the exponent times log 2, and their sum); divided by n,
// added to lgamma(n + 1) (within 8 ulps) and rounded: 32u = 2^-48 times n + (|log_product| + 700)
// / n + lgamma(n + 1) covers it all, and the result is rounded down. No root is taken an entry.
template <typename T>
double log_geometric_floor(const MatrixView<T>& matrix) {
    using detail::Pair;
    typedef std::int64_t Order __attribute__((vector_size(16)));
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    // Two products, of the entries in even places of each row and of those in odd places, the
    // exponent kept apart: n^2 - 1 multiplications in all, as one product takes.
    Pair mantissa = Pair{} + 1;
    long exponent = 0;
    // Each part of `mantissa` into [1/2, 1), from its bits (both normal).
    const auto normalise = [&] {
        typedef std::int64_t Bits __attribute__((vector_size(16)));
        Bits bits;
        std::memcpy(&bits, &mantissa, sizeof bits);
        const Bits biased = bits >> 52;
        exponent += static_cast<long>(biased[0] + biased[1]) - 2 * 1022;
        bits = (bits & ((std::int64_t{1} << 52) - 1)) | (std::int64_t{1022} << 52);
        std::memcpy(&mantissa, &bits, sizeof bits);
    };
    // One entry into `part` of the products: false where it is 0 or not finite.
    const auto take = [&](const T& x, std::size_t part) {
        const double largest = Permanents::largest_part(x);
        if (!(largest > 0) || !std::isfinite(largest)) return false;
        // |x|^2 would leave the normal range: the entry by a power of two first (a call into
        // the C library, taken only there).
        if (largest >= 0x1p-400 && largest <= 0x1p400) {
            mantissa[part] *= std::norm(x);
        } else {
            const int e = std::ilogb(largest);
            if constexpr (Permanents::Scalar<T>::complex)
                mantissa[part] *= std::norm(T(std::ldexp(x.real(), -e), std::ldexp(x.imag(), -e)));
            else
                mantissa[part] *= std::norm(std::ldexp(x, -e));
            exponent += 2 * static_cast<long>(e);
        }
        if (!(mantissa[part] < 0x1p200 && mantissa[part] > 0x1p-200)) normalise();
        return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const T* row = matrix.data() + static_cast<Eigen::Index>(i) * matrix.outerStride();
        std::size_t j = 0;
        // Two entries at a time where both squares lie in [2^-800, 2^800], which leaves both
        // products in the normal range: with the mantissas in (2^-200, 2^200), as they are kept.
        for (; j + 2 <= n; j += 2) {
            const Pair squares = squared_moduli(row + j);
            const Order normal = (squares >= 0x1p-800) & (squares <= 0x1p800);
            if ((normal[0] & normal[1]) != 0) {
                mantissa *= squares;
                const Order within = (mantissa < 0x1p200) & (mantissa > 0x1p-200);
                if ((within[0] & within[1]) == 0) normalise();
            } else if (!take(row[j], 0) || !take(row[j + 1], 1)) {
                return -HUGE_VAL;
            }
        }
        if (j < n && !take(row[j], 0)) return -HUGE_VAL;
    }
    // Both products into one, in the normal range.
    normalise();
    const double product = mantissa[0] * mantissa[1];
    const double nd = static_cast<double>(n);
    const double log_product =
        0.5 * (std::log(product) + static_cast<double>(exponent) * std::log(2.0));
    const double log_factorial = MathUtils::log_gamma(nd + 1);
    const double margin = 0x1p-48 * (nd + (std::abs(log_product) + 700) / nd + log_factorial);
    return rounded_down(log_factorial + log_product / nd - margin, 1);
}

// The accuracy the default promises: 10 cond 2^-53, cond = perm|A| / |perm A|.
constexpr double promised_error = 10;
constexpr double unit_roundoff = 0x1p-53;
// The factor the floating-point stages' bounds take on their parts from the terms' magnitude S and
// from the running roundings: S's plain sum may have rounded it down by 2^-6 at the most, and it
// covers the second-order terms besides.
constexpr double bound_slack = 1.05;

// Bound on the error of the Glynn sum of a split matrix A' = high + low, whose walk forms every
// row sum within half an ulp (this area's README, "How a permanent is computed"): per term, its n
// row sums and n-1 products round by (1 + u)^n (1 + 3u)^(n-1) (u for a real product), and the
// lanes add it with at most 9 roundings of the terms' magnitudes (8 groups plainly, then one
// Fast2Sum whose error may itself be off by a rounding); the lanes' error parts add up plainly,
// off by 2 N^2 u^2 of the magnitudes over N <= 2^13 groups of a lane, within bound_slack; joining
// the chunks rounds by u `rounding` (ChunkedSum); the sum then rounds once more. `magnitude` sums
// |re| + |im| of the terms, in plain additions that may have rounded it down by 2^-6 at the most.
// Terms and row sums below the normal range lose at most 2^-1074 each, 2^-1000 over any walk.
// `dropped` bounds |perm A - perm A'| (dropped_error). split_term_factor is the factor on u S,
// (4n + 8) ((2n + 8) real), which split_walk_outlook weighs too.
template <typename T>
constexpr double split_term_factor(std::size_t n) {
    const double nd = static_cast<double>(n);
    return Scalar<T>::complex ? 4 * nd + 8 : 2 * nd + 8;
}
template <typename T>
double split_error(std::size_t n, T value, double magnitude, double rounding = 0,
                   double dropped = 0) {
    return unit_roundoff *
               (bound_slack * (split_term_factor<T>(n) * magnitude + rounding) + std::abs(value)) +
           dropped + 0x1p-1000;
}

// The rows' absolute sums R_k = sum_j |a_kj|, each rounded up: each |a| is within 1.5 u, and one
// that underflows costs less than 2^-1000 of a scaled row's sum, whose largest entry is near 1:
// the factor 1.01 covers both.
template <typename T>
double absolute_row_sum(const MatrixView<T>& matrix, Eigen::Index i) {
    double sum = 0;
    for (Eigen::Index j = 0; j < matrix.cols(); ++j) sum += modulus(matrix(i, j));
    return 1.01 * sum;
}

// prod_i sum_j |a_ij|, rounded up: it bounds every row sum's product, and so a Glynn sum's
// magnitude (times sqrt 2 for |re| + |im| of complex terms), and perm|A|.
template <typename T>
double absolute_row_product(const MatrixView<T>& matrix) {
    double rows = 1;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) rows *= absolute_row_sum(matrix, i);
    return rows;
}

// Orders up to which the default takes the extended sum first: its terms rarely outweigh perm|A|
// by the split bound's factor there, and it costs less than the split walk and its floor. A real
// one costs a third of a complex one, where real blocks more often need the walk of |A| too.
template <typename T>
constexpr std::size_t extended_first_order = Scalar<T>::complex ? 8 : 10;

// The magnitude S the extended sum's bound takes where it runs first (extended_first_order), the
// split walk not having measured it. S is 2^-(n-1) times the sum over the sign vectors d of
// |re| + |im| of prod_k r_k(d), at most sqrt 2 times its modulus, and |r_k(d)| <= R_k =
// sum_j |a_kj|: S <= sqrt 2 prod_k R_k, the product absolute_row_product rounds up; 1.5 > sqrt 2.
template <typename T>
double extended_first_magnitude(const MatrixView<T>& matrix) {
    return 1.5 * absolute_row_product(matrix);
}

// |x| within 2u of itself (two roundings, and the root's halving of the sum's), squares kept in
// the normal range: hypot's result at a fraction of its cost.
template <typename T>
double careful_modulus(const T& x) {
    if constexpr (Scalar<T>::complex) {
        const double largest = largest_part(x);
        if (largest > 0x1p-500 && largest < 0x1p500) return modulus(x);
        // A zero, as a sparse matrix has many, without a call into the C library.
        if (largest == 0) return 0;
        return std::abs(x);
    } else {
        return std::abs(x);
    }
}

// Two ceilings of perm|A|, and so of every floor, from one pass over the moduli (each |a| formed
// once, within 2u):
// - `product`, the product of the rows' absolute sums or of the columns', whichever is lower, each
//   sum added up in the same order and rounded up as absolute_row_product's are (1.01 covers
//   the moduli's roundings and the sums');
// - `pattern`, exact where |A| is of rank one on A's pattern of nonzero entries (constant,
//   rank-one, block-diagonal of constant blocks), where the products of sums are n^n / n! times too
//   high. With x_i = max_j |a_ij| and y_j >= max_i |a_ij| / x_i, |A| <= X B Y entrywise, B the 0-1
//   pattern of A's nonzero entries, and the permanent only grows with its entries: perm|A| <=
//   prod x_i prod y_j perm B, and perm B <= prod_i (r_i!)^(1/r_i), r_i row i's nonzero entries
//   (Bregman's theorem). The computed |a| are within 2u and each ratio is formed with x_i's
//   reciprocal, so y_j takes 6u more; the 2n factors round once each, lgamma and exp within a few
//   ulps of an argument below 300: the result is raised by 2^-36 of itself, and kept above
//   2^-900, below which no bound of the stages (2^-1000 at the least) is within the promise.
// Both are 0 where a row is: perm|A| is then 0.
struct Ceilings {
    double product, pattern;
    double lowest() const { return std::min(product, pattern); }
};

// The moduli of a row's n entries, each as careful_modulus forms it: two at a time, each from its
// parts' squares where those stay in the normal range (|a| in [2^-499, 2^499]), and the others
// again one by one.
template <typename T>
void careful_moduli(const T* row, std::size_t n, double* out) {
    if constexpr (Scalar<T>::complex) {
        using detail::Pair;
        typedef std::int64_t Order __attribute__((vector_size(16)));
        // All lanes' norms in [2^-998, 2^998] so far: -1 (all bits set) in both.
        Order normal = Order{} - 1;
        std::size_t j = 0;
        for (; j + 2 <= n; j += 2) {
            const Pair norms = squared_moduli(row + j);
            normal &= (norms >= 0x1p-998) & (norms <= 0x1p998);
            const Pair moduli = _mm_sqrt_pd(norms);
            std::memcpy(out + j, &moduli, sizeof moduli);
        }
        for (; j < n; ++j) out[j] = careful_modulus(row[j]);
        if ((normal[0] & normal[1]) != 0) return;
        for (j = 0; j < n; ++j)
            if (!(out[j] >= 0x1p-499 && out[j] <= 0x1p499)) out[j] = careful_modulus(row[j]);
    } else {
        for (std::size_t j = 0; j < n; ++j) out[j] = careful_modulus(row[j]);
    }
}

template <typename T>
Ceilings permanent_ceilings(const MatrixView<T>& matrix) {
    const Eigen::Index n = matrix.rows();
    double mantissa = 1, bregman = 0;
    long exponent = 0;
    // The exponent kept apart (exactly) only where the product could leave [2^-500, 2^500]: the
    // same roundings as with the mantissa kept in [1/2, 1) throughout.
    const auto times = [&](double factor) {
        if (factor < 0x1p250 && factor > 0x1p-250 && mantissa < 0x1p250 && mantissa > 0x1p-250) {
            mantissa *= factor;
            return;
        }
        int e = 0;
        mantissa = std::frexp(mantissa, &e);
        exponent += e;
        mantissa = std::frexp(mantissa * factor, &e);
        exponent += e;
    };
    // Each column's largest |a_ij| / x_i taken row after row; rows with as many nonzero entries
    // share their factor (r_i!)^(1/r_i).
    std::array<double, 64> moduli, column_largest, column_sums;
    std::fill_n(column_largest.begin(), n, 0.0);
    std::fill_n(column_sums.begin(), n, 0.0);
    double rows = 1;
    int last_nonzero = 0;
    double bregman_factor = 0;
    const auto size = static_cast<std::size_t>(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        careful_moduli(matrix.data() + i * matrix.outerStride(), size, moduli.data());
        // Two sums and maxima in turn, whose steps overlap. A nonzero entry's modulus is nonzero.
        double even = 0, odd = 0, even_largest = 0, odd_largest = 0;
        int nonzero = 0;
        std::size_t j = 0;
        for (; j + 2 <= size; j += 2) {
            even += moduli[j];
            odd += moduli[j + 1];
            even_largest = std::max(even_largest, moduli[j]);
            odd_largest = std::max(odd_largest, moduli[j + 1]);
            nonzero += (moduli[j] != 0) + (moduli[j + 1] != 0);
        }
        if (j < size) {
            even += moduli[j];
            even_largest = std::max(even_largest, moduli[j]);
            nonzero += moduli[j] != 0;
        }
        for (j = 0; j < size; ++j) column_sums[j] += moduli[j];
        const double row_largest = std::max(even_largest, odd_largest);
        if (!(row_largest > 0)) return {0, 0};
        rows *= 1.01 * (even + odd);
        times(row_largest);
        if (nonzero != last_nonzero) {
            last_nonzero = nonzero;
            bregman_factor = MathUtils::log_gamma(nonzero + 1.0) / nonzero;
        }
        bregman += bregman_factor;
        const double reciprocal = 1 / row_largest;
        for (std::size_t j = 0; j < size; ++j)
            column_largest[j] = std::max(column_largest[j], moduli[j] * reciprocal);
    }
    double columns = 1;
    for (Eigen::Index j = 0; j < n; ++j) {
        columns *= 1.01 * column_sums[static_cast<std::size_t>(j)];
        times(column_largest[static_cast<std::size_t>(j)] * (1 + 0x1p-50));
    }
    times(std::exp(bregman));
    return {std::min(columns, rows),
            std::max(std::ldexp(mantissa * (1 + 0x1p-36), static_cast<int>(exponent)), 0x1p-900)};
}

template <typename T>
double pattern_ceiling(const MatrixView<T>& matrix) {
    return permanent_ceilings(matrix).pattern;
}

// A floor of the magnitude S that the split walk of `matrix` adds up (split_error): the
// magnitude of one of its terms, that of the sign vector of all +, which is among its 2^(n-1).
// A row sum of A, each part added up plainly, is within (n - 1) u sum_j (|re| + |im|) of its
// exact sum (that sum of magnitudes itself within 2n u), and the split's (of A' = A - Delta)
// within D_k (`dropped`) of A's; the walk's S is twice the sum of the halved terms' |re| + |im|,
// at least their modulus, each term within 4n u of its own and the plain sum rounded down by
// 2^-6 at the most: 0.98 covers both, and the product's n roundings.
template <typename T>
double first_term_magnitude(const MatrixView<T>& matrix, const std::vector<double>& dropped) {
    const Eigen::Index n = matrix.rows();
    double product = 2;
    for (Eigen::Index i = 0; i < n; ++i) {
        // A row's entries are contiguous; a complex one is an array of its two parts.
        const double* entry =
            reinterpret_cast<const double*>(matrix.data() + i * matrix.outerStride());
        double re = 0, im = 0, parts = 0;
        for (Eigen::Index j = 0; j < n; ++j) {
            if constexpr (Scalar<T>::complex) {
                re += entry[2 * j];
                im += entry[2 * j + 1];
                parts += std::abs(entry[2 * j]) + std::abs(entry[2 * j + 1]);
            } else {
                re += entry[j];
                parts += std::abs(entry[j]);
            }
        }
        const double lost = 1.01 * static_cast<double>(n) * unit_roundoff * parts +
                            dropped[static_cast<std::size_t>(i)];
        double sum = std::abs(re);
        if constexpr (Scalar<T>::complex) sum = careful_modulus(T(re, im));
        product *= std::max(sum * (1 - 3 * unit_roundoff) - lost, 0.0) * 0.5;
    }
    return 0.98 * product;
}

// Whether a real matrix's signs are s_i t_j wherever its entries are nonzero (a nonnegative one,
// say): then every permutation's product has the sign prod s prod t, and perm|A| = |perm A|. The
// rows' and columns' signs follow from one entry of each part of the pattern's bipartite graph,
// each row and column taken once, its entries as bits.
template <typename T>
bool signs_of_rank_one(const MatrixView<T>& matrix) {
    const auto n = static_cast<std::size_t>(matrix.rows());
    std::array<std::uint64_t, 64> positive{}, negative{};
    std::uint64_t nonzero_rows = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double x = matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            positive[i] |= static_cast<std::uint64_t>(x > 0) << j;
            negative[i] |= static_cast<std::uint64_t>(x < 0) << j;
        }
        if ((positive[i] | negative[i]) != 0) nonzero_rows |= std::uint64_t{1} << i;
    }
    // Columns of sign + and -; rows whose sign is set and that are still to be taken.
    std::uint64_t plus = 0, minus = 0, reached = 0;
    std::array<bool, 64> row_plus{};
    std::array<std::size_t, 64> stack;
    while (nonzero_rows & ~reached) {
        std::size_t top = 0;
        const auto first = static_cast<std::size_t>(std::countr_zero(nonzero_rows & ~reached));
        reached |= std::uint64_t{1} << first;
        row_plus[first] = true;
        stack[top++] = first;
        while (top != 0) {
            const std::size_t i = stack[--top];
            const std::uint64_t up = row_plus[i] ? positive[i] : negative[i];
            const std::uint64_t down = row_plus[i] ? negative[i] : positive[i];
            if ((up & minus) != 0 || (down & plus) != 0) return false;
            std::uint64_t fresh = (up | down) & ~(plus | minus);
            plus |= up;
            minus |= down;
            // The rows that meet a column just signed take their sign from it.
            for (; fresh != 0; fresh &= fresh - 1) {
                const auto j = static_cast<std::size_t>(std::countr_zero(fresh));
                const bool column_plus = (plus >> j & 1) != 0;
                for (std::size_t k = 0; k < n; ++k) {
                    if ((reached >> k & 1) != 0 || ((positive[k] | negative[k]) >> j & 1) == 0)
                        continue;
                    reached |= std::uint64_t{1} << k;
                    row_plus[k] = ((positive[k] >> j & 1) != 0) == column_plus;
                    stack[top++] = k;
                }
            }
        }
    }
    return true;
}

// A guess of perm A / perm|A| for a real matrix from the entries whose signs break s_i t_j
// (signs_of_rank_one): with t_j the signs of the column sums, s_i those of the rows' sums so
// signed, and t_j again from those, d_i the sum of |a_ij| of the wrong sign in row i and r_i that
// of all, a permutation through independent rows would take an entry of the right sign from row i
// with weight (r_i - d_i) / r_i: prod_i (1 - 2 d_i / r_i). Within some 20% of perm A / perm|A| on
// matrices of a common mean, 1 + c N (n = 10-16, c = 0.5-1), and near 0 (or below) for random
// signs.
template <typename T>
double sign_agreement(const MatrixView<T>& matrix) {
    const Eigen::Index n = matrix.rows();
    std::array<double, 64> columns{};
    std::array<double, 64> rows{};
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) columns[static_cast<std::size_t>(j)] += matrix(i, j);
    for (int round = 0; round < 2; ++round) {
        for (Eigen::Index i = 0; i < n; ++i) {
            double sum = 0;
            for (Eigen::Index j = 0; j < n; ++j)
                sum += std::copysign(1.0, columns[static_cast<std::size_t>(j)]) * matrix(i, j);
            rows[static_cast<std::size_t>(i)] = sum;
        }
        if (round == 1) break;
        std::fill_n(columns.begin(), n, 0.0);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j)
                columns[static_cast<std::size_t>(j)] +=
                    std::copysign(1.0, rows[static_cast<std::size_t>(i)]) * matrix(i, j);
    }
    double q = 1;
    for (Eigen::Index i = 0; i < n; ++i) {
        double agreeing = 0, all = 0;
        for (Eigen::Index j = 0; j < n; ++j) {
            const double x = matrix(i, j) * std::copysign(1.0, rows[static_cast<std::size_t>(i)]) *
                             std::copysign(1.0, columns[static_cast<std::size_t>(j)]);
            all += std::abs(x);
            agreeing += std::max(x, 0.0);
        }
        q *= all > 0 ? 2 * agreeing / all - 1 : 0;
    }
    return q;
}

// A guess of the magnitude S the split walk of a complex matrix adds up: its terms' row sums as
// independent complex Gaussians of the rows' 2-norms, E|r_i| = sqrt(pi) / 2 ||a_i||, the term's
// |re| + |im| some 4 / pi of its modulus. Within some 2^-2 to 2^2 of S on Haar blocks, banded,
// sparse and spread matrices and circuits (n = 12-18): rows whose phases agree (real parts) it
// overrates.
template <typename T>
double split_magnitude_guess(const MatrixView<T>& matrix) {
    double product = 4 / std::numbers::pi;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        double squares = 0;
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) squares += std::norm(matrix(i, j));
        product *= 0.5 * std::sqrt(std::numbers::pi * squares);
    }
    return product;
}

// A guess of the share of the extended sum's terms that a budget of their weights keeps in double
// precision (ExtendedGlynn::small_budget), from `samples` of its terms: a walk over sign vectors
// that flips one pseudo-random column a step (the same on every call and thread count), the
// terms' moduli sorted and the smallest kept while their mean over the samples fits `budget`, as
// the walk's cut keeps the smallest while their weight, summed over the walk and divided by its
// length, fits. A guess: a wrong one costs time, never accuracy.
// Below least_kept_share, the kept terms' first pass and sweeps (some 2.7x "glynn" with AVX-512 at
// 14-18 rows, where extending a term costs 5x) cost more than they save. Below 14 rows the sample
// itself (some 2 us) costs about as much as it saves.
constexpr double least_kept_share = 0.5;
constexpr std::size_t kept_share_order = 14;
// The sampled walks' column a step: one other than the first, from the top bits of a 64-bit linear
// congruence.
constexpr std::uint64_t sample_walk_seed = 0x243f6a8885a308d3u;
inline std::size_t next_sampled_column(std::uint64_t& state, std::size_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // In 32 bits, which divide faster: the top 31 bits and n - 1 fit.
    return 1 + static_cast<std::uint32_t>(state >> 33) % static_cast<std::uint32_t>(n - 1);
}
template <typename T>
double kept_share_guess(const MatrixView<T>& matrix, double budget, int samples = 32) {
    const auto n = static_cast<std::size_t>(matrix.rows());
    std::vector<T> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            rows[i] += matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    std::vector<double> moduli(static_cast<std::size_t>(samples));
    std::vector<signed char> signs(n, 1);
    std::uint64_t state = sample_walk_seed;
    for (double& modulus : moduli) {
        // Squared moduli, whose product needs no hypot; |a'| < 2 sqrt 2 keeps it in range.
        double squares = 1;
        for (const T& row : rows) squares *= std::norm(row);
        modulus = std::sqrt(squares);
        const std::size_t j = next_sampled_column(state, n);
        const auto column = static_cast<Eigen::Index>(j);
        for (std::size_t i = 0; i < n; ++i)
            rows[i] -= 2.0 * signs[j] * matrix(static_cast<Eigen::Index>(i), column);
        signs[j] = static_cast<signed char>(-signs[j]);
    }
    std::sort(moduli.begin(), moduli.end());
    double kept = 0;
    int count = 0;
    for (const double modulus : moduli) {
        kept += modulus;
        if (!(kept <= budget * samples)) break;
        ++count;
    }
    return static_cast<double>(count) / samples;
}

// A second guess of the split walk's magnitude S, formed only where split_magnitude_guess cannot
// settle a decision: the mean |re| + |im| of sampled terms along kept_share_guess's walk,
// 2^(n-9) of them, some 2^-8 of the walk's (32 at the least, 4096 at the most: the walk's own
// cost then dwarfs its sample's, and no poll is needed). Within 2^-0.7-2^0.4 of S on
// I + 0.1 N at 12-18 rows, where split_magnitude_guess, taking each row as many like entries, lies
// 2^-1.7-2^-2.2 below it (the diagonal entry leads); fewer samples miss the larger terms (32 at
// 16-18 rows: 2^-1). Real and imaginary parts apart: std::complex's product checks for NaN.
template <typename T>
double sampled_split_magnitude(const MatrixView<T>& matrix) {
    const Eigen::Index n = matrix.rows();
    const int samples = 1 << std::clamp<Eigen::Index>(n - 9, 5, 12);
    std::array<double, 64> re{}, im{};
    std::fill(re.begin() + n, re.end(), 1.0);
    std::vector<signed char> signs(static_cast<std::size_t>(n), 1);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            re[static_cast<std::size_t>(i)] += std::real(matrix(i, j));
            im[static_cast<std::size_t>(i)] += std::imag(matrix(i, j));
        }
    std::uint64_t state = sample_walk_seed;
    double sum = 0;
    for (int k = 0; k < samples; ++k) {
        // Four products side by side, rows past n being 1: a chain of one would wait on each.
        std::array<double, 4> x{1, 1, 1, 1}, y{};
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); i += 4)
            for (std::size_t l = 0; l < 4; ++l) {
                const double next = x[l] * re[i + l] - y[l] * im[i + l];
                y[l] = x[l] * im[i + l] + y[l] * re[i + l];
                x[l] = next;
            }
        const double x01 = x[0] * x[1] - y[0] * y[1], y01 = x[0] * y[1] + y[0] * x[1];
        const double x23 = x[2] * x[3] - y[2] * y[3], y23 = x[2] * y[3] + y[2] * x[3];
        sum += std::abs(x01 * x23 - y01 * y23) + std::abs(x01 * y23 + y01 * x23);
        const std::size_t j = next_sampled_column(state, static_cast<std::size_t>(n));
        const double twice = 2.0 * signs[j];
        signs[j] = static_cast<signed char>(-signs[j]);
        for (Eigen::Index i = 0; i < n; ++i) {
            const T entry = matrix(i, static_cast<Eigen::Index>(j));
            re[static_cast<std::size_t>(i)] -= twice * std::real(entry);
            im[static_cast<std::size_t>(i)] -= twice * std::imag(entry);
        }
    }
    return sum / samples;
}

enum class SplitWalkOutlook { may_pass, walk_of_absolute_first, unlikely, cannot_pass };

// How far the split walk's bound on split_magnitude_guess may outweigh the promise on the
// geometric floor before a complex matrix's walk is guessed to pass, if at all, only against the
// walk of |A|: I + 0.1 N 2^13-2^16 at 14-18 rows, every may_pass family of the benchmark (Haar,
// Gaussian, scaled, round-off, real parts) below 2^5.
constexpr double geometric_floor_gap = 0x1p8;

// What the split walk's bound can keep. `cannot_pass` where it cannot keep the promise, whatever
// its walk gives: it is at least u 1.05 (4n + 8) S ((2n + 8) for real matrices, split_error), S at
// least `first_term`, the first term's magnitude (first_term_magnitude), and every floor it could
// be weighed against is below a ceiling of perm|A|, the lower of the two of
// permanent_ceilings: the scaling's and the geometric one, known now, and the walk of |A|, taken
// after. The floor |V| - error never passes it: V adds up the terms S does, |V| <= 1.02 S, while
// error >= 12.6 u S > 10 u |V|. Rounded towards running the walk. The ceilings, n^2 moduli, are
// formed only where that term outweighs the geometric floor (`log_floor`, log_geometric_floor),
// itself below them: elsewhere the walk may pass.
// `unlikely`, a guess and not a bound, where that least error outweighs the promise on the
// geometric mean of the geometric floor and the ceiling, and those lie within 2^7 of each other,
// so that perm|A|, between them, is known within that. Entries near a multiple of one value (two
// phases in two halves, phases or moduli spread a little) have terms that outweigh perm|A| well
// within that, and the walk, refused, would only add its time to the extended sum's. A wrong guess
// costs an extended sum where the walk would have done, never accuracy. `ceiling()` gives
// the lower of permanent_ceilings' two, which a caller may have formed already.
// `cannot_pass` too for a real matrix whose signs are of rank one (signs_of_rank_one: nonnegative
// ones), whose terms outweigh perm|A| = |perm A| more than the walk's bound allows: were it
// accepted, its bound E would hold, |perm A| <= |V| + E <= 1.02 S + E, and E <= 10 u F <=
// 10 u |perm A| for the floor F it passed against; so E (1 - 10 u) <= 10.2 u S, where E >=
// 1.05 (2n + 8) u S >= 12.6 u S, and E >= 2^-1000 > 0 where S = 0. So the walk passes only
// where perm|A| / |perm A| exceeds some 1.05 (2n + 8) / 10.2; `unlikely` for a real matrix where
// sign_agreement guesses it below half that (1 + N / 2, where it is 1.0-1.5).
// `walk_of_absolute_first` for a complex matrix where the walk may pass, but only against the walk
// of |A| (the first term's error outweighs 10 u times the geometric floor, where the scaling's
// rarely serves): zeros or spread scales, which leave the geometric floor far below perm|A|. The
// extended sum's vector walks, which form every term in double precision and keep those their
// budget allows, then cost little more than the walk where it would pass and far less than the
// walk and the extended sum after it where it would not: their budget from the walk of |A|, which
// would follow the walk anyway. A guess, from kept_share_order rows, where the first term passes
// on the geometric floor but the walk's bound on split_magnitude_guess outweighs the promise on
// it geometric_floor_gap times: there, too, only the walk of |A| could serve.
template <typename T, typename Ceiling>
SplitWalkOutlook split_walk_outlook(const MatrixView<T>& matrix, double first_term,
                                    double log_floor, const Ceiling& ceiling) {
    if constexpr (!Scalar<T>::complex)
        if (signs_of_rank_one(matrix)) return SplitWalkOutlook::cannot_pass;
    const double per_term = split_term_factor<T>(static_cast<std::size_t>(matrix.rows()));
    const double error = rounded_down(bound_slack * per_term * first_term, 2);
    if (!(error > 0)) return SplitWalkOutlook::may_pass;
    if (log_floor > -HUGE_VAL && std::log(error) <= std::log(promised_error) + log_floor -
                                                        0x1p-30 * (1 + std::abs(log_floor))) {
        if constexpr (Scalar<T>::complex)
            if (matrix.rows() >= static_cast<Eigen::Index>(kept_share_order) &&
                std::log(bound_slack * per_term * split_magnitude_guess(matrix)) >
                    std::log(geometric_floor_gap * promised_error) + log_floor)
                return SplitWalkOutlook::walk_of_absolute_first;
        return SplitWalkOutlook::may_pass;
    }
    if constexpr (!Scalar<T>::complex) {
        const double agreement = sign_agreement(matrix);
        // Stage 1 needs perm|A| / |perm A| above bound_slack per_term / (1.02 promised_error).
        if (agreement > 0 && 1 / agreement < 0.5 * bound_slack * per_term / (1.02 * promised_error))
            return SplitWalkOutlook::unlikely;
    }
    const double least_ceiling = ceiling();
    if (error > promised_error * least_ceiling * (1 + 0x1p-40))
        return SplitWalkOutlook::cannot_pass;
    const SplitWalkOutlook on_walk_floor =
        Scalar<T>::complex ? SplitWalkOutlook::walk_of_absolute_first : SplitWalkOutlook::may_pass;
    if (!(log_floor > -HUGE_VAL)) return on_walk_floor;
    const double log_ceiling = std::log(least_ceiling);
    if (!(log_ceiling - log_floor <= 7 * std::numbers::ln2)) return on_walk_floor;
    return std::log(bound_slack * per_term * first_term) >
                   std::log(promised_error) + 0.5 * (log_floor + log_ceiling)
               ? SplitWalkOutlook::unlikely
               : SplitWalkOutlook::may_pass;
}
template <typename T>
SplitWalkOutlook split_walk_outlook(const MatrixView<T>& matrix, double first_term,
                                    double log_floor) {
    return split_walk_outlook(matrix, first_term, log_floor,
                              [&] { return permanent_ceilings(matrix).lowest(); });
}

// Whether the split walk of a complex matrix, where its outlook was walk_of_absolute_first, is
// likely to pass against `walk_floor`, the walk of |A|: its bound on the guessed magnitude
// (split_magnitude_guess) within the promise. Where that guess passes by less than
// sampled_guess_margin, from kept_share_order rows, and the geometric floor (`log_floor`) is not 0
// (no zero entry: rows led by one entry, as I + 0.1 N's, which that guess underrates 2^2 times),
// the sampled guess (sampled_split_magnitude) must pass too, taken sampled_shortfall times: its few
// hundred terms miss the rarer large ones (on I + 0.1 N, 2^-0.7-2^-0.1 of S at 14-18 rows). On
// zeros (bands, 35 % nonzero, circuits, meshes) the row-norm guess lies within 2^-1.4-2^1.7 of S,
// and the sample would only add its cost, some 4 % of "glynn"'s. A guess: a wrong one costs time,
// not accuracy.
constexpr double sampled_guess_margin = 4;
constexpr double sampled_shortfall = 2;
template <typename T>
bool split_walk_likely(const MatrixView<T>& matrix, double walk_floor,
                       double log_floor = -HUGE_VAL) {
    const double per_term = split_term_factor<T>(static_cast<std::size_t>(matrix.rows()));
    const double need = promised_error * walk_floor / (bound_slack * per_term);
    const double guess = split_magnitude_guess(matrix);
    if (!(guess <= need)) return false;
    if (log_floor > -HUGE_VAL && sampled_guess_margin * guess > need &&
        matrix.rows() >= static_cast<Eigen::Index>(kept_share_order))
        return sampled_shortfall * sampled_split_magnitude(matrix) <= need;
    return true;
}

// Bound on |perm A - perm A'| where A' = A - Delta and `dropped`[k] >= D_k = sum_j |Delta_kj|
// (permanent_split.h). Glynn's formula writes either as 2^-(n-1) times a sum over 2^(n-1) sign
// vectors d of prod_j d_j prod_k r_k(d), r_k(d) = sum_j d_j a_kj; A's row sums and A''s differ by
// sum_j d_j Delta_kj, at most D_k, and |r_k| <= R_k. Expanding prod_k (r'_k + e_k) - prod_k r'_k
// over the rows that take e_k, each product is at most prod R_k with R_k turned into D_k there:
// |prod r_k - prod r'_k| <= prod_k (R_k + D_k) - prod_k R_k for every d, and so for the average.
// Computed as prod R_k times prod_k (1 + x_k) - 1, x_k = D_k / R_k, which the recurrence
// E += x_k (1 + E) forms from positive terms, each step within 3u; the bound grows with R_k, so
// rounded-up row sums keep it a bound.
template <typename T>
double dropped_error(const MatrixView<T>& matrix, const std::vector<double>& dropped) {
    if (std::all_of(dropped.begin(), dropped.end(), [](double d) { return d == 0; })) return 0;
    double rows = 1, relative = 0;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        const double sum = absolute_row_sum(matrix, i);
        rows *= sum;
        const double d = dropped[static_cast<std::size_t>(i)];
        if (d > 0) relative += d / sum * (1 + relative);
    }
    return relative == 0 ? 0 : 1.01 * rows * relative;
}

// A floor of perm|A| from the split walk of |A|, whose terms cancel far less than A's: its value
// less its bound and the bound of what its split dropped, each |a|'s rounding (an ulp at most,
// 2u: (1 + 2u)^-n >= 1 - 2nu of perm|A|) taken off, and the difference and product rounded down.
template <typename T>
double absolute_floor(const MatrixView<T>& matrix, std::size_t tasks) {
    const RowMatrix<double> absolute = matrix.cwiseAbs();
    const MatrixView<double> view(absolute);
    RowMatrix<double> high, low;
    const double dropped = dropped_error(view, split_rows(view, high, low));
    const auto [value, magnitude, rounding] = glynn_split_threaded<double>(high, low, tasks);
    const double n = static_cast<double>(matrix.rows());
    return rounded_down(
        (value - split_error<double>(matrix.rows(), value, magnitude, rounding, dropped)) *
            (1 - 2 * n * unit_roundoff),
        2);
}

// Whether `error`, a bound on how far a permanent `value` of `matrix` can be off, keeps the
// promise: error <= 10 2^-53 perm|A|, with perm|A| >= |perm A| >= |value| - error, or, where
// that floor is too low, the floor log_geometric_floor gives, or else, where that is still too
// low and `walk_tasks` is not 0, the split walk of |A| on that many tasks, whose floor goes to
// `walk_floor` where it is not null. `log_floor`, unless NaN,
// is log_geometric_floor(matrix), formed already. Each comparison rounds
// towards refusing: 10 2^-53 is exact, and the side that must be larger is rounded down past its
// roundings (|value|, a hypot, counts two; its difference and product one each). In logarithms,
// the sides are within an ulp (log) and half an ulp (the sum) of theirs, and the slack
// 4u (|log error| + |log limit| + |log floor|) holds both and the rounding of the left side.
template <typename T>
bool within_promise(const MatrixView<T>& matrix, T value, double error, std::size_t walk_tasks = 0,
                    double log_floor = std::nan(""), double* walk_floor = nullptr) {
    if (!std::isfinite(error) || !std::isfinite(std::abs(value))) return false;
    const double limit = promised_error * unit_roundoff;
    if (error <= rounded_down(limit * (std::abs(value) - error), 4)) return true;
    if (std::isnan(log_floor)) log_floor = log_geometric_floor(matrix);
    if (log_floor > -HUGE_VAL) {
        const double log_error = std::log(error), log_limit = std::log(limit);
        const double slack =
            4 * unit_roundoff * (std::abs(log_error) + std::abs(log_limit) + std::abs(log_floor));
        if (log_error + slack <= log_limit + log_floor) return true;
    }
    if (walk_tasks == 0) return false;
    const double floor = absolute_floor(matrix, walk_tasks);
    if (walk_floor != nullptr) *walk_floor = floor;
    return error <= rounded_down(limit * floor, 1);
}

// The terms' own part of extended_error, known before the walk: 8 n^2 u^2 S for the terms, and
// u times their first-order corrections' sum, at most 4 n u S (3.5 u of a product a complex row,
// 2 u a real one), for the roundings of the additions those corrections go into (TermSum); S's
// plain sum taken as rounded down by 2^-6 at most.
inline double extended_term_error(std::size_t n, double magnitude) {
    const double nd = static_cast<double>(n);
    return unit_roundoff * unit_roundoff * (8 * nd * nd + 4 * nd) * bound_slack * magnitude;
}

// Bound on the error of the extended-precision sum of a split matrix (permanent_extended.h), from
// the magnitude S of its terms: a term of exact row sums comes out within 4 n^2 u^2 of its
// magnitude (twice that here); the sum adds the terms with TwoSum, exact but for the plain
// additions to its error parts, which the walk bounds as it goes (`rounding`, in units of u:
// TermSum, then ChunkedSum for the chunks' joins); it rounds once at the end. `dropped` bounds
// |perm A - perm A'| (dropped_error).
template <typename T>
double extended_error(std::size_t n, T value, double magnitude, double rounding, double dropped) {
    return unit_roundoff * (std::abs(value) + bound_slack * rounding) +
           extended_term_error(n, magnitude) + dropped + 0x1p-1000;
}

// The weight the extended sum gives a term it may keep in double precision: an upper bound of its
// modulus that costs no square root. For x >= y >= 0, sqrt(x^2 + y^2) <= x + (sqrt 2 - 1) y: the
// left side is convex in y and equal to the right at y = 0 and y = x. With the slope rounded up
// and the product and sum rounded once each, the weight is at least (1 - u)^2 times that, and
// at most |re| + |im|: some 1.00-1.08 |z| where |re| + |im| is 1.00-1.41 |z|.
constexpr double modulus_slope = 0x1.a827999fcef33p-2;  // sqrt 2 - 1, rounded up
// From x = |re| and y = |im|, of doubles or lane by lane of GCC vectors (by reference only).
template <typename V>
[[gnu::always_inline]] inline void modulus_weight_of_parts(V& weight, const V& x, const V& y) {
    const V larger = x > y ? x : y, smaller = x > y ? y : x;
    weight = larger + modulus_slope * smaller;
}
inline double modulus_weight(double re, double im) {
    double weight;
    modulus_weight_of_parts(weight, std::abs(re), std::abs(im));
    return weight;
}

// A term the extended sum kept in double precision (permanent_extended.h) is within
// kept_term_factor u of its computed modulus. It is the product of n row sums of A', each rounded
// once from exact halves (within u of itself), by n - 1 complex multiplications, each part formed
// as one product rounded and a fused step, pinned where the first passes form them
// (complex_multiply<true>, or the same steps lane by lane): within (2 + u) u of the product's
// modulus. So a term is within (1 + u)^n (1 + (2 + u) u)^(n-1) - 1, to first order
// (3n - 2) u, of its modulus ((2n - 1) u for reals, each product rounding once), and that modulus
// within as much of the computed one. The sum adds the kept terms of four groups plainly, in
// pairs and then the pairs, before its TwoSum: each of those two roundings is within u of the
// modulus of what it adds, part by part, so within u of the sum of the terms' moduli (1 + u as
// much at the second). In all, to first order, 3n u ((2n + 1) u real); the second-order terms,
// some (3n u)^2 / 2 relative, lie far below the 0.01 n u that 3.01 n u ((2n + 2) u real) leaves
// over.
template <typename T>
constexpr double kept_term_factor(std::size_t n) {
    const double nd = static_cast<double>(n);
    return Scalar<T>::complex ? 3.01 * nd : 2 * nd + 2;
}

// The factor on `small`, the plain sum of the kept terms' weights (modulus_weight), that covers
// their moduli: a plain sum of N nonnegative values rounds it down by less than N u, 2^-6 for every
// order (fewer than 2^17 additions within a chunk, one a chunk over at most 2^46 chunks), and each
// weight lies at most 2 u below the bound of its modulus.
constexpr double kept_weight_factor = 1.02;

// Bound on the error of the terms the extended sum kept in double precision, from `small`, the sum
// of their weights (kept_term_factor, kept_weight_factor); TwoSum's roundings on adding them are in
// the extended sum's own `rounding`.
template <typename T>
double small_term_error(std::size_t n, double small) {
    return unit_roundoff * kept_weight_factor * kept_term_factor<T>(n) * small;
}

// The budget of the terms the extended sum may keep in double precision, in their weights
// (ExtendedGlynn), where its terms outweigh perm|A| by far: their error (small_term_error) and
// what the split dropped, `dropped`, are to stay within kept_share u F, F `estimate`. The rest of
// the bound is u |V| and second-order parts, far below u perm|A|. So where F is a floor of
// perm|A|, the value passes: against |V| - bound where |V| >= F (8.5 u |V| + u |V|), else against
// F (9.5 u F), half a u to spare. Where F is a ceiling, too high, and the value is refused, the
// sum runs again with every term extended. kept_share is that 8.5: the promise less u |V| and the
// half u.
constexpr double kept_share = promised_error - 1 - 0.5;
template <typename T>
double small_term_budget(std::size_t n, double estimate, double dropped) {
    const double per_term = kept_weight_factor * kept_term_factor<T>(n);
    return std::max(kept_share * estimate - dropped / unit_roundoff, 0.0) / per_term;
}

// The scaling's floor of perm|A'| (PermanentScaling::floor_exponent): the product of a
// permutation's entries, 2^floor_exponent, which no cancellation lowers; 0 where it gives none.
inline double scaling_floor(const PermanentScaling& scaling) {
    return scaling.floor_exponent == LONG_MIN ? 0
                                              : scale_by_power_of_two(1.0, scaling.floor_exponent);
}

// Whether `error` keeps the promise against `floor`, a floor of perm|A| known beforehand: the
// scaling's (scaling_floor), which no cancellation lowers, or the walk of |A| (absolute_floor).
// The product rounds once, towards refusing.
inline bool within_floor(double error, double floor) {
    return error <= rounded_down(promised_error * unit_roundoff * floor, 1);
}

}  // namespace Permanents
