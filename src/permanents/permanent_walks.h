#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "permanents/block_storage.h"
#include "permanents/column_table.h"
#include "permanents/compensated_sum.h"
#include "permanents/native_vectors.h"
#include "permanents/permanent_lanes.h"
#include "permanents/register_sums.h"
#include "permanents/row_sums.h"
#include "permanents/scalar_traits.h"
#include "permanents/seed_sums.h"
#include "permanents/vector_products.h"
#include "runtime/calls/cancel.h"
#include "runtime/instruction_set.h"
#include "runtime/matrix.h"

// The Gray-code walks of Glynn's and Ryser's formulas. Their variants for the three instruction
// sets are each a large share of the whole build, so each set has a file of its own
// (permanent_walks_<set>.cpp) and a parallel build compiles them side by side.
namespace Permanents {

// Terms between two looks at Ctrl-C and cancels: a fraction of a millisecond of a walk, far
// below any answer time a user notices, and a poll too rare to cost anything next to its terms.
constexpr std::uint32_t terms_per_poll = 1u << 15;

// RowSums seen by a walk through the interface of RegisterSums, for matrices too large for it.
template <int Bytes, typename T>
class MemorySums {
  public:
    static constexpr int bytes = Bytes;
    static constexpr bool exact = false;
    using Real = typename RowSums<T>::Real;
    using V = typename Permanents::Native<Real, Bytes>::V;

    [[gnu::always_inline]] inline explicit MemorySums(RowSums<T>& sums) : sums_(sums) {}
    [[gnu::always_inline]] inline void add(std::size_t col) { sums_.template add<Bytes>(col); }
    [[gnu::always_inline]] inline void subtract(std::size_t col) {
        sums_.template subtract<Bytes>(col);
    }
    template <bool Fused = false>
    [[gnu::always_inline]] inline void fold(V& re, V& im) const {
        sums_.template fold<Bytes, Fused>(re, im);
    }
    [[gnu::always_inline]] inline T product() const { return sums_.template product<Bytes>(); }
    [[gnu::always_inline]] inline void reseed(SeedSums<T>& seed, std::size_t first,
                                              std::size_t second) {
        Real* re = sums_.re();
        [[maybe_unused]] Real* im = sums_.im();
        seed.template flip_two<Bytes, 0>(first, second,
                                         [re, im](int i, const V& x, [[maybe_unused]] const V& y) {
                                             store(re + i, x);
                                             if constexpr (RowSums<T>::complex) store(im + i, y);
                                         });
    }

  private:
    RowSums<T>& sums_;
};

// SplitRowSums through the same interface: high + low rounded once into a row sum of their own
// before each product.
template <int Bytes, typename T>
class SplitMemorySums {
  public:
    static constexpr int bytes = Bytes;
    static constexpr bool exact = true;
    using Real = typename RowSums<T>::Real;
    using V = typename Permanents::Native<Real, Bytes>::V;

    explicit SplitMemorySums(SplitRowSums<T>& sums)
        : sums_(sums), rounded_(sums.high().table(), 0) {}
    [[gnu::always_inline]] inline void add(std::size_t col) {
        sums_.high().template add<Bytes>(col);
        sums_.low().template add<Bytes>(col);
    }
    [[gnu::always_inline]] inline void subtract(std::size_t col) {
        sums_.high().template subtract<Bytes>(col);
        sums_.low().template subtract<Bytes>(col);
    }
    template <bool Fused = false>
    [[gnu::always_inline]] inline void fold(V& re, V& im) {
        round();
        rounded_.template fold<Bytes, Fused>(re, im);
    }
    [[gnu::always_inline]] inline T product() {
        round();
        return rounded_.template product<Bytes>();
    }

  private:
    [[gnu::always_inline]] inline void round() {
        const std::size_t size = rounded_.size();
        for (std::size_t i = 0; i < size; ++i) {
            rounded_.re()[i] = sums_.high().re()[i] + sums_.low().re()[i];
            if constexpr (RowSums<T>::complex)
                rounded_.im()[i] = sums_.high().im()[i] + sums_.low().im()[i];
        }
    }

    SplitRowSums<T>& sums_;
    RowSums<T> rounded_;
};

// Runs `walk` with the row sums `r` (RowSums or SplitRowSums) in registers up to 4 blocks (32
// rows of doubles), which covers every order a Gray-code walk finishes in reasonable time, and in
// memory beyond.
template <int Bytes, typename Sums, typename Walk>
[[gnu::always_inline]] inline auto with_sums(Sums& r, const Walk& walk) {
    using T = typename Walk::Value;
    using Real = typename RowSums<T>::Real;
    constexpr bool split = std::is_same_v<Sums, SplitRowSums<T>>;
    // Processors without AVX2 walk split sums in memory: their register variants would add a
    // good part of the build for the few machines that lack it.
    if constexpr (split && Bytes == 16) {
        return walk.template run<SplitMemorySums<Bytes, T>>(r);
    } else {
        switch (r.size() / Permanents::lanes<Real>) {
            case 1:
                return walk.template run<RegisterSums<Bytes, 1, T, split>>(r);
            case 2:
                return walk.template run<RegisterSums<Bytes, 2, T, split>>(r);
            case 3:
                return walk.template run<RegisterSums<Bytes, 3, T, split>>(r);
            case 4:
                return walk.template run<RegisterSums<Bytes, 4, T, split>>(r);
            default:
                if constexpr (split)
                    return walk.template run<SplitMemorySums<Bytes, T>>(r);
                else
                    return walk.template run<MemorySums<Bytes, T>>(r);
        }
    }
}

// Sign vectors a Glynn walk visits between two steps of its focus pointers: 16 for real groups of
// 2 or 4 terms, whose walks spent a good share of their time on the steps, one group otherwise
// (longer runs slow complex terms and groups of 8).
template <typename Group>
constexpr int run_length = !Group::complex && Group::size < 8 ? 16 : Group::size;

// The terms J ... Length-1 of a run: before term J > 0 the walk flips column countr_zero(J), the
// same in every run; `flip` knows whether that adds or subtracts it.
template <int J, int Length, typename Sums, typename Group, typename Flip>
[[gnu::always_inline]] inline void run_terms(Sums& r, Group& group, Flip& flip) {
    if constexpr (J > 0) flip.template apply<std::countr_zero(static_cast<unsigned>(J))>(r);
    alignas(Sums::bytes) typename Sums::V re, im;
    r.template fold<Group::fused>(re, im);
    group.template push<J % Group::size>(re, im);
    if constexpr ((J + 1) % Group::size == 0) group.accumulate();
    if constexpr (J + 1 < Length) run_terms<J + 1, Length>(r, group, flip);
}

// Signs of the lanes of a group whose terms start with a + term, then alternate.
template <typename Group>
[[gnu::always_inline]] inline void alternating_signs(typename Group::V& signs) {
    for (int j = 0; j < Group::size; ++j)
        signs[j] = j % 2 == 0 ? typename Group::Real(1) : -typename Group::Real(1);
}

// The lane groups of the walks: Glynn's cheaper terms add eight groups before each compensated
// addition, Ryser's add every group. Glynn's also add up the terms' magnitudes (|re| + |im|),
// which bound how far the roundings of the terms can move their sum.
template <int Bytes, typename T>
class GlynnLanes : public LaneGroup<Bytes, T, 8> {
    using Base = LaneGroup<Bytes, T, 8>;

  public:
    using typename Base::V;

    [[gnu::always_inline]] inline void accumulate() {
        Permanents::add_absolute(magnitude_, this->terms_re());
        if constexpr (Base::complex) Permanents::add_absolute(magnitude_, this->terms_im());
        Base::accumulate();
    }

    typename Base::Real magnitude() const {
        typename Base::Real total(0);
        for (int j = 0; j < Base::size; ++j) total += magnitude_[j];
        return total;
    }

  private:
    alignas(Bytes) V magnitude_{};
};
template <int Bytes, typename T>
using RyserLanes = LaneGroup<Bytes, T, 1>;

// Lanes that store every group's terms where store_into points, its real parts, then its
// imaginary parts, and add nothing up: the first pass of an extended sum that keeps terms
// (permanent_extended.cpp), whose bound takes their complex products pinned.
template <int Bytes, typename T>
class KeptLanes : public LaneGroup<Bytes, T, 8, true> {
    using Base = LaneGroup<Bytes, T, 8, true>;

  public:
    [[gnu::always_inline]] inline void store_into(typename Base::Real* terms) { next_ = terms; }

    [[gnu::always_inline]] inline void accumulate() {
        store(next_, this->terms_re());
        if constexpr (Base::complex) store(next_ + Base::size, this->terms_im());
        next_ += 2 * Base::size;
    }

  private:
    typename Base::Real* next_ = nullptr;
};

// Sign vectors between two re-seeds of a Glynn walk's row sums: 2^glynn_reseed_bits. Every step
// adds a rounding to each row sum, which over a walk of 2^20 steps costs Haar blocks two to three
// orders of magnitude of the result. A re-seed costs two compensated column flips, 1-3 % of a
// walk at these periods: every 256 sign vectors for complex SSE2 walks, whose terms are the
// dearest, every 2048 for real SSE2 walks, whose terms are the cheapest, and every 1024 for the
// others: shorter periods cost the other walks more than their terms' roundings need
// (bench/HISTORY.md).
template <int Bytes, bool Complex>
constexpr std::size_t glynn_reseed_bits = Bytes == 16 ? (Complex ? 8 : 11) : 10;

// The walks take their row sums over only once their own buffers exist: vector registers do not
// survive a call, and sums that live across one are kept in memory for the whole walk. `Lanes`
// sums their terms: GlynnLanes, or a benchmark's own that sees every term. `seed` holds the row
// sums of the walk's first sign vector, which RowSums hold too, maybe summed plainly: a walk that
// re-seeds first takes them from `seed`, one that never does leaves `seed` unbuilt.
template <typename T, template <int, typename> class Lanes = GlynnLanes>
struct GlynnWalk {
    using Value = T;
    // The columns walked (glynn_chunk), the last kept at +.
    std::size_t walk_columns;
    const SeedSums<T>& seed;
    // Where the magnitudes of the terms are added, when the lanes keep them and it is not null.
    typename Scalar<T>::Real* magnitude = nullptr;
    // Where lanes that store every term (the extended sum's first pass) put them.
    typename Scalar<T>::Real* terms = nullptr;

    template <typename Group>
    [[gnu::always_inline]] inline void add_magnitude(const Group& group) const {
        if constexpr (requires { group.magnitude(); })
            if (magnitude != nullptr) *magnitude += group.magnitude();
    }

    // Flips of the columns below log2 of the run length, which repeat in every run.
    template <int Low>
    struct LowFlips {
        bool plus[Low];
        template <int Column, typename Sums>
        [[gnu::always_inline]] inline void apply(Sums& r) {
            if (plus[Column])
                r.subtract(Column);
            else
                r.add(Column);
            plus[Column] = !plus[Column];
        }
    };

    template <typename Sums, typename Source>
    [[gnu::always_inline]] inline CompensatedSum<T> run(Source& row_sums) const {
        using Group = Lanes<Sums::bytes, T>;
        constexpr int length = run_length<Group>;
        constexpr int low = std::countr_zero(static_cast<unsigned>(length));
        if (walk_columns - 1 < static_cast<std::size_t>(low)) return run_by_term<Sums>(row_sums);
        // The sign vectors go in runs of `length`, which flip the columns below `low` in a fixed
        // pattern; a run's first term flips the next column of the reflected Gray code over
        // columns low ... walk_columns-2, which focus pointers give in constant time. Column
        // walk_columns-1 keeps its + sign.
        const std::size_t high = walk_columns - 1 - static_cast<std::size_t>(low);
        std::vector<unsigned char> plus(walk_columns, 1);
        std::vector<std::size_t> focus(high + 1);
        std::iota(focus.begin(), focus.end(), std::size_t{0});
        // Sign vectors k = m 2^p of the walk differ from those at k = (m-1) 2^p in column p-1 and
        // column p + countr_zero(m), the column that the step to them flips: there the row sums
        // start again from `sums`, which follows these points only. Exact sums never drift.
        constexpr std::size_t p = glynn_reseed_bits<Sums::bytes, Group::complex>;
        static_assert(p >= static_cast<std::size_t>(low), "re-seeds fall between runs");
        std::optional<SeedSums<T>> sums;
        if constexpr (!Sums::exact) {
            if (walk_columns >= p + 2) {
                sums.emplace(seed);
                sums->template build<Sums::bytes>();
                sums->round_into(row_sums);
            }
        }
        Sums r(row_sums);
        Group group;
        if constexpr (requires { group.store_into(terms); }) group.store_into(terms);
        LowFlips<low> flips;
        std::fill(std::begin(flips.plus), std::end(flips.plus), true);
        alignas(Sums::bytes) typename Group::V signs;
        alternating_signs<Group>(signs);
        for (;;) {
            run_terms<0, length>(r, group, flips);
            const std::size_t j = focus[0];
            focus[0] = 0;
            if (j == high) break;
            focus[j] = focus[j + 1];
            focus[j + 1] = j + 1;
            const std::size_t s = j + static_cast<std::size_t>(low);
            if constexpr (!Sums::exact) {
                if (s >= p) {
                    r.reseed(*sums, p - 1, s);
                    plus[s] = !plus[s];
                    continue;
                }
            }
            if (plus[s]) {
                r.subtract(s);
            } else {
                r.add(s);
            }
            plus[s] = !plus[s];
        }
        add_magnitude(group);
        return group.total(signs);
    }

    // One term at a time, for matrices with fewer columns than a run needs.
    template <typename Sums, typename Source>
    [[gnu::always_inline]] inline CompensatedSum<T> run_by_term(Source& row_sums) const {
        // Focus pointers give the next column of the reflected Gray code over columns 0 ...
        // walk_columns-2 in constant time; column walk_columns-1 keeps its + sign.
        std::vector<unsigned char> plus(walk_columns, 1);
        std::vector<std::size_t> focus(walk_columns);
        std::iota(focus.begin(), focus.end(), std::size_t{0});
        Sums r(row_sums);
        CompensatedSum<T> accumulator;
        typename Scalar<T>::Real magnitude_sum(0);
        const auto add_term = [&](const T& p) {
            accumulator.add(p);
            if constexpr (Scalar<T>::complex)
                magnitude_sum += std::abs(p.real()) + std::abs(p.imag());
            else
                magnitude_sum += std::abs(p);
        };
        add_term(r.product());
        std::size_t s = 0;
        for (;;) {
            if (plus[s]) {
                plus[s] = 0;
                r.subtract(s);
            } else {
                plus[s] = 1;
                r.add(s);
            }
            const T p = r.product();
            if (s == 0) {
                add_term(-p);
                s = focus[1];
                focus[1] = 1;
                if (s >= walk_columns - 1) break;
            } else {
                add_term(p);
                focus[s] = focus[s + 1];
                focus[s + 1] = s + 1;
                s = 0;
            }
        }
        if (magnitude != nullptr) *magnitude += magnitude_sum;
        return accumulator;
    }
};

// Sign vectors of one chunk of a Glynn sum: 2^glynn_chunk_bits(n), a fraction of a millisecond
// of a walk. Chunks start from row sums of their own, so that threads can take them in any order;
// between them Ctrl-C and cancels are looked at, since a poll inside the walk, however rare,
// costs its tightest loop a tenth of its speed. From 20 columns, where a sum may be spread over 8
// threads or more, chunks are smaller, 32 of them at 20 and 128 from 22: tasks that take chunks
// as they free up then end within a chunk of one another, where 8 or 16 chunks could leave one
// task alone for a quarter of the call. Chunks of 2^14 keep the seeding of their row sums within
// 1-2 % of a walk (2^12 cost 5 %).
constexpr std::size_t glynn_chunk_bits_most = 16;
inline std::size_t glynn_chunk_bits(std::size_t columns) {
    return columns < 20 ? glynn_chunk_bits_most
                        : std::clamp<std::size_t>(columns - 8, 14, glynn_chunk_bits_most);
}

// Chunks of the Glynn sum of a matrix with `columns` columns.
inline std::uint64_t glynn_chunks(std::size_t columns) {
    const std::size_t bits = glynn_chunk_bits(columns);
    return columns <= bits + 1 ? 1 : std::uint64_t{1} << (columns - 1 - bits);
}

// The columns a chunk's walk covers: its own, all but the last, and the last, whose sign is fixed.
inline std::size_t glynn_walk_columns(std::size_t columns) {
    return std::min(columns, glynn_chunk_bits(columns) + 1);
}

// Whether column j of an n-column matrix starts chunk `chunk` of its Glynn sum with a - sign, the
// walk covering `walk_columns` = glynn_walk_columns(n) of them: the chunk's own columns,
// walk_columns - 1 ... n - 2, take the signs of the Gray code of `chunk`; the others start at +.
inline bool starts_minus(std::size_t j, std::size_t n, std::size_t walk_columns,
                         std::uint64_t chunk) {
    const std::uint64_t code = chunk ^ (chunk >> 1);
    return j + 1 >= walk_columns && j + 1 < n && (code >> (j + 1 - walk_columns) & 1u) != 0;
}

// The row sums a chunk's walk starts from, seeded from chunk `chunk`'s first sign vector: `add(j,
// minus)` adds column j to sums that start at 0, or subtracts it where minus, column after column
// in order. Glynn's walks then halve them.
template <typename Add>
[[gnu::always_inline]] inline void seed_chunk(std::size_t n, std::size_t walk_columns,
                                              std::uint64_t chunk, const Add& add) {
    for (std::size_t j = 0; j < n; ++j) add(j, starts_minus(j, n, walk_columns, chunk));
}

// The first `rows` of `r` seeded for chunk `chunk` and halved, as Glynn's walks start.
template <typename T>
void seed_row_sums(RowSums<T>& r, std::size_t rows, std::size_t n, std::size_t walk_columns,
                   std::uint64_t chunk) {
    std::fill_n(r.re(), rows, typename RowSums<T>::Real(0));
    if constexpr (RowSums<T>::complex) std::fill_n(r.im(), rows, typename RowSums<T>::Real(0));
    seed_chunk(n, walk_columns, chunk, [&r](std::size_t j, bool minus) {
        if (minus)
            r.subtract(j);
        else
            r.add(j);
    });
    r.scale(rows, 0.5);
}

// Chunk `chunk` of Glynn's sum of the matrix of `table` (`rows` rows, n >= 2 columns, n >= rows),
// halved: the sign vectors whose columns walk_columns - 1 ... n-2 take the signs of the Gray code
// of `chunk`, walked by `walk(r, seed, walk_columns)` over columns 0 ... walk_columns-2 from the
// row sums r, the others as r holds them, which returns its sum and may change r; `seed` holds the
// same row sums without drift, as SeedSums. `r` is any RowSums of the table.
template <typename T, typename Walk>
CompensatedSum<T> glynn_chunk(const ColumnTable<T>& table, std::size_t rows, std::size_t n,
                              std::uint64_t chunk, RowSums<T>& r, const Walk& walk) {
    const std::size_t walk_columns = glynn_walk_columns(n);
    SeedSums<T> seed(table, rows, n);
    if (walk_columns == n) {
        // One walk, which re-seeds these sums if it is long enough to need it.
        seed_row_sums(r, rows, n, walk_columns, chunk);
    } else {
        // SeedSums start with every column added, halved: flips give the chunk's signs.
        seed.build();
        seed_chunk(n, walk_columns, chunk, [&seed](std::size_t j, bool minus) {
            if (minus) seed.flip(j);
        });
        seed.round_into(r);
    }
    const CompensatedSum<T> part = walk(r, seed, walk_columns);
    // The signs of the chunk's columns multiply to (-1)^popcount(Gray code) = (-1)^chunk.
    return chunk % 2 == 0 ? part : -part;
}

// The same chunk of the sum of a matrix split as SplitRowSums take it, over the tables of its two
// parts: its first row sums are plain sums, exact for either part, and the walk never uses `seed`,
// which it is handed unbuilt.
template <typename T, typename Walk>
CompensatedSum<T> glynn_split_chunk(const ColumnTable<T>& high, std::size_t rows, std::size_t n,
                                    std::uint64_t chunk, SplitRowSums<T>& r, const Walk& walk) {
    const std::size_t walk_columns = glynn_walk_columns(n);
    for (RowSums<T>* part : {&r.high(), &r.low()})
        seed_row_sums(*part, rows, n, walk_columns, chunk);
    const SeedSums<T> seed(high, rows, n);
    const CompensatedSum<T> part = walk(r, seed, walk_columns);
    return chunk % 2 == 0 ? part : -part;
}

// Glynn's formula for `matrix` (columns >= rows), chunk after chunk on the calling thread, each
// walked by `walk` as glynn_chunk says.
template <typename T, typename Walk>
T glynn(const MatrixView<T>& matrix, const Walk& walk) {
    const std::size_t n = matrix.cols();
    const std::size_t rows = matrix.rows();
    if (n < 1) return T(1);

    const ColumnTable<T> table(matrix.data(), rows, n, matrix.outerStride());
    RowSums<T> r(table, rows);
    const typename RowSums<T>::Real two(2);
    if (n == 1) {
        r.add(0);
        r.scale(rows, 0.5);
        return r.template product<16>() * two;
    }
    CompensatedSum<T> total;
    const std::uint64_t chunks = glynn_chunks(n);
    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
        if (chunk != 0) Calls::Poll::now();
        total.add(glynn_chunk(table, rows, n, chunk, r, walk));
    }
    return total.value() * two;
}

// Row sums of Ryser's subsets in three parts, each formed with no more than a few roundings: the
// columns of the low five bits of the Gray code from a table of all their subsets, those of the
// next six bits from another, and the columns above summed afresh whenever they change, every
// 2048 subsets. Adding and subtracting columns in place along the walk would instead pile up the
// rounding errors of all its steps in the sums. Padding rows of the high part hold 1 and those
// of the tables 0, so that the padding rows of every row sum hold 1.
template <typename T>
class RyserTables {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    static constexpr unsigned low_bits = 5;
    static constexpr unsigned mid_bits = 6;
    static constexpr unsigned high_bit = low_bits + mid_bits;

    RyserTables(const T* data, unsigned int n)
        : columns_(data, n, n, n),
          n_(n),
          stride_(columns_.stride()),
          low_re_(stride_ << std::min(n, low_bits), Real(0)),
          low_im_(complex ? low_re_.size() : 0, Real(0)),
          mid_re_(stride_ << std::min(n - std::min(n, low_bits), mid_bits), Real(0)),
          mid_im_(complex ? mid_re_.size() : 0, Real(0)) {
        fill(low_re_, low_im_, 0);
        fill(mid_re_, mid_im_, low_bits);
    }

    unsigned int n() const { return n_; }
    std::size_t stride() const { return stride_; }
    const Real* low_re(unsigned x) const { return low_re_.data() + x * stride_; }
    const Real* low_im(unsigned x) const { return low_im_.data() + x * stride_; }
    const Real* mid_re(unsigned x) const { return mid_re_.data() + x * stride_; }
    const Real* mid_im(unsigned x) const { return mid_im_.data() + x * stride_; }

    // Sums of the columns high_bit + c for the set bits c of `code`, in ascending order.
    void high(unsigned long code, Real* re, Real* im) const {
        for (std::size_t i = 0; i < stride_; ++i) {
            re[i] = i < n_ ? Real(0) : Real(1);
            if constexpr (complex) im[i] = Real(0);
        }
        for (; code != 0; code &= code - 1) {
            const std::size_t col = high_bit + static_cast<unsigned>(std::countr_zero(code));
            Permanents::update<16, false>(re, columns_.re(col), stride_);
            if constexpr (complex) Permanents::update<16, false>(im, columns_.im(col), stride_);
        }
    }

  private:
    // Entry x of a table: the sum of the columns first + c for the set bits c of x.
    void fill(BlockVector<Real>& re, BlockVector<Real>& im, unsigned first) {
        const std::size_t entries = re.size() / stride_;
        for (std::size_t x = 1; x < entries; ++x)
            for (unsigned long rest = x; rest != 0; rest &= rest - 1) {
                const std::size_t col = first + static_cast<unsigned>(std::countr_zero(rest));
                Permanents::update<16, false>(re.data() + x * stride_, columns_.re(col), stride_);
                if constexpr (complex)
                    Permanents::update<16, false>(im.data() + x * stride_, columns_.im(col),
                                                  stride_);
            }
    }

    ColumnTable<T> columns_;
    unsigned int n_;
    std::size_t stride_;
    BlockVector<Real> low_re_, low_im_, mid_re_, mid_im_;
};

// The row sums of a window of subsets but their low part, `Blocks` whole blocks kept in vector
// variables, which live in registers as far as the register file holds them. Products are formed
// in the order of RowSums::fold.
template <int Bytes, int Blocks, typename T>
class LayeredSums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    static constexpr int bytes = Bytes;
    using V = typename Native<Real, Bytes>::V;

    // Row sums per table entry, known here so that entries sit at constant offsets.
    static constexpr std::size_t stride = Blocks * lanes<Real>;

    [[gnu::always_inline]] inline explicit LayeredSums(std::size_t) {}

    [[gnu::always_inline]] inline void set(const Real* high_re, const Real* high_im,
                                           const Real* mid_re, const Real* mid_im) {
        alignas(Bytes) V a, b;
#pragma GCC unroll 32
        for (int m = 0; m < M; ++m) {
            load(a, high_re + m * N);
            load(b, mid_re + m * N);
            re_[m] = a + b;
            if constexpr (complex) {
                load(a, high_im + m * N);
                load(b, mid_im + m * N);
                im_[m] = a + b;
            }
        }
    }

    // The partial products of the row sums with the low part `low` added, one per lane.
    [[gnu::always_inline]] inline void fold(const Real* low_re, const Real* low_im, V& out_re,
                                            V& out_im) const {
        alignas(Bytes) V pr[K], c, xr;
        [[maybe_unused]] alignas(Bytes) V pi[K], xi;
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            load(c, low_re + k * N);
            pr[k] = re_[k] + c;
            if constexpr (complex) {
                load(c, low_im + k * N);
                pi[k] = im_[k] + c;
            }
        }
#pragma GCC unroll 8
        for (int b = 1; b < Blocks; ++b)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                const int m = b * K + k;
                load(c, low_re + m * N);
                xr = re_[m] + c;
                if constexpr (complex) {
                    load(c, low_im + m * N);
                    xi = im_[m] + c;
                    complex_multiply(pr[k], pi[k], xr, xi);
                } else {
                    pr[k] *= xr;
                }
            }
        multiply_halves<complex, K>(pr, pi);
        out_re = pr[0];
        if constexpr (complex) out_im = pi[0];
    }

  private:
    static constexpr int N = Native<Real, Bytes>::width;
    static constexpr int K = static_cast<int>(lanes<Real>) / N;
    static constexpr int M = Blocks * K;

    // Vector types bind to references at their natural alignment.
    alignas(Bytes) V re_[M];
    alignas(Bytes) V im_[complex ? M : 1];
};

// LayeredSums in memory, for matrices too large for registers.
template <int Bytes, typename T>
class LayeredMemorySums {
  public:
    using Real = typename Scalar<T>::Real;
    static constexpr bool complex = Scalar<T>::complex;
    static constexpr int bytes = Bytes;
    using V = typename Native<Real, Bytes>::V;

    static constexpr std::size_t stride = 0;  // known only at run time

    explicit LayeredMemorySums(std::size_t size)
        : size_(size), re_(size), im_(complex ? size : 0), r_re_(size), r_im_(complex ? size : 0) {}

    [[gnu::always_inline]] inline void set(const Real* high_re, const Real* high_im,
                                           const Real* mid_re, const Real* mid_im) {
        sum(re_.data(), high_re, mid_re);
        if constexpr (complex) sum(im_.data(), high_im, mid_im);
    }

    [[gnu::always_inline]] inline void fold(const Real* low_re, const Real* low_im, V& out_re,
                                            V& out_im) {
        sum(r_re_.data(), re_.data(), low_re);
        if constexpr (complex) {
            sum(r_im_.data(), im_.data(), low_im);
            complex_fold<Bytes>(r_re_.data(), r_im_.data(), size_, out_re, out_im);
        } else {
            real_fold<Bytes>(r_re_.data(), size_, out_re);
        }
    }

  private:
    [[gnu::always_inline]] inline void sum(Real* __restrict out, const Real* __restrict a,
                                           const Real* __restrict b) const {
        alignas(Bytes) V x, y;
        for (std::size_t i = 0; i < size_; i += Native<Real, Bytes>::width) {
            load(x, a + i);
            load(y, b + i);
            x += y;
            store(out + i, x);
        }
    }

    std::size_t size_;
    BlockVector<Real> re_, im_, r_re_, r_im_;
};

// Ryser's terms of the subsets with Gray-code index in [from, to), window after window of the
// 2^low_bits subsets that share their high and mid columns. Term k carries Ryser's sign
// (-1)^(n-|S|) = (-1)^(n+k), as |S| changes by one at every step, so lane j of a group, which
// only ever holds terms with the parity of j, takes its sign at the end. `Lanes` as for GlynnWalk.
template <typename T, template <int, typename> class Lanes = RyserLanes>
struct RyserWalk {
    const RyserTables<T>& tables;
    unsigned long from, to;

    static constexpr unsigned low_bits = RyserTables<T>::low_bits;
    static constexpr unsigned long window = 1ul << low_bits;
    using Real = typename Scalar<T>::Real;

    // The low table, read through locals rather than the tables' members at every term.
    struct Low {
        const Real* re;
        const Real* im;
        std::size_t stride;
    };

    template <typename Sums>
    [[gnu::always_inline]] inline CompensatedSum<T> run() const {
        using Group = Lanes<Sums::bytes, T>;
        constexpr unsigned high_bit = RyserTables<T>::high_bit;
        const std::size_t stride = tables.stride();
        const Low low{tables.low_re(0), tables.low_im(0), stride};
        Sums r(stride);
        BlockVector<Real> high_re(stride), high_im(Scalar<T>::complex ? stride : 0);
        Group group;
        const unsigned long first = from / window * window;
        unsigned long high = 0;
        Calls::Poll poll(terms_per_poll / window);
        for (unsigned long k = first; k < to; k += window) {
            poll();
            const unsigned long code = k ^ (k >> 1);
            if (k == first || code >> high_bit != high) {
                high = code >> high_bit;
                tables.high(high, high_re.data(), high_im.data());
            }
            const unsigned mid =
                static_cast<unsigned>(code >> low_bits) & ((1u << RyserTables<T>::mid_bits) - 1);
            r.set(high_re.data(), high_im.data(), tables.mid_re(mid), tables.mid_im(mid));
            // Bit low_bits - 1 of the code is bit low_bits of k xor bit low_bits - 1.
            const bool odd = k >> low_bits & 1u;
            if (k >= from && to - k >= window) {
                const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(
                    odd ? window / 2 * (Sums::stride != 0 ? Sums::stride : stride) : 0);
                window_terms<0>(r, group, low, shift);
            } else {
                for (unsigned term = 0; term < window; term += Group::size)
                    cut_window_terms<0>(r, group, low, k, term, odd);
            }
        }
        alignas(Sums::bytes) typename Group::V signs;
        for (int j = 0; j < Group::size; ++j)
            signs[j] = (tables.n() + static_cast<unsigned>(j)) % 2 == 0 ? Real(1) : -Real(1);
        return group.total(signs);
    }

    // Terms k + Term ... k + window - 1 of a window inside the range, with their low parts at
    // offsets known here but for `shift`: bit low_bits of k flips the top bit of the low part,
    // which moves the window's first half `shift` values up the low table and its second half as
    // far down. Fully unrolled, this is the walk's one large body; a variant per value of that
    // bit would double it for nothing.
    template <int Term, typename Sums, typename Group>
    [[gnu::always_inline]] inline void window_terms(Sums& r, Group& group, const Low& low,
                                                    std::ptrdiff_t shift) const {
        constexpr int J = Term % Group::size;
        constexpr std::size_t x = static_cast<std::size_t>(Term ^ (Term >> 1));
        const std::ptrdiff_t offset =
            static_cast<std::ptrdiff_t>(x * (Sums::stride != 0 ? Sums::stride : low.stride)) +
            (Term < static_cast<int>(window / 2) ? shift : -shift);
        alignas(Sums::bytes) typename Sums::V re, im;
        r.fold(low.re + offset, low.im + offset, re, im);
        group.template push<J>(re, im);
        if constexpr (J + 1 == Group::size) group.accumulate();
        if constexpr (Term + 1 < static_cast<int>(window))
            window_terms<Term + 1>(r, group, low, shift);
    }

    // Terms k + term + J ... of one lane group of a window that the range cuts, terms outside it
    // pushed as products of zero. Only the first window of a range from 1 and the windows of
    // orders below low_bits are cut: a loop over lane groups serves them, unrolled no further.
    template <int J, typename Sums, typename Group>
    [[gnu::always_inline]] inline void cut_window_terms(Sums& r, Group& group, const Low& low,
                                                        unsigned long k, unsigned term,
                                                        bool odd) const {
        const unsigned t = term + static_cast<unsigned>(J);
        const std::size_t x = static_cast<std::size_t>(t ^ (t >> 1)) ^ (odd ? window / 2 : 0);
        alignas(Sums::bytes) typename Sums::V re{}, im{};
        if (k + t >= from && k + t < to) {
            const std::size_t offset = x * (Sums::stride != 0 ? Sums::stride : low.stride);
            r.fold(low.re + offset, low.im + offset, re, im);
        }
        group.template push<J>(re, im);
        if constexpr (J + 1 == Group::size)
            group.accumulate();
        else
            cut_window_terms<J + 1>(r, group, low, k, term, odd);
    }
};

// Runs `walk` with its row sums in registers up to 4 blocks (32 rows of doubles), which covers
// every order a Gray-code walk finishes in reasonable time, and in memory beyond.
template <int Bytes, typename T, template <int, typename> class Lanes>
[[gnu::always_inline]] inline CompensatedSum<T> with_layered_sums(const RyserWalk<T, Lanes>& walk) {
    using Real = typename Scalar<T>::Real;
    switch (walk.tables.stride() / Permanents::lanes<Real>) {
        case 1:
            return walk.template run<LayeredSums<Bytes, 1, T>>();
        case 2:
            return walk.template run<LayeredSums<Bytes, 2, T>>();
        case 3:
            return walk.template run<LayeredSums<Bytes, 3, T>>();
        case 4:
            return walk.template run<LayeredSums<Bytes, 4, T>>();
        default:
            return walk.template run<LayeredMemorySums<Bytes, T>>();
    }
}

// The walks compiled for each instruction set; T is double or std::complex<double> for Glynn,
// and long long too for Ryser. Glynn's walks add the magnitudes of their terms to `magnitude`
// unless it is null.
// Sums: RowSums, or SplitRowSums of a split matrix, whose walks never drift.
template <typename T, template <typename> class Sums>
CompensatedSum<T> glynn_baseline(Sums<T>& r, const SeedSums<T>& seed, std::size_t walk_columns,
                                 typename Scalar<T>::Real* magnitude);
template <typename T, template <typename> class Sums>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> glynn_avx2(Sums<T>& r, const SeedSums<T>& seed,
                                                   std::size_t walk_columns,
                                                   typename Scalar<T>::Real* magnitude);
template <typename T, template <typename> class Sums>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> glynn_avx512(Sums<T>& r, const SeedSums<T>& seed,
                                                       std::size_t walk_columns,
                                                       typename Scalar<T>::Real* magnitude);
// The terms of a walk of split row sums, stored by KeptLanes of AVX-512's width (T complex).
template <typename T>
ORBANDILE_TARGET_AVX512 void glynn_terms_avx512(SplitRowSums<T>& r, const SeedSums<T>& seed,
                                                std::size_t walk_columns,
                                                typename Scalar<T>::Real* terms);
template <typename T>
CompensatedSum<T> ryser_baseline(const RyserWalk<T>& walk);
template <typename T>
ORBANDILE_TARGET_AVX2 CompensatedSum<T> ryser_avx2(const RyserWalk<T>& walk);
template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> ryser_avx512(const RyserWalk<T>& walk);

}  // namespace Permanents
