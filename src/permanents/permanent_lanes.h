#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "runtime/instruction_set.h"

// Building blocks of the Gray-code permanent kernels. Row sums live in arrays padded to whole
// 64-byte blocks, real and imaginary parts apart, and a product runs as one independent partial
// product per lane of a block, combined by a fixed tree at the end: the O(n) update and the O(n)
// product of every step vectorise and carry no long dependency chain. Padding rows hold a row
// sum of 1 and zero matrix entries, so they never change a product.
//
// The kernels are instantiated once per instruction set (`Bytes`: the native vector width) and
// chosen at run time; every helper taking native vectors is force-inlined so that no copy
// compiled for a wider instruction set can be shared with a narrower caller.
namespace Permanents {

// Sum: the type in which values of T add up.
template <typename T>
struct Scalar {
    static constexpr bool complex = false;
    using Real = T;
    using Sum = T;
};
template <typename R>
struct Scalar<std::complex<R>> {
    static constexpr bool complex = true;
    using Real = R;
    using Sum = std::complex<R>;
};
// Integers wrap modulo 2^64, which signed arithmetic cannot express without overflow.
template <>
struct Scalar<long long> {
    static constexpr bool complex = false;
    using Real = std::uint64_t;
    using Sum = std::uint64_t;
};

// high + low += x: x added to high, and the rounding error of that addition, exact, to low
// (Knuth's TwoSum): of doubles, or lane by lane of GCC vectors, which pass by reference only (by
// value they would take the calling convention of the baseline). Additions only, which no
// contraction can fuse; force-inlined, it takes each caller's instruction set and flags.
template <typename V>
[[gnu::always_inline]] inline void two_sum(V& high, V& low, const V& x) {
    const V s = high + x;
    const V x_part = s - high;
    low += (high - (s - x_part)) + (x - x_part);
    high = s;
}

// sum = a + b rounded, and error = a + b - sum exactly: the error part starts at -0, which adds
// to any value exactly, signed zeros included, and costs nothing.
template <typename V>
[[gnu::always_inline]] inline void two_sum(V& sum, V& error, const V& a, const V& b) {
    sum = a;
    error = -V{};
    two_sum(sum, error, b);
}

// out = |x|, of doubles or lane by lane of GCC vectors, the sign bits masked off (a compare and
// select per group cost complex walks 5 %); vectors pass by reference only.
template <typename V>
[[gnu::always_inline]] inline void absolute(V& out, const V& x) {
    if constexpr (std::is_same_v<V, double>) {
        out = std::abs(x);
    } else {
        typedef std::int64_t Bits __attribute__((vector_size(sizeof(V))));
        Bits bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= std::numeric_limits<std::int64_t>::max();
        std::memcpy(&out, &bits, sizeof bits);
    }
}

// total += |x|.
template <typename V>
[[gnu::always_inline]] inline void add_absolute(V& total, const V& x) {
    V magnitude;
    absolute(magnitude, x);
    total += magnitude;
}

// x y in plain arithmetic, rounded as written: std::complex's own product checks its result for
// NaN and calls out of line.
template <typename T>
[[gnu::always_inline]] inline T times(const T& x, const T& y) {
    if constexpr (Scalar<T>::complex)
        return T(x.real() * y.real() - x.imag() * y.imag(),
                 x.real() * y.imag() + x.imag() * y.real());
    else
        return x * y;
}

// Storage of whole blocks starts on a cache line, so that no vector load straddles two lines.
template <typename R>
struct BlockAllocator {
    using value_type = R;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) {}
    // Aligned by hand, the block it came from kept just before: the C library's aligned path
    // splits off and frees a remainder at each call, which costs a small permanent more than its
    // walk.
    R* allocate(std::size_t n) {
        if (n > (std::numeric_limits<std::size_t>::max() - 64) / sizeof(R))
            throw std::bad_array_new_length();
        void* const block = ::operator new(n * sizeof(R) + 64);
        // At least 16 bytes past the block's start, which the allocator aligns on 16.
        const auto start = (reinterpret_cast<std::uintptr_t>(block) + 64) & ~std::uintptr_t{63};
        reinterpret_cast<void**>(start)[-1] = block;
        return reinterpret_cast<R*>(start);
    }
    void deallocate(R* p, std::size_t) { ::operator delete(reinterpret_cast<void**>(p)[-1]); }
    template <typename U>
    bool operator==(const BlockAllocator<U>&) const {
        return true;
    }
};

template <typename R>
using BlockVector = std::vector<R, BlockAllocator<R>>;

// Lanes of one 64-byte block.
template <typename R>
constexpr std::size_t lanes = 64 / sizeof(R);

template <typename R>
std::size_t padded_size(std::size_t rows) {
    return (rows + lanes<R> - 1) / lanes<R> * lanes<R>;
}

template <typename R, int Bytes>
struct Native {
    // Unaligned in memory: blocks are read through plain pointers into vectors of R.
    typedef R V __attribute__((vector_size(Bytes), aligned(alignof(R))));
    static constexpr int width = Bytes / static_cast<int>(sizeof(R));
};

// Vectors only ever pass by reference here: a by-value vector would take the calling convention
// of the default instruction set.
template <typename V>
[[gnu::always_inline]] inline void load(V& v, const void* p) {
    std::memcpy(&v, p, sizeof(V));
}

template <typename R, typename V>
[[gnu::always_inline]] inline void store(R* p, const V& v) {
    std::memcpy(p, &v, sizeof(V));
}

// Four and eight doubles: the widths that come with FMA (AVX2, AVX-512).
typedef double FusedDoubles4 __attribute__((vector_size(32)));
typedef double FusedDoubles8 __attribute__((vector_size(64)));

// a *= b with each part one product rounded and a fused step, pinned rather than left to the
// compiler's contraction: re = ar br - fl(ai bi), im = ar bi + fl(ai br). Each part is then within
// u of itself plus (1 + u) u of the product rounded, and those two products, ai bi and ai br, have
// moduli whose squares sum to |ai|^2 |b|^2 <= |ab|^2: the product is within (2 + u) u of |ab|,
// which the terms the extended sum keeps in double precision rely on (kept_term_factor).
ORBANDILE_TARGET_AVX2 inline void fused_complex_multiply(FusedDoubles4& ar, FusedDoubles4& ai,
                                                         const FusedDoubles4& br,
                                                         const FusedDoubles4& bi) {
    const FusedDoubles4 re = _mm256_fmsub_pd(ar, br, ai * bi);
    ai = _mm256_fmadd_pd(ar, bi, ai * br);
    ar = re;
}
ORBANDILE_TARGET_AVX512 inline void fused_complex_multiply(FusedDoubles8& ar, FusedDoubles8& ai,
                                                           const FusedDoubles8& br,
                                                           const FusedDoubles8& bi) {
    const FusedDoubles8 re = _mm512_fmsub_pd(ar, br, ai * bi);
    ai = _mm512_fmadd_pd(ar, bi, ai * br);
    ar = re;
}

// a *= b in complex arithmetic, lane by lane: where `Fused`, pinned as above for the vectors of
// doubles that come with FMA (only the walks compiled for AVX2 or AVX-512 take them); elsewhere as
// written, which GCC contracts inside the walks as it sees fit (a pinned form cost "glynn" 2 % at
// 18-22 rows), within 3u of |ab| either way.
template <bool Fused = false, typename V>
[[gnu::always_inline]] inline void complex_multiply(V& ar, V& ai, const V& br, const V& bi) {
    if constexpr (Fused && (std::is_same_v<V, FusedDoubles4> || std::is_same_v<V, FusedDoubles8>)) {
        fused_complex_multiply(ar, ai, br, bi);
    } else {
        const V t = ar * br - ai * bi;
        ai = ar * bi + ai * br;
        ar = t;
    }
}

// Multiplies K partial products pairwise, halving their count, into pr[0] (and pi[0]): the one
// order every fold of the products keeps, so that their results agree to the bit.
template <bool Complex, int K, bool Fused = false, typename V>
[[gnu::always_inline]] inline void multiply_halves(V* pr, V* pi) {
#pragma GCC unroll 8
    for (int half = K / 2; half > 0; half /= 2)
#pragma GCC unroll 8
        for (int k = 0; k < half; ++k) {
            if constexpr (Complex)
                complex_multiply<Fused>(pr[k], pi[k], pr[k + half], pi[k + half]);
            else
                pr[k] *= pr[k + half];
        }
}

template <typename R, int N>
struct Half {
    typedef R V __attribute__((vector_size(N * sizeof(R) / 2), aligned(alignof(R))));
};

template <int N, typename H, typename V, std::size_t... I>
[[gnu::always_inline]] inline void split(const V& v, H& low, H& high, std::index_sequence<I...>) {
    low = H{v[I]...};
    high = H{v[I + N / 2]...};
}

// Tree over the lanes of one vector: lane j with lane j + N/2, and so on down to one lane.
template <typename R, int N, typename V>
[[gnu::always_inline]] inline void reduce_complex(const V& re, const V& im, R& out_re, R& out_im) {
    if constexpr (N == 2) {
        out_re = re[0] * re[1] - im[0] * im[1];
        out_im = re[0] * im[1] + im[0] * re[1];
    } else {
        using H = typename Half<R, N>::V;
        alignas(sizeof(H)) H lr, li, hr, hi;
        split<N>(re, lr, hr, std::make_index_sequence<N / 2>{});
        split<N>(im, li, hi, std::make_index_sequence<N / 2>{});
        complex_multiply(lr, li, hr, hi);
        reduce_complex<R, N / 2>(lr, li, out_re, out_im);
    }
}

template <typename R, int N, typename V>
[[gnu::always_inline]] inline R reduce_real(const V& v) {
    if constexpr (N == 2) {
        return v[0] * v[1];
    } else {
        using H = typename Half<R, N>::V;
        alignas(sizeof(H)) H low, high;
        split<N>(v, low, high, std::make_index_sequence<N / 2>{});
        low *= high;
        return reduce_real<R, N / 2>(low);
    }
}

template <typename R, int N, typename V>
[[gnu::always_inline]] inline R reduce_sum(const V& v) {
    if constexpr (N == 2) {
        return v[0] + v[1];
    } else {
        using H = typename Half<R, N>::V;
        alignas(sizeof(H)) H low, high;
        split<N>(v, low, high, std::make_index_sequence<N / 2>{});
        low += high;
        return reduce_sum<R, N / 2>(low);
    }
}

// Partial products of `size` (a multiple of lanes<R>) complex values, one per lane of a native
// vector: one per lane of a block first, then the block's vectors combined like lanes j and
// j + lanes/2 of a single one.
template <int Bytes, bool Fused = false, typename R, typename V = typename Native<R, Bytes>::V>
[[gnu::always_inline]] inline void complex_fold(const R* __restrict re, const R* __restrict im,
                                                std::size_t size, V& out_re, V& out_im) {
    constexpr int N = Native<R, Bytes>::width;
    constexpr int K = static_cast<int>(lanes<R>) / N;
    alignas(Bytes) V pr[K], pi[K], c, d;
    for (int k = 0; k < K; ++k) {
        load(pr[k], re + k * N);
        load(pi[k], im + k * N);
    }
    for (std::size_t i = lanes<R>; i < size; i += lanes<R>)
        for (int k = 0; k < K; ++k) {
            load(c, re + i + k * N);
            load(d, im + i + k * N);
            complex_multiply<Fused>(pr[k], pi[k], c, d);
        }
    for (int half = K / 2; half > 0; half /= 2)
        for (int k = 0; k < half; ++k)
            complex_multiply<Fused>(pr[k], pi[k], pr[k + half], pi[k + half]);
    out_re = pr[0];
    out_im = pi[0];
}

template <int Bytes, typename R, typename V = typename Native<R, Bytes>::V>
[[gnu::always_inline]] inline void real_fold(const R* __restrict r, std::size_t size, V& out) {
    constexpr int N = Native<R, Bytes>::width;
    constexpr int K = static_cast<int>(lanes<R>) / N;
    alignas(Bytes) V p[K], c;
    for (int k = 0; k < K; ++k) load(p[k], r + k * N);
    for (std::size_t i = lanes<R>; i < size; i += lanes<R>)
        for (int k = 0; k < K; ++k) {
            load(c, r + i + k * N);
            p[k] *= c;
        }
    for (int half = K / 2; half > 0; half /= 2)
        for (int k = 0; k < half; ++k) p[k] *= p[k + half];
    out = p[0];
}

// sums ± column over `size` values, a multiple of lanes<R>.
template <int Bytes, bool minus, typename R>
[[gnu::always_inline]] inline void update(R* __restrict sums, const R* __restrict column,
                                          std::size_t size) {
    using V = typename Native<R, Bytes>::V;
    constexpr std::size_t N = Native<R, Bytes>::width;
    alignas(Bytes) V s, c;
    for (std::size_t i = 0; i < size; i += N) {
        load(s, sums + i);
        load(c, column + i);
        if constexpr (minus)
            s -= c;
        else
            s += c;
        store(sums + i, s);
    }
}

// The matrix stored column after column, each column padded with zeros to `stride()` rows.
template <typename T>
class ColumnTable {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    ColumnTable(const T* data, std::size_t rows, std::size_t cols, std::size_t outer_stride)
        : stride_(padded_size<Real>(rows)),
          re_(stride_ * cols, Real(0)),
          im_(complex ? stride_ * cols : 0, Real(0)) {
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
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

// Row sums of a Gray-code walk over the columns of a ColumnTable, starting at zero.
template <typename T>
class RowSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    RowSums(const ColumnTable<T>& table, std::size_t rows)
        : table_(table),
          size_(table.stride()),
          re_(size_, Real(1)),
          im_(complex ? size_ : 0, Real(0)) {
        for (std::size_t i = 0; i < rows; ++i) re_[i] = Real(0);
    }

    std::size_t size() const { return size_; }
    Real* re() { return re_.data(); }
    Real* im() { return im_.data(); }
    const Real* re() const { return re_.data(); }
    const Real* im() const { return im_.data(); }
    const ColumnTable<T>& table() const { return table_; }

    template <int Bytes = 16>
    [[gnu::always_inline]] inline void add(std::size_t col) {
        update<Bytes, false>(re_.data(), table_.re(col), size_);
        if constexpr (complex) update<Bytes, false>(im_.data(), table_.im(col), size_);
    }

    template <int Bytes = 16>
    [[gnu::always_inline]] inline void subtract(std::size_t col) {
        update<Bytes, true>(re_.data(), table_.re(col), size_);
        if constexpr (complex) update<Bytes, true>(im_.data(), table_.im(col), size_);
    }

    // Multiplies the first `rows` row sums (padding excluded) by `factor`.
    void scale(std::size_t rows, Real factor) {
        for (std::size_t i = 0; i < rows; ++i) {
            re_[i] *= factor;
            if constexpr (complex) im_[i] *= factor;
        }
    }

    // The product's partial products, one per lane of a native vector (`im` only when complex),
    // its complex products pinned where `Fused` (complex_multiply).
    template <int Bytes, bool Fused = false, typename V>
    [[gnu::always_inline]] inline void fold(V& re, V& im) const {
        if constexpr (complex)
            complex_fold<Bytes, Fused>(re_.data(), im_.data(), size_, re, im);
        else
            real_fold<Bytes>(re_.data(), size_, re);
    }

    template <int Bytes>
    [[gnu::always_inline]] inline T product() const {
        alignas(Bytes) typename Native<Real, Bytes>::V re, im;
        fold<Bytes>(re, im);
        if constexpr (complex) {
            Real out_re, out_im;
            reduce_complex<Real, Native<Real, Bytes>::width>(re, im, out_re, out_im);
            return {out_re, out_im};
        } else {
            return static_cast<T>(reduce_real<Real, Native<Real, Bytes>::width>(re));
        }
    }

  private:
    const ColumnTable<T>& table_;
    std::size_t size_;
    BlockVector<Real> re_;
    BlockVector<Real> im_;
};

// Whole blocks of values, held in the object up to `Inline` of them and on the heap beyond, so
// that the sizes a walk keeps in registers cost no allocation.
template <typename R, std::size_t Inline>
class InlineBlocks {
  public:
    InlineBlocks() = default;
    InlineBlocks(const InlineBlocks& other) : heap_(other.heap_), size_(other.size_) {
        if (size_ <= Inline) std::copy_n(other.inline_, size_, inline_);
    }
    InlineBlocks& operator=(const InlineBlocks&) = delete;

    void assign(std::size_t size, R value) {
        size_ = size;
        if (size > Inline)
            heap_.assign(size, value);
        else
            std::fill_n(inline_, size, value);
    }
    R* data() { return size_ > Inline ? heap_.data() : inline_; }
    const R* data() const { return size_ > Inline ? heap_.data() : inline_; }
    R& operator[](std::size_t i) { return data()[i]; }

  private:
    alignas(64) R inline_[Inline];
    BlockVector<R> heap_;
    std::size_t size_ = 0;
};

// Row sums of a Gray-code walk that never drift: each as an unevaluated pair high + low, flipped
// with TwoSum, which keeps every rounding in `low`. However many flips it took, high + low rounds
// to the row sum rounded once, and so RowSums, which pile up a rounding at every step, are
// re-seeded from it now and then. Starts at the sign vector of all + over the first `columns`
// columns, halved, as Glynn's walks start. Built on first use only: a walk too short to reach a
// re-seed never pays for it.
template <typename T>
class SeedSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;

    SeedSums(const ColumnTable<T>& table, std::size_t rows, std::size_t columns)
        : table_(table), size_(table.stride()), rows_(rows), columns_(columns) {
        if (columns > max_columns) throw std::invalid_argument("Glynn's orders stop at 63");
    }
    SeedSums(const SeedSums&) = default;
    SeedSums& operator=(const SeedSums&) = delete;

    // Forms the sums of the starting sign vector, unless done already.
    template <int Bytes = 16>
    [[gnu::always_inline]] inline void build() {
        if (built_) return;
        built_ = true;
        high_re_.assign(size_, Real(1));
        low_re_.assign(size_, Real(0));
        if constexpr (complex) {
            high_im_.assign(size_, Real(0));
            low_im_.assign(size_, Real(0));
        }
        std::fill_n(plus_, columns_, Sign(1));
        const std::size_t rows = rows_, columns = columns_;
        for (std::size_t i = 0; i < rows; ++i) high_re_[i] = Real(0);
        for (std::size_t j = 0; j < columns; ++j) {
            add_column<Bytes, false>(high_re_.data(), low_re_.data(), table_.re(j));
            if constexpr (complex)
                add_column<Bytes, false>(high_im_.data(), low_im_.data(), table_.im(j));
        }
        // Exact but for subnormals, which the walk's own halving rounds alike.
        for (std::size_t i = 0; i < rows; ++i) {
            high_re_[i] *= Real(0.5);
            low_re_[i] *= Real(0.5);
            if constexpr (complex) {
                high_im_[i] *= Real(0.5);
                low_im_[i] *= Real(0.5);
            }
        }
    }

    // Flips the sign of column `col`.
    template <int Bytes = 16>
    [[gnu::always_inline]] inline void flip(std::size_t col) {
        if (plus_[col]) {
            add_column<Bytes, true>(high_re_.data(), low_re_.data(), table_.re(col));
            if constexpr (complex)
                add_column<Bytes, true>(high_im_.data(), low_im_.data(), table_.im(col));
        } else {
            add_column<Bytes, false>(high_re_.data(), low_re_.data(), table_.re(col));
            if constexpr (complex)
                add_column<Bytes, false>(high_im_.data(), low_im_.data(), table_.im(col));
        }
        plus_[col] = !plus_[col];
    }

    // Sets `sums` to these row sums, each rounded once.
    template <int Bytes = 16>
    [[gnu::always_inline]] inline void round_into(RowSums<T>& sums) const {
        round<Bytes>(sums.re(), high_re_.data(), low_re_.data());
        if constexpr (complex) round<Bytes>(sums.im(), high_im_.data(), low_im_.data());
    }

    // Flips columns `first` and `second` in one pass, which hands out(i, re, im) the native
    // vector of row sums at i, rounded once (`im` only when complex). `Vectors` of them when it
    // is not 0, so that a caller keeping them in registers finds each at a constant index.
    template <int Bytes, int Vectors, typename Out>
    [[gnu::always_inline]] inline void flip_two(std::size_t first, std::size_t second, Out&& out) {
        using V = typename Native<Real, Bytes>::V;
        constexpr int N = Native<Real, Bytes>::width;
        // Multiplying by 1 or -1 is exact, and so is an addition contracted with it.
        alignas(Bytes) const V sign_first = V{} + (plus_[first] ? Real(-1) : Real(1));
        alignas(Bytes) const V sign_second = V{} + (plus_[second] ? Real(-1) : Real(1));
        plus_[first] = !plus_[first];
        plus_[second] = !plus_[second];
        const auto pass = [&](int i) {
            alignas(Bytes) V re, im;
            flip_two_at<Bytes>(high_re_.data() + i, low_re_.data() + i, table_.re(first) + i,
                               table_.re(second) + i, sign_first, sign_second, re);
            if constexpr (complex)
                flip_two_at<Bytes>(high_im_.data() + i, low_im_.data() + i, table_.im(first) + i,
                                   table_.im(second) + i, sign_first, sign_second, im);
            out(i, re, im);
        };
        if constexpr (Vectors > 0) {
#pragma GCC unroll 32
            for (int m = 0; m < Vectors; ++m) pass(m * N);
        } else {
            for (std::size_t i = 0; i < size_; i += N) pass(static_cast<int>(i));
        }
    }

  private:
    using Sign = unsigned char;

    template <int Bytes, typename V>
    [[gnu::always_inline]] inline static void flip_two_at(
        Real* __restrict high, Real* __restrict low, const Real* __restrict first,
        const Real* __restrict second, const V& sign_first, const V& sign_second, V& rounded) {
        alignas(Bytes) V h, l, c;
        load(h, high);
        load(l, low);
        load(c, first);
        c *= sign_first;
        two_sum(h, l, c);
        load(c, second);
        c *= sign_second;
        two_sum(h, l, c);
        store(high, h);
        store(low, l);
        rounded = h + l;
    }

    // high + low ± column, the rounding error of every addition kept in low.
    template <int Bytes, bool minus>
    [[gnu::always_inline]] inline void add_column(Real* __restrict high, Real* __restrict low,
                                                  const Real* __restrict column) const {
        using V = typename Native<Real, Bytes>::V;
        constexpr std::size_t N = Native<Real, Bytes>::width;
        alignas(Bytes) V h, l, c;
        for (std::size_t i = 0; i < size_; i += N) {
            load(h, high + i);
            load(l, low + i);
            load(c, column + i);
            if constexpr (minus) c = -c;
            two_sum(h, l, c);
            store(high + i, h);
            store(low + i, l);
        }
    }

    template <int Bytes>
    [[gnu::always_inline]] inline void round(Real* __restrict out, const Real* __restrict high,
                                             const Real* __restrict low) const {
        using V = typename Native<Real, Bytes>::V;
        constexpr std::size_t N = Native<Real, Bytes>::width;
        alignas(Bytes) V h, l;
        for (std::size_t i = 0; i < size_; i += N) {
            load(h, high + i);
            load(l, low + i);
            h += l;
            store(out + i, h);
        }
    }

    // Up to the four blocks of RegisterSums inline; Glynn's orders stop at 63 columns.
    using Blocks = InlineBlocks<Real, 4 * lanes<Real>>;
    static constexpr std::size_t max_columns = 64;

    const ColumnTable<T>& table_;
    std::size_t size_, rows_, columns_;
    bool built_ = false;
    Blocks high_re_, low_re_, high_im_, low_im_;
    Sign plus_[max_columns] = {};
};

// Row sums kept as two parts, high + low, over the two halves of a matrix split so that every
// sum of either part's entries is exact in double (permanent_split.h): the walk then never drifts
// and each row sum it multiplies, high + low rounded once, is within half an ulp of the exact
// one. Padding rows of high hold 1 and those of low 0.
template <typename T>
class SplitRowSums {
  public:
    SplitRowSums(const ColumnTable<T>& high, const ColumnTable<T>& low, std::size_t rows)
        : high_(high, rows), low_(low, rows) {
        for (std::size_t i = rows; i < low_.size(); ++i)
            low_.re()[i] = typename RowSums<T>::Real(0);
    }
    std::size_t size() const { return high_.size(); }
    RowSums<T>& high() { return high_; }
    RowSums<T>& low() { return low_; }
    const RowSums<T>& high() const { return high_; }
    const RowSums<T>& low() const { return low_; }

  private:
    RowSums<T> high_, low_;
};

// A copy of RowSums of `Blocks` whole blocks kept in vector variables. Fully unrolled, they live
// in registers as far as the register file holds them, so a step loads only the column it adds
// and stores nothing. Products are formed in the same order as RowSums::product, so both give the
// same values. `Split` keeps SplitRowSums, exact, which a walk never re-seeds.
template <int Bytes, int Blocks, typename T, bool Split = false>
class RegisterSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    static constexpr bool exact = Split;
    static constexpr int bytes = Bytes;
    using V = typename Native<Real, Bytes>::V;
    using Source = std::conditional_t<Split, SplitRowSums<T>, RowSums<T>>;

    [[gnu::always_inline]] inline explicit RegisterSums(const RowSums<T>& sums) requires(!Split)
        : high_(sums) {}
    [[gnu::always_inline]] inline explicit RegisterSums(const SplitRowSums<T>& sums) requires Split
        : high_(sums.high()),
          low_(sums.low()) {}

    // Flips columns `first` and `second` of `seed` and takes its row sums.
    [[gnu::always_inline]] inline void reseed(SeedSums<T>& seed, std::size_t first,
                                              std::size_t second) {
        static_assert(!Split, "exact sums are never re-seeded");
        seed.template flip_two<Bytes, M>(first, second,
                                         [this](int i, const V& re, [[maybe_unused]] const V& im) {
                                             high_.re[i / N] = re;
                                             if constexpr (complex) high_.im[i / N] = im;
                                         });
    }

    [[gnu::always_inline]] inline void add(std::size_t col) {
        high_.template update<false>(col);
        if constexpr (Split) low_.template update<false>(col);
    }
    [[gnu::always_inline]] inline void subtract(std::size_t col) {
        high_.template update<true>(col);
        if constexpr (Split) low_.template update<true>(col);
    }

    // The product's partial products, one per lane of a native vector, in the order of
    // RowSums::fold, its complex products pinned where `Fused`.
    template <bool Fused = false>
    [[gnu::always_inline]] inline void fold(V& out_re, V& out_im) const {
        alignas(Bytes) V pr[K];
        [[maybe_unused]] alignas(Bytes) V pi[K];
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            value(k, pr[k], pi[k]);
        }
#pragma GCC unroll 8
        for (int b = 1; b < Blocks; ++b)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                alignas(Bytes) V xr, xi;
                value(b * K + k, xr, xi);
                if constexpr (complex)
                    complex_multiply<Fused>(pr[k], pi[k], xr, xi);
                else
                    pr[k] *= xr;
            }
        multiply_halves<complex, K, Fused>(pr, pi);
        out_re = pr[0];
        if constexpr (complex) out_im = pi[0];
    }

    [[gnu::always_inline]] inline T product() const {
        alignas(Bytes) V re, im;
        fold(re, im);
        if constexpr (complex) {
            Real out_re, out_im;
            reduce_complex<Real, N>(re, im, out_re, out_im);
            return {out_re, out_im};
        } else {
            return static_cast<T>(reduce_real<Real, N>(re));
        }
    }

  private:
    static constexpr int N = Native<Real, Bytes>::width;
    static constexpr int K = static_cast<int>(lanes<Real>) / N;
    static constexpr int M = Blocks * K;

    // One set of row sums with the columns of its table.
    struct Part {
        [[gnu::always_inline]] inline explicit Part(const RowSums<T>& sums)
            : column_re(sums.table().re(0)),
              column_im(sums.table().im(0)),
              stride(sums.table().stride()) {
#pragma GCC unroll 32
            for (int m = 0; m < M; ++m) {
                load(re[m], sums.re() + m * N);
                if constexpr (complex) load(im[m], sums.im() + m * N);
            }
        }

        template <bool minus>
        [[gnu::always_inline]] inline void update(std::size_t col) {
            const std::size_t offset = col * stride;
            alignas(Bytes) V c;
#pragma GCC unroll 32
            for (int m = 0; m < M; ++m) {
                load(c, column_re + offset + m * N);
                if constexpr (minus)
                    re[m] -= c;
                else
                    re[m] += c;
                if constexpr (complex) {
                    load(c, column_im + offset + m * N);
                    if constexpr (minus)
                        im[m] -= c;
                    else
                        im[m] += c;
                }
            }
        }

        const Real* column_re = nullptr;
        const Real* column_im = nullptr;
        std::size_t stride = 0;
        // Vector types bind to references at their natural alignment.
        alignas(Bytes) V re[M];
        alignas(Bytes) V im[complex ? M : 1];
    };

    // Row sums m (`im` only when complex), high + low rounded once when split.
    [[gnu::always_inline]] inline void value(int m, V& re, [[maybe_unused]] V& im) const {
        if constexpr (Split) {
            re = high_.re[m] + low_.re[m];
            if constexpr (complex) im = high_.im[m] + low_.im[m];
        } else {
            re = high_.re[m];
            if constexpr (complex) im = high_.im[m];
        }
    }

    Part high_;
    struct Empty {};
    [[no_unique_address]] std::conditional_t<Split, Part, Empty> low_;
};

// A running sum that keeps the rounding error of every addition apart (TwoSum) and adds it at
// the end: the sum comes out nearly as if its terms had been added exactly, whatever their order
// and sizes. Integers add up modulo 2^64.
template <typename T>
class CompensatedSum {
  public:
    CompensatedSum() = default;
    CompensatedSum(T sum, T error) : sum_(stored(sum)), error_(stored(error)) {}

    void add(T x) {
        if constexpr (integer) {
            sum_ += stored(x);
        } else {
            // two_sum written out: through it the inliner takes another path for complex sums,
            // and the AVX-512 walks' sums of few rows came out in other bits.
            const T s = sum_ + x;
            const T x_part = s - sum_;
            error_ += (sum_ - (s - x_part)) + (x - x_part);
            sum_ = s;
        }
    }

    void add(const CompensatedSum& other) {
        add(static_cast<T>(other.sum_));
        if constexpr (!integer) error_ += other.error_;
    }

    CompensatedSum operator-() const {
        CompensatedSum negated;
        negated.sum_ = -sum_;
        negated.error_ = -error_;
        return negated;
    }

    T sum() const { return static_cast<T>(sum_); }
    T error() const { return static_cast<T>(error_); }

    T value() const {
        if constexpr (integer) {
            return static_cast<T>(sum_);
        } else {
            // Past an overflow the errors are NaN; the plain sum says what IEEE arithmetic does.
            if (!finite(sum_)) return sum_;
            return sum_ + error_;
        }
    }

  private:
    static constexpr bool integer = std::is_integral_v<T>;
    using Stored = typename Scalar<T>::Sum;

    static Stored stored(T x) { return static_cast<Stored>(x); }

    static bool finite(const T& x) {
        if constexpr (Scalar<T>::complex)
            return std::isfinite(x.real()) && std::isfinite(x.imag());
        else
            return std::isfinite(x);
    }

    Stored sum_{0}, error_{0};
};

// Products over the lanes of one native vector for as many consecutive terms as it has lanes, at
// once: two terms' vectors give one vector of half their lanes each, lanes j and j + half of a
// term multiplied as in reduce_complex, so that each shuffle and multiply serves several terms
// instead of ever fewer lanes of one. Each lane sums the products of its terms.
//
// The lanes of a Gray-code walk hold terms of one sign each, whose sums grow far beyond the
// alternating sum they make together. Floating-point lanes therefore keep the rounding error of
// every addition to their sums apart (Fast2Sum), and the total adds sums and errors with their
// signs (TwoSum). Fast2Sum's error is exact while the lane's sum is the larger operand, as it
// mostly is; otherwise it may be off by up to a rounding of the new sum (1 + (2^53 + 2) keeps -2
// where -1 was lost), and that addition is only as good as a plain one. The sum comes out nearly as
// if the terms had been added exactly but for those additions. With `Groups` > 1 a lane first adds
// the products of that many groups plainly, at the cost of a rounding of their size: a compensated
// addition per group weighs on Glynn's walks, whose terms take a few operations each.
// The terms of bunched inputs repeat, and so does that rounding: Glynn stays within a few times the
// error of its terms added exactly, but Ryser's error on all-ones matrices tripled, so its groups
// go one by one.
template <int Bytes, typename T, int Groups, bool Fused = false>
class LaneGroup {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    // Whether its terms' complex products are pinned (complex_multiply), the walk's fold's too.
    static constexpr bool fused = Fused;
    using V = typename Native<Real, Bytes>::V;
    // Terms per group.
    static constexpr int size = Native<Real, Bytes>::width;

    // Term J (0 <= J < size) of the group, as folded partial products.
    template <int J>
    [[gnu::always_inline]] inline void push(const V& re, const V& im) {
        carry<0, J>(re, im);
    }

    // Adds the products of the group's terms, term J to lane J.
    [[gnu::always_inline]] inline void accumulate() {
        if constexpr (exact || Groups == 1) {
            add(sum_re_, error_re_, out_re_);
            if constexpr (complex) add(sum_im_, error_im_, out_im_);
        } else {
            alignas(Bytes) V x = out_re_;
            uncontract(x);
            partial_re_ += x;
            if constexpr (complex) partial_im_ += out_im_;
            if (++pending_ == Groups) {
                pending_ = 0;
                add(sum_re_, error_re_, partial_re_);
                partial_re_ = V{};
                if constexpr (complex) {
                    add(sum_im_, error_im_, partial_im_);
                    partial_im_ = V{};
                }
            }
        }
    }

    // The sum over the lanes, lane j taken times signs[j] (1 or -1).
    CompensatedSum<T> total(const V& signs) const {
        const auto [re, re_error] = signed_total(sum_re_, error_re_, partial_re_, signs);
        if constexpr (complex) {
            const auto [im, im_error] = signed_total(sum_im_, error_im_, partial_im_, signs);
            return {T(re, im), T(re_error, im_error)};
        } else {
            return {static_cast<T>(re), static_cast<T>(re_error)};
        }
    }

  protected:
    // The products of the group's last terms, term J in lane J.
    const V& terms_re() const { return out_re_; }
    const V& terms_im() const { return out_im_; }

  private:
    static constexpr int levels = std::countr_zero(static_cast<unsigned>(size));
    using Index = std::conditional_t<sizeof(Real) == 8, long long, int>;
    typedef Index Mask __attribute__((vector_size(Bytes)));

    // Lane k of the vector pairing two vectors of S terms each (a's terms, then b's), each term
    // on N/S lanes: the low (or high) half of every term's lanes.
    static constexpr Index paired_lane(int k, int terms, bool high) {
        const int width = size / terms, half = width / 2, term = k / half, offset = k % half;
        return (term < terms ? 0 : size) + (term % terms) * width + offset + (high ? half : 0);
    }
    template <int Terms, bool High, typename Lanes = std::make_index_sequence<size>>
    struct Pairing;
    template <int Terms, bool High, std::size_t... K>
    struct Pairing<Terms, High, std::index_sequence<K...>> {
        static constexpr Mask mask{paired_lane(static_cast<int>(K), Terms, High)...};
    };

    // Binary carry: a term waits at the first level where its index has a zero bit.
    template <int Level, int J>
    [[gnu::always_inline]] inline void carry(const V& re, const V& im) {
        if constexpr (Level == levels) {
            out_re_ = re;
            if constexpr (complex) out_im_ = im;
        } else if constexpr ((J >> Level & 1) == 0) {
            pending_re_[Level] = re;
            if constexpr (complex) pending_im_[Level] = im;
        } else {
            constexpr int terms = 1 << Level;
            constexpr Mask low = Pairing<terms, false>::mask;
            constexpr Mask high = Pairing<terms, true>::mask;
            alignas(Bytes) V xr = __builtin_shuffle(pending_re_[Level], re, low);
            alignas(Bytes) const V yr = __builtin_shuffle(pending_re_[Level], re, high);
            if constexpr (complex) {
                alignas(Bytes) V xi = __builtin_shuffle(pending_im_[Level], im, low);
                alignas(Bytes) const V yi = __builtin_shuffle(pending_im_[Level], im, high);
                complex_multiply<Fused>(xr, xi, yr, yi);
                carry<Level + 1, J>(xr, xi);
            } else {
                xr *= yr;
                carry<Level + 1, J>(xr, xr);
            }
        }
    }

    static constexpr bool exact = std::is_integral_v<Real>;

    // A real product would otherwise be contracted with the addition of its value into one fused
    // multiply-add, and sums of real matrices would differ from those of complex ones.
    [[gnu::always_inline]] inline static void uncontract(V& x) {
        if constexpr (!complex) __asm__("" : "+x"(x));
    }

    [[gnu::always_inline]] inline static void add(V& sum, V& error, const V& term) {
        if constexpr (exact) {
            sum += term;
        } else {
            alignas(Bytes) V x = term;
            uncontract(x);
            const V s = sum + x;
            error += x - (s - sum);
            sum = s;
        }
    }

    static std::pair<Real, Real> signed_total(const V& sum, const V& error, const V& partial,
                                              const V& signs) {
        if constexpr (exact) {
            Real total(0);
            for (int j = 0; j < size; ++j) total += signs[j] * sum[j];
            return {total, Real(0)};
        } else {
            CompensatedSum<Real> total;
            for (int j = 0; j < size; ++j) {
                total.add(CompensatedSum<Real>(signs[j] * sum[j], signs[j] * error[j]));
                total.add(signs[j] * partial[j]);
            }
            return {total.sum(), total.error()};
        }
    }

    // Vector types bind to references at their natural alignment.
    alignas(Bytes) V pending_re_[levels];
    alignas(Bytes) V pending_im_[levels];
    alignas(Bytes) V out_re_, out_im_;
    alignas(Bytes) V sum_re_{}, sum_im_{};
    alignas(Bytes) V error_re_{}, error_im_{};
    alignas(Bytes) V partial_re_{}, partial_im_{};
    int pending_ = 0;
};

}  // namespace Permanents
