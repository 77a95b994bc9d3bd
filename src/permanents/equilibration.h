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
#include <memory>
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
// exponent: the result is inf or 0 only where the permanent lies beyond the range or within the
// promised error of its ends (DERIVATIONS.md, "The one rounding at the end").
//
// As LAPACK's xGEEQU: each row by the power of two that puts its largest entry in [1, 2), then
// each column likewise, which leaves every row's largest in [1, 2) too; entries whose scaled value
// falls below the normal range round as any subnormal does, which only happens to entries 2^-1022
// times smaller than both their row's and their column's largest.
namespace Permanents {

// floor(log2 |x|) for the larger part of x, or INT_MIN for 0; non-finite values give INT_MAX.
// Read from the bits, where a NaN in either part has the largest pattern.
template <typename T>
int largest_part_exponent(const T& x) {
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

// A scaled entry whose largest part reaches 2^-permutation_gap counts as large: where the large
// entries of a square matrix hold a permutation, its product, 2^(-permutation_gap n) or more, is
// a floor of perm|A| that shows the scaling good enough for a permanent (DERIVATIONS.md,
// "Scaling").
constexpr int permutation_gap = 4;
// 2^-permutation_gap.
constexpr double least_large = 1.0 / (std::uint64_t{1} << permutation_gap);

// Whether a matrix of order n with at most `small` entries below 2^-permutation_gap holds a
// permutation of large ones, by counting alone: a set of s columns whose large entries lie in
// fewer than s rows leaves n - s + 1 rows whose entries there are all small, s (n - s + 1) >= n.
inline bool few_small(long small, long n) {
    return small < n;
}

// The exponents of `equilibrate` into rows[0, a.rows()) and columns[0, a.cols()) that the caller
// keeps; false, with all of them 0, when an entry is not finite. Where `small` is given, it
// receives the number of entries whose largest part the scaling takes below 2^-permutation_gap.
template <typename T>
bool equilibrate_into(const MatrixView<T>& a, int* rows, int* columns, long* small = nullptr) {
    const auto m = a.rows(), n = a.cols();
    // Exponents in integers, so that no scaled intermediate can overflow or underflow; up to 64
    // rows and columns read once, 0 taken far below every other exponent.
    if (m <= 64 && n <= 64) {
        constexpr int zero = -(1 << 20);
        std::array<int, 64 * 64> e;
        std::array<int, 64> top_of;
        std::fill(top_of.begin(), top_of.begin() + n, zero);
        for (Eigen::Index i = 0; i < m; ++i) {
            int top = zero;
            int* row = e.data() + i * n;
            for (Eigen::Index j = 0; j < n; ++j) {
                const int x = largest_part_exponent(a(i, j));
                row[j] = x == INT_MIN ? zero : x;
                top = std::max(top, row[j]);
            }
            if (top == INT_MAX) {
                std::fill(rows, rows + m, 0);
                std::fill(columns, columns + n, 0);
                return false;
            }
            rows[i] = top == zero ? 0 : -top;
            for (Eigen::Index j = 0; j < n; ++j)
                top_of[static_cast<std::size_t>(j)] =
                    std::max(top_of[static_cast<std::size_t>(j)], row[j] + rows[i]);
        }
        for (Eigen::Index j = 0; j < n; ++j)
            columns[j] = top_of[static_cast<std::size_t>(j)] < zero / 2
                             ? 0
                             : -top_of[static_cast<std::size_t>(j)];
        if (small != nullptr) {
            long count = 0;
            for (Eigen::Index i = 0; i < m; ++i)
                for (Eigen::Index j = 0; j < n; ++j)
                    count += e[static_cast<std::size_t>(i * n + j)] + rows[i] + columns[j] <
                             -permutation_gap;
            *small = count;
        }
        return true;
    }
    for (Eigen::Index i = 0; i < m; ++i) {
        int top = INT_MIN;
        for (Eigen::Index j = 0; j < n; ++j) top = std::max(top, largest_part_exponent(a(i, j)));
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
            const int e = largest_part_exponent(a(i, j));
            if (e != INT_MIN) top = std::max(top, e + rows[i]);
        }
        columns[j] = top == INT_MIN ? 0 : -top;
    }
    if (small != nullptr) *small = m * n;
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

namespace detail {

template <typename T>
bool below_normal(const T& x) {
    constexpr double least = std::numeric_limits<double>::min();
    if constexpr (std::is_arithmetic_v<T>)
        return !(std::abs(static_cast<double>(x)) >= least);
    else
        return !(std::abs(static_cast<double>(x.real())) >= least) ||
               !(std::abs(static_cast<double>(x.imag())) >= least);
}

// Whether x 2^e, both parts of a complex value, was rounded: scaled up nothing here overflows
// (every scaling keeps entries below 2), so only a nonzero part landing below the normal range.
template <typename T>
bool rounded(const T& x, const T& scaled) {
    constexpr double least = std::numeric_limits<double>::min();
    if constexpr (std::is_arithmetic_v<T>) {
        return x != 0 && !(std::abs(static_cast<double>(scaled)) >= least);
    } else {
        return (x.real() != 0 && !(std::abs(static_cast<double>(scaled.real())) >= least)) ||
               (x.imag() != 0 && !(std::abs(static_cast<double>(scaled.imag())) >= least));
    }
}

}  // namespace detail

// `a` with row i times 2^rows[i] and column j times 2^columns[j], row after row into `out`. Where
// `small` is given, it receives the number of entries whose largest part comes out below
// 2^-permutation_gap; where `exact` is, whether no part was rounded below the normal range.
template <typename T>
void scaled_into(const MatrixView<T>& a, const int* rows, const int* columns, T* out,
                 long* small = nullptr, bool* exact = nullptr) {
    long count = 0;
    bool any_rounded = false;
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j) {
            const T x = a(i, j);
            const T y = scale_by_power_of_two(x, static_cast<long>(rows[i]) + columns[j]);
            out[i * a.cols() + j] = y;
            if (small != nullptr) count += largest_part(y) < least_large;
            if (exact != nullptr && detail::below_normal(y)) any_rounded |= detail::rounded(x, y);
        }
    if (small != nullptr) *small = count;
    if (exact != nullptr) *exact = !any_rounded;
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
    static constexpr Bits absolute_bits = std::numeric_limits<Bits>::max();
    static constexpr Bits exponent_bits = std::bit_cast<Bits>(Limits::infinity());
    // The bits of 2^-e from those of 2^e, (e + bias) << mantissa: 2 bias << mantissa less them.
    static constexpr Bits reciprocal = Bits{2 * bias} << mantissa;
    // A scaled part whose absolute value's bits lie below these is below 2^-permutation_gap.
    static constexpr Bits least_bits = Bits{bias - permutation_gap} << mantissa;

    // Takes 1 from `count` in each lane whose entry of v is small, in both lanes of a complex one,
    // and only in `lanes` (-1 or 0) where Tail: -count / parts is the number of small entries.
    template <bool Tail = false>
    [[gnu::always_inline]] static inline void count_small(I& count, const V& v,
                                                          const I& lanes = I{}) {
        I small = ((I)v & absolute_bits) < least_bits;
        if constexpr (parts == 2) {
            I other = small;
            swap_lanes<1>(other, std::make_index_sequence<N>{});
            small &= other;
        }
        if constexpr (Tail) small &= lanes;
        count += small;
    }

    // -1 in the lanes whose index plus `from` reaches `to`.
    [[gnu::always_inline]] static inline void lanes_from(I& lanes, int from, int to) {
        alignas(64) Bits mask[N];
        for (int l = 0; l < N; ++l) mask[l] = from + l >= to ? -1 : 0;
        load(lanes, mask);
    }

    // -count's lanes added up, over parts.
    template <int Step = N / 2>
    [[gnu::always_inline]] static inline long counted(I& count) {
        if constexpr (Step > 0) {
            I other = count;
            swap_lanes<Step>(other, std::make_index_sequence<N>{});
            count += other;
            return counted<Step / 2>(count);
        } else {
            return -static_cast<long>(count[0]) / parts;
        }
    }

    // In vectors of VB bytes, at most a row's parts: whether it wrote the scaled
    // copy, or false where an exponent lies beyond its exact range. Each row is read in whole
    // vectors, the last one overlapping the one before it, which neither the maxima nor the copy
    // mind. The range is checked once at the end: a copy made with factors beyond it is made again
    // entrywise.
    template <bool Count>
    [[gnu::always_inline]] static inline bool rows_of(const Real* x, int m, int n, int* rows,
                                                      int* columns, Real* y, long& small) {
        const int width = parts * n;
        const int full = width / N * N, last = width - N;
        const bool overlap = full != width;

        // Rows, and the columns' largest entries in the rows scaled, in one pass: the largest
        // absolute value's bit pattern is the largest pattern, NaN's above inf's. A largest entry
        // of 0 or subnormal gives an exponent of bias, one in the top binade or not finite one
        // below 1 - bias: beyond the normal powers of two. The columns past the whole vectors stay
        // in a register: a store overlapping the one before it would stall the next row's load.
        alignas(64) Bits column_factor[2 * 64];
        I top, b, c, tail{};
        int low_row = INT_MAX, high_row = INT_MIN;
        for (int i = 0; i < m; ++i) {
            const Real* row = x + i * width;
            load(top, row + last);
            top &= absolute_bits;
            for (int k = 0; k < last; k += N) {
                load(b, row + k);
                b &= absolute_bits;
                top = b > top ? b : top;
            }
            spread_largest<N>(top);
            const I factor_bits = reciprocal - (top & exponent_bits);
            rows[i] = static_cast<int>(factor_bits[0] >> mantissa) - bias;
            low_row = std::min(low_row, rows[i]);
            high_row = std::max(high_row, rows[i]);
            // Exact products, below 2 in absolute value.
            const V factor = (V)factor_bits;
            for (int k = 0; k < full; k += N) {
                load(b, row + k);
                b = (I)((V)(b & absolute_bits) * factor);
                if (i != 0) {
                    load(c, column_factor + k);
                    b = b > c ? b : c;
                }
                store(column_factor + k, b);
            }
            if (overlap) {
                load(b, row + last);
                b = (I)((V)(b & absolute_bits) * factor);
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
        // The tail's lanes that the whole vectors before it did not count.
        I count{}, tail_lanes{};
        if (Count && overlap) lanes_from(tail_lanes, last, full);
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
                if constexpr (Count) count_small(count, entries);
            }
            if (overlap) {
                load(entries, row + last);
                entries *= factor * (V)tail;
                store(to + last, entries);
                if constexpr (Count) count_small<true>(count, entries, tail_lanes);
            }
        }
        if constexpr (Count) small = counted(count);
        // Columns are scaled up only, and a largest entry subnormal once its row is scaled may have
        // been rounded up a binade; every 2^(rows[i] + columns[j]) must be a normal number, the
        // product of two exact factors.
        return low_row > -bias && high_row < bias && high_column < bias - 1 &&
               high_row + high_column <= bias;
    }

    // rows_of for rows of C vectors, the columns' maxima and factors held in registers.
    // Vector c starts at c N, the last at width - N.
    template <int C, bool Count>
    [[gnu::always_inline]] static inline bool short_rows(const Real* x, int m, int n, int* rows,
                                                         int* columns, Real* y, long& small) {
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
                entries[c] &= absolute_bits;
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
        // The last vector's lanes that the one before it did not count.
        I count{}, last_lanes{};
        const bool overlap = at[C - 1] != (C - 1) * N;
        if (Count && overlap) lanes_from(last_lanes, at[C - 1], (C - 1) * N);
        for (int i = 0; i < m; ++i) {
            const V factor =
                V{} + std::bit_cast<Real>(static_cast<Bits>(rows[i] + bias) << mantissa);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                load(values, x + i * width + at[c]);
                values *= factor * column_factor[c];
                store(y + i * width + at[c], values);
                if constexpr (Count) {
                    if (c + 1 < C || !overlap)
                        count_small(count, values);
                    else
                        count_small<true>(count, values, last_lanes);
                }
            }
        }
        if constexpr (Count) small = counted(count);
        return low_row > -bias && high_row < bias && high_column < bias - 1 &&
               high_row + high_column <= bias;
    }
};

// The rows in vectors of VB bytes: in registers where they are up to 4 vectors long.
template <int VB, typename Real, typename T, bool Count>
[[gnu::always_inline]] inline bool equilibrate_vectors(const Real* x, int m, int n, int* rows,
                                                       int* columns, Real* y, long& small) {
    constexpr int parts = std::is_arithmetic_v<T> ? 1 : 2;
    using Rows = PackedRows<VB, Real, T>;
    switch ((parts * n * static_cast<int>(sizeof(Real)) + VB - 1) / VB) {
        case 1:
            return Rows::template short_rows<1, Count>(x, m, n, rows, columns, y, small);
        case 2:
            return Rows::template short_rows<2, Count>(x, m, n, rows, columns, y, small);
        case 3:
            return Rows::template short_rows<3, Count>(x, m, n, rows, columns, y, small);
        case 4:
            return Rows::template short_rows<4, Count>(x, m, n, rows, columns, y, small);
        default:
            return Rows::template rows_of<Count>(x, m, n, rows, columns, y, small);
    }
}

}  // namespace packed

// The exponents of `equilibrate` for the m x n matrix `a` packed row after row, and the scaled
// matrix into `out`: returns whether it wrote it, which it does not where an entry is not finite
// (the exponents are then 0) and may not where they are all 0. A sampler equilibrates each of its
// many small sub-permanents' matrices, so two passes run over the entries' parts and bits in
// vectors of up to Bytes bytes, compiled for the caller's instruction set. Where an exponent is
// beyond these loops' exact range (an entry near the ends of the range, a row or column of
// subnormals), or n > 64, the entrywise functions above serve. Where Count, `small` receives the
// number of entries of the matrix the caller goes on with (the copy, or `a` where none was written)
// whose largest part lies below 2^-permutation_gap.
template <int Bytes, bool Count = false, typename T>
[[gnu::always_inline]] inline bool equilibrate_packed(const T* a, int m, int n, int* rows,
                                                      int* columns, T* out, long& small) {
    using Real = decltype(std::real(*a));
    constexpr int parts = std::is_arithmetic_v<T> ? 1 : 2;
    const int width_bytes = parts * n * static_cast<int>(sizeof(Real));
    // The parts of a complex value as two reals, which std::complex allows.
    const Real* x = reinterpret_cast<const Real*>(a);
    Real* y = reinterpret_cast<Real*>(out);
    if (m > 0 && n <= 64 && width_bytes >= 16) {
        if (Bytes >= 64 && width_bytes >= 64) {
            if (packed::equilibrate_vectors<(Bytes >= 64 ? 64 : 16), Real, T, Count>(
                    x, m, n, rows, columns, y, small))
                return true;
        } else if (Bytes >= 32 && width_bytes >= 32) {
            if (packed::equilibrate_vectors<(Bytes >= 32 ? 32 : 16), Real, T, Count>(
                    x, m, n, rows, columns, y, small))
                return true;
        } else if (packed::equilibrate_vectors<16, Real, T, Count>(x, m, n, rows, columns, y,
                                                                   small)) {
            return true;
        }
    }
    const MatrixView<T> view = Eigen::Map<const RowMatrix<T>>(a, m, n);
    if (!equilibrate_into(view, rows, columns) ||
        (std::all_of(rows, rows + m, [](int e) { return e == 0; }) &&
         std::all_of(columns, columns + n, [](int e) { return e == 0; }))) {
        if constexpr (Count) {
            small = 0;
            for (int k = 0; k < m * n; ++k) small += largest_part(a[k]) < least_large;
        }
        return false;
    }
    scaled_into(view, rows, columns, out, Count ? &small : nullptr);
    return true;
}

namespace detail {

// `size` values of type T, on the stack up to N and on the heap beyond: the orders up to 64 that
// most calls have allocate nothing, and no order has a limit. Uninitialised.
template <typename T, std::size_t N>
class Scratch {
  public:
    explicit Scratch(std::size_t size) {
        if (size > N) {
            heap_.reset(new T[size]);
            data_ = heap_.get();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() { return data_; }
    T& operator[](std::size_t k) { return data_[k]; }

  private:
    std::array<T, N> stack_;
    std::unique_ptr<T[]> heap_;
    T* data_ = stack_.data();
};

}  // namespace detail

// Scales the rows and columns of `a`, already equilibrated, by powers of two towards equal sums
// of largest parts (max(|re|, |im|)), as a few rounds of Sinkhorn's scaling would; returns log2 of
// the factor back to the permanent of `a` as it was. The largest entries decide equilibration, and
// a row that a column far above the others normalised can leave the columns' other entries of
// very different sizes: Glynn's sums stay as exact, but their terms' magnitudes, which decide the
// check, grow with the columns' imbalance (4.6 times at n = 8 with columns 4^j apart). Row scales
// leave that ratio as it is: a round that changes no column's scale ends the rounds, its rows left
// as they are. Clears `exact` where it rounds an entry below the normal range.
template <typename T>
long balance(RowMatrix<T>& a, bool& exact) {
    constexpr int rounds = 3;
    const Eigen::Index n = a.rows();
    // 2^-round(log2 sum), or 0 to leave a line of zeros as it is; within the normal powers of
    // two, so that the factors below are finite.
    const auto exponent_of = [](double sum) {
        if (!(sum > 0) || !std::isfinite(sum)) return 0;
        int e = 0;
        double fraction = 0;
        if (sum >= std::numeric_limits<double>::min()) {
            // frexp's result, read from the bits of a normal number.
            const auto bits = std::bit_cast<std::uint64_t>(sum);
            e = static_cast<int>(bits >> 52) - 1022;
            fraction = std::bit_cast<double>((bits & ((std::uint64_t{1} << 52) - 1)) |
                                             std::bit_cast<std::uint64_t>(0.5));
        } else {
            fraction = std::frexp(sum, &e);
        }
        return std::min(fraction < 0.7071067811865476 ? 1 - e : -e, 1000);
    };
    long total = 0;
    const auto size = static_cast<std::size_t>(n);
    detail::Scratch<int, 64> rows(size), columns(size);
    detail::Scratch<double, 64> parts(size), column_sums(size);
    const auto largest = [&](std::size_t i, std::size_t j) {
        return Permanents::largest_part(
            a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)));
    };
    for (int round = 0; round < rounds; ++round) {
        bool columns_changed = false;
        // Each row's sum in column order, then its scaled parts into the columns' sums, which
        // are added up in row order, all columns at once.
        std::fill(column_sums.data(), column_sums.data() + size, 0.0);
        for (std::size_t i = 0; i < size; ++i) {
            double sum = 0;
            for (std::size_t j = 0; j < size; ++j) {
                parts[j] = largest(i, j);
                sum += parts[j];
            }
            rows[i] = exponent_of(sum);
            const double factor = Permanents::scale_by_power_of_two(1.0, rows[i]);
            for (std::size_t j = 0; j < size; ++j) column_sums[j] += parts[j] * factor;
        }
        for (std::size_t j = 0; j < size; ++j) {
            columns[j] = exponent_of(column_sums[j]);
            columns_changed = columns_changed || columns[j] != 0;
        }
        // Rows alone would only scale the permanent, not the terms' magnitudes against it.
        if (!columns_changed) break;
        bool rounded = false;
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j) {
                const T x = a(i, j);
                a(i, j) = Permanents::scale_by_power_of_two(
                    x, rows[static_cast<std::size_t>(i)] + columns[static_cast<std::size_t>(j)]);
                rounded |= detail::rounded(x, a(i, j));
            }
        exact = exact && !rounded;
        for (Eigen::Index k = 0; k < n; ++k)
            total -= rows[static_cast<std::size_t>(k)] + columns[static_cast<std::size_t>(k)];
    }
    return total;
}

// The least floor of perm|A'| a permanent's scaling may leave, 2^-floor_limit: every sum of a
// permanent then stays far above what its partial products lose below the normal range
// (DERIVATIONS.md, "Why no partial product's underflow counts").
constexpr long floor_limit = 400;

namespace detail {

// Row i fits column j where bit j % 64 of word j / 64 of its `words` words, fits[i words + j / 64],
// is set. Words is that count where known at compile time (1 up to 64 columns), or 0 for `words`.

// Whether row i takes a column along an augmenting path, Kuhn's: a column it fits that no row
// holds yet, or one whose row moves on to another; `seen` marks the columns the search has tried.
// Recursion as deep as the path, at most one frame a row.
template <int Words>
bool augment(const std::uint64_t* fits, int words, int* row_of, std::uint64_t* seen, int i) {
    if constexpr (Words > 0) words = Words;
    const std::uint64_t* row = fits + static_cast<std::size_t>(i) * static_cast<std::size_t>(words);
    for (int w = 0; w < words; ++w)
        for (std::uint64_t m = row[w] & ~seen[w]; m != 0; m &= m - 1) {
            const int b = std::countr_zero(m);
            if ((seen[w] >> b & 1) != 0) continue;
            seen[w] |= std::uint64_t{1} << b;
            const int j = 64 * w + b;
            const int other = row_of[j];
            if (other < 0 || augment<Words>(fits, words, row_of, seen, other)) {
                row_of[j] = i;
                return true;
            }
        }
    return false;
}

// A matching of `rows` rows to `columns` columns: a greedy pass places most rows of a dense
// matrix, Kuhn's augmenting paths the others, until `wanted` rows are matched or too few rows are
// left to get there. row_of[j] receives the row of column j, -1 where none, and free_rows
// (rows / 64 words, rounded up) the rows left free as bits; returns the number matched.
template <int Words>
int match_rows(const std::uint64_t* fits, int words, int rows, int columns, int wanted, int* row_of,
               std::uint64_t* free_rows) {
    if constexpr (Words > 0) words = Words;
    const auto width = static_cast<std::size_t>(words);
    const int row_words = (rows + 63) / 64;
    std::fill(row_of, row_of + columns, -1);
    std::fill(free_rows, free_rows + row_words, 0);
    // Words of columns in registers where their count is known.
    using Buffer =
        std::conditional_t<(Words > 0), std::array<std::uint64_t, (Words > 0 ? Words : 1)>,
                           std::vector<std::uint64_t>>;
    Buffer taken{}, seen{};
    if constexpr (Words == 0) {
        taken.resize(width);
        seen.resize(width);
    }
    int matched = 0;
    for (int i = 0; i < rows; ++i) {
        const std::uint64_t* row = fits + static_cast<std::size_t>(i) * width;
        int w = 0;
        while (w < words && (row[w] & ~taken[static_cast<std::size_t>(w)]) == 0) ++w;
        if (w == words) {
            free_rows[i / 64] |= std::uint64_t{1} << (i % 64);
            continue;
        }
        const int b = std::countr_zero(row[w] & ~taken[static_cast<std::size_t>(w)]);
        taken[static_cast<std::size_t>(w)] |= std::uint64_t{1} << b;
        row_of[64 * w + b] = i;
        ++matched;
    }
    // Each row whose search fails stays free for good.
    int left = rows - matched;
    for (int w = 0; w < row_words; ++w)
        for (std::uint64_t m = free_rows[w]; m != 0 && matched < wanted; m &= m - 1, --left) {
            if (matched + left < wanted) return matched;
            std::fill(seen.data(), seen.data() + width, 0);
            const int b = std::countr_zero(m);
            if (augment<Words>(fits, words, row_of, seen.data(), 64 * w + b)) {
                free_rows[w] &= ~(std::uint64_t{1} << b);
                ++matched;
            }
        }
    return matched;
}

// The same, for at most 64 rows and columns: the rows left free, as bits.
inline std::uint64_t match_rows(const std::uint64_t* fits, int rows, int columns, int wanted,
                                int* row_of) {
    std::uint64_t free_rows = 0;
    match_rows<1>(fits, 1, rows, columns, wanted, row_of, &free_rows);
    return free_rows;
}

}  // namespace detail

// A permutation, column_of[i] for row i, among the entries of the square matrix `a` whose largest
// part is at least `least`; false where there is none.
template <typename T>
bool permutation_within(const MatrixView<T>& a, double least, int* column_of) {
    const int n = static_cast<int>(a.rows());
    // Bands and many other patterns hold one on their diagonal: no search for them.
    int on_diagonal = 0;
    while (on_diagonal < n && largest_part(a(on_diagonal, on_diagonal)) >= least) ++on_diagonal;
    if (on_diagonal == n) {
        for (int i = 0; i < n; ++i) column_of[i] = i;
        return true;
    }
    const int words = (n + 63) / 64;
    detail::Scratch<std::uint64_t, 64> fits(static_cast<std::size_t>(n) * words),
        free_rows(static_cast<std::size_t>(words));
    for (int i = 0; i < n; ++i)
        for (int w = 0; w < words; ++w) {
            std::uint64_t m = 0;
            for (int j = 64 * w; j < std::min(n, 64 * w + 64); ++j)
                m |= static_cast<std::uint64_t>(largest_part(a(i, j)) >= least) << (j % 64);
            fits[static_cast<std::size_t>(i * words + w)] = m;
        }
    detail::Scratch<int, 64> row_of(static_cast<std::size_t>(n));
    // One word a row, known at compile time, for the orders most calls have.
    const int matched =
        words == 1
            ? detail::match_rows<1>(fits.data(), 1, n, n, n, row_of.data(), free_rows.data())
            : detail::match_rows<0>(fits.data(), words, n, n, n, row_of.data(), free_rows.data());
    if (matched < n) return false;
    for (int j = 0; j < n; ++j) column_of[row_of[static_cast<std::size_t>(j)]] = j;
    return true;
}

// The rows of the (n+1) x n matrix `a` (packed row after row, n below 64) whose deletion leaves a
// permutation among the entries whose largest part is at least `least`, as bit k for row k: a
// maximum matching of the columns (detail::match_rows), then the rows that an alternating path
// reaches from the row it leaves free, which are those some maximum matching leaves free. 0 where
// no matching takes every column.
template <typename T>
std::uint64_t deletable_rows(const T* a, int n, double least) {
    const int rows = n + 1;
    // Zeroed past row n, which no search reads, so that no compiler takes them as read unset.
    std::array<std::uint64_t, 64> fits{};
    for (int i = 0; i < rows; ++i) {
        std::uint64_t m = 0;
        for (int j = 0; j < n; ++j)
            m |= static_cast<std::uint64_t>(largest_part(a[i * n + j]) >= least) << j;
        fits[static_cast<std::size_t>(i)] = m;
    }
    std::array<int, 64> row_of;
    const std::uint64_t free_rows = detail::match_rows(fits.data(), rows, n, n, row_of.data());
    const int matched = rows - std::popcount(free_rows);
    if (matched < n) return 0;
    // One row is left free; a column it fits passes the row matched there to the set.
    std::uint64_t reached = free_rows, frontier = free_rows, columns = 0;
    while (frontier != 0) {
        const int i = std::countr_zero(frontier);
        frontier &= frontier - 1;
        for (std::uint64_t m = fits[static_cast<std::size_t>(i)] & ~columns; m != 0; m &= m - 1) {
            const int j = std::countr_zero(m);
            const std::uint64_t next = std::uint64_t{1} << row_of[static_cast<std::size_t>(j)];
            if ((reached & next) == 0) {
                reached |= next;
                frontier |= next;
            }
        }
        columns |= fits[static_cast<std::size_t>(i)];
    }
    return reached;
}

// Row and column exponents as sparse direct solvers scale before pivoting (Olschowka and
// Neumaier; MC64), in powers of two: with e_ij = floor(log2) of a_ij's largest part, a permutation
// sigma of the largest sum_i e_i,sigma(i) by the Hungarian method (shortest augmenting paths on
// the integer costs -e_ij), whose dual potentials give rows[i] + columns[j] with
// e_ij + rows[i] + columns[j] <= 0 on every nonzero entry and = 0 on sigma's. So every scaled
// entry's largest part is below 2 and sigma's lie in [1, 2): perm|A'| >= 1. Into `scale` and
// column_of; false where the nonzero entries of the square matrix `a` (finite, of any order) hold
// no permutation, whose permanent is then 0. O(n^3) in integers.
template <typename T>
bool max_product_scaling(const MatrixView<T>& a, int* rows, int* columns, int* column_of) {
    const int n = static_cast<int>(a.rows());
    const auto size = static_cast<std::size_t>(n);
    detail::Scratch<int, 64 * 64> exponents(size * size);
    int* const e = exponents.data();
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            e[static_cast<std::size_t>(i * n + j)] = largest_part_exponent(a(i, j));
    // 1-based rows and columns; column 0 stands for the row being placed. u[i] + v[j] <= -e_ij,
    // with equality on the matched entries (row_of[j] for column j).
    constexpr long unreached = LONG_MAX / 4;
    detail::Scratch<long, 65> potentials_u(size + 1), potentials_v(size + 1), distances(size + 1);
    detail::Scratch<int, 65> rows_of(size + 1), ways(size + 1);
    detail::Scratch<char, 65> reached(size + 1);
    long* const u = potentials_u.data();
    long* const v = potentials_v.data();
    long* const least = distances.data();
    int* const row_of = rows_of.data();
    int* const way = ways.data();
    char* const used = reached.data();
    std::fill(u, u + size + 1, 0);
    std::fill(v, v + size + 1, 0);
    std::fill(row_of, row_of + size + 1, 0);
    std::fill(way, way + size + 1, 0);
    for (int i = 1; i <= n; ++i) {
        row_of[0] = i;
        int j0 = 0;
        std::fill(least, least + n + 1, unreached);
        std::fill(used, used + n + 1, 0);
        do {
            used[static_cast<std::size_t>(j0)] = 1;
            const int i0 = row_of[static_cast<std::size_t>(j0)];
            long delta = unreached;
            int j1 = 0;
            for (int j = 1; j <= n; ++j) {
                const auto sj = static_cast<std::size_t>(j);
                if (used[sj]) continue;
                const int x = e[static_cast<std::size_t>((i0 - 1) * n + j - 1)];
                if (x != INT_MIN) {
                    const long reduced =
                        -static_cast<long>(x) - u[static_cast<std::size_t>(i0)] - v[sj];
                    if (reduced < least[sj]) {
                        least[sj] = reduced;
                        way[sj] = j0;
                    }
                }
                if (least[sj] < delta) {
                    delta = least[sj];
                    j1 = j;
                }
            }
            // No entry leads out of the rows reached: Hall's condition fails.
            if (delta >= unreached / 2) return false;
            for (int j = 0; j <= n; ++j) {
                const auto sj = static_cast<std::size_t>(j);
                if (used[sj]) {
                    u[static_cast<std::size_t>(row_of[sj])] += delta;
                    v[sj] -= delta;
                } else {
                    least[sj] -= delta;
                }
            }
            j0 = j1;
        } while (row_of[static_cast<std::size_t>(j0)] != 0);
        do {
            const int j1 = way[static_cast<std::size_t>(j0)];
            row_of[static_cast<std::size_t>(j0)] = row_of[static_cast<std::size_t>(j1)];
            j0 = j1;
        } while (j0 != 0);
    }
    // The potentials stay within n times the costs' range of some 2^11, far inside an int for any
    // order whose exponents fit in memory.
    for (int k = 0; k < n; ++k) {
        rows[k] = static_cast<int>(u[static_cast<std::size_t>(k + 1)]);
        columns[k] = static_cast<int>(v[static_cast<std::size_t>(k + 1)]);
        column_of[row_of[static_cast<std::size_t>(k + 1)] - 1] = k;
    }
    return true;
}

// A copy of a square matrix scaled for its permanent, and what the scaling shows.
struct PermanentScaling {
    // log2 of the factor from perm A' back to perm A.
    long exponent = 0;
    // The nonzero entries hold no permutation: perm A = 0.
    bool zero = false;
    // Whether A' holds A's entries exactly (none rounded below the normal range); left true unless
    // asked for.
    bool exact = true;
    // perm|A'| >= 2^floor_exponent >= 2^-floor_limit, the product of a permutation's entries;
    // LONG_MIN where an entry is not finite.
    long floor_exponent = LONG_MIN;
};

// A' = D1 A D2 for a permanent's sums (DERIVATIONS.md, "Scaling"), into `out`: equilibration, which
// leaves every entry's largest part below 2, and where its large entries (2^-permutation_gap or
// more) may hold no permutation, the maximum-product scaling instead. Then, where `balanced`,
// `balance`, undone where it would leave the floor below 2^-floor_limit: it scales every
// permutation's product by the same power of two. Where `exact` (the big integers need to know),
// whether an entry was rounded. Entries not finite leave A as it is, and exponent 0.
template <typename T>
PermanentScaling scale_for_permanent(const MatrixView<T>& a, RowMatrix<T>& out, bool balanced,
                                     bool exact) {
    PermanentScaling result;
    const int n = static_cast<int>(a.rows());
    out.resize(n, n);
    const auto size = static_cast<std::size_t>(n);
    detail::Scratch<int, 64> rows(size), columns(size), column_of(size);
    long small = 0;
    if (!equilibrate_into(a, rows.data(), columns.data(), &small)) {
        out = a;
        return result;
    }
    // Large entries on a permutation, at least 2^-permutation_gap each.
    result.floor_exponent = -permutation_gap * static_cast<long>(n);
    bool* const exact_out = exact ? &result.exact : nullptr;
    // The copy equilibration leaves, formed once where it stays.
    bool formed = false;
    if (!few_small(small, n)) {
        scaled_into(a, rows.data(), columns.data(), out.data(), nullptr, exact_out);
        formed = true;
        if (!permutation_within(MatrixView<T>(out), least_large, column_of.data())) {
            // The input's own pattern decides, not the copy's: equilibration may have rounded an
            // entry to 0.
            if (!max_product_scaling(a, rows.data(), columns.data(), column_of.data())) {
                result.zero = true;
                return result;
            }
            result.floor_exponent = 0;
            formed = false;
        }
    }
    if (!formed) scaled_into(a, rows.data(), columns.data(), out.data(), nullptr, exact_out);
    for (int k = 0; k < n; ++k) result.exponent -= static_cast<long>(rows[k]) + columns[k];
    if (balanced) {
        bool kept = result.exact;
        const long shift = balance(out, kept);
        if (result.floor_exponent - shift >= -floor_limit) {
            result.exponent += shift;
            result.floor_exponent -= shift;
            result.exact = kept;
        } else {
            scaled_into(a, rows.data(), columns.data(), out.data());
        }
    }
    return result;
}

}  // namespace Permanents
