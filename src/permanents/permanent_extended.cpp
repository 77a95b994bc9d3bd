#include "permanents/permanent_extended.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "permanents/permanent_walks.h"

namespace Permanents {

template <typename T>
ExtendedGlynn<T>::ExtendedGlynn(const MatrixView<T>& matrix, const MatrixView<T>* low,
                                double small_budget)
    : n_(static_cast<std::size_t>(matrix.rows())),
      split_(low != nullptr),
      small_budget_(split_ ? small_budget : 0),
      re_(n_ * n_),
      im_(complex ? n_ * n_ : 0),
      low_re_(split_ ? n_ * n_ : 0),
      low_im_(split_ && complex ? n_ * n_ : 0) {
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < n_; ++j) {
            const auto at = [&](const MatrixView<T>& m) {
                return m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            };
            if constexpr (complex) {
                re_[j * n_ + i] = at(matrix).real();
                im_[j * n_ + i] = at(matrix).imag();
                if (split_) {
                    low_re_[j * n_ + i] = at(*low).real();
                    low_im_[j * n_ + i] = at(*low).imag();
                }
            } else {
                re_[j * n_ + i] = at(matrix);
                if (split_) low_re_[j * n_ + i] = at(*low);
            }
        }
}

template <typename T>
CompensatedSum<T> ExtendedGlynn<T>::chunk(std::uint64_t chunk, ExtendedParts* parts) const {
    const InstructionSet::Isa isa = InstructionSet::selected_isa();
    if (isa == InstructionSet::Isa::avx512) return extended_chunk_avx512(*this, chunk, parts);
    if (isa != InstructionSet::Isa::baseline) return extended_chunk_avx2(*this, chunk, parts);
    return extended_chunk_baseline(*this, chunk, parts);
}

namespace {

constexpr std::size_t row_capacity = 64;

template <typename Real>
struct Rows {
    std::array<Real, row_capacity> high{}, low{};
};

// Rows of a single matrix: each step's rounding kept in low.
template <bool Minus, typename Real>
[[gnu::always_inline]] inline void update(Rows<Real>& rows, const Real* column, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        two_sum(rows.high[i], rows.low[i], Minus ? -column[i] : column[i]);
}

// Rows of a split matrix: both halves' sums are exact.
template <bool Minus, typename Real>
[[gnu::always_inline]] inline void update(Rows<Real>& rows, const Real* high, const Real* low,
                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        rows.high[i] += Minus ? -high[i] : high[i];
        rows.low[i] += Minus ? -low[i] : low[i];
    }
}

// a + b as the nearest double s and the exact rest, by Fast2Sum: s - a and b - (s - a) are
// exact where a = M_a 2^e, b = M_b 2^f, |M_a|, |M_b| < 2^53 and e >= f, as the halves of a split
// row sum are (high: multiples of q/2 below 2^52 q; low: of q'/2 below 2^50 q', q' <= q;
// permanent_split.h). Where |a| >= |b|, that is Dekker's condition. Where |a| < |b|: a + b is a
// multiple of 2^f below 2^(54 + f), so s is one too, within 2^f of a + b; s - a is then a
// multiple of 2^f within |b| + 2^f <= 2^(53 + f), a double; and b - (s - a) = a + b - s is the
// addition's rounding error, a double. The rest, being exact, is TwoSum's to the bit, zero as +0
// (x - x), and it costs three additions, not six.
template <typename V>
[[gnu::always_inline]] inline void fast_two_sum(const V& a, const V& b, V& s, V& rest) {
    s = a + b;
    rest = b - (s - a);
}

// high + low as the nearest double and the exact rest.
template <typename Real>
void renormalise(const Rows<Real>& in, Rows<Real>& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        fast_two_sum(in.high[i], in.low[i], out.high[i], out.low[i]);
}

typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

template <typename V>
concept Lanes = std::is_same_v<V, V4> || std::is_same_v<V, V8>;

// a b - c rounded once, a double or four lanes, which the vectoriser joins into one instruction;
// vectors pass by reference only, their by-value convention being the default instruction set's.
[[gnu::always_inline]] inline void fms(double& out, const double& a, const double& b,
                                       const double& c) {
    out = __builtin_fma(a, b, -c);
}
template <Lanes V>
[[gnu::always_inline]] inline void fms(V& out, const V& a, const V& b, const V& c) {
    for (std::size_t k = 0; k < sizeof(V) / sizeof(double); ++k)
        out[k] = __builtin_fma(a[k], b[k], -c[k]);
}

// out = a b + c, rounded once where `Fused` (processors with FMA), of doubles or lane by lane; a b
// rounded, then added, elsewhere, where a fused multiply-add is a call into the C library.
// Vectors pass by reference only.
template <bool Fused, typename V>
[[gnu::always_inline]] inline void multiply_add(V& out, const V& a, const V& b, const V& c) {
    if constexpr (!Fused) {
        out = a * b + c;
    } else if constexpr (std::is_same_v<V, double>) {
        out = __builtin_fma(a, b, c);
    } else {
        for (std::size_t k = 0; k < sizeof(V) / sizeof(double); ++k)
            out[k] = __builtin_fma(a[k], b[k], c[k]);
    }
}

// A product p + c, c the first-order sum of the errors of the multiplications that formed p:
// of doubles, or of four products in the lanes of V4, where FMA comes in vectors (AVX2).
template <typename V>
struct Product {
    V pr, pi, cr, ci;
};

// a *= (hr + lr) + i (hi + li), the errors of the multiplications (FMA) and of the additions
// (TwoSum) of p h carried into c to first order. The correction's own roundings are second order;
// where `Fused`, its chain from the previous row's correction is two fused steps and an addition.
template <bool Complex, bool Fused, typename V>
[[gnu::always_inline]] inline void multiply(Product<V>& a, const V& hr, const V& hi, const V& lr,
                                            const V& li) {
    if constexpr (Complex) {
        V e1, e2, e3, e4;
        const V t1 = a.pr * hr, t2 = a.pi * hi, t3 = a.pr * hi, t4 = a.pi * hr;
        fms(e1, a.pr, hr, t1);
        fms(e2, a.pi, hi, t2);
        fms(e3, a.pr, hi, t3);
        fms(e4, a.pi, hr, t4);
        // TwoSum's error joins the products' errors.
        V qr = t1, er = e1 - e2, qi = t3, ei = e3 + e4;
        two_sum(qr, er, -t2);
        two_sum(qi, ei, t4);
        const V minus_ci = -a.ci, minus_pi_li = -(a.pi * li), pi_lr = a.pi * lr;
        // Each step into a variable of its own: a result that aliases an operand keeps the
        // lanes' loop from becoming one instruction.
        V r1, r2, r3, i1, i2, i3;
        multiply_add<Fused>(r1, a.pr, lr, minus_pi_li);
        multiply_add<Fused>(r2, minus_ci, hi, r1);
        multiply_add<Fused>(r3, a.cr, hr, r2);
        multiply_add<Fused>(i1, a.pr, li, pi_lr);
        multiply_add<Fused>(i2, a.ci, hr, i1);
        multiply_add<Fused>(i3, a.cr, hi, i2);
        const V cr = r3 + er, ci = i3 + ei;
        a.pr = qr;
        a.pi = qi;
        a.cr = cr;
        a.ci = ci;
    } else {
        V e;
        const V q = a.pr * hr;
        fms(e, a.pr, hr, q);
        V c, d;
        multiply_add<Fused>(c, a.pr, lr, e);
        multiply_add<Fused>(d, a.cr, hr, c);
        a.cr = d;
        a.pr = q;
    }
}

// Four products over the rows i = k mod 4, which the processor overlaps (in the lanes of one
// vector where Vector), joined at the end. Rows from n up to a multiple of 4 hold 1.
template <bool Complex, bool Vector, typename Real>
[[gnu::always_inline]] inline Product<Real> product(const Rows<Real>& re, const Rows<Real>& im,
                                                    std::size_t n) {
    std::array<Product<Real>, 4> chains;
    chains.fill({1, 0, 0, 0});
    if constexpr (Vector) {
        Product<V4> lanes{{1, 1, 1, 1}, {}, {}, {}};
        for (std::size_t i = 0; i < n; i += 4) {
            V4 hr, hi, lr, li;
            std::memcpy(&hr, re.high.data() + i, sizeof hr);
            std::memcpy(&lr, re.low.data() + i, sizeof lr);
            std::memcpy(&hi, im.high.data() + i, sizeof hi);
            std::memcpy(&li, im.low.data() + i, sizeof li);
            multiply<Complex, Vector>(lanes, hr, hi, lr, li);
        }
        for (std::size_t k = 0; k < 4; ++k)
            chains[k] = {lanes.pr[k], lanes.pi[k], lanes.cr[k], lanes.ci[k]};
    } else {
        for (std::size_t i = 0; i < n; ++i)
            multiply<Complex, Vector>(chains[i % 4], re.high[i], im.high[i], re.low[i], im.low[i]);
    }
    const auto join = [](Product<Real>& a, const Product<Real>& b) {
        multiply<Complex, Vector>(a, b.pr, b.pi, b.cr, b.ci);
    };
    join(chains[0], chains[1]);
    join(chains[2], chains[3]);
    join(chains[0], chains[2]);
    return chains[0];
}

template <bool Minus, typename T>
[[gnu::always_inline]] inline void flip(const ExtendedGlynn<T>& glynn, std::size_t col,
                                        Rows<typename ExtendedGlynn<T>::Real>& re,
                                        Rows<typename ExtendedGlynn<T>::Real>& im) {
    const std::size_t n = glynn.n();
    if (glynn.split()) {
        update<Minus>(re, glynn.re(col), glynn.re(col, true), n);
        if constexpr (ExtendedGlynn<T>::complex)
            update<Minus>(im, glynn.im(col), glynn.im(col, true), n);
    } else {
        update<Minus>(re, glynn.re(col), n);
        if constexpr (ExtendedGlynn<T>::complex) update<Minus>(im, glynn.im(col), n);
    }
}

// The largest lane of x, and the sum of its lanes, folded in halves in vector instructions and
// always in the same order.
typedef double V2 __attribute__((vector_size(16)));
[[gnu::always_inline]] inline double largest_lane(const V4& x) {
    const V2 low = __builtin_shufflevector(x, x, 0, 1), high = __builtin_shufflevector(x, x, 2, 3);
    const V2 two = low > high ? low : high;
    return two[0] > two[1] ? two[0] : two[1];
}
[[gnu::always_inline]] inline double largest_lane(const V8& x) {
    const V4 low = __builtin_shufflevector(x, x, 0, 1, 2, 3),
             high = __builtin_shufflevector(x, x, 4, 5, 6, 7);
    return largest_lane(V4(low > high ? low : high));
}
[[gnu::always_inline]] inline double lane_total(const V4& x) {
    const V2 two = __builtin_shufflevector(x, x, 0, 1) + __builtin_shufflevector(x, x, 2, 3);
    return two[0] + two[1];
}
[[gnu::always_inline]] inline double lane_total(const V8& x) {
    return lane_total(
        V4(__builtin_shufflevector(x, x, 0, 1, 2, 3) + __builtin_shufflevector(x, x, 4, 5, 6, 7)));
}

// total += |x|, of doubles or lane by lane, the sign bits masked off; vectors pass by reference
// only.
template <typename V>
[[gnu::always_inline]] inline void add_absolute(V& total, const V& x) {
    if constexpr (std::is_same_v<V, double>) {
        total += std::abs(x);
    } else {
        typedef std::int64_t Bits __attribute__((vector_size(sizeof(V))));
        Bits bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= std::numeric_limits<std::int64_t>::max();
        V absolute;
        std::memcpy(&absolute, &bits, sizeof bits);
        total += absolute;
    }
}

// The signed sum of a walk's terms with TwoSum, and the plain sum of its roundings and of the
// terms' first-order corrections: of doubles, or lane by lane. Each addition to an error part
// rounds by u of its result at most (Higham's running error analysis): the second of a term's
// two by u |r|, r the error part after it, and the first by u of the value between, at most
// (1 + u)(|r| + |c|), c the term's correction. `rounding` adds up |r|, which the chunk's bound
// takes 2.01 times; the corrections' own sum, at most 4 n u of the terms' magnitudes, is bounded
// beforehand (extended_term_error). A priori the error parts could reach N^2 u S over N terms, as
// TwoSum's errors are u of the running sum, not of the term. `magnitude` adds up |re| + |im| of
// the terms' leading parts, plainly.
template <typename V>
struct TermSum {
    V re{}, re_error{}, im{}, im_error{}, rounding{}, magnitude{};

    template <bool Complex>
    [[gnu::always_inline]] void add(const V& sign, const Product<V>& p) {
        two_sum(re, re_error, sign * p.pr);
        re_error += sign * p.cr;
        add_absolute(rounding, re_error);
        add_absolute(magnitude, p.pr);
        if constexpr (Complex) {
            two_sum(im, im_error, sign * p.pi);
            im_error += sign * p.ci;
            add_absolute(rounding, im_error);
            add_absolute(magnitude, p.pi);
        }
    }

    // A term formed in double precision, its error left to its own bound (small_term_error), or
    // such a term taken out again: TwoSum's error goes into the error part with one rounding.
    template <bool Complex>
    [[gnu::always_inline]] void add_double(const V& sign, const V& re_term, const V& im_term) {
        two_sum(re, re_error, sign * re_term);
        add_absolute(rounding, re_error);
        if constexpr (Complex) {
            two_sum(im, im_error, sign * im_term);
            add_absolute(rounding, im_error);
        }
    }

    // Lane `lane` of `lanes` added in.
    template <typename W>
    [[gnu::always_inline]] void add_lane(const TermSum<W>& lanes, std::size_t lane) {
        for (const bool imaginary : {false, true}) {
            V& sum = imaginary ? im : re;
            V& error = imaginary ? im_error : re_error;
            const V lane_error = imaginary ? lanes.im_error[lane] : lanes.re_error[lane];
            two_sum(sum, error, imaginary ? lanes.im[lane] : lanes.re[lane]);
            error += lane_error;
            rounding += 2.01 * std::abs(error) + std::abs(lane_error);
        }
        rounding += 2.01 * lanes.rounding[lane];
        magnitude += lanes.magnitude[lane];
    }

    // The chunk's sum, negated for an odd chunk, whose first term has a - sign.
    template <typename T>
    CompensatedSum<T> of_chunk(std::uint64_t chunk) const {
        CompensatedSum<T> out;
        if constexpr (Scalar<T>::complex)
            out = CompensatedSum<T>(T(re, im), T(re_error, im_error));
        else
            out = CompensatedSum<T>(re, re_error);
        return chunk % 2 == 0 ? out : -out;
    }
};

// The signs and halved row sums a chunk's walk starts from.
template <typename T>
struct Start {
    std::array<bool, row_capacity> plus{};
    Rows<typename ExtendedGlynn<T>::Real> re, im;
};

template <typename T>
[[gnu::always_inline]] inline Start<T> start(const ExtendedGlynn<T>& glynn, std::uint64_t chunk,
                                             std::size_t walk_columns) {
    using Real = typename ExtendedGlynn<T>::Real;
    const std::size_t n = glynn.n();
    Start<T> out;
    seed_chunk(n, walk_columns, chunk, [&](std::size_t j, bool minus) {
        out.plus[j] = !minus;
        if (minus)
            flip<true>(glynn, j, out.re, out.im);
        else
            flip<false>(glynn, j, out.re, out.im);
    });
    for (std::size_t i = 0; i < n; ++i) {
        out.re.high[i] *= Real(0.5);
        out.re.low[i] *= Real(0.5);
        out.im.high[i] *= Real(0.5);
        out.im.low[i] *= Real(0.5);
    }
    return out;
}

// Column c changes sign.
template <typename T>
[[gnu::always_inline]] inline void turn(const ExtendedGlynn<T>& glynn, std::size_t c,
                                        std::array<bool, row_capacity>& plus,
                                        Rows<typename ExtendedGlynn<T>::Real>& re,
                                        Rows<typename ExtendedGlynn<T>::Real>& im) {
    if (plus[c])
        flip<true>(glynn, c, re, im);
    else
        flip<false>(glynn, c, re, im);
    plus[c] = !plus[c];
}

// What the first pass over a chunk keeps of a lane group: the sum of |re| + |im| of its terms and
// the binary exponent of their largest squared modulus.
struct GroupSize {
    double magnitude;
    std::uint32_t exponent;
    // The second pass forms its extended products.
    bool extend;
};
constexpr std::size_t exponents = 2048;

// A walk of the split halves L terms at a time, in the lanes of a vector V: the sign vectors that
// differ from the walk's in columns 0 ... log2 L - 1. Each lane's row sums are the walk's exact
// ones and a signed sum of those columns, itself exact, so a lane's term is formed as a lone term
// is, one product over all rows, without the joins of the row-wise products.
//
// Where the chunk may keep terms in double precision (ExtendedGlynn::small_budget), a first pass
// forms every group's terms so, as the split walk does, and adds them up; the groups of the
// smallest terms whose magnitudes fit the budget keep them, and a second pass takes the others'
// out again and adds their extended products. Where a few terms outweigh the rest, as where |A|
// is of rank one, that second pass forms some 10-40% of the groups. Complex matrices only: a real
// extended product costs a third of a complex one, and forming it beside the first pass kept the
// vectoriser from joining its lanes' fused steps.
template <typename T, Lanes V>
[[gnu::always_inline]] inline CompensatedSum<T> walk_in_lanes(const ExtendedGlynn<T>& glynn,
                                                              std::uint64_t chunk,
                                                              std::size_t walk_columns,
                                                              ExtendedParts& parts) {
    using Real = typename ExtendedGlynn<T>::Real;
    constexpr bool complex = ExtendedGlynn<T>::complex;
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    constexpr std::size_t lane_bits = std::countr_zero(lanes);
    const std::size_t n = glynn.n();
    Start<T> state = start(glynn, chunk, walk_columns);
    auto &re = state.re, &im = state.im;
    // What flipping the lane's columns adds to the halved row sums, and the lane's sign. The walk
    // never turns those columns.
    struct Offsets {
        std::array<V, row_capacity> high, low;
    };
    const auto offsets = [&](const auto& column) {
        Offsets out;
        for (std::size_t i = 0; i < n; ++i)
            for (const bool low : {false, true})
                for (std::size_t lane = 0; lane < lanes; ++lane) {
                    Real sum = 0;
                    for (std::size_t c = 0; c < lane_bits; ++c)
                        if (lane >> c & 1u) sum += (state.plus[c] ? -1 : 1) * column(c, low)[i];
                    (low ? out.low : out.high)[i][lane] = sum;
                }
        return out;
    };
    const Offsets off_re = offsets([&](std::size_t c, bool low) { return glynn.re(c, low); });
    Offsets off_im{};
    if constexpr (complex)
        off_im = offsets([&](std::size_t c, bool low) { return glynn.im(c, low); });
    // The lanes' signs at even steps and at odd ones: each step flips one column, so the walk's
    // sign is (-1)^k.
    std::array<V, 2> signs;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        signs[0][lane] = std::popcount(lane) % 2 == 0 ? 1 : -1;
        signs[1][lane] = -signs[0][lane];
    }
    const auto next = [&](std::uint64_t k) __attribute__((always_inline)) {
        turn(glynn, lane_bits + static_cast<std::size_t>(std::countr_zero(k + 1)), state.plus, re,
             im);
    };
    // The group's terms with exact row sums and products carrying their errors.
    const auto extended_terms = [&](Product<V> & p) __attribute__((always_inline)) {
        p = Product<V>{V{} + 1, {}, {}, {}};
        for (std::size_t i = 0; i < n; ++i) {
            V hr, lr, hi{}, li{};
            // The lane's row sum high + low, exact, as the nearest double and the exact rest:
            // its halves are signed sums of the split's, on the same grids (fast_two_sum).
            fast_two_sum(V(re.high[i] + off_re.high[i]), V(re.low[i] + off_re.low[i]), hr, lr);
            if constexpr (complex)
                fast_two_sum(V(im.high[i] + off_im.high[i]), V(im.low[i] + off_im.low[i]), hi, li);
            multiply<complex, true>(p, hr, hi, lr, li);
        }
    };
    // The group's terms in double precision: the exact row sums rounded once, as the split
    // walk's, multiplied in four chains over the rows i = k mod 4, whose latencies overlap, then
    // joined: n - 1 multiplications besides those by 1, as one chain takes. Fused in the rows'
    // loop, where the vectoriser joins the lanes' steps; plain at the joins, where it would not.
    const auto double_terms = [&](V & r0, V & i0) __attribute__((always_inline)) {
        const auto times =
            [](auto fused, V& ar, V& ai, const V& br, const V& bi) __attribute__((always_inline)) {
            if constexpr (!ExtendedGlynn<T>::complex) {
                ar = ar * br;
            } else if constexpr (decltype(fused)::value) {
                const V ai_bi = ai * bi, ai_br = ai * br;
                V r, m;
                fms(r, ar, br, ai_bi);
                multiply_add<true>(m, ar, bi, ai_br);
                ar = r;
                ai = m;
            } else {
                const V r = ar * br - ai * bi;
                ai = ar * bi + ai * br;
                ar = r;
            }
        };
        const auto row = [&](std::size_t i, V & ar, V & ai) __attribute__((always_inline)) {
            const V hr = (re.high[i] + off_re.high[i]) + (re.low[i] + off_re.low[i]);
            V hi{};
            if constexpr (complex) hi = (im.high[i] + off_im.high[i]) + (im.low[i] + off_im.low[i]);
            times(std::true_type{}, ar, ai, hr, hi);
        };
        r0 = V{} + 1;
        i0 = V{};
        V r1 = r0, i1{}, r2 = r0, i2{}, r3 = r0, i3{};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            row(i, r0, i0);
            row(i + 1, r1, i1);
            row(i + 2, r2, i2);
            row(i + 3, r3, i3);
        }
        if (i < n) row(i++, r0, i0);
        if (i < n) row(i++, r1, i1);
        if (i < n) row(i++, r2, i2);
        times(std::false_type{}, r0, i0, r1, i1);
        times(std::false_type{}, r2, i2, r3, i3);
        times(std::false_type{}, r0, i0, r2, i2);
    };
    // The lambdas above are inlined: on their own they would be compiled for the default
    // instruction set.
    TermSum<V> sum;
    const std::uint64_t steps = std::uint64_t{1} << (walk_columns - 1 - lane_bits);
    const double budget = complex ? glynn.small_budget() : 0;
    if (!(budget > 0)) {
        for (std::uint64_t k = 0;; ++k) {
            Product<V> p;
            extended_terms(p);
            sum.template add<complex>(signs[k % 2], p);
            if (k + 1 == steps) break;
            next(k);
        }
    } else {
        std::vector<GroupSize> groups(steps);
        for (std::uint64_t k = 0;; ++k) {
            V r, i{};
            double_terms(r, i);
            sum.template add_double<complex>(signs[k % 2], r, i);
            V size = r * r, magnitude{};
            add_absolute(magnitude, r);
            if constexpr (complex) {
                size += i * i;
                add_absolute(magnitude, i);
            }
            // A squared modulus is below (8 n^2)^n, 2^1020 at n = 63, and never negative.
            groups[k] = {
                lane_total(magnitude),
                static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(largest_lane(size)) >> 52),
                false};
            if (k + 1 == steps) break;
            next(k);
        }
        // The groups kept: those of the smallest exponents, as far as their magnitudes fit, the
        // last exponent's in the walk's order.
        std::array<double, exponents> by_exponent{};
        for (const GroupSize& g : groups) by_exponent[g.exponent] += g.magnitude;
        std::size_t cut = 0;
        double small = 0;
        for (; cut < exponents && small + by_exponent[cut] <= budget; ++cut)
            small += by_exponent[cut];
        bool extend = false;
        for (GroupSize& g : groups) {
            g.extend = g.exponent > cut || (g.exponent == cut && !(small + g.magnitude <= budget));
            if (g.exponent == cut && !g.extend) small += g.magnitude;
            extend = extend || g.extend;
        }
        parts.small = small;
        if (extend) {
            state = start(glynn, chunk, walk_columns);
            for (std::uint64_t k = 0;; ++k) {
                if (groups[k].extend) {
                    V r, i{};
                    double_terms(r, i);
                    sum.template add_double<complex>(signs[(k + 1) % 2], r, i);
                    Product<V> p;
                    extended_terms(p);
                    sum.template add<complex>(signs[k % 2], p);
                }
                if (k + 1 == steps) break;
                next(k);
            }
        }
    }
    TermSum<Real> total;
    for (std::size_t lane = 0; lane < lanes; ++lane) total.add_lane(sum, lane);
    parts.rounding = total.rounding;
    parts.magnitude = total.magnitude;
    return total.template of_chunk<T>(chunk);
}

template <typename T, bool Vector, Lanes V = V4>
[[gnu::always_inline]] inline CompensatedSum<T> walk(const ExtendedGlynn<T>& glynn,
                                                     std::uint64_t chunk, ExtendedParts& parts) {
    using Real = typename ExtendedGlynn<T>::Real;
    constexpr bool complex = ExtendedGlynn<T>::complex;
    const std::size_t n = glynn.n();
    // The chunk's sign vectors flip the columns below walk_columns - 1, the chunk's own.
    const std::size_t walk_columns = std::min(n, glynn_chunk_bits + 1);
    if constexpr (Vector) {
        if (glynn.split() && walk_columns - 1 >= std::countr_zero(sizeof(V) / sizeof(double)))
            return walk_in_lanes<T, V>(glynn, chunk, walk_columns, parts);
        if (glynn.split() && walk_columns - 1 >= 2)
            return walk_in_lanes<T, V4>(glynn, chunk, walk_columns, parts);
    }
    auto [plus, re, im] = start(glynn, chunk, walk_columns);
    Rows<Real> rounded_re, rounded_im;
    for (std::size_t i = n; i < (n + 3) / 4 * 4; ++i) re.high[i] = rounded_re.high[i] = Real(1);
    TermSum<Real> sum;
    const std::uint64_t terms = std::uint64_t{1} << (walk_columns - 1);
    for (std::uint64_t k = 0;; ++k) {
        Product<Real> p;
        if (glynn.split()) {
            renormalise(re, rounded_re, n);
            if constexpr (complex) renormalise(im, rounded_im, n);
            p = product<complex, Vector>(rounded_re, rounded_im, n);
        } else {
            p = product<complex, Vector>(re, im, n);
        }
        // The signs multiply to (-1)^popcount(Gray code of k) = (-1)^k.
        sum.template add<complex>(k % 2 == 0 ? Real(1) : Real(-1), p);
        if (k + 1 == terms) break;
        const std::size_t c = static_cast<std::size_t>(std::countr_zero(k + 1));
        turn(glynn, c, plus, re, im);
    }
    parts.rounding = 2.01 * sum.rounding;
    parts.magnitude = sum.magnitude;
    return sum.template of_chunk<T>(chunk);
}

}  // namespace

template <typename T>
CompensatedSum<T> extended_chunk_baseline(const ExtendedGlynn<T>& glynn, std::uint64_t chunk,
                                          ExtendedParts* parts) {
    ExtendedParts p;
    const CompensatedSum<T> sum = walk<T, false>(glynn, chunk, p);
    if (parts != nullptr) *parts = p;
    return sum;
}

template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> extended_chunk_avx2(const ExtendedGlynn<T>& glynn,
                                                            std::uint64_t chunk,
                                                            ExtendedParts* parts) {
    ExtendedParts p;
    const CompensatedSum<T> sum = walk<T, true>(glynn, chunk, p);
    if (parts != nullptr) *parts = p;
    return sum;
}

template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> extended_chunk_avx512(const ExtendedGlynn<T>& glynn,
                                                                std::uint64_t chunk,
                                                                ExtendedParts* parts) {
    ExtendedParts p;
    const CompensatedSum<T> sum = walk<T, true, V8>(glynn, chunk, p);
    if (parts != nullptr) *parts = p;
    return sum;
}

template class ExtendedGlynn<double>;
template class ExtendedGlynn<std::complex<double>>;

}  // namespace Permanents
