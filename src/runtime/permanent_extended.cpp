/*
 * Computes one chunk of Glynn's permanent sum in roughly twice double's precision. The constructor
 * copies the matrix column after column into real and imaginary arrays. `chunk` picks the AVX2 or
 * baseline walk from the selected instruction set. `walk` fixes the signs of the high columns from
 * the chunk's Gray code and builds the halved row sums as high + low pairs. It then visits
 * 2^walked sign vectors in Gray-code order, flipping one column per step and adding each signed
 * product with TwoSum. The two walks differ only in whether the product runs in four vector lanes.
 */
#include "runtime/permanent_extended.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "runtime/permanent_walks.h"

namespace Permanents {

// Stores entry (i, j) at j * n + i, so that re(j) and im(j) point to column j's n entries, which
// the walk adds into the n row sums; im_ stays empty for real T.
template <typename T>
ExtendedGlynn<T>::ExtendedGlynn(const MatrixView<T>& matrix)
    : n_(static_cast<std::size_t>(matrix.rows())), re_(n_ * n_), im_(complex ? n_ * n_ : 0) {
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < n_; ++j) {
            const T value = matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            if constexpr (complex) {
                re_[j * n_ + i] = value.real();
                im_[j * n_ + i] = value.imag();
            } else {
                re_[j * n_ + i] = value;
            }
        }
}

template <typename T>
CompensatedSum<T> ExtendedGlynn<T>::chunk(std::uint64_t chunk) const {
    // Any instruction set other than baseline takes the vector walk; both walks return the same
    // sum, up to rounding.
    if (InstructionSet::selected_isa() != InstructionSet::Isa::baseline)
        return extended_chunk_avx2(*this, chunk);
    return extended_chunk_baseline(*this, chunk);
}

namespace {

// Bounds the row arrays: an order of at most 63, padded up to a multiple of 4, fits in 64.
constexpr std::size_t max_order = 64;

template <typename Real>
struct Rows {
    std::array<Real, max_order> high{}, low{};
};

// high + low += x, the rounding kept in low.
template <typename Real>
[[gnu::always_inline]] inline void two_sum(Real& high, Real& low, Real x) {
    const Real s = high + x;
    const Real x_part = s - high;
    // The exact rounding error of high + x, with no precondition on which operand is larger; it is
    // accumulated into low rather than kept exact.
    low += (high - (s - x_part)) + (x - x_part);
    high = s;
}

template <bool Minus, typename Real>
[[gnu::always_inline]] inline void update(Rows<Real>& rows, const Real* column, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        two_sum(rows.high[i], rows.low[i], Minus ? -column[i] : column[i]);
}

// A product p + c, c the first-order sum of the errors of the multiplications that formed p.
template <typename Real>
struct Product {
    Real pr = 1, pi = 0, cr = 0, ci = 0;
};

// a *= (hr + lr) + i (hi + li), the errors of the multiplications (FMA) and of the additions
// (TwoSum) of p h carried into c to first order.
template <bool Complex, typename Real>
[[gnu::always_inline]] inline void multiply(Product<Real>& a, Real hr, Real hi, Real lr, Real li) {
    if constexpr (Complex) {
        // With FMA, e1 is exactly a.pr * hr - t1, the rounding lost by the product.
        const Real t1 = a.pr * hr, e1 = __builtin_fma(a.pr, hr, -t1);
        const Real t2 = a.pi * hi, e2 = __builtin_fma(a.pi, hi, -t2);
        const Real t3 = a.pr * hi, e3 = __builtin_fma(a.pr, hi, -t3);
        const Real t4 = a.pi * hr, e4 = __builtin_fma(a.pi, hr, -t4);
        // qr = t1 - t2 through TwoSum, and er collects that addition's error together with the two
        // product errors.
        const Real qr = t1 - t2, qr_part = qr - t1;
        const Real er = (t1 - (qr - qr_part)) + (-t2 - qr_part) + (e1 - e2);
        const Real qi = t3 + t4, qi_part = qi - t3;
        const Real ei = (t3 - (qi - qi_part)) + (t4 - qi_part) + (e3 + e4);
        // The first-order correction is the old correction times the high part, plus the old
        // product times the low part, plus the new errors; the products of two small terms are
        // dropped.
        const Real cr = a.cr * hr - a.ci * hi + (a.pr * lr - a.pi * li) + er;
        const Real ci = a.cr * hi + a.ci * hr + (a.pr * li + a.pi * lr) + ei;
        a.pr = qr;
        a.pi = qi;
        a.cr = cr;
        a.ci = ci;
    } else {
        const Real q = a.pr * hr, e = __builtin_fma(a.pr, hr, -q);
        a.cr = a.cr * hr + (a.pr * lr + e);
        a.pr = q;
    }
}

template <bool Complex, typename Real>
[[gnu::always_inline]] inline void multiply(Product<Real>& a, const Product<Real>& b) {
    multiply<Complex>(a, b.pr, b.pi, b.cr, b.ci);
}

// The same for four products at once, one per lane, where FMA comes in vectors (AVX2).
typedef double V4 __attribute__((vector_size(32)));

struct Products4 {
    V4 pr, pi, cr, ci;
};

// a b - c rounded once, lane by lane, which the vectoriser joins into one instruction; vectors
// pass by reference only, their by-value convention being the default instruction set's.
[[gnu::always_inline]] inline void fms(V4& out, const V4& a, const V4& b, const V4& c) {
    for (int k = 0; k < 4; ++k) out[k] = __builtin_fma(a[k], b[k], -c[k]);
}

template <bool Complex>
[[gnu::always_inline]] inline void multiply4(Products4& a, const V4& hr, const V4& hi, const V4& lr,
                                             const V4& li) {
    if constexpr (Complex) {
        V4 e1, e2, e3, e4;
        const V4 t1 = a.pr * hr, t2 = a.pi * hi, t3 = a.pr * hi, t4 = a.pi * hr;
        fms(e1, a.pr, hr, t1);
        fms(e2, a.pi, hi, t2);
        fms(e3, a.pr, hi, t3);
        fms(e4, a.pi, hr, t4);
        const V4 qr = t1 - t2, qr_part = qr - t1;
        const V4 er = (t1 - (qr - qr_part)) + (-t2 - qr_part) + (e1 - e2);
        const V4 qi = t3 + t4, qi_part = qi - t3;
        const V4 ei = (t3 - (qi - qi_part)) + (t4 - qi_part) + (e3 + e4);
        const V4 cr = a.cr * hr - a.ci * hi + (a.pr * lr - a.pi * li) + er;
        const V4 ci = a.cr * hi + a.ci * hr + (a.pr * li + a.pi * lr) + ei;
        a.pr = qr;
        a.pi = qi;
        a.cr = cr;
        a.ci = ci;
    } else {
        V4 e;
        const V4 q = a.pr * hr;
        fms(e, a.pr, hr, q);
        a.cr = a.cr * hr + (a.pr * lr + e);
        a.pr = q;
    }
}

// Four products over the rows i = k mod 4, which the processor overlaps (in the lanes of one
// vector where Vector), joined at the end. Rows from n up to a multiple of 4 hold 1.
template <bool Complex, bool Vector, typename Real>
[[gnu::always_inline]] inline Product<Real> product(const Rows<Real>& re, const Rows<Real>& im,
                                                    std::size_t n) {
    std::array<Product<Real>, 4> chains{};
    if constexpr (Vector) {
        // Each lane starts as the product 1 with no correction.
        Products4 lanes{{1, 1, 1, 1}, {}, {}, {}};
        // Reads whole groups of four, so rows from n up to the next multiple of 4 are read; those
        // hold 1 in re.high and 0 elsewhere, so they leave the product unchanged.
        for (std::size_t i = 0; i < n; i += 4) {
            V4 hr, hi, lr, li;
            std::memcpy(&hr, re.high.data() + i, sizeof hr);
            std::memcpy(&lr, re.low.data() + i, sizeof lr);
            std::memcpy(&hi, im.high.data() + i, sizeof hi);
            std::memcpy(&li, im.low.data() + i, sizeof li);
            multiply4<Complex>(lanes, hr, hi, lr, li);
        }
        for (std::size_t k = 0; k < 4; ++k)
            chains[k] = {lanes.pr[k], lanes.pi[k], lanes.cr[k], lanes.ci[k]};
    } else {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t k = 0; k < 4; ++k)
                multiply<Complex>(chains[k], re.high[i + k], Complex ? im.high[i + k] : Real(0),
                                  re.low[i + k], Complex ? im.low[i + k] : Real(0));
        // The last n mod 4 rows go to chains 0, 1 and 2 in turn, so this path never reads the
        // padding.
        for (std::size_t k = 0; i < n; ++i, ++k)
            multiply<Complex>(chains[k], re.high[i], Complex ? im.high[i] : Real(0), re.low[i],
                              Complex ? im.low[i] : Real(0));
    }
    // Joins the four chains pairwise, carrying each chain's correction into the result.
    multiply<Complex>(chains[0], chains[1]);
    multiply<Complex>(chains[2], chains[3]);
    multiply<Complex>(chains[0], chains[2]);
    return chains[0];
}

template <typename T, bool Vector>
[[gnu::always_inline]] inline CompensatedSum<T> walk(const ExtendedGlynn<T>& glynn,
                                                     std::uint64_t chunk) {
    using Real = typename ExtendedGlynn<T>::Real;
    constexpr bool complex = ExtendedGlynn<T>::complex;
    const std::size_t n = glynn.n();
    // Number of columns the chunk walks; when n <= glynn_chunk_bits it is n - 1, so every column
    // but the last is walked.
    const std::size_t walked = std::min(n, glynn_chunk_bits + 1) - 1;
    // Gray code of the chunk index, whose bits give the signs of the columns past the walked ones.
    const std::uint64_t code = chunk ^ (chunk >> 1);
    std::array<bool, max_order> plus{};
    Rows<Real> re, im;
    for (std::size_t j = 0; j < n; ++j) {
        // Walked columns start at plus, as the Gray code of k = 0 is 0, and the last column is
        // always plus. Column j otherwise takes minus when bit j - walked is set; for example, n =
        // 6, walked = 3 and code = 2 leave column 4 alone as minus.
        plus[j] = j < walked || j == n - 1 || (code >> (j - walked) & 1u) == 0;
        if (plus[j]) {
            update<false>(re, glynn.re(j), n);
            if constexpr (complex) update<false>(im, glynn.im(j), n);
        } else {
            update<true>(re, glynn.re(j), n);
            if constexpr (complex) update<true>(im, glynn.im(j), n);
        }
    }
    for (std::size_t i = n; i < (n + 3) / 4 * 4; ++i) re.high[i] = Real(1);
    // Halving is exact in binary, so each pair keeps its precision. It also makes flipping one
    // sign change a row sum by exactly one column, which is what the updates below apply. Each
    // term comes out divided by 2^n.
    for (std::size_t i = 0; i < n; ++i) {
        re.high[i] *= Real(0.5);
        re.low[i] *= Real(0.5);
        im.high[i] *= Real(0.5);
        im.low[i] *= Real(0.5);
    }
    Real sum_re = 0, error_re = 0, sum_im = 0, error_im = 0;
    const std::uint64_t terms = std::uint64_t{1} << walked;
    for (std::uint64_t k = 0;; ++k) {
        const Product<Real> p = product<complex, Vector>(re, im, n);
        // The signs multiply to (-1)^popcount(Gray code of k) = (-1)^k.
        const Real sign = k % 2 == 0 ? Real(1) : Real(-1);
        two_sum(sum_re, error_re, sign * p.pr);
        error_re += sign * p.cr;
        if constexpr (complex) {
            two_sum(sum_im, error_im, sign * p.pi);
            error_im += sign * p.ci;
        }
        // Stops before the flip, so exactly 2^walked terms are added and no update is left unused.
        if (k + 1 == terms) break;
        // Gray-code order flips the column of the lowest set bit of k + 1; for example, at k = 3
        // it flips column 2.
        const std::size_t c = static_cast<std::size_t>(std::countr_zero(k + 1));
        if (plus[c]) {
            update<true>(re, glynn.re(c), n);
            if constexpr (complex) update<true>(im, glynn.im(c), n);
        } else {
            update<false>(re, glynn.re(c), n);
            if constexpr (complex) update<false>(im, glynn.im(c), n);
        }
        plus[c] = !plus[c];
    }
    CompensatedSum<T> out;
    if constexpr (complex)
        out = CompensatedSum<T>(T(sum_re, sum_im), T(error_re, error_im));
    else
        out = CompensatedSum<T>(sum_re, error_re);
    // The chunk's fixed minus signs number popcount(code), whose parity equals chunk mod 2, so odd
    // chunks are negated.
    return chunk % 2 == 0 ? out : -out;
}

}  // namespace

template <typename T>
CompensatedSum<T> extended_chunk_baseline(const ExtendedGlynn<T>& glynn, std::uint64_t chunk) {
    return walk<T, false>(glynn, chunk);
}

template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> extended_chunk_avx2(const ExtendedGlynn<T>& glynn,
                                                            std::uint64_t chunk) {
    return walk<T, true>(glynn, chunk);
}

// Instantiating the class also instantiates `chunk`, and through it both walks, for the two
// supported types.
template class ExtendedGlynn<double>;
template class ExtendedGlynn<std::complex<double>>;

}  // namespace Permanents
