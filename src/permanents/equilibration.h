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
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "permanents/permanent_split.h"
#include "runtime/matrix.h"

// Powers of two that bring every row and column of a matrix to one scale before a permanent's
// sums mix them. Glynn's and Ryser's row sums add entries of all the columns, so a column a few
// orders of magnitude above the others leaves the others' digits in its rounding; Gurvits'
// estimator mixes them the same way. perm(D1 A D2) = prod D1 prod D2 perm A, and multiplying by
// a power of two is exact, so nothing is lost by scaling, and the scale is carried apart as an
// exponent: the result is inf or 0 only where the permanent itself is beyond the range.
//
// As LAPACK's xGEEQU: each row by the power of two that puts its largest entry in [1, 2), then
// each column likewise, which leaves every row's largest in [1, 2) too; entries whose scaled value
// falls below the normal range round as any subnormal does, which only happens to entries 2^-1022
// times smaller than both their row's and their column's largest.
namespace Permanents {

// floor(log2 |x|) for the larger part of x, or INT_MIN for 0; non-finite values give INT_MAX.
// Read from the bits, where a NaN in either part has the largest pattern.
template <typename T>
int magnitude_exponent(const T& x) {
    double m = 0;
    if constexpr (std::is_arithmetic_v<T>) {
        m = std::abs(static_cast<double>(x));
    } else {
        // The larger bit pattern of two non-negative doubles is the larger value, NaN above inf.
        const std::uint64_t re =
            std::bit_cast<std::uint64_t>(std::abs(static_cast<double>(x.real())));
        const std::uint64_t im =
            std::bit_cast<std::uint64_t>(std::abs(static_cast<double>(x.imag())));
        m = std::bit_cast<double>(std::max(re, im));
    }
    const int biased = static_cast<int>(std::bit_cast<std::uint64_t>(m) >> 52);
    if (biased == 0x7ff) return INT_MAX;
    if (biased != 0) return biased - 1023;
    return m == 0 ? INT_MIN : std::ilogb(m);
}

// The exponents that scale row i by 2^rows[i] and column j by 2^columns[j]. All 0 when an entry
// is not finite, whose NaN or inf the unscaled sums then carry to the result as before.
struct Equilibration {
    std::vector<int> rows, columns;

    // log2 of the factor that takes the permanent of the scaled matrix back to the original's,
    // with the rows `skip` (an index, or -1 for none) left out, as a sub-permanent leaves one.
    long exponent(long skip = -1) const {
        long e = 0;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (static_cast<long>(i) != skip) e -= rows[i];
        for (int c : columns) e -= c;
        return e;
    }
    bool identity() const {
        return std::all_of(rows.begin(), rows.end(), [](int e) { return e == 0; }) &&
               std::all_of(columns.begin(), columns.end(), [](int e) { return e == 0; });
    }
};

// The exponents of `equilibrate` into rows[0, a.rows()) and columns[0, a.cols()) that the caller
// keeps; false, with all of them 0, when an entry is not finite.
template <typename T>
bool equilibrate_into(const MatrixView<T>& a, int* rows, int* columns) {
    const auto m = a.rows(), n = a.cols();
    // Exponents in integers, so that no scaled intermediate can overflow or underflow.
    for (Eigen::Index i = 0; i < m; ++i) {
        int top = INT_MIN;
        for (Eigen::Index j = 0; j < n; ++j) top = std::max(top, magnitude_exponent(a(i, j)));
        if (top == INT_MAX) {
            std::fill(rows, rows + m, 0);
            std::fill(columns, columns + n, 0);
            return false;
        }
        rows[i] = top == INT_MIN ? 0 : -top;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        int top = INT_MIN;
        for (Eigen::Index i = 0; i < m; ++i) {
            const int e = magnitude_exponent(a(i, j));
            if (e != INT_MIN) top = std::max(top, e + rows[i]);
        }
        columns[j] = top == INT_MIN ? 0 : -top;
    }
    return true;
}

template <typename T>
Equilibration equilibrate(const MatrixView<T>& a) {
    Equilibration out{std::vector<int>(static_cast<std::size_t>(a.rows())),
                      std::vector<int>(static_cast<std::size_t>(a.cols()))};
    equilibrate_into(a, out.rows.data(), out.columns.data());
    return out;
}

// x 2^e, both parts of a complex value. One multiplication by 2^e where 2^e is a normal number,
// rounded once as ldexp rounds.
template <typename T>
T scale_by_power_of_two(const T& x, long e) {
    using Real = decltype(std::real(x));
    using Limits = std::numeric_limits<Real>;
    if (e >= Limits::min_exponent - 1 && e <= Limits::max_exponent - 1) {
        using Bits = std::conditional_t<sizeof(Real) == 8, std::uint64_t, std::uint32_t>;
        const Real factor = std::bit_cast<Real>(static_cast<Bits>(e + Limits::max_exponent - 1)
                                                << (Limits::digits - 1));
        return x * factor;
    }
    const int clamped = static_cast<int>(std::clamp<long>(e, -100000, 100000));
    if constexpr (std::is_arithmetic_v<T>)
        return std::ldexp(x, clamped);
    else
        return T(std::ldexp(x.real(), clamped), std::ldexp(x.imag(), clamped));
}

// `a` with row i times 2^rows[i] and column j times 2^columns[j], row after row into `out`.
template <typename T>
void scaled_into(const MatrixView<T>& a, const int* rows, const int* columns, T* out) {
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            out[i * a.cols() + j] = scale_by_power_of_two(a(i, j), rows[i] + columns[j]);
}

// `a` with row i times 2^rows[i] and column j times 2^columns[j].
template <typename T>
RowMatrix<T> scaled(const MatrixView<T>& a, const Equilibration& scale) {
    RowMatrix<T> out(a.rows(), a.cols());
    scaled_into(a, scale.rows.data(), scale.columns.data(), out.data());
    return out;
}

namespace packed {

// Unaligned vectors in and out of memory, as the permanent kernels move them; vectors pass by
// reference only, since by value they would take the calling convention of the baseline.
template <typename V>
[[gnu::always_inline]] inline void load(V& v, const void* p) {
    std::memcpy(&v, p, sizeof(V));
}
template <typename V>
[[gnu::always_inline]] inline void store(void* p, const V& v) {
    std::memcpy(p, &v, sizeof(V));
}

// v with lane l swapped for lane l ^ Step.
template <int Step, typename I, std::size_t... L>
[[gnu::always_inline]] inline void swap_lanes(I& v, std::index_sequence<L...>) {
    v = __builtin_shufflevector(v, v, (static_cast<int>(L) ^ Step)...);
}

// The largest lane of v, in every lane.
template <int N, int Step = N / 2, typename I>
[[gnu::always_inline]] inline void spread_largest(I& v) {
    if constexpr (Step > 0) {
        I w = v;
        swap_lanes<Step>(w, std::make_index_sequence<N>{});
        v = v > w ? v : w;
        spread_largest<N, Step / 2>(v);
    }
}

// The two row loops of equilibrate_packed in vectors of VB bytes, and the bits they work on.
template <int VB, typename Real, typename T>
struct PackedRows {
    using Bits = std::conditional_t<sizeof(Real) == 8, std::int64_t, std::int32_t>;
    using Limits = std::numeric_limits<Real>;
    typedef Real V __attribute__((vector_size(VB)));
    typedef Bits I __attribute__((vector_size(VB)));
    static constexpr int N = VB / static_cast<int>(sizeof(Real));
    static constexpr int parts = std::is_arithmetic_v<T> ? 1 : 2;
    static constexpr int mantissa = Limits::digits - 1;
    static constexpr int bias = Limits::max_exponent - 1;
    static constexpr Bits magnitude = std::numeric_limits<Bits>::max();
    static constexpr Bits exponent_bits = std::bit_cast<Bits>(Limits::infinity());
    // The bits of 2^-e from those of 2^e, (e + bias) << mantissa: 2 bias << mantissa less them.
    static constexpr Bits reciprocal = Bits{2 * bias} << mantissa;

    // In vectors of VB bytes, at most a row's parts: whether it wrote the scaled
    // copy, or false where an exponent lies beyond its exact range. Each row is read in whole
    // vectors, the last one overlapping the one before it, which neither the maxima nor the copy
    // mind. The range is checked once at the end: a copy made with factors beyond it is made again
    // entrywise.
    [[gnu::always_inline]] static inline bool rows_of(const Real* x, int m, int n, int* rows,
                                                      int* columns, Real* y) {
        const int width = parts * n;
        const int full = width / N * N, last = width - N;
        const bool overlap = full != width;

        // Rows, and the columns' largest entries in the rows scaled, in one pass: the largest
        // magnitude's bit pattern is the largest pattern, NaN's above inf's. A largest entry of 0
        // or subnormal gives an exponent of bias, one in the top binade or not finite one below 1 -
        // bias: beyond the normal powers of two. The columns past the whole vectors stay in a
        // register: a store overlapping the one before it would stall the next row's load.
        alignas(64) Bits column_factor[2 * 64];
        I top, b, c, tail{};
        int low_row = INT_MAX, high_row = INT_MIN;
        for (int i = 0; i < m; ++i) {
            const Real* row = x + i * width;
            load(top, row + last);
            top &= magnitude;
            for (int k = 0; k < last; k += N) {
                load(b, row + k);
                b &= magnitude;
                top = b > top ? b : top;
            }
            spread_largest<N>(top);
            const I factor_bits = reciprocal - (top & exponent_bits);
            rows[i] = static_cast<int>(factor_bits[0] >> mantissa) - bias;
            low_row = std::min(low_row, rows[i]);
            high_row = std::max(high_row, rows[i]);
            // Exact products, below 2 in magnitude.
            const V factor = (V)factor_bits;
            for (int k = 0; k < full; k += N) {
                load(b, row + k);
                b = (I)((V)(b & magnitude) * factor);
                if (i != 0) {
                    load(c, column_factor + k);
                    b = b > c ? b : c;
                }
                store(column_factor + k, b);
            }
            if (overlap) {
                load(b, row + last);
                b = (I)((V)(b & magnitude) * factor);
                tail = b > tail ? b : tail;
            }
        }
        // Their factors, shared by the parts of an entry, in place of the maxima; the tail's are
        // those already there where the two overlap.
        const auto to_factor = [](I& v) {
            if constexpr (parts == 2) {
                I other = v;
                swap_lanes<1>(other, std::make_index_sequence<N>{});
                v = v > other ? v : other;
            }
            v = reciprocal - (v & exponent_bits);
        };
        for (int k = 0; k < full; k += N) {
            load(b, column_factor + k);
            to_factor(b);
            store(column_factor + k, b);
        }
        if (overlap) to_factor(tail);
        int high_column = INT_MIN;
        for (int j = 0; j < n; ++j) {
            const Bits bits = parts * j < full ? column_factor[parts * j] : tail[parts * j - last];
            columns[j] = static_cast<int>(bits >> mantissa) - bias;
            high_column = std::max(high_column, columns[j]);
        }
        V entries, factors;
        for (int i = 0; i < m; ++i) {
            const Real* row = x + i * width;
            Real* to = y + i * width;
            const V factor =
                V{} + std::bit_cast<Real>(static_cast<Bits>(rows[i] + bias) << mantissa);
            for (int k = 0; k < full; k += N) {
                load(entries, row + k);
                load(factors, column_factor + k);
                entries *= factor * factors;
                store(to + k, entries);
            }
            if (overlap) {
                load(entries, row + last);
                entries *= factor * (V)tail;
                store(to + last, entries);
            }
        }
        // Columns are scaled up only, and a largest entry subnormal once its row is scaled may have
        // been rounded up a binade; every 2^(rows[i] + columns[j]) must be a normal number, the
        // product of two exact factors.
        return low_row > -bias && high_row < bias && high_column < bias - 1 &&
               high_row + high_column <= bias;
    }

    // rows_of for rows of C vectors, the columns' maxima and factors held in registers.
    // Vector c starts at c N, the last at width - N.
    template <int C>
    [[gnu::always_inline]] static inline bool short_rows(const Real* x, int m, int n, int* rows,
                                                         int* columns, Real* y) {
        const int width = parts * n;
        int at[C];
        for (int c = 0; c < C; ++c) at[c] = c + 1 < C ? c * N : width - N;

        I column_top[C] = {}, entries[C], b;
        int low_row = INT_MAX, high_row = INT_MIN;
        for (int i = 0; i < m; ++i) {
            I top{};
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                load(entries[c], x + i * width + at[c]);
                entries[c] &= magnitude;
                top = entries[c] > top ? entries[c] : top;
            }
            spread_largest<N>(top);
            b = reciprocal - (top & exponent_bits);
            rows[i] = static_cast<int>(b[0] >> mantissa) - bias;
            low_row = std::min(low_row, rows[i]);
            high_row = std::max(high_row, rows[i]);
            const V factor = (V)b;
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                b = (I)((V)entries[c] * factor);
                column_top[c] = b > column_top[c] ? b : column_top[c];
            }
        }
        V column_factor[C];
        alignas(64) Bits factor_bits[2 * 64];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            b = column_top[c];
            if constexpr (parts == 2) {
                I other = b;
                swap_lanes<1>(other, std::make_index_sequence<N>{});
                b = b > other ? b : other;
            }
            b = reciprocal - (b & exponent_bits);
            column_factor[c] = (V)b;
            store(factor_bits + at[c], b);
        }
        int high_column = INT_MIN;
        for (int j = 0; j < n; ++j) {
            columns[j] = static_cast<int>(factor_bits[parts * j] >> mantissa) - bias;
            high_column = std::max(high_column, columns[j]);
        }
        V values;
        for (int i = 0; i < m; ++i) {
            const V factor =
                V{} + std::bit_cast<Real>(static_cast<Bits>(rows[i] + bias) << mantissa);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                load(values, x + i * width + at[c]);
                values *= factor * column_factor[c];
                store(y + i * width + at[c], values);
            }
        }
        return low_row > -bias && high_row < bias && high_column < bias - 1 &&
               high_row + high_column <= bias;
    }
};

// The rows in vectors of VB bytes: in registers where they are up to 4 vectors long.
template <int VB, typename Real, typename T>
[[gnu::always_inline]] inline bool equilibrate_vectors(const Real* x, int m, int n, int* rows,
                                                       int* columns, Real* y) {
    constexpr int parts = std::is_arithmetic_v<T> ? 1 : 2;
    switch ((parts * n * static_cast<int>(sizeof(Real)) + VB - 1) / VB) {
        case 1:
            return PackedRows<VB, Real, T>::template short_rows<1>(x, m, n, rows, columns, y);
        case 2:
            return PackedRows<VB, Real, T>::template short_rows<2>(x, m, n, rows, columns, y);
        case 3:
            return PackedRows<VB, Real, T>::template short_rows<3>(x, m, n, rows, columns, y);
        case 4:
            return PackedRows<VB, Real, T>::template short_rows<4>(x, m, n, rows, columns, y);
        default:
            return PackedRows<VB, Real, T>::rows_of(x, m, n, rows, columns, y);
    }
}

}  // namespace packed

// The exponents of `equilibrate` for the m x n matrix `a` packed row after row, and the scaled
// matrix into `out`: returns whether it wrote it, which it does not where an entry is not finite
// (the exponents are then 0) and may not where they are all 0. A sampler equilibrates each of its
// many small sub-permanents' matrices, so two passes run over the entries' parts and bits in
// vectors of up to Bytes bytes, compiled for the caller's instruction set. Where an exponent is
// beyond these loops' exact range (an entry near the ends of the range, a row or column of
// subnormals), or n > 64, the entrywise functions above serve.
template <int Bytes, typename T>
[[gnu::always_inline]] inline bool equilibrate_packed(const T* a, int m, int n, int* rows,
                                                      int* columns, T* out) {
    using Real = decltype(std::real(*a));
    constexpr int parts = std::is_arithmetic_v<T> ? 1 : 2;
    const int width_bytes = parts * n * static_cast<int>(sizeof(Real));
    // The parts of a complex value as two reals, which std::complex allows.
    const Real* x = reinterpret_cast<const Real*>(a);
    Real* y = reinterpret_cast<Real*>(out);
    if (m > 0 && n <= 64 && width_bytes >= 16) {
        if (Bytes >= 64 && width_bytes >= 64) {
            if (packed::equilibrate_vectors<(Bytes >= 64 ? 64 : 16), Real, T>(x, m, n, rows,
                                                                              columns, y))
                return true;
        } else if (Bytes >= 32 && width_bytes >= 32) {
            if (packed::equilibrate_vectors<(Bytes >= 32 ? 32 : 16), Real, T>(x, m, n, rows,
                                                                              columns, y))
                return true;
        } else if (packed::equilibrate_vectors<16, Real, T>(x, m, n, rows, columns, y)) {
            return true;
        }
    }
    const MatrixView<T> view = Eigen::Map<const RowMatrix<T>>(a, m, n);
    if (!equilibrate_into(view, rows, columns)) return false;
    if (std::all_of(rows, rows + m, [](int e) { return e == 0; }) &&
        std::all_of(columns, columns + n, [](int e) { return e == 0; }))
        return false;
    scaled_into(view, rows, columns, out);
    return true;
}

// Scales the rows and columns of `a`, already equilibrated, by powers of two towards equal sums
// of magnitudes (max(|re|, |im|)), as a few rounds of Sinkhorn's scaling would; returns log2 of
// the factor back to the permanent of `a` as it was. The largest entries decide equilibration, and
// a row that a column far above the others normalised can leave the columns' other entries of
// very different sizes: Glynn's sums stay as exact, but their terms' magnitudes, which decide the
// check, grow with the columns' imbalance (4.6 times at n = 8 with columns 4^j apart). Row scales
// leave that ratio as it is.
template <typename T>
long balance(RowMatrix<T>& a) {
    constexpr int rounds = 3;
    const Eigen::Index n = a.rows();
    // 2^-round(log2 sum), or 0 to leave a line of zeros as it is; within the normal powers of
    // two, so that the factors below are finite.
    const auto exponent_of = [](double sum) {
        if (!(sum > 0) || !std::isfinite(sum)) return 0;
        int e = 0;
        const double fraction = std::frexp(sum, &e);
        return std::min(fraction < 0.7071067811865476 ? 1 - e : -e, 1000);
    };
    long total = 0;
    std::array<int, 64> rows, columns;
    for (int round = 0; round < rounds; ++round) {
        bool changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            double sum = 0;
            for (Eigen::Index j = 0; j < n; ++j) sum += Permanents::largest_part(a(i, j));
            rows[static_cast<std::size_t>(i)] = exponent_of(sum);
            changed = changed || rows[static_cast<std::size_t>(i)] != 0;
        }
        std::array<double, 64> row_factors;
        for (Eigen::Index i = 0; i < n; ++i)
            row_factors[static_cast<std::size_t>(i)] =
                Permanents::scale_by_power_of_two(1.0, rows[static_cast<std::size_t>(i)]);
        for (Eigen::Index j = 0; j < n; ++j) {
            double sum = 0;
            for (Eigen::Index i = 0; i < n; ++i)
                sum += Permanents::largest_part(a(i, j)) * row_factors[static_cast<std::size_t>(i)];
            columns[static_cast<std::size_t>(j)] = exponent_of(sum);
            changed = changed || columns[static_cast<std::size_t>(j)] != 0;
        }
        if (!changed) break;
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j)
                a(i, j) = Permanents::scale_by_power_of_two(
                    a(i, j),
                    rows[static_cast<std::size_t>(i)] + columns[static_cast<std::size_t>(j)]);
        for (Eigen::Index k = 0; k < n; ++k)
            total -= rows[static_cast<std::size_t>(k)] + columns[static_cast<std::size_t>(k)];
    }
    return total;
}

// Whether the nonzero entries of a square matrix hold a permutation (Kuhn's augmenting paths):
// where none does, every term of the permanent is 0 and so is the permanent, which the stages'
// bounds, relative to perm|A| = 0, could only reach in big integers.
template <typename T>
bool has_perfect_matching(const MatrixView<T>& matrix) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    std::array<int, 64> column_row;
    std::array<char, 64> seen;
    column_row.fill(-1);
    const auto augment = [&](auto&& self, std::size_t row) -> bool {
        for (std::size_t j = 0; j < n; ++j) {
            if (seen[j] ||
                matrix(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(j)) == T(0))
                continue;
            seen[j] = 1;
            if (column_row[j] < 0 || self(self, static_cast<std::size_t>(column_row[j]))) {
                column_row[j] = static_cast<int>(row);
                return true;
            }
        }
        return false;
    };
    for (std::size_t i = 0; i < n; ++i) {
        seen.fill(0);
        if (!augment(augment, i)) return false;
    }
    return true;
}

}  // namespace Permanents
