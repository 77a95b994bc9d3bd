#include "permanents/permanent_extended.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "permanents/permanent_bounds.h"
#include "permanents/permanent_walks.h"

namespace Permanents {

template <typename T>
ExtendedGlynn<T>::ExtendedGlynn(const MatrixView<T>& matrix, const MatrixView<T>* low,
                                double small_budget)
    : n_(static_cast<std::size_t>(matrix.rows())),
      rows_((n_ + 7) / 8 * 8),
      split_(low != nullptr),
      small_budget_(split_ ? small_budget : 0),
      re_(rows_ * n_),
      im_(complex ? rows_ * n_ : 0),
      low_re_(split_ ? rows_ * n_ : 0),
      low_im_(split_ && complex ? rows_ * n_ : 0) {
    if (complex && small_budget_ > 0 && (n_ + 7) / 8 * 8 - n_ <= 2 &&
        InstructionSet::selected_isa() == InstructionSet::Isa::avx512) {
        const auto table = [&](const MatrixView<T>& m) {
            return ColumnTable<T>(m.data(), n_, n_, static_cast<std::size_t>(m.outerStride()));
        };
        high_table_.emplace(table(matrix));
        low_table_.emplace(table(*low));
    }
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < n_; ++j) {
            const auto at = [&](const MatrixView<T>& m) {
                return m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            };
            if constexpr (complex) {
                re_[j * rows_ + i] = at(matrix).real();
                im_[j * rows_ + i] = at(matrix).imag();
                if (split_) {
                    low_re_[j * rows_ + i] = at(*low).real();
                    low_im_[j * rows_ + i] = at(*low).imag();
                }
            } else {
                re_[j * rows_ + i] = at(matrix);
                if (split_) low_re_[j * rows_ + i] = at(*low);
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

// On cache lines, as the walks load them in whole vectors.
template <typename Real>
struct Rows {
    alignas(64) std::array<Real, row_capacity> high{};
    alignas(64) std::array<Real, row_capacity> low{};
};

typedef double V4 __attribute__((vector_size(32)));

typedef double V8 __attribute__((vector_size(64)));

// rows[i ...], a vector of four or eight.
template <typename W>
[[gnu::always_inline]] inline void load(W& out, const double* rows) {
    std::memcpy(&out, rows, sizeof out);
}
template <typename W>
[[gnu::always_inline]] inline void store(double* rows, const W& x) {
    std::memcpy(rows, &x, sizeof x);
}

// Rows of a single matrix: each step's rounding kept in low. Whole vectors W of four or eight over
// the columns' zero padding (ExtendedGlynn::rows), which adds nothing: a loop over n alone spent
// more on its checks of overlap and its remainder than on its additions.
template <bool Minus, typename W = V4, typename Real>
[[gnu::always_inline]] inline void update(Rows<Real>& rows, const Real* column, std::size_t n) {
    for (std::size_t i = 0; i < n; i += sizeof(W) / sizeof(double)) {
        W high, low, x;
        load(high, rows.high.data() + i);
        load(low, rows.low.data() + i);
        load(x, column + i);
        two_sum(high, low, Minus ? W(-x) : x);
        store(rows.high.data() + i, high);
        store(rows.low.data() + i, low);
    }
}

// Rows of a split matrix: both halves' sums are exact.
template <bool Minus, typename W = V4, typename Real>
[[gnu::always_inline]] inline void update(Rows<Real>& rows, const Real* high, const Real* low,
                                          std::size_t n) {
    for (std::size_t i = 0; i < n; i += sizeof(W) / sizeof(double)) {
        W h, l, x, y;
        load(h, rows.high.data() + i);
        load(l, rows.low.data() + i);
        load(x, high + i);
        load(y, low + i);
        h += Minus ? W(-x) : x;
        l += Minus ? W(-y) : y;
        store(rows.high.data() + i, h);
        store(rows.low.data() + i, l);
    }
}

// The same into `out`, from `rows`, which it leaves as they are.
template <bool Minus, typename Real>
[[gnu::always_inline]] inline void update_into(const Rows<Real>& rows, Rows<Real>& out,
                                               const Real* high, const Real* low, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4) {
        V4 h, l, x, y;
        load(h, rows.high.data() + i);
        load(l, rows.low.data() + i);
        load(x, high + i);
        load(y, low + i);
        h += Minus ? V4(-x) : x;
        l += Minus ? V4(-y) : y;
        store(out.high.data() + i, h);
        store(out.low.data() + i, l);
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

template <bool Minus, typename W = V4, typename T>
[[gnu::always_inline]] inline void flip(const ExtendedGlynn<T>& glynn, std::size_t col,
                                        Rows<typename ExtendedGlynn<T>::Real>& re,
                                        Rows<typename ExtendedGlynn<T>::Real>& im) {
    const std::size_t n = glynn.n();
    if (glynn.split()) {
        update<Minus, W>(re, glynn.re(col), glynn.re(col, true), n);
        if constexpr (ExtendedGlynn<T>::complex)
            update<Minus, W>(im, glynn.im(col), glynn.im(col, true), n);
    } else {
        update<Minus, W>(re, glynn.re(col), n);
        if constexpr (ExtendedGlynn<T>::complex) update<Minus, W>(im, glynn.im(col), n);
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

    // Terms formed in double precision, their error left to their own bound (small_term_error):
    // TwoSum's error goes into the error part with one rounding.
    template <bool Complex>
    [[gnu::always_inline]] void add_double(const V& re_term, const V& im_term) {
        two_sum(re, re_error, re_term);
        add_absolute(rounding, re_error);
        if constexpr (Complex) {
            two_sum(im, im_error, im_term);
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

// Row sums W (four or eight lanes) at a time.
template <typename T, typename W = V4>
[[gnu::always_inline]] inline Start<T> start(const ExtendedGlynn<T>& glynn, std::uint64_t chunk,
                                             std::size_t walk_columns) {
    using Real = typename ExtendedGlynn<T>::Real;
    const std::size_t n = glynn.n();
    Start<T> out;
    seed_chunk(n, walk_columns, chunk, [&](std::size_t j, bool minus) {
        out.plus[j] = !minus;
        if (minus)
            flip<true, W>(glynn, j, out.re, out.im);
        else
            flip<false, W>(glynn, j, out.re, out.im);
    });
    for (std::size_t i = 0; i < n; ++i) {
        out.re.high[i] *= Real(0.5);
        out.re.low[i] *= Real(0.5);
        out.im.high[i] *= Real(0.5);
        out.im.low[i] *= Real(0.5);
    }
    return out;
}

// Column c changes sign, W row sums at a time.
template <typename W = V4, typename T>
[[gnu::always_inline]] inline void turn(const ExtendedGlynn<T>& glynn, std::size_t c,
                                        std::array<bool, row_capacity>& plus,
                                        Rows<typename ExtendedGlynn<T>::Real>& re,
                                        Rows<typename ExtendedGlynn<T>::Real>& im) {
    if (plus[c])
        flip<true, W>(glynn, c, re, im);
    else
        flip<false, W>(glynn, c, re, im);
    plus[c] = !plus[c];
}

// n doubles left unset, starting on a cache line: whole vectors at multiples of 8 then load and
// store within one line.
struct BlockRelease {
    void operator()(double* p) const { BlockAllocator<double>().deallocate(p, 0); }
};
inline std::unique_ptr<double[], BlockRelease> block_buffer(std::size_t n) {
    return std::unique_ptr<double[], BlockRelease>(BlockAllocator<double>().allocate(n));
}

// 64-bit integers in the lanes of V4 or V8: a vector type named in a template loses its size.
typedef std::int64_t I4 __attribute__((vector_size(32)));
typedef std::int64_t I8 __attribute__((vector_size(64)));
template <typename V>
using Integers = std::conditional_t<sizeof(V) == 32, I4, I8>;

// The first pass sorts its terms by size m = |re| + |im| into buckets of one binary exponent
// each: bucket b holds those whose biased exponent is first + b, bucket 0 also those below and the
// last also those above. Set from the budget, bucket 0 holds terms of at most 2^-55 of it each and
// the last, terms above it.
struct Buckets {
    static constexpr std::int64_t count = 64;
    std::int64_t first;

    explicit Buckets(double budget)
        : first(std::clamp<std::int64_t>(exponent(budget) - 56, 0, 2046 - (count - 1))) {}
    static std::int64_t exponent(double m) {
        return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(m) >> 52);
    }
    // The buckets of the lanes of m, none negative; vectors pass by reference only.
    template <typename V>
    [[gnu::always_inline]] void of(const V& m, Integers<V>& key) const {
        std::memcpy(&key, &m, sizeof key);
        key = (key >> 52) - first;
        key = key < 0 ? Integers<V>{} : key;
        key = key > count - 1 ? Integers<V>{} + (count - 1) : key;
    }
};

// x in the lanes of `mask` (its bits), 0 in the others: of eight, one masked move. Vectors pass
// by reference only.
ORBANDILE_TARGET_AVX512 inline void lanes_of(V8& out, unsigned mask, const V8& x) {
    out = _mm512_maskz_mov_pd(static_cast<__mmask8>(mask), x);
}
[[gnu::always_inline]] inline void lanes_of(V4& out, unsigned mask, const V4& x) {
    out = (I4{1, 2, 4, 8} & static_cast<std::int64_t>(mask)) != 0 ? x : V4{};
}

// sum += x in the lanes where m < edge: of eight, a comparison and a masked addition. Vectors pass
// by reference only.
ORBANDILE_TARGET_AVX512 inline void add_below(V8& sum, const V8& m, const V8& edge, const V8& x) {
    sum = _mm512_mask_add_pd(sum, _mm512_cmp_pd_mask(m, edge, _CMP_LT_OQ), sum, x);
}
[[gnu::always_inline]] inline void add_below(V4& sum, const V4& m, const V4& edge, const V4& x) {
    sum += m < edge ? x : V4{};
}

// The lanes of x at least t, as the bits of a mask: the comparison's own mask, or its sign bits.
ORBANDILE_TARGET_AVX512 inline unsigned lanes_at_least(const V8& x, double t) {
    return _mm512_cmp_pd_mask(x, _mm512_set1_pd(t), _CMP_GE_OQ);
}
ORBANDILE_TARGET_AVX2 inline unsigned lanes_at_least(const V4& x, double t) {
    return static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(t), _CMP_GE_OQ)));
}

// For each mask of L lanes, the lanes it has, in order: a permutation that packs them.
template <std::size_t L>
constexpr std::array<std::array<std::int64_t, L>, (1u << L)> pack_indices() {
    std::array<std::array<std::int64_t, L>, (1u << L)> out{};
    for (unsigned mask = 0; mask < (1u << L); ++mask) {
        std::size_t j = 0;
        for (std::size_t lane = 0; lane < L; ++lane)
            if (mask >> lane & 1u) out[mask][j++] = static_cast<std::int64_t>(lane);
    }
    return out;
}
constexpr auto pack_indices_8 = pack_indices<8>();

// Pairs of single lanes for AVX2, which permutes those with a variable index, pairs never.
constexpr std::array<std::array<std::int32_t, 8>, 16> pack_indices_4() {
    std::array<std::array<std::int32_t, 8>, 16> out{};
    for (std::size_t mask = 0; mask < 16; ++mask)
        for (std::size_t k = 0; k < 8; ++k)
            out[mask][k] = static_cast<std::int32_t>(2 * pack_indices<4>()[mask][k / 2] + k % 2);
    return out;
}
constexpr auto pack_pairs_4 = pack_indices_4();

// The lanes of x where `mask` has a bit, packed to the front of a vector stored at out, whose
// other lanes are left unspecified: one permutation, its indices from a table.
[[gnu::always_inline]] inline void store_packed(double* out, const V4& x, unsigned mask) {
    typedef float F8 __attribute__((vector_size(32)));
    typedef std::int32_t Halves __attribute__((vector_size(32)));
    Halves index;
    std::memcpy(&index, pack_pairs_4[mask].data(), sizeof index);
    F8 f;
    std::memcpy(&f, &x, sizeof f);
    const F8 packed = __builtin_shuffle(f, index);
    std::memcpy(out, &packed, sizeof packed);
}
[[gnu::always_inline]] inline void store_packed(double* out, const V8& x, unsigned mask) {
    I8 index;
    std::memcpy(&index, pack_indices_8[mask].data(), sizeof index);
    const V8 packed = __builtin_shuffle(x, index);
    std::memcpy(out, &packed, sizeof packed);
}

// A walk of the split halves L terms at a time, in the lanes of a vector V: the sign vectors that
// differ from the walk's in columns 0 ... log2 L - 1. Each lane's row sums are the walk's exact
// ones and a signed sum of those columns, itself exact, so a lane's term is formed as a lone term
// is, one product over all rows, without the joins of the row-wise products. Its steps are
// force-inlined into walk_in_lanes: on their own they would be compiled for the default
// instruction set.
template <typename T, Lanes V>
class LaneWalk {
  public:
    using Real = typename ExtendedGlynn<T>::Real;
    static constexpr bool complex = ExtendedGlynn<T>::complex;
    static constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    static constexpr std::size_t lane_bits = std::countr_zero(lanes);

    [[gnu::always_inline]] inline LaneWalk(const ExtendedGlynn<T>& glynn, std::uint64_t chunk,
                                           std::size_t walk_columns)
        : glynn_(glynn),
          n_(glynn.n()),
          chunk_(chunk),
          steps_(std::uint64_t{1} << (walk_columns - 1 - lane_bits)),
          state_(start<T, V>(glynn, chunk, walk_columns)),
          off_re_(offsets([&](std::size_t c, bool low) { return glynn.re(c, low); })) {
        if constexpr (complex)
            off_im_ = offsets([&](std::size_t c, bool low) { return glynn.im(c, low); });
        // The lanes' signs at even steps and at odd ones: each step flips one column, so the
        // walk's sign is (-1)^k.
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            signs_[0][lane] = std::popcount(lane) % 2 == 0 ? 1 : -1;
            signs_[1][lane] = -signs_[0][lane];
        }
    }

    // Every term's extended product added to `sum`.
    [[gnu::always_inline]] inline void extend_every_term(TermSum<V>& sum) {
        if constexpr (!complex) {
            if (steps_ >= 2) return extend_in_pairs(sum);
        }
        for (std::uint64_t k = 0;; ++k) {
            Product<V> p;
            extended_terms(
                p, [this](std::size_t i, V & hr, V & lr, V & hi, V & li)
                       __attribute__((always_inline)) { row_sums(i, hr, lr, hi, li); });
            sum.template add<complex>(signs_[k % 2], p);
            if (k + 1 == steps_) break;
            next(k);
        }
    }

    // The same for a real matrix, steps k and k + 1 at once: a term's product is a chain over the
    // rows, each row waiting for the last multiplication, longer than the row's other work takes,
    // and two independent chains overlap (AVX2 16-20 rows: 4.3-4.4 times "glynn" before, 3.5-3.7
    // after). Each term's row sums, products and additions to `sum` are the same operations on the
    // same values as one step at a time, in the same order: the same bits.
    [[gnu::always_inline]] inline void extend_in_pairs(TermSum<V>& sum) {
        const std::size_t n = n_;
        const auto at = [this](const Rows<Real>& rows, std::size_t i, V& h, V& l)
            __attribute__((always_inline)) {
            const V a = rows.high[i] + off_re_.high[i], b = rows.low[i] + off_re_.low[i];
            fast_two_sum(a, b, h, l);
        };
        // Even steps' row sums in one, odd steps' in the other: an odd step turns the walk's
        // first column of the even step's sums, as next(k) would, into the other.
        Rows<Real> other;
        Rows<Real>*even = &state_.re, *odd = &other;
        const Real* const x = glynn_.re(lane_bits);
        const Real* const y = glynn_.re(lane_bits, true);
        for (std::uint64_t k = 0;; k += 2) {
            if (state_.plus[lane_bits])
                update_into<true>(*even, *odd, x, y, n);
            else
                update_into<false>(*even, *odd, x, y, n);
            state_.plus[lane_bits] = !state_.plus[lane_bits];
            Product<V> p, q;
            V h, l;
            at(*even, 0, h, l);
            p = Product<V>{h, V{}, l, V{}};
            at(*odd, 0, h, l);
            q = Product<V>{h, V{}, l, V{}};
            for (std::size_t i = 1; i < n; ++i) {
                V hp, lp, hq, lq;
                at(*even, i, hp, lp);
                at(*odd, i, hq, lq);
                multiply<false, true>(p, hp, V{}, lp, V{});
                multiply<false, true>(q, hq, V{}, lq, V{});
            }
            sum.template add<false>(signs_[0], p);
            sum.template add<false>(signs_[1], q);
            if (k + 2 == steps_) break;
            turn<V>(glynn_, lane_bits + static_cast<std::size_t>(std::countr_zero(k + 2)),
                    state_.plus, *odd, state_.im);
            std::swap(even, odd);
        }
    }

    // Where the chunk may keep terms in double precision (ExtendedGlynn::small_budget; complex
    // matrices only, V the full width of the instruction set), a first pass, the split walk's
    // own, forms and stores every term in double precision; the smallest terms whose weights fit
    // the budget are kept as they are, and a second pass adds them up and the others' extended
    // products, into `sum`. Where a few terms outweigh the rest, as where |A| is of rank one, it
    // extends some 5-20% of the terms. Returns the weight of the terms kept.
    [[gnu::always_inline]] inline double keep_small_terms(TermSum<V>& sum) {
        const auto terms = block_buffer(2 * steps_ * lanes);
        // The second pass starts where the first did.
        const Start<T> initial = state_;
        const StoredTerms stored{terms.get(), first_pass(terms.get())};
        state_ = initial;
        const Cut cut = find_cut(stored);
        return second_pass(sum, stored, cut);
    }

  private:
    // What flipping the lane's columns adds to the halved row sums, and the lane's sign. The walk
    // never turns those columns.
    struct Offsets {
        std::array<V, row_capacity> high, low;
    };

    // Each lane's from the lane without its highest column: the same additions, in column order.
    template <typename Column>
    [[gnu::always_inline]] inline Offsets offsets(const Column& column) const {
        Offsets out;
        for (const bool low : {false, true}) {
            std::array<const Real*, lane_bits> columns;
            for (std::size_t c = 0; c < lane_bits; ++c) columns[c] = column(c, low);
            for (std::size_t i = 0; i < n_; ++i) {
                V& lane_sums = (low ? out.low : out.high)[i];
                lane_sums[0] = 0;
                for (std::size_t lane = 1; lane < lanes; ++lane) {
                    const auto c = static_cast<std::size_t>(std::bit_width(lane) - 1);
                    lane_sums[lane] = lane_sums[lane ^ (std::size_t{1} << c)] +
                                      (state_.plus[c] ? -1 : 1) * columns[c][i];
                }
            }
        }
        return out;
    }

    [[gnu::always_inline]] inline void next(std::uint64_t k) {
        turn<V>(glynn_, lane_bits + static_cast<std::size_t>(std::countr_zero(k + 1)), state_.plus,
                state_.re, state_.im);
    }

    // The group's row sums as their halves high + low, each exact: signed sums of the split's, on
    // the same grids.
    [[gnu::always_inline]] inline void halves(std::size_t i, V& hr, V& lr, V& hi, V& li) const {
        hr = state_.re.high[i] + off_re_.high[i];
        lr = state_.re.low[i] + off_re_.low[i];
        if constexpr (complex) {
            hi = state_.im.high[i] + off_im_.high[i];
            li = state_.im.low[i] + off_im_.low[i];
        }
    }

    // The same as the nearest double and the exact rest (fast_two_sum).
    [[gnu::always_inline]] inline void row_sums(std::size_t i, V& hr, V& lr, V& hi, V& li) const {
        V a, b, c{}, d{};
        halves(i, a, b, c, d);
        fast_two_sum(a, b, hr, lr);
        if constexpr (complex) fast_two_sum(c, d, hi, li);
    }

    // Terms with products carrying their errors, of the row sums at(i, hr, lr, hi, li) gives.
    template <typename At>
    [[gnu::always_inline]] inline void extended_terms(Product<V>& p, const At& at) const {
        // From the first row's sum: its product with 1 is itself, without a correction.
        V hr, lr, hi{}, li{};
        at(0, hr, lr, hi, li);
        p = Product<V>{hr, hi, lr, li};
        for (std::size_t i = 1; i < n_; ++i) {
            at(i, hr, lr, hi, li);
            multiply<complex, true>(p, hr, hi, lr, li);
        }
    }

    // Terms in double precision, of the exact row sums rounded once that at(i, hr, hi) gives, as
    // the split walk's, multiplied in four chains over the rows i = k mod 4, whose latencies
    // overlap, then joined: n - 1 multiplications, as one chain takes, each part of each one
    // product rounded and a fused step, pinned as kept_term_factor takes them. In the rows' loop
    // as lane-wise fused steps, which the vectoriser joins into one instruction each (intrinsics
    // there cost AVX2 walks 2-3 %); at the joins, where it would not, as complex_multiply pins
    // them.
    template <typename At>
    [[gnu::always_inline]] inline void double_terms(V& r0, V& i0, const At& at) const {
        const std::size_t n = n_;
        const auto row = [&](std::size_t i, V & ar, V & ai) __attribute__((always_inline)) {
            V hr, hi{};
            at(i, hr, hi);
            if constexpr (complex) {
                const V ai_hi = ai * hi, ai_hr = ai * hr;
                V r, m;
                fms(r, ar, hr, ai_hi);
                multiply_add<true>(m, ar, hi, ai_hr);
                ar = r;
                ai = m;
            } else {
                ar = ar * hr;
            }
        };
        const auto join =
            [](V & ar, V & ai, const V& br, const V& bi) __attribute__((always_inline)) {
            if constexpr (complex)
                complex_multiply<true>(ar, ai, br, bi);
            else
                ar = ar * br;
        };
        // Each chain from its first row (1 where there is none): a product with 1 is exact.
        V r1, i1{}, r2, i2{}, r3, i3{};
        i0 = V{};
        const auto first = [&](std::size_t k, V & ar, V & ai) __attribute__((always_inline)) {
            if (k < n) {
                at(k, ar, ai);
            } else {
                ar = V{} + 1;
                ai = V{};
            }
        };
        first(0, r0, i0);
        first(1, r1, i1);
        first(2, r2, i2);
        first(3, r3, i3);
        std::size_t i = 4;
        for (; i + 4 <= n; i += 4) {
            row(i, r0, i0);
            row(i + 1, r1, i1);
            row(i + 2, r2, i2);
            row(i + 3, r3, i3);
        }
        if (i < n) row(i++, r0, i0);
        if (i < n) row(i++, r1, i1);
        if (i < n) row(i++, r2, i2);
        join(r0, i0, r1, i1);
        join(r2, i2, r3, i3);
        join(r0, i0, r2, i2);
    }

    // The first pass forms every term in double precision into `terms`, group k's real parts at
    // 2 k L and imaginary parts after them: where it may (ExtendedGlynn::split_walk_first_pass),
    // the split walk's terms, from the same exact row sums rounded once, which its AVX-512 walk
    // forms in whole groups of 8 (KeptLanes). Term t of its walk has the signs of the Gray code of
    // t, so group k of it holds group k of this walk, lane l in lane ginv(l) or, for an odd k, in
    // lane ginv(l) ^ (L - 1), ginv inverting the Gray code of the lanes' columns. Elsewhere this
    // walk forms them, in its own order: returns whether it did.
    [[gnu::always_inline]] inline bool first_pass(double* terms) {
        const bool own_pass = lanes != 8 || !glynn_.split_walk_first_pass();
        if (own_pass) {
            const auto rounded = [this](std::size_t i, V & hr, V & hi)
                __attribute__((always_inline)) {
                V lr, li;
                halves(i, hr, lr, hi, li);
                hr += lr;
                hi += li;
            };
            for (std::uint64_t k = 0;; ++k) {
                V r, i;
                double_terms(r, i, rounded);
                std::memcpy(terms + 2 * k * lanes, &r, sizeof r);
                std::memcpy(terms + (2 * k + 1) * lanes, &i, sizeof i);
                if (k + 1 == steps_) break;
                next(k);
            }
        } else {
            SplitRowSums<T> sums(glynn_.high_table(), glynn_.low_table(), n_);
            glynn_split_chunk(
                glynn_.high_table(), n_, n_, chunk_, sums,
                [&](SplitRowSums<T>& r, const SeedSums<T>& seed, std::size_t columns) {
                    if constexpr (lanes == 8) glynn_terms_avx512(r, seed, columns, terms);
                    return CompensatedSum<T>();
                });
        }
        return own_pass;
    }

    // The first pass's terms.
    struct StoredTerms {
        [[gnu::always_inline]] inline StoredTerms(double* terms, bool own_pass)
            : terms(terms), own_pass(own_pass) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                std::size_t inverse = 0;
                for (std::size_t rest = lane; rest != 0; rest >>= 1) inverse ^= rest;
                even_order[lane] = static_cast<std::int64_t>(inverse);
                odd_order[lane] = static_cast<std::int64_t>(inverse ^ (lanes - 1));
            }
        }

        // Group k's terms as stored.
        [[gnu::always_inline]] inline void stored(std::uint64_t k, V& r, V& i) const {
            std::memcpy(&r, terms + 2 * k * lanes, sizeof r);
            std::memcpy(&i, terms + (2 * k + 1) * lanes, sizeof i);
        }
        // Group k's terms in this walk's lanes.
        [[gnu::always_inline]] inline void group(std::uint64_t k, V& r, V& i) const {
            stored(k, r, i);
            if (own_pass) return;
            r = __builtin_shuffle(r, k % 2 == 0 ? even_order : odd_order);
            i = __builtin_shuffle(i, k % 2 == 0 ? even_order : odd_order);
        }

        double* terms;
        bool own_pass;
        Integers<V> even_order, odd_order;
    };

    // A term's size m = |re| + |im|, which sorts the terms, and its weight, what the budget
    // counts: a bound of its modulus, which bounds its error in double precision, at least 0.7 m.
    // With eight lanes, modulus_weight; with four (AVX2), whose sweeps take twice the groups, m
    // itself, which cost less in the sweeps than it saved in extended terms. The sweeps form both;
    // the second pass compares sizes, and forms weights only for the groups whose lanes it looks
    // at one by one.
    [[gnu::always_inline]] inline static void size_of(V& m, const V& r, const V& i) {
        absolute(m, r);
        add_absolute(m, i);
    }
    [[gnu::always_inline]] inline static void size_and_weight(V& m, V& weight, const V& r,
                                                              const V& i) {
        V x, y;
        absolute(x, r);
        absolute(y, i);
        m = x + y;
        if constexpr (lanes == 8) {
            modulus_weight_of_parts(weight, x, y);
        } else {
            weight = m;
        }
    }

    // The terms kept: those of sizes below `from`, and in order those of sizes below `above`
    // while they fit the budget; `small`, the weight of the first.
    struct Cut {
        double from, above, small;
    };

    // A sample of its groups, every `stride`-th, sorts their sizes into buckets and adds up their
    // weights there, lane by lane, which leaves no chain of additions to one bucket. below(b), the
    // weight of the terms whose sizes lie below bucket b (none for b = 0, all for b = count): the
    // cut is the last b where it fits the budget, and the terms below it are kept. The sample,
    // scaled to the whole walk, guesses it; sweeps over the terms, which add up below(b) exactly
    // for a window of b around the guess, find it.
    [[gnu::always_inline]] inline Cut find_cut(const StoredTerms& terms) const {
        const double budget = glynn_.small_budget();
        const Buckets buckets(budget);
        const std::uint64_t stride = steps_ >= 1024 ? 15 : steps_ >= 128 ? 7 : 1;
        std::array<std::array<double, Buckets::count>, lanes> by_lane{};
        for (std::uint64_t k = 0; k < steps_; k += stride) {
            V r, i, m, weight;
            terms.stored(k, r, i);
            size_and_weight(m, weight, r, i);
            Integers<V> bucket;
            buckets.of(m, bucket);
            for (std::size_t lane = 0; lane < lanes; ++lane)
                by_lane[lane][static_cast<std::size_t>(bucket[lane])] += weight[lane];
        }
        constexpr auto count = static_cast<std::size_t>(Buckets::count);
        const auto edge = [&](std::size_t b) {
            return b == 0 ? -1.0
                   : b >= Buckets::count
                       ? HUGE_VAL
                       : std::bit_cast<double>(static_cast<std::uint64_t>(buckets.first + b) << 52);
        };
        std::size_t cut = 0;
        {
            const double scale =
                static_cast<double>(steps_) / static_cast<double>((steps_ + stride - 1) / stride);
            double guess = 0;
            for (; cut < count; ++cut) {
                double bucket = 0;
                for (std::size_t lane = 0; lane < lanes; ++lane) bucket += by_lane[lane][cut];
                if (!((guess + bucket) * scale <= budget)) break;
                guess += bucket;
            }
        }
        double small = 0;
        for (constexpr std::size_t window = 4;;) {
            const std::size_t lowest = std::min(cut > 0 ? cut - 1 : 0, count + 1 - window);
            std::array<V, window> sums{}, edges{};
            for (std::size_t w = 0; w < window; ++w)
                for (std::size_t lane = 0; lane < lanes; ++lane) edges[w][lane] = edge(lowest + w);
            for (std::uint64_t k = 0; k < steps_; ++k) {
                V r, i, m, weight;
                terms.stored(k, r, i);
                size_and_weight(m, weight, r, i);
                for (std::size_t w = 0; w < window; ++w) add_below(sums[w], m, edges[w], weight);
            }
            std::size_t fits = 0;
            for (std::size_t w = 0; w < window; ++w) {
                double below = 0;
                for (std::size_t lane = 0; lane < lanes; ++lane) below += sums[w][lane];
                if (!(below <= budget)) break;
                small = below;
                fits = w + 1;
            }
            if (fits == 0) {
                // below(0) = 0 fits: the window starts above 0.
                cut = lowest - 1;
            } else if (fits == window && lowest + window - 1 < count) {
                cut = lowest + window;
            } else {
                cut = lowest + fits - 1;
                break;
            }
            cut = std::min(cut, count);
        }
        return {edge(cut), edge(cut + 1), small};
    }

    // The kept terms of groups 4m ... 4m + 3 go into the sum together: those of two groups added
    // plainly, then both pairs, two roundings of their moduli at most, within their own bound
    // (kept_term_factor), for one TwoSum where there were four. Every group passes its kept terms,
    // zeros where it keeps none.
    struct HeldTerms {
        [[gnu::always_inline]] inline void add(TermSum<V>& sum, std::uint64_t k, const V& r,
                                               const V& i) {
            switch (k % 4) {
                case 0:
                    re[0] = r;
                    im[0] = i;
                    break;
                case 1:
                    re[0] += r;
                    im[0] += i;
                    break;
                case 2:
                    re[1] = r;
                    im[1] = i;
                    break;
                default:
                    re[1] += r;
                    im[1] += i;
                    re[0] += re[1];
                    im[0] += im[1];
                    sum.template add_double<complex>(re[0], im[0]);
            }
        }
        // Those of the last groups, where `steps` is no multiple of 4.
        [[gnu::always_inline]] inline void flush(TermSum<V>& sum, std::uint64_t steps) const {
            if (steps % 4 != 0) sum.template add_double<complex>(re[0], im[0]);
            if (steps % 4 == 3) sum.template add_double<complex>(re[1], im[1]);
        }

        std::array<V, 2> re{}, im{};
    };

    // The second pass packs the halves of the row sums and the signs of the terms it extends, from
    // any groups, into whole vectors, 6 L slots a row, to form them L at a time from `base` on
    // once L more follow them (a vector loaded where its pieces were just stored waits for the
    // stores): what is left is moved to the front once base reaches 4 L, not after every vector.
    struct PackedTerms {
        static constexpr std::size_t slots = 6 * lanes;
        static constexpr std::size_t parts_of_a_row = complex ? 4 : 2;

        [[gnu::always_inline]] inline explicit PackedTerms(std::size_t n)
            : n(n),
              size((parts_of_a_row * n + 1) * slots),
              buffer(block_buffer(size)),
              signs(slot(parts_of_a_row, 0)) {}

        [[gnu::always_inline]] inline double* slot(std::size_t part, std::size_t i) const {
            return buffer.get() + (part * n + i) * slots;
        }
        // The slots from base on moved to the front.
        [[gnu::always_inline]] inline void shift() {
            for (double* row = buffer.get(); row != buffer.get() + size; row += slots)
                std::memcpy(row, row + base, 2 * lanes * sizeof(double));
            filled -= base;
            base = 0;
        }
        // The last vector, part filled, padded with zero row sums and signs, which add nothing.
        [[gnu::always_inline]] inline void pad() {
            for (double* row = buffer.get(); row != buffer.get() + size; row += slots)
                std::fill(row + filled, row + base + lanes, 0.0);
        }

        const std::size_t n, size;
        // Each slot is written before it is read.
        const std::unique_ptr<double[], BlockRelease> buffer;
        double* const signs;
        std::size_t base = 0, filled = 0;
    };

    // The second pass adds the kept terms and the others' extended products into `sum`; returns
    // the weight of the terms kept.
    [[gnu::always_inline]] inline double second_pass(TermSum<V>& sum, const StoredTerms& stored,
                                                     const Cut& cut) {
        double small = cut.small;
        HeldTerms held;
        const std::uint64_t listed = keep_and_list(sum, stored, cut, small, held);
        PackedTerms packed(n_);
        extend_listed(sum, stored, listed, packed);
        held.flush(sum, steps_);
        if (packed.filled - packed.base > lanes) extend(sum, packed);
        if (packed.filled > packed.base) {
            packed.pad();
            extend(sum, packed);
        }
        return small;
    }

    // First every group's kept terms, masked, into `held`, with no branch on which lanes it keeps
    // (the branch missed on most groups that extend any), and the groups that extend any listed as
    // k 2^8 + mask over the stored terms: entry j <= k, one double, lands below group k + 1's
    // 2 L doubles, after group k was read. Returns how many it listed; `small` gains the weights
    // of bucket cut's terms it keeps.
    [[gnu::always_inline]] inline std::uint64_t keep_and_list(TermSum<V>& sum,
                                                              const StoredTerms& stored,
                                                              const Cut& cut, double& small,
                                                              HeldTerms& held) const {
        const double budget = glynn_.small_budget(), from = cut.from, above = cut.above;
        constexpr unsigned all_lanes = (1u << lanes) - 1;
        // Once no term of bucket cut fits what is left of the budget, the rest of them are
        // extended without a look at each: their weights are at least 0.7 times their sizes.
        const double least_weight = 0.7 * from;
        bool cut_full = small + least_weight > budget;
        std::uint64_t listed = 0;
        for (std::uint64_t k = 0; k < steps_; ++k) {
            V term_re, term_im, m;
            stored.group(k, term_re, term_im);
            size_of(m, term_re, term_im);
            // Those below the cut are kept; small holds their weight already. Bucket cut's terms
            // are kept in order while they fit.
            const unsigned from_cut = lanes_at_least(m, from);
            unsigned mask = from_cut;
            if (!cut_full) {
                const unsigned above_cut = lanes_at_least(m, above);
                if (const unsigned at_cut = from_cut & ~above_cut; at_cut != 0) {
                    V size, weight;
                    size_and_weight(size, weight, term_re, term_im);
                    mask = above_cut;
                    for (unsigned rest = at_cut; rest != 0; rest &= rest - 1) {
                        const unsigned lane = static_cast<unsigned>(std::countr_zero(rest));
                        if (small + weight[lane] <= budget)
                            small += weight[lane];
                        else
                            mask |= 1u << lane;
                    }
                    cut_full = small + least_weight > budget;
                }
            }
            V kept_re, kept_im;
            lanes_of(kept_re, ~mask & all_lanes, signs_[k % 2] * term_re);
            lanes_of(kept_im, ~mask & all_lanes, signs_[k % 2] * term_im);
            held.add(sum, k, kept_re, kept_im);
            const std::uint64_t entry = k << 8 | mask;
            std::memcpy(stored.terms + listed, &entry, sizeof entry);
            listed += mask != 0;
        }
        return listed;
    }

    // Then the listed groups' other terms, extended, all but the last L or fewer, which stay in
    // `packed`. From one group it extends terms of to the next, it turns the columns where their
    // Gray codes differ: the halves' row sums are exact in any order.
    [[gnu::always_inline]] inline void extend_listed(TermSum<V>& sum, const StoredTerms& stored,
                                                     std::uint64_t listed, PackedTerms& packed) {
        const std::size_t n = n_;
        // Each lane's offsets, row after row, for the lone lanes packed one entry at a time: read
        // across the rows' vectors, they cost a permutation an entry.
        std::array<std::array<std::array<double, row_capacity>, lanes>, PackedTerms::parts_of_a_row>
            lone;
        for (std::size_t lane = 0; lane < lanes; ++lane)
            for (std::size_t i = 0; i < n; ++i) {
                lone[0][lane][i] = off_re_.high[i][lane];
                lone[1][lane][i] = off_re_.low[i][lane];
                if constexpr (complex) {
                    lone[2][lane][i] = off_im_.high[i][lane];
                    lone[3][lane][i] = off_im_.low[i][lane];
                }
            }
        std::uint64_t at = 0;
        for (std::uint64_t j = 0; j < listed; ++j) {
            std::uint64_t entry;
            std::memcpy(&entry, stored.terms + j, sizeof entry);
            const std::uint64_t k = entry >> 8;
            const auto mask = static_cast<unsigned>(entry & 0xff);
            const std::uint64_t gray = k ^ (k >> 1);
            for (std::uint64_t flips = gray ^ at; flips != 0; flips &= flips - 1)
                turn<V>(glynn_, lane_bits + static_cast<std::size_t>(std::countr_zero(flips)),
                        state_.plus, state_.re, state_.im);
            at = gray;
            const std::size_t filled = packed.filled;
            if (std::has_single_bit(mask)) {
                // One lane, as in most groups that extend any: its halves alone.
                const auto lane = static_cast<std::size_t>(std::countr_zero(mask));
                for (std::size_t i = 0; i < n; ++i) {
                    packed.slot(0, i)[filled] = state_.re.high[i] + lone[0][lane][i];
                    packed.slot(1, i)[filled] = state_.re.low[i] + lone[1][lane][i];
                    if constexpr (complex) {
                        packed.slot(2, i)[filled] = state_.im.high[i] + lone[2][lane][i];
                        packed.slot(3, i)[filled] = state_.im.low[i] + lone[3][lane][i];
                    }
                }
                packed.signs[filled] = signs_[k % 2][lane];
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    V hr, lr, hi{}, li{};
                    halves(i, hr, lr, hi, li);
                    store_packed(packed.slot(0, i) + filled, hr, mask);
                    store_packed(packed.slot(1, i) + filled, lr, mask);
                    if constexpr (complex) {
                        store_packed(packed.slot(2, i) + filled, hi, mask);
                        store_packed(packed.slot(3, i) + filled, li, mask);
                    }
                }
                store_packed(packed.signs + filled, signs_[k % 2], mask);
            }
            packed.filled += static_cast<std::size_t>(std::popcount(mask));
            if (packed.filled - packed.base >= 2 * lanes) extend(sum, packed);
            if (packed.base == 4 * lanes) packed.shift();
        }
    }

    // The extended products of the L packed terms from base on added.
    [[gnu::always_inline]] inline void extend(TermSum<V>& sum, PackedTerms& packed) const {
        const auto take = [](V & out, const double* first) __attribute__((always_inline)) {
            std::memcpy(&out, first, sizeof out);
        };
        const std::size_t base = packed.base;
        V sign;
        take(sign, packed.signs + base);
        Product<V> p;
        extended_terms(
            p, [&](std::size_t i, V & hr, V & lr, V & hi, V & li) __attribute__((always_inline)) {
                V a, b;
                take(a, packed.slot(0, i) + base);
                take(b, packed.slot(1, i) + base);
                fast_two_sum(a, b, hr, lr);
                if constexpr (complex) {
                    take(a, packed.slot(2, i) + base);
                    take(b, packed.slot(3, i) + base);
                    fast_two_sum(a, b, hi, li);
                }
            });
        sum.template add<complex>(sign, p);
        packed.base += lanes;
    }

    const ExtendedGlynn<T>& glynn_;
    const std::size_t n_;
    const std::uint64_t chunk_;
    const std::uint64_t steps_;
    Start<T> state_;
    Offsets off_re_, off_im_{};
    std::array<V, 2> signs_;
};

// The chunk's sum, its terms extended, or where `Keeps` and the chunk may keep terms (complex
// matrices only: a real extended product costs a third of a complex one), the small ones kept in
// double precision (LaneWalk::keep_small_terms).
template <typename T, Lanes V, bool Keeps>
[[gnu::always_inline]] inline CompensatedSum<T> walk_in_lanes(const ExtendedGlynn<T>& glynn,
                                                              std::uint64_t chunk,
                                                              std::size_t walk_columns,
                                                              ExtendedParts& parts) {
    using Real = typename ExtendedGlynn<T>::Real;
    constexpr bool complex = ExtendedGlynn<T>::complex;
    LaneWalk<T, V> walk(glynn, chunk, walk_columns);
    TermSum<V> sum;
    if constexpr (!complex || !Keeps) {
        walk.extend_every_term(sum);
    } else if (!(glynn.small_budget() > 0)) {
        walk.extend_every_term(sum);
    } else {
        parts.small = walk.keep_small_terms(sum);
    }
    TermSum<Real> total;
    for (std::size_t lane = 0; lane < LaneWalk<T, V>::lanes; ++lane) total.add_lane(sum, lane);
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
    const std::size_t walk_columns = glynn_walk_columns(n);
    if constexpr (Vector) {
        if (glynn.split() && walk_columns - 1 >= std::countr_zero(sizeof(V) / sizeof(double)))
            return walk_in_lanes<T, V, true>(glynn, chunk, walk_columns, parts);
        if (glynn.split() && walk_columns - 1 >= 2)
            return walk_in_lanes<T, V4, false>(glynn, chunk, walk_columns, parts);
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
