#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

// GCC vectors of the native width of an instruction set (`Bytes`). The kernels are instantiated
// once per instruction set and chosen at run time; every helper taking native vectors is
// force-inlined so that no copy compiled for a wider instruction set can be shared with a narrower
// caller.
namespace Permanents {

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

template <typename R, int N>
struct Half {
    typedef R V __attribute__((vector_size(N * sizeof(R) / 2), aligned(alignof(R))));
};

template <int N, typename H, typename V, std::size_t... I>
[[gnu::always_inline]] inline void split(const V& v, H& low, H& high, std::index_sequence<I...>) {
    low = H{v[I]...};
    high = H{v[I + N / 2]...};
}

}  // namespace Permanents
