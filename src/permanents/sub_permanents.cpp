#include "permanents/sub_permanents.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "permanents/block_storage.h"
#include "permanents/compensated_sum.h"
#include "permanents/equilibration.h"
#include "permanents/native_vectors.h"
#include "permanents/permanent.h"
#include "permanents/scalar_traits.h"
#include "permanents/vector_products.h"
#include "runtime/calls/cancel.h"
#include "runtime/instruction_set.h"

namespace {

constexpr long long max_rows = 63;

void check_rows(long long n) {
    if (n < 0 || n > max_rows)
        throw std::invalid_argument(fmt::format(
            "Cannot compute the sub-permanents of a {}x{} matrix: n must be below 64", n + 1, n));
}

template <typename T>
Eigen::Matrix<T, Eigen::Dynamic, 1> sub_permanents_driver(const MatrixView<T>& matrix) {
    if (matrix.rows() != matrix.cols() + 1)
        throw std::runtime_error("Input should have size [N+1,N]");
    const auto n = matrix.cols();
    check_rows(n);
    RowMatrix<T> packed;
    const T* data = matrix.data();
    if (n > 0 && matrix.outerStride() != n) {
        packed = matrix;
        data = packed.data();
    }
    Eigen::Matrix<T, Eigen::Dynamic, 1> result(n + 1);
    sub_permanents<T>(data, static_cast<int>(n), result.data());
    return result;
}

}  // namespace

namespace {

using InstructionSet::Isa;
using Permanents::lanes;
using Permanents::load;
using Permanents::Native;
using Permanents::store;
using Permanents::two_sum;

// Every sub-permanent leaves n rows of n columns, so the sign vectors d and -d give the same
// term: the walks keep column 0 at + and double the half they sum, half the steps of a walk over
// all sign vectors.
constexpr int fixed_first_sign = 2;

// Steps between two re-seeds of the lane walk's row sums: 2^sub_reseed_bits. Every step adds a
// rounding to each row sum, and a walk of 2^20 steps piled those up into 10-100 times the error
// of its terms on blocks of Haar matrices.
constexpr int sub_reseed_bits = 6;

// Steps between two polls of the lane walk: 2^poll_bits, some microseconds at n = 63. A poll calls
// the interpreter's signal check, dear beside one step of a small walk (bench/HISTORY.md).
constexpr int poll_bits = 6;

// Values of the lane walk's storage for n columns.
template <typename Real>
std::size_t lane_walk_values(int n) {
    constexpr int L = static_cast<int>(lanes<Real>);
    constexpr int split = std::countr_zero(static_cast<unsigned>(L));
    const bool reseeds = n - split - 1 > sub_reseed_bits;
    return static_cast<std::size_t>(reseeds ? 10 : 6) * static_cast<std::size_t>(n + 1) * L;
}

// The sign vectors split by their last log2(lanes) columns, one group per lane, and every lane
// walks the remaining columns in the same Gray-code order. A step then flips the same column in
// every lane in the same direction, so it is a few vector operations across lanes that form the
// same products, in the same order, as a walk over one sign vector at a time; each lane sums its
// own terms and the lanes are added at the end.
template <int Bytes, typename T>
[[gnu::always_inline]] inline void lane_walk(const T* a, int n, T* out,
                                             typename Permanents::Scalar<T>::Real* base) {
    using Real = typename Permanents::Scalar<T>::Real;
    using V = typename Native<Real, Bytes>::V;
    constexpr bool complex = Permanents::Scalar<T>::complex;
    constexpr int L = static_cast<int>(lanes<Real>);
    constexpr int N = Native<Real, Bytes>::width;
    constexpr int K = L / N;
    constexpr int split = std::countr_zero(static_cast<unsigned>(L));
    const int walk_columns = n - split;
    const int rows = n + 1;

    const auto entry = [a, n](int i, int j) { return a[static_cast<std::size_t>(i) * n + j]; };
    const auto re = [](const T& x) {
        if constexpr (complex)
            return x.real();
        else
            return x;
    };
    const auto im = [](const T& x) {
        if constexpr (complex)
            return x.imag();
        else
            return Real(0);
    };

    // Rows of lanes: value (i, lane) at i * L + lane, each array whole blocks. The walk reaches
    // a re-seed only past 2^sub_reseed_bits steps; a shorter one needs no seed sums.
    const bool reseeds = walk_columns - 1 > sub_reseed_bits;
    const std::size_t size = static_cast<std::size_t>(rows) * L;
    Real* const rr = base;
    Real* const ri = base + size;
    Real* const pr = base + 2 * size;
    Real* const pi = base + 3 * size;
    Real* const ar = base + 4 * size;
    Real* const ai = base + 5 * size;
    Real* const high_re = base + 6 * size;
    Real* const low_re = base + 7 * size;
    Real* const high_im = base + 8 * size;
    Real* const low_im = base + 9 * size;
    std::fill(ar, ar + 2 * size, Real(0));
    alignas(64) Real lane_sign[L];
    for (int l = 0; l < L; ++l)
        lane_sign[l] = std::popcount(static_cast<unsigned>(l)) & 1 ? Real(-1) : Real(1);
    if (reseeds) {
        // The row sums without drift, as high + low (see two_sum): the walk's own row sums start
        // again from them every 2^sub_reseed_bits steps. The walk_columns columns' part is the same
        // in every lane.
        for (int i = 0; i < rows; ++i) {
            Real hr(0), lr(0), hi(0), li(0);
            for (int j = 0; j < walk_columns; ++j) {
                const T x = entry(i, j);
                two_sum(hr, lr, re(x));
                two_sum(hi, li, im(x));
            }
            for (int l = 0; l < L; ++l) {
                Real lhr = hr, llr = lr, lhi = hi, lli = li;
                for (int t = 0; t < split; ++t) {
                    const T x = entry(i, walk_columns + t);
                    const bool minus = l >> t & 1;
                    two_sum(lhr, llr, minus ? -re(x) : re(x));
                    two_sum(lhi, lli, minus ? -im(x) : im(x));
                }
                const int at = i * L + l;
                high_re[at] = lhr * Real(0.5);
                low_re[at] = llr * Real(0.5);
                high_im[at] = lhi * Real(0.5);
                low_im[at] = lli * Real(0.5);
                rr[at] = high_re[at] + low_re[at];
                ri[at] = high_im[at] + low_im[at];
            }
        }
    } else {
        for (int i = 0; i < rows; ++i) {
            Real sum_re(0), sum_im(0);
            for (int j = 0; j < walk_columns; ++j) {
                sum_re += re(entry(i, j));
                sum_im += im(entry(i, j));
            }
            for (int l = 0; l < L; ++l) {
                Real lr = sum_re, li = sum_im;
                for (int t = 0; t < split; ++t) {
                    const T x = entry(i, walk_columns + t);
                    if (l >> t & 1) {
                        lr -= re(x);
                        li -= im(x);
                    } else {
                        lr += re(x);
                        li += im(x);
                    }
                }
                rr[i * L + l] = lr * Real(0.5);
                ri[i * L + l] = li * Real(0.5);
            }
        }
    }

    V sign[K], minus_sign[K];
    for (int k = 0; k < K; ++k) {
        load(sign[k], lane_sign + k * N);
        minus_sign[k] = -sign[k];
    }

    // Column 0 keeps its + sign: see fixed_first_sign.
    const std::uint64_t steps = std::uint64_t{1} << (walk_columns - 1);
    std::uint64_t code = 0;
    bool minus = false;
    for (std::uint64_t step = 0;;) {
        if ((step & ((std::uint64_t{1} << poll_bits) - 1)) == 0) Calls::Poll::now();
        // Prefix products pre[k] = r[0] ... r[k] for k < n.
        for (int k = 0; k < K; ++k) {
            V cr, ci, xr, xi;
            load(cr, rr + k * N);
            if constexpr (complex) load(ci, ri + k * N);
            store(pr + k * N, cr);
            if constexpr (complex) store(pi + k * N, ci);
            for (int i = 1; i < n; ++i) {
                load(xr, rr + i * L + k * N);
                if constexpr (complex) {
                    load(xi, ri + i * L + k * N);
                    Permanents::complex_multiply(cr, ci, xr, xi);
                    store(pi + i * L + k * N, ci);
                } else {
                    cr *= xr;
                }
                store(pr + i * L + k * N, cr);
            }
        }
        // acc[k] gains the signed product of every row sum but r[k]: the prefix gives the rows
        // before k, and s the rows after it, built from the last row backwards.
        for (int k = 0; k < K; ++k) {
            const V& sg = minus ? minus_sign[k] : sign[k];
            V sr, si, xr, xi, qr, qi, t;
            load(sr, rr + n * L + k * N);
            sr *= sg;
            load(qr, pr + (n - 1) * L + k * N);
            load(t, ar + n * L + k * N);
            store(ar + n * L + k * N, t + sg * qr);
            if constexpr (complex) {
                load(si, ri + n * L + k * N);
                si *= sg;
                load(qi, pi + (n - 1) * L + k * N);
                load(t, ai + n * L + k * N);
                store(ai + n * L + k * N, t + sg * qi);
            }
            for (int i = n - 1; i >= 1; --i) {
                load(qr, pr + (i - 1) * L + k * N);
                load(xr, rr + i * L + k * N);
                load(t, ar + i * L + k * N);
                if constexpr (complex) {
                    load(qi, pi + (i - 1) * L + k * N);
                    load(xi, ri + i * L + k * N);
                    store(ar + i * L + k * N, t + (qr * sr - qi * si));
                    load(t, ai + i * L + k * N);
                    store(ai + i * L + k * N, t + (qr * si + qi * sr));
                    Permanents::complex_multiply(sr, si, xr, xi);
                } else {
                    store(ar + i * L + k * N, t + qr * sr);
                    sr *= xr;
                }
            }
            load(t, ar + k * N);
            store(ar + k * N, t + sr);
            if constexpr (complex) {
                load(t, ai + k * N);
                store(ai + k * N, t + si);
            }
        }

        if (++step == steps) break;
        const int column = std::countr_zero(step) + 1;
        code ^= std::uint64_t{1} << column;
        minus = !minus;
        const bool subtract = code >> column & 1u;
        if (column > sub_reseed_bits) {
            // Steps m 2^q (q = sub_reseed_bits) differ from steps (m-1) 2^q in column q and in
            // this step's column: the high + low sums follow these steps only.
            const int other = sub_reseed_bits;
            const bool other_minus = code >> other & 1u;
            for (int i = 0; i < rows; ++i) {
                const T x = entry(i, column), y = entry(i, other);
                const V xr = V{} + (subtract ? -re(x) : re(x)),
                        xi = V{} + (subtract ? -im(x) : im(x));
                const V yr = V{} + (other_minus ? -re(y) : re(y));
                const V yi = V{} + (other_minus ? -im(y) : im(y));
                // Both columns added to the exact sum, which the walk's sum is rounded from.
                const auto follow = [](auto* high, auto* low, auto* rounded, V first, V second) {
                    V h, l;
                    load(h, high);
                    load(l, low);
                    two_sum(h, l, first);
                    two_sum(h, l, second);
                    store(high, h);
                    store(low, l);
                    store(rounded, h + l);
                };
                for (int k = 0; k < K; ++k) {
                    const int at = i * L + k * N;
                    follow(high_re + at, low_re + at, rr + at, yr, xr);
                    if constexpr (complex) follow(high_im + at, low_im + at, ri + at, yi, xi);
                }
            }
            continue;
        }
        for (int i = 0; i < rows; ++i) {
            const T x = entry(i, column);
            V cr, ci;
            const V dr = V{} + re(x), di = V{} + im(x);
            for (int k = 0; k < K; ++k) {
                load(cr, rr + i * L + k * N);
                store(rr + i * L + k * N, subtract ? cr - dr : cr + dr);
                if constexpr (complex) {
                    load(ci, ri + i * L + k * N);
                    store(ri + i * L + k * N, subtract ? ci - di : ci + di);
                }
            }
        }
    }
    for (int i = 0; i < rows; ++i) {
        Real sum_re(0), sum_im(0);
        for (int l = 0; l < L; ++l) {
            sum_re += ar[i * L + l];
            sum_im += ai[i * L + l];
        }
        if constexpr (complex)
            out[i] = T(fixed_first_sign * sum_re, fixed_first_sign * sum_im);
        else
            out[i] = fixed_first_sign * sum_re;
    }
}

// The walks start on a cache line, so that where the linker puts them does not move their short
// inner loops across fetch boundaries, which slows the same code (bench/HISTORY.md).
template <typename T>
[[gnu::aligned(64), gnu::noinline]] void lane_walk_baseline(
    const T* a, int n, T* out, typename Permanents::Scalar<T>::Real* base) {
    lane_walk<16>(a, n, out, base);
}
template <typename T>
[[gnu::aligned(64)]] ORBANDILE_TARGET_AVX2 void lane_walk_avx2(
    const T* a, int n, T* out, typename Permanents::Scalar<T>::Real* base) {
    lane_walk<32>(a, n, out, base);
}
template <typename T>
[[gnu::aligned(64)]] ORBANDILE_TARGET_AVX512 void lane_walk_avx512(
    const T* a, int n, T* out, typename Permanents::Scalar<T>::Real* base) {
    lane_walk<64>(a, n, out, base);
}

// Columns of the widest matrix the one-lane walk takes: the lane split of single precision.
constexpr int narrow_columns = std::countr_zero(static_cast<unsigned>(lanes<float>));

// The one-lane walk, for matrices with fewer columns than the lane split needs. Its few values
// live on the stack: a sampler calls it for two of every sample's photons.
template <typename T>
void narrow_walk(const T* a, int n, T* out) {
    using Permanents::Scalar;
    using Real = typename Scalar<T>::Real;
    constexpr bool complex = Scalar<T>::complex;
    constexpr int max_rows = narrow_columns + 1;
    const int rows = n + 1;

    const auto entry = [a, n](int i, int j) { return a[static_cast<std::size_t>(i) * n + j]; };
    Real r_re[max_rows] = {}, r_im[max_rows] = {};
    for (int i = 0; i < rows; ++i) {
        r_re[i] = Real(0);
        r_im[i] = Real(0);
        for (int j = 0; j < n; ++j) {
            if constexpr (complex) {
                r_re[i] += entry(i, j).real();
                r_im[i] += entry(i, j).imag();
            } else {
                r_re[i] += entry(i, j);
            }
        }
        r_re[i] *= Real(0.5);
        r_im[i] *= Real(0.5);
    }
    // Column `column` of every row sum, added or subtracted.
    const auto flip = [&](int column, bool subtract) {
        for (int i = 0; i < rows; ++i) {
            const T x = entry(i, column);
            if constexpr (complex) {
                r_re[i] = subtract ? r_re[i] - x.real() : r_re[i] + x.real();
                r_im[i] = subtract ? r_im[i] - x.imag() : r_im[i] + x.imag();
            } else {
                r_re[i] = subtract ? r_re[i] - x : r_re[i] + x;
            }
        }
    };

    Real pre_re[max_rows], pre_im[max_rows], out_re[max_rows] = {}, out_im[max_rows] = {};
    const auto prefix = [&] {
        pre_re[0] = r_re[0];
        if constexpr (complex) pre_im[0] = r_im[0];
        for (int k = 1; k < n; ++k) {
            if constexpr (complex) {
                pre_re[k] = pre_re[k - 1] * r_re[k] - pre_im[k - 1] * r_im[k];
                pre_im[k] = pre_re[k - 1] * r_im[k] + pre_im[k - 1] * r_re[k];
            } else {
                pre_re[k] = pre_re[k - 1] * r_re[k];
            }
        }
    };
    prefix();

    const std::uint64_t steps = std::uint64_t{1} << (n - 1);
    std::uint64_t code = 0;
    bool minus = false;
    // At most 2^(narrow_columns - 1) steps: one look serves the whole walk.
    Calls::Poll::now();
    for (std::uint64_t step = 0;;) {
        const Real sign = minus ? Real(-1) : Real(1);
        Real s_re = sign * r_re[n];
        if constexpr (complex) {
            Real s_im = sign * r_im[n];
            out_re[n] += sign * pre_re[n - 1];
            out_im[n] += sign * pre_im[n - 1];
            for (int k = n - 1; k >= 1; --k) {
                out_re[k] += pre_re[k - 1] * s_re - pre_im[k - 1] * s_im;
                out_im[k] += pre_re[k - 1] * s_im + pre_im[k - 1] * s_re;
                const Real t = s_re * r_re[k] - s_im * r_im[k];
                s_im = s_re * r_im[k] + s_im * r_re[k];
                s_re = t;
            }
            out_re[0] += s_re;
            out_im[0] += s_im;
        } else {
            out_re[n] += sign * pre_re[n - 1];
            for (int k = n - 1; k >= 1; --k) {
                out_re[k] += pre_re[k - 1] * s_re;
                s_re *= r_re[k];
            }
            out_re[0] += s_re;
        }

        if (++step == steps) break;
        const int column = std::countr_zero(step) + 1;
        code ^= std::uint64_t{1} << column;
        minus = !minus;
        flip(column, code >> column & 1u);
        prefix();
    }
    for (int k = 0; k < rows; ++k) {
        if constexpr (complex)
            out[k] = T(fixed_first_sign * out_re[k], fixed_first_sign * out_im[k]);
        else
            out[k] = fixed_first_sign * out_re[k];
    }
}

// The sub-permanents of a 3 x 2 matrix as their two terms each: both carry the same row and
// column scales, so their sum keeps its digits whatever the scales, with no equilibration and in
// less time than a walk. False, for the walk, where a nonzero part's magnitude lies outside
// [2^-band, 2^band), whose products could leave the range where the sum does not.
template <typename T>
bool two_column_sub_permanents(const T* a, T* out) {
    using Real = typename Permanents::Scalar<T>::Real;
    constexpr int band = std::numeric_limits<Real>::max_exponent / 2 - 2;
    const Real low = Permanents::scale_by_power_of_two(Real(1), -band);
    const Real high = Permanents::scale_by_power_of_two(Real(1), band);
    const Real* parts = reinterpret_cast<const Real*>(a);
    for (int k = 0; k < 6 * (Permanents::Scalar<T>::complex ? 2 : 1); ++k) {
        const Real x = std::abs(parts[k]);
        if (x != 0 && !(x >= low && x < high)) return false;
    }
    Calls::Poll::now();
    // Row i of the matrix at a + 2 i.
    const auto pair = [&](int r, int s) {
        return Permanents::times(a[2 * r], a[2 * s + 1]) +
               Permanents::times(a[2 * r + 1], a[2 * s]);
    };
    out[0] = pair(1, 2);
    out[1] = pair(0, 2);
    out[2] = pair(0, 1);
    return true;
}

// Single precision counts the scaled copy's small entries as it writes it (equilibration.h);
// double precision looks at them only where a result is not far above the walk's error bound
// (certified_least), which single precision's rounding leaves too high to serve.
template <typename T>
constexpr bool counts_small = std::is_same_v<typename Permanents::Scalar<T>::Real, float>;

// The scaling's loops compiled for each instruction set, as the walks are.
template <typename T>
bool equilibrate_baseline(const T* a, int n, int* rows, int* columns, T* out, long& small) {
    return Permanents::equilibrate_packed<16, counts_small<T>>(a, n + 1, n, rows, columns, out,
                                                               small);
}
template <typename T>
ORBANDILE_TARGET_AVX2 bool equilibrate_avx2(const T* a, int n, int* rows, int* columns, T* out,
                                            long& small) {
    return Permanents::equilibrate_packed<32, counts_small<T>>(a, n + 1, n, rows, columns, out,
                                                               small);
}
template <typename T>
ORBANDILE_TARGET_AVX512 bool equilibrate_avx512(const T* a, int n, int* rows, int* columns, T* out,
                                                long& small) {
    return Permanents::equilibrate_packed<64, counts_small<T>>(a, n + 1, n, rows, columns, out,
                                                               small);
}

// A bound of the walks' error in a scaled sub-permanent, over u prod_i R_i, R_i a bound of row i's
// absolute sum, 2^10 times: a result above it is its value to 2^-10. A halved row sum lies below
// R_i / 2 and a term, n of them, below prod_i R_i / 2^n; the terms of a sub-permanent are 2^(n-1)
// and its value twice their sum, S at most prod_i R_i / 2. A row sum is at most n + 2^6 additions
// (re-seeded every 2^6 steps) from exact, a term n - 1 products (3 u a complex one) from its
// factors', so a term comes out within n (n + 2^6 + 4) u of itself; the lanes add their terms
// plainly, then the lanes, (2^(n-1) + 16) u S at most. In all,
// (n (n + 68) + 2^(n-1) + 16) 1.02 u prod_i R_i.
constexpr std::array<double, max_rows + 1> certified_factor = [] {
    std::array<double, max_rows + 1> out{};
    for (int k = 1; k <= max_rows; ++k) {
        const double terms = static_cast<double>(std::uint64_t{1} << (k - 1));
        out[static_cast<std::size_t>(k)] = 0x1p10 * 1.02 * (k * (k + 68.0) + terms + 16) * 0x1p-53;
    }
    return out;
}();

// That bound with R_i = n M, M a bound of a scaled entry's modulus: 2 sqrt 2, 2 for reals (a
// largest part below 2).
template <typename T>
constexpr std::array<double, max_rows + 1> certified_least = [] {
    std::array<double, max_rows + 1> out{};
    // M rounded up.
    const double m = Permanents::Scalar<T>::complex ? 2.8284271247461907 : 2.0;
    for (int k = 1; k <= max_rows; ++k) {
        double power = 1;
        for (int i = 0; i < k; ++i) power *= k * m;
        out[static_cast<std::size_t>(k)] = certified_factor[static_cast<std::size_t>(k)] * power;
    }
    return out;
}();

// The bound with prod_{i != k} R_i <= (sum_i R_i / n)^n (the means' inequality), R_i the sum of
// |re| + |im| over row i of the scaled matrix: some 2^(2n) below the one with R_i = n M on random
// blocks, where a walk's terms are far below the value's bound. In four sums, so that they run
// side by side.
template <typename T>
double certified_least_of(const T* walked, int n) {
    const double* x = reinterpret_cast<const double*>(walked);
    const int parts = (n + 1) * n * (Permanents::Scalar<T>::complex ? 2 : 1);
    double sums[4] = {0, 0, 0, 0};
    int k = 0;
    for (; k + 4 <= parts; k += 4)
        for (int l = 0; l < 4; ++l) sums[l] += std::abs(x[k + l]);
    for (; k < parts; ++k) sums[0] += std::abs(x[k]);
    const double mean = ((sums[0] + sums[1]) + (sums[2] + sums[3])) * (1 + 0x1p-40) / n;
    double power = 1;
    for (int i = 0; i < n; ++i) power *= mean;
    return certified_factor[static_cast<std::size_t>(n)] * power;
}

// The rows whose sub-permanent the walk of the scaled `walked` matrix may have lost: where the
// rows without row k hold a permutation of large entries (equilibration.h), its value lies far
// above what the partial products lost below the normal range, and what the walk gave is its own
// rounding. Fewer than n small entries leave one without any row.
template <typename T>
[[gnu::noinline, gnu::cold]] std::uint64_t lost_rows(const T* walked, int n) {
    long small = 0;
    for (int k = 0; k < (n + 1) * n && small < n; ++k)
        small += Permanents::largest_part(walked[k]) < Permanents::least_large;
    if (Permanents::few_small(small, n)) return 0;
    return ~Permanents::deletable_rows(walked, n, Permanents::least_large) &
           (~std::uint64_t{0} >> (63 - n));
}

// The sub-permanents in `redo` again, from the default permanent of the caller's rows, which takes
// its own scaling and gives 0 only where they hold no permutation. Entries not finite leave the
// walk's NaN and inf as IEEE arithmetic has them.
template <typename T>
[[gnu::noinline, gnu::cold]] void redo_sub_permanents(const T* a, int n, std::uint64_t redo,
                                                      T* out) {
    using Real = typename Permanents::Scalar<T>::Real;
    using Wide = std::conditional_t<Permanents::Scalar<T>::complex, std::complex<double>, double>;
    const int rows = n + 1;
    for (int k = 0; k < rows * n; ++k)
        if (!std::isfinite(static_cast<double>(Permanents::largest_part(a[k])))) return;
    RowMatrix<Wide> kept(n, n);
    for (; redo != 0; redo &= redo - 1) {
        const int k = std::countr_zero(redo);
        for (int i = 0, r = 0; i < rows; ++i)
            if (i != k) {
                for (int j = 0; j < n; ++j) kept(r, j) = static_cast<Wide>(a[i * n + j]);
                ++r;
            }
        if constexpr (Permanents::Scalar<T>::complex)
            out[k] = T(permanent_cx(kept));
        else
            out[k] = static_cast<Real>(permanent_fl(kept));
    }
}

}  // namespace

void* SubPermanentScratch::bytes(std::size_t size) {
    if (size > capacity_) {
        data_.reset();
        capacity_ = 0;
        data_.reset(static_cast<std::byte*>(::operator new (size, std::align_val_t{64})));
        capacity_ = size;
    }
    return data_.get();
}

void SubPermanentScratch::Release::operator()(std::byte* p) const {
    ::operator delete (p, std::align_val_t{64});
}

template <typename T>
void sub_permanents(const T* a, int n, T* out) {
    SubPermanentScratch scratch;
    sub_permanents(a, n, out, scratch);
}

template <typename T>
void sub_permanents(const T* a, int n, T* out, SubPermanentScratch& scratch) {
    check_rows(n);
    if (n == 0) {
        out[0] = T(1);
        return;
    }
    if (n == 1) {
        out[0] = a[1];
        out[1] = a[0];
        return;
    }
    if (n == 2 && two_column_sub_permanents(a, out)) return;
    using Real = typename Permanents::Scalar<T>::Real;
    const int rows = n + 1;
    const bool narrow = n <= std::countr_zero(static_cast<unsigned>(lanes<Real>));
    const Isa isa = InstructionSet::selected_isa();

    // The scaled copy lives beside the walk's storage, or on the stack for the one-lane walk.
    alignas(T) std::byte narrow_bytes[(narrow_columns + 1) * narrow_columns * sizeof(T)];
    T* copy = reinterpret_cast<T*>(narrow_bytes);
    Real* walk_storage = nullptr;
    if (!narrow) {
        // The copy's bytes rounded up to a cache line, where the walk's blocks start.
        const std::size_t copy_bytes =
            (static_cast<std::size_t>(rows) * n * sizeof(T) + 63) / 64 * 64;
        auto* bytes = static_cast<std::byte*>(
            scratch.bytes(copy_bytes + lane_walk_values<Real>(n) * sizeof(Real)));
        copy = reinterpret_cast<T*>(bytes);
        walk_storage = reinterpret_cast<Real*>(bytes + copy_bytes);
    }
    // Rows and columns by powers of two first: the row sums mix all the columns, and a column
    // far above the others left their digits in its rounding (permanents/equilibration.h).
    int row_exponents[max_rows + 1], column_exponents[max_rows];
    bool scaled = false;
    long small = 0;
    switch (isa) {
        case Isa::avx512:
            scaled = equilibrate_avx512(a, n, row_exponents, column_exponents, copy, small);
            break;
        case Isa::avx2:
            scaled = equilibrate_avx2(a, n, row_exponents, column_exponents, copy, small);
            break;
        default:
            scaled = equilibrate_baseline(a, n, row_exponents, column_exponents, copy, small);
    }
    const T* const input = a;
    if (scaled) a = copy;

    if (narrow) {
        narrow_walk(a, n, out);
    } else {
        switch (isa) {
            case Isa::avx512:
                lane_walk_avx512(a, n, out, walk_storage);
                break;
            case Isa::avx2:
                lane_walk_avx2(a, n, out, walk_storage);
                break;
            default:
                lane_walk_baseline(a, n, out, walk_storage);
        }
    }
    // A walk keeps a sub-permanent's digits where its scaled rows hold a permutation of large
    // entries: its value is then far above what the partial products lose below the normal range,
    // and its scale is carried apart (DERIVATIONS.md, "Scaling"). Where they do not, a row far
    // below its scale may hold the value, and only a scaling of its own keeps it. The scaled
    // results' least magnitude: a NaN, which comes from entries that are not finite, leaves it as
    // it is, as no second look would change it.
    double lowest = HUGE_VAL;
    // In single precision a term's n row sums can multiply beyond the range: x - x is 0 but where
    // x is not finite.
    Real probe = 0;
    const auto look = [&](const T& value) {
        if constexpr (counts_small<T>)
            probe += (value.real() - value.real()) + (value.imag() - value.imag());
        else
            lowest = std::min(lowest, Permanents::largest_part(value));
    };
    // Sub-permanent k leaves row k out, and with it row k's scale.
    long exponent = 0;
    if (scaled) {
        for (int i = 0; i < rows; ++i) exponent -= row_exponents[i];
        for (int j = 0; j < n; ++j) exponent -= column_exponents[j];
        for (int k = 0; k < rows; ++k) {
            const T value = out[k];
            look(value);
            out[k] = Permanents::scale_by_power_of_two(value, exponent + row_exponents[k]);
        }
    } else {
        for (int k = 0; k < rows; ++k) look(out[k]);
    }
    std::uint64_t redo = 0;
    if constexpr (counts_small<T>) {
        if (!Permanents::few_small(small, n)) [[unlikely]]
            redo = ~Permanents::deletable_rows(a, n, Permanents::least_large) &
                   (~std::uint64_t{0} >> (63 - n));
        if (probe != 0) [[unlikely]]
            for (int k = 0; k < rows; ++k)
                redo |= static_cast<std::uint64_t>(!std::isfinite(std::abs(out[k]))) << k;
    } else if (lowest < certified_least<T>[static_cast<std::size_t>(n)] &&
               lowest < certified_least_of(a, n)) [[unlikely]] {
        redo = lost_rows(a, n);
    }
    if (redo != 0) [[unlikely]]
        redo_sub_permanents(input, n, redo, out);
}

Eigen::VectorXd sub_permanents_fl(const MatrixView<double>& matrix) {
    return sub_permanents_driver<double>(matrix);
}

Eigen::VectorXcd sub_permanents_cx(const MatrixView<std::complex<double>>& matrix) {
    return sub_permanents_driver<std::complex<double>>(matrix);
}

template void sub_permanents<double>(const double*, int, double*);
template void sub_permanents<std::complex<double>>(const std::complex<double>*, int,
                                                   std::complex<double>*);
template void sub_permanents<std::complex<float>>(const std::complex<float>*, int,
                                                  std::complex<float>*);
template void sub_permanents<double>(const double*, int, double*, SubPermanentScratch&);
template void sub_permanents<std::complex<double>>(const std::complex<double>*, int,
                                                   std::complex<double>*, SubPermanentScratch&);
template void sub_permanents<std::complex<float>>(const std::complex<float>*, int,
                                                  std::complex<float>*, SubPermanentScratch&);
