#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "permanents/block_storage.h"
#include "permanents/native_vectors.h"
#include "runtime/instruction_set.h"

namespace Permanents {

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

}  // namespace Permanents
