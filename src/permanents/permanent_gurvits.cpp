#include "permanents/permanent_gurvits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "permanents/equilibration.h"
#include "permanents/permanent_lanes.h"
#include "permanents/stealable_range.h"
#include "runtime/calls/cancel.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"
#include "runtime/memory_limit.h"
#include "runtime/parallel.h"
#include "runtime/rng.h"

namespace {

constexpr std::size_t double_lanes = Permanents::lanes<double>;

// The scaled matrix row after row, each row padded with zeros to a multiple of `double_lanes`,
// real and imaginary parts apart. Shared read-only by the tasks.
template <typename T>
struct PaddedRows {
    using Real = typename Permanents::Scalar<T>::Real;
    static constexpr bool complex = Permanents::Scalar<T>::complex;

    explicit PaddedRows(const RowMatrix<T>& matrix)
        : n(static_cast<std::size_t>(matrix.rows())),
          stride(Permanents::padded_size<double>(n)),
          re(n * stride, 0.0),
          im(complex ? n * stride : 0, 0.0) {
        double log_bound = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double row_sum = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const T x = matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                if constexpr (complex) {
                    re[i * stride + j] = x.real();
                    im[i * stride + j] = x.imag();
                } else {
                    re[i * stride + j] = x;
                }
                row_sum += std::abs(std::real(x)) + std::abs(std::imag(x));
            }
            if (row_sum > 0) log_bound += std::log2(row_sum);
        }
        wide = !(log_bound <= 256);
    }

    std::size_t n;
    std::size_t stride;
    // Whether a sample's product may pass 2^256: prod_i sum_j |a_ij| does, a bound of every
    // product of the rows' sums (to n rounding errors each, far below the margin to 2^1023).
    bool wide = false;
    Permanents::BlockVector<Real> re;
    Permanents::BlockVector<Real> im;
};

// Dot product in `double_lanes` partial sums combined by a fixed tree, an order fixed by the
// padding alone, so results do not depend on where the data happen to be allocated.
template <int Bytes>
[[gnu::always_inline]] inline double dot(const double* __restrict row, const double* __restrict x,
                                         std::size_t size) {
    using V = typename Permanents::Native<double, Bytes>::V;
    constexpr int N = Permanents::Native<double, Bytes>::width;
    constexpr int K = static_cast<int>(double_lanes) / N;
    V partial[K], a, b;
    for (int k = 0; k < K; ++k) partial[k] = V{};
    for (std::size_t i = 0; i < size; i += double_lanes)
        for (int k = 0; k < K; ++k) {
            Permanents::load(a, row + i + k * N);
            Permanents::load(b, x + i + k * N);
            partial[k] += a * b;
        }
    for (int half = K / 2; half > 0; half /= 2)
        for (int k = 0; k < half; ++k) partial[k] += partial[k + half];
    return Permanents::reduce_sum<double, N>(partial[0]);
}

// The samples' sum and the sum of their squared moduli, in units of 2^exponent and 2^(2 exponent).
template <typename T>
struct Sums {
    T sum{0};
    double squares = 0.0;
    long exponent = 0;

    // Adds g 2^e, within 2^+-430 of 1 (or 0): the units follow the largest sample, so neither sum
    // can overflow, and a sample 2^1000 below that largest one counts for nothing anyway. Units
    // that never move leave the sums' bits as plain sums give them.
    [[gnu::always_inline]] void add(T g, long e) {
        if (g == T(0)) return;
        if (squares == 0) {
            exponent = e;
        } else if (e > exponent) {
            sum = Permanents::scale_by_power_of_two(sum, exponent - e);
            squares = Permanents::scale_by_power_of_two(squares, 2 * (exponent - e));
            exponent = e;
        } else if (e < exponent) {
            g = Permanents::scale_by_power_of_two(g, e - exponent);
        }
        sum += g;
        // The square rounded apart from the addition on every instruction set: fused with it on
        // some, a real sample's sums would differ among them.
        volatile double square = 0;
        if constexpr (Permanents::Scalar<T>::complex)
            square = g.real() * g.real() + g.imag() * g.imag();
        else
            square = g * g;
        squares += square;
    }
};

template <typename T>
struct Normalised {
    T g;
    int k;
};

// g 2^-k in [1, 2) and k; apart from the samples' loop, so that its rare calls cost that loop no
// registers.
template <typename T>
[[gnu::noinline, gnu::cold]] Normalised<T> normalised(T g) {
    const int k = Permanents::largest_part_exponent(g);
    return {Permanents::scale_by_power_of_two(g, -k), k};
}

// A product of rows' sums beyond 2^+-256 is taken back to [1, 2), its power of two into e: a
// sample's n factors, each below 2 sqrt 2 n, pass the double range beyond some 150 rows where
// they are all large, or fall below it where they are all small, while the permanent they
// estimate, 2^exponent perm A', need not. Checked every 8 factors and at the end: 8 factors take
// 2^256 to 2^430 at most below 2^20 rows, whose square still adds up far below the range.
template <typename T>
[[gnu::always_inline]] inline void keep_in_range(T& g, long& e) {
    constexpr double high = 0x1p256, low = 0x1p-256;
    const double m = Permanents::largest_part(g);
    if ((m > high && m <= std::numeric_limits<double>::max()) || (m < low && m != 0)) [[unlikely]] {
        const Normalised<T> n = normalised(g);
        g = n.g;
        e += n.k;
    }
}

// A sample's product and its power of two (0 on the narrow path), kept until the sums of its
// share reach it.
template <typename T>
struct Sample {
    T g;
    long e;
};

// Samples [k, k + count) of a share into `out`, the share's engine standing at draw k n: each coin
// is one draw (`CoinIsOneDraw` checks it), so a share's stream may be entered anywhere by
// discarding. Wide where a sample's factors may pass 2^256 (PaddedRows::wide).
template <int Bytes, bool Wide, typename T>
[[gnu::always_inline]] inline void compute(const PaddedRows<T>& rows, std::mt19937& engine,
                                           double* x, Sample<T>* out, unsigned int count,
                                           Calls::Poll& poll) {
    for (unsigned int s = 0; s < count; ++s) {
        poll();
        double sign = 1.0;
        for (std::size_t j = 0; j < rows.n; ++j) {
            x[j] = Permanents::detail::coin(engine) == 0 ? -1.0 : 1.0;
            sign *= x[j];
        }
        T g(sign);
        long e = 0;
        for (std::size_t i = 0; i < rows.n; ++i) {
            const std::size_t offset = i * rows.stride;
            if constexpr (PaddedRows<T>::complex)
                g *= T(dot<Bytes>(rows.re.data() + offset, x, rows.stride),
                       dot<Bytes>(rows.im.data() + offset, x, rows.stride));
            else
                g *= dot<Bytes>(rows.re.data() + offset, x, rows.stride);
            if constexpr (Wide)
                if (i % 8 == 7) keep_in_range(g, e);
        }
        if constexpr (Wide) keep_in_range(g, e);
        out[s] = {g, e};
    }
}

// The sums continued over `count` samples in order. Every sample, its owner's or one another task
// computed, passes through the one instance of this loop per instruction set, so that a sum whose
// multiply and add the compiler fuses in one place and not in another cannot tell them apart.
template <bool Wide, typename T>
[[gnu::always_inline]] inline void accumulate(Sums<T>& sums, const Sample<T>* in,
                                              unsigned int count) {
    if constexpr (Wide) {
        for (unsigned int s = 0; s < count; ++s) sums.add(in[s].g, in[s].e);
    } else {
        T sum = sums.sum;
        double squares = sums.squares;
        for (unsigned int s = 0; s < count; ++s) {
            const T g = in[s].g;
            sum += g;
            if constexpr (PaddedRows<T>::complex)
                squares += g.real() * g.real() + g.imag() * g.imag();
            else
                squares += g * g;
        }
        sums.sum = sum;
        sums.squares = squares;
    }
}

template <typename T>
struct Kernels {
    void (*compute)(const PaddedRows<T>&, std::mt19937&, double*, Sample<T>*, unsigned int,
                    Calls::Poll&);
    void (*accumulate)(Sums<T>&, const Sample<T>*, unsigned int);
};

#define ORBANDILE_GURVITS_KERNELS(suffix, target, bytes)                                  \
    template <bool Wide, typename T>                                                      \
    target [[gnu::noinline]] void compute_##suffix(                                       \
        const PaddedRows<T>& rows, std::mt19937& engine, double* x, Sample<T>* out,       \
        unsigned int count, Calls::Poll& poll) {                                          \
        compute<bytes, Wide>(rows, engine, x, out, count, poll);                          \
    }                                                                                     \
    template <bool Wide, typename T>                                                      \
    target [[gnu::noinline]] void accumulate_##suffix(Sums<T>& sums, const Sample<T>* in, \
                                                      unsigned int count) {               \
        accumulate<Wide>(sums, in, count);                                                \
    }                                                                                     \
    template <typename T>                                                                 \
    Kernels<T> kernels_##suffix(bool wide) {                                              \
        if (wide) return {compute_##suffix<true, T>, accumulate_##suffix<true, T>};       \
        return {compute_##suffix<false, T>, accumulate_##suffix<false, T>};               \
    }

ORBANDILE_GURVITS_KERNELS(baseline, , 16)
ORBANDILE_GURVITS_KERNELS(avx2, ORBANDILE_TARGET_AVX2, 32)
ORBANDILE_GURVITS_KERNELS(avx512, ORBANDILE_TARGET_AVX512, 64)
#undef ORBANDILE_GURVITS_KERNELS

template <typename T>
Kernels<T> kernels(InstructionSet::Isa isa, bool wide) {
    switch (isa) {
        case InstructionSet::Isa::avx512:
            return kernels_avx512<T>(wide);
        case InstructionSet::Isa::avx2:
            return kernels_avx2<T>(wide);
        default:
            return kernels_baseline<T>(wide);
    }
}

// Room for stolen samples: beyond it, no more steals from an owner.
constexpr std::size_t stolen_bytes = std::size_t{4} << 20;

// The shares' samples, each claimed from the front by its owner and summed as it goes; a task
// done with its own share takes the back half of the range with the most left, its own or a
// thief's, enters that share's stream by discarding, and stores what it computes. A thief's range
// can be stolen from in turn, into the same storage: halves of halves, so the last piece of a
// call is small wherever it falls. Once all tasks have ended, each share's sums continue over its
// stolen samples in order, so every bit is the one a share computed alone gives.
template <typename T>
class StealingRun {
  public:
    StealingRun(const PaddedRows<T>& rows, Kernels<T> kernels,
                const std::vector<std::uint32_t>& seeds, const std::vector<unsigned int>& shares)
        : rows_(rows),
          kernels_(kernels),
          seeds_(seeds),
          tasks_(static_cast<unsigned int>(shares.size())),
          batch_(batch_size(rows.n)),
          capacity_(tasks_ + max_steals),
          ranges_(new Range[capacity_]),
          published_(tasks_),
          running_(tasks_),
          hold_(Permanents::detail::gurvits_steals().hold_first_owner.load()) {
        for (unsigned int i = 0; i < tasks_; ++i) {
            ranges_[i].claims.reset(0, shares[i]);
            ranges_[i].share = i;
            ranges_[i].ready.store(true, std::memory_order_relaxed);
        }
    }

    // Share i's own samples, then steals; the sums of share i's own part.
    Sums<T> task(std::size_t i) {
        if (hold_) need_a_thread_per_task();
        started_.fetch_add(1);
        Permanents::BlockVector<double> x(rows_.stride, 0.0);
        Range& own = ranges_[i];
        std::vector<Sample<T>> buffer(std::min(batch_, own.claims.left()));
        // A sample costs about n^2 operations: poll every 2^16 of them or so.
        Calls::Poll poll(
            static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / (rows_.n * rows_.n + 1))));
        std::mt19937 engine(seeds_[i]);
        start_keeping(own, engine, 0);
        bool held = false;
        if (hold_ && i == 0) held = hold_owner(poll);
        Sums<T> sums;
        unsigned int batches = 0;
        for (auto piece = own.claims.take_front(batch_); !piece.empty();
             piece = own.claims.take_front(batch_)) {
            keep(own, engine, piece.begin, batches);
            kernels_.compute(rows_, engine, x.data(), buffer.data(), piece.end - piece.begin, poll);
            kernels_.accumulate(sums, buffer.data(), piece.end - piece.begin);
        }
        while (steal(engine, x.data(), poll, held)) {
        }
        if (hold_) {
            if (!held) running_.fetch_sub(1);
            ended_.fetch_add(1);
        }
        return sums;
    }

    // Each share's sums continued over its stolen samples, in order; once all tasks have ended.
    void finish(std::vector<Sums<T>>& sums) const {
        const unsigned int published = std::min(published_.load(), capacity_);
        std::vector<const Range*> pieces;
        for (unsigned int r = tasks_; r < published; ++r)
            if (ranges_[r].ready.load() && ranges_[r].first) pieces.push_back(&ranges_[r]);
        std::sort(pieces.begin(), pieces.end(), [](const Range* a, const Range* b) {
            return a->share != b->share ? a->share < b->share : a->begin < b->begin;
        });
        for (const Range* piece : pieces)
            kernels_.accumulate(sums[piece->share], piece->storage, piece->end - piece->begin);
    }

  private:
    // Samples per claim: some 2^14 operations, so that the claims' cost is lost in the samples'
    // even at the smallest orders.
    static unsigned int batch_size(std::size_t n) {
        const unsigned int forced = Permanents::detail::gurvits_steals().batch.load();
        if (forced != 0) return forced;
        return static_cast<unsigned int>(std::max<std::size_t>(4, 16384 / (n * n + 4)));
    }

    static constexpr unsigned int max_steals = 256;

    // A range's engine as it stood some batches ago, so that a thief discards from there instead
    // of from the share's start: discarding costs some 0.6 coin draws a draw, and from the start
    // it cost more than the back half of what was left.
    struct Kept {
        explicit Kept(const std::mt19937& engine, std::uint32_t at) : engine(engine), at(at) {}
        std::atomic<bool> busy{false};
        std::mt19937 engine;
        // The sample the engine stands at.
        std::uint32_t at;
    };

    // Copies a range's engine every `keep_every` batches; a thief copying it meanwhile only
    // delays the next copy, so the range's worker never waits.
    static constexpr unsigned int keep_every = 4;

    struct alignas(64) Range {
        Permanents::StealableRange claims;
        unsigned int share = 0;
        // Stolen: samples [begin, end) of the share stored at storage[0, end - begin), its own
        // range a part of them; `first` where it was stolen from the share's owner.
        std::uint32_t begin = 0, end = 0;
        Sample<T>* storage = nullptr;
        bool first = false;
        std::atomic<bool> ready{false};
        // Its worker's engine now and then, for thieves; set by the worker alone.
        std::atomic<Kept*> kept{nullptr};
        std::unique_ptr<Kept> kept_storage;
    };

    // Takes a piece and computes it; whether there may be more to take.
    bool steal(std::mt19937& engine, double* x, Calls::Poll& poll, bool& held) {
        Range* mine = nullptr;
        Permanents::StealableRange::Piece piece;
        Range* victim = nullptr;
        Sample<T>* storage = nullptr;
        while (piece.empty()) {
            // A share that has not started yet is its own task's, which the thread can take next.
            if (started_.load() < tasks_) {
                if (!hold_) return false;
                // Held runs have a thread per task (need_a_thread_per_task): a thief that ended
                // here would leave the held owner's share to the owner alone.
                wait_a_little(poll);
                continue;
            }
            victim = most_left();
            if (victim == nullptr) return false;
            if (mine == nullptr) {
                const unsigned int slot = published_.fetch_add(1);
                if (slot >= capacity_) return false;
                mine = &ranges_[slot];
            }
            std::size_t reserved = UINT32_MAX;
            storage = nullptr;
            if (victim->storage == nullptr) {
                storage = reserve(victim->claims.left() / 2, reserved);
                if (storage == nullptr) continue;
            }
            piece = victim->claims.take_back(batch_, static_cast<std::uint32_t>(reserved));
            const std::size_t taken = piece.end - piece.begin;
            if (storage != nullptr && taken < reserved)
                give_back(storage + taken, reserved - taken);
        }
        mine->share = victim->share;
        if (victim->storage == nullptr) {
            mine->begin = piece.begin;
            mine->end = piece.end;
            mine->storage = storage;
            mine->first = true;
        } else {
            mine->begin = victim->begin;
            mine->end = victim->end;
            mine->storage = victim->storage;
        }
        mine->claims.reset(piece.begin, piece.end);
        auto& probe = Permanents::detail::gurvits_steals();
        (victim->storage == nullptr ? probe.from_owners : probe.from_thieves).fetch_add(1);
        const std::uint32_t at = enter(*victim, engine, piece.begin);
        engine.discard(static_cast<unsigned long long>(piece.begin - at) * rows_.n);
        start_keeping(*mine, engine, piece.begin);
        // Stealable once its engine is kept: a thief of it would discard from the share's start.
        mine->ready.store(true, std::memory_order_release);
        if (hold_ && mine->share == 0 && piece.end - piece.begin >= 2 * batch_ && !held &&
            !held_thief_.exchange(true))
            held = hold_thief(*mine, piece.end - piece.begin, poll);
        unsigned int batches = 0;
        for (auto part = mine->claims.take_front(batch_); !part.empty();
             part = mine->claims.take_front(batch_)) {
            keep(*mine, engine, part.begin, batches);
            kernels_.compute(rows_, engine, x, mine->storage + (part.begin - mine->begin),
                             part.end - part.begin, poll);
        }
        return true;
    }

    static void start_keeping(Range& range, const std::mt19937& engine, std::uint32_t at) {
        range.kept_storage.reset(new (std::nothrow) Kept(engine, at));
        range.kept.store(range.kept_storage.get(), std::memory_order_release);
    }

    static void keep(Range& range, const std::mt19937& engine, std::uint32_t at,
                     unsigned int& batches) {
        Kept* kept = range.kept_storage.get();
        if (++batches % keep_every != 0 || kept == nullptr) return;
        if (kept->busy.exchange(true, std::memory_order_acquire)) return;
        kept->engine = engine;
        kept->at = at;
        kept->busy.store(false, std::memory_order_release);
    }

    // Puts `engine` on the victim's share at the latest sample it kept at or before `begin`, the
    // share's start where it kept none; that sample.
    std::uint32_t enter(Range& victim, std::mt19937& engine, std::uint32_t begin) const {
        Kept* kept = victim.kept.load(std::memory_order_acquire);
        if (kept != nullptr) {
            while (kept->busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
            const std::uint32_t at = kept->at;
            if (at <= begin) engine = kept->engine;
            kept->busy.store(false, std::memory_order_release);
            if (at <= begin) return at;
        }
        engine.seed(seeds_[victim.share]);
        return 0;
    }

    // The range with the most left to steal (the latest of equals), nullptr where none has two
    // batches; an owner's only while there is room to store its samples.
    Range* most_left() {
        const unsigned int published = std::min(published_.load(), capacity_);
        const bool room = pool_left() >= batch_;
        Range* victim = nullptr;
        std::uint32_t most = 0;
        for (unsigned int r = 0; r < published; ++r) {
            Range& range = ranges_[r];
            if (!range.ready.load(std::memory_order_acquire)) continue;
            if (range.storage == nullptr && !room) continue;
            const std::uint32_t left = range.claims.left();
            if (left >= 2 * batch_ && left >= most) {
                victim = &range;
                most = left;
            }
        }
        return victim;
    }

    std::size_t pool_left() const {
        const Sample<T>* pool = pool_.load();
        if (pool == pool_failed()) return 0;
        const std::size_t used = pool_used_.load();
        return used < pool_size() ? pool_size() - used : 0;
    }

    static std::size_t pool_size() { return stolen_bytes / sizeof(Sample<T>); }
    static Sample<T>* pool_failed() { return reinterpret_cast<Sample<T>*>(alignof(Sample<T>)); }

    // Room for `wanted` samples at most (`reserved` of them, at least a batch), nullptr where
    // there is none yet. The storage is allocated by the first thief that needs it, so that a call
    // without steals allocates nothing; a failed allocation stops the steals from owners.
    Sample<T>* reserve(std::size_t wanted, std::size_t& reserved) {
        Sample<T>* pool = pool_.load();
        if (pool == nullptr) {
            if (allocating_.exchange(true)) return nullptr;
            storage_.reset(new (std::nothrow) Sample<T>[pool_size()]);
            pool = storage_ ? storage_.get() : pool_failed();
            pool_.store(pool);
        }
        if (pool == pool_failed()) return nullptr;
        std::size_t used = pool_used_.load();
        do {
            if (used >= pool_size() || pool_size() - used < batch_) return nullptr;
            reserved = std::min(wanted, pool_size() - used);
        } while (!pool_used_.compare_exchange_weak(used, used + reserved));
        return pool + used;
    }

    // The end of a reservation that no piece took, where none was made after it.
    void give_back(Sample<T>* storage, std::size_t reserved) {
        std::size_t end = static_cast<std::size_t>(storage - pool_.load()) + reserved;
        pool_used_.compare_exchange_strong(end, end - reserved);
    }

    // Test hooks (GurvitsSteals::hold_first_owner). The owner of the first share waits until
    // every other task has ended or is held: the others steal from its share meanwhile. Both
    // return true, the task being counted out of `running_`.
    bool hold_owner(Calls::Poll& poll) {
        running_.fetch_sub(1);
        while (running_.load() != 0) wait_a_little(poll);
        return true;
    }

    // The first thief of a piece of that share large enough to steal from, the piece published,
    // waits until another task has taken from it or every other task has ended: a thief's piece
    // is stolen from whichever task the scheduler runs, the owner, once released, finding it
    // whole if no other task did.
    bool hold_thief(const Range& mine, std::uint32_t whole, Calls::Poll& poll) {
        running_.fetch_sub(1);
        while (mine.claims.left() == whole && ended_.load() + 1 < tasks_) wait_a_little(poll);
        return true;
    }

    // Held tasks wait for tasks that have not started: a thread running two would wait for ever.
    // So every task of a run short of threads fails, before any waits.
    void need_a_thread_per_task() const {
        const std::size_t threads = Parallel::detail::threads_of_run();
        if (threads < tasks_)
            throw std::runtime_error(fmt::format(
                "A held steal run needs a thread per task: {} tasks, {} threads started", tasks_,
                threads));
    }

    static void wait_a_little(Calls::Poll& poll) {
        poll.now();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    const PaddedRows<T>& rows_;
    const Kernels<T> kernels_;
    const std::vector<std::uint32_t>& seeds_;
    const unsigned int tasks_;
    const unsigned int batch_;
    const unsigned int capacity_;
    std::unique_ptr<Range[]> ranges_;
    std::atomic<unsigned int> published_;
    std::atomic<unsigned int> started_{0};
    // Held runs only: tasks neither ended nor held, and tasks ended.
    std::atomic<unsigned int> running_;
    std::atomic<unsigned int> ended_{0};
    std::atomic<Sample<T>*> pool_{nullptr};
    std::atomic<std::size_t> pool_used_{0};
    std::atomic<bool> allocating_{false};
    std::unique_ptr<Sample<T>[]> storage_;
    const bool hold_;
    std::atomic<bool> held_thief_{false};
};

// A' = D1 A D2 in powers of two for the samples, and log2 of the factor from perm A' back to
// perm A.
//
// A sample g = prod_j x_j prod_i (a'_i . x) is an unbiased estimate of perm A' for any such D1,
// D2, and |g| <= prod_i sum_j |a'_ij| < (2 sqrt(2) n)^n, every entry's largest part being below 2.
// So the samples' spread against perm|A'| is bounded whatever the entries' scales, given a floor
// of perm|A'|: 2^(-permutation_gap n) where equilibration leaves large entries on a permutation,
// 1 after the maximum-product scaling (permanents/equilibration.h). Equilibration alone has none:
// where its large entries hold no permutation, perm A' fell to 2^-1200 beside samples of order 1,
// and the mean scaled back to +-inf. Equilibration is kept wherever it holds one, so those
// estimates are the ones it always gave. Beyond some 150 rows that bound, and perm A' with it, can
// pass the double range: the samples then carry a power of two of their own (keep_in_range).
template <typename T>
struct SampleScaling {
    RowMatrix<T> matrix;
    long exponent = 0;
    // The nonzero entries hold no permutation: perm A = 0 exactly.
    bool zero = false;

    explicit SampleScaling(const MatrixView<T>& a) {
        const Permanents::PermanentScaling scaling =
            Permanents::scale_for_permanent(a, matrix, false, false);
        exponent = scaling.exponent;
        zero = scaling.zero;
    }
};

// Each share's sums, on the threads allowed.
template <typename T>
std::vector<Sums<T>> sample_shares(const PaddedRows<T>& rows,
                                   const std::vector<std::uint32_t>& seeds,
                                   const std::vector<unsigned int>& shares) {
    StealingRun<T> run(rows, kernels<T>(InstructionSet::selected_isa(), rows.wide), seeds, shares);
    auto results = Parallel::run(shares.size(), [&](std::size_t i) { return run.task(i); });
    run.finish(results);
    return results;
}

template <typename T>
std::pair<T, double> estimate(const MatrixView<T>& matrix, unsigned int n_iter) {
    return permanentGurvits<T>(matrix, n_iter, static_cast<unsigned int>(max_thread_count()));
}

}  // namespace

Permanents::detail::GurvitsSteals& Permanents::detail::gurvits_steals() {
    static GurvitsSteals steals;
    return steals;
}

std::vector<unsigned int> computeIterationPerThread(unsigned int n_iter, unsigned int t) {
    t = std::max(t, 1u);
    if (n_iter < t) return {n_iter};
    const unsigned int share = n_iter / t + (n_iter % t != 0);
    std::vector<unsigned int> shares(t);
    unsigned int remaining = n_iter;
    for (unsigned int i = 0; i + 1 < t; ++i) {
        shares[i] = std::min(share, remaining);
        remaining -= shares[i];
    }
    shares[t - 1] = remaining;
    return shares;
}

template <typename T>
std::pair<T, double> permanentGurvits(const MatrixView<T>& matrix, unsigned int n_iter,
                                      unsigned int threads) {
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Input should have size [N,N]");
    if (n_iter == 0) throw std::invalid_argument("n_iter must be at least 1");
    const SampleScaling<T> scaling(matrix);
    const auto shares = computeIterationPerThread(n_iter, threads);
    if (scaling.zero) {
        // The tasks' seeds are drawn all the same, so the caller's engine moves as for any matrix.
        RNG::draw_task_seeds(shares.size());
        return {T(0), 0.0};
    }
    const PaddedRows<T> rows(scaling.matrix);
    // Drawn as a seeded run draws them: refused, if it is, before the caller's engine moves.
    MemoryLimit::threads_that_fit(shares.size());
    const auto seeds = RNG::draw_task_seeds(shares.size());
    const auto results = sample_shares(rows, seeds, shares);

    // In the units of the task with the largest, 2^0 for all where no sample left the range.
    long top = LONG_MIN;
    for (const auto& r : results)
        if (r.squares != 0) top = std::max(top, r.exponent);
    if (top == LONG_MIN) top = 0;
    T sum(0);
    double squares = 0.0;
    for (const auto& r : results) {
        sum += Permanents::scale_by_power_of_two(r.sum, r.exponent - top);
        squares += Permanents::scale_by_power_of_two(r.squares, 2 * (r.exponent - top));
    }
    const double count = n_iter;
    const T mean = sum / count;
    double squared_modulus;
    if constexpr (Permanents::Scalar<T>::complex)
        squared_modulus = mean.real() * mean.real() + mean.imag() * mean.imag();
    else
        squared_modulus = mean * mean;
    // Rounding can push the variance of a (nearly) constant estimator below zero.
    const double variance = std::max(squares / count - squared_modulus, 0.0);
    // Scaled back once each, so either is inf or 0 only beyond the range.
    return {Permanents::scale_by_power_of_two(mean, scaling.exponent + top),
            Permanents::scale_by_power_of_two(2.58 * std::sqrt(variance / count),
                                              scaling.exponent + top)};
}

std::pair<double, double> estimate_permanent_fl(const MatrixView<double>& matrix,
                                                unsigned int n_iter, const std::string&) {
    return estimate<double>(matrix, n_iter);
}

std::pair<std::complex<double>, double> estimate_permanent_cx(
    const MatrixView<std::complex<double>>& matrix, unsigned int n_iter, const std::string&) {
    return estimate<std::complex<double>>(matrix, n_iter);
}

template std::pair<double, double> permanentGurvits<double>(const MatrixView<double>&, unsigned int,
                                                            unsigned int);
template std::pair<std::complex<double>, double> permanentGurvits<std::complex<double>>(
    const MatrixView<std::complex<double>>&, unsigned int, unsigned int);
