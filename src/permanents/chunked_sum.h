#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "permanents/compensated_sum.h"
#include "permanents/scalar_traits.h"
#include "runtime/calls/cancel.h"
#include "runtime/parallel.h"

// How the permanents' sums are spread over threads: every one gives the same bits on every thread
// count, as each part's sum has its own slot and the slots are added in a fixed order.
namespace Permanents {

inline std::size_t task_count(double updates, std::size_t threads) {
    // A row update costs 0.1-0.3 ns; starting a thread costs 10-20 us, some 2^17 of them. Tasks
    // of at least 2^20 row updates keep that a small part of their run, so small matrices run as
    // one task.
    constexpr double min_task_updates = 1 << 20;
    const double fill = std::floor(updates / min_task_updates);
    return static_cast<std::size_t>(
        std::clamp(fill, 1.0, static_cast<double>(std::max<std::size_t>(threads, 1))));
}

// Chunks whose sums are held at once: the sum goes window after window of them, so its memory
// stays bounded whatever the order (one slot per chunk took 21 GiB at order 46). A window is
// seconds of work from order 30 on, against the tens of microseconds of starting its tasks.
constexpr std::uint64_t chunk_window = 1u << 12;

// Parts of a sum of `chunks` chunks on up to `tasks` tasks: each chunk's part has its own slot in
// its window and `add` takes the slots in chunk order, so what it makes of them does not depend on
// the thread count or the schedule. `chunk(c)` returns chunk c's part; tasks take chunks as they
// free up, and look at Ctrl-C and cancels between them.
template <typename Part, typename Chunk, typename Add>
void chunked_reduce(std::uint64_t chunks, std::size_t tasks, const Chunk& chunk, const Add& add) {
    std::vector<Part> parts(std::min(chunks, chunk_window));
    for (std::uint64_t first = 0; first < chunks; first += chunk_window) {
        const std::uint64_t count = std::min(chunk_window, chunks - first);
        std::atomic<std::uint64_t> next{0};
        const auto take_chunks = [&] {
            for (std::uint64_t c = next.fetch_add(1, std::memory_order_relaxed); c < count;
                 c = next.fetch_add(1, std::memory_order_relaxed)) {
                if (first + c != 0) Calls::Poll::now();
                parts[c] = chunk(first + c);
            }
        };
        const std::size_t window_tasks = std::min<std::uint64_t>(tasks, count);
        if (window_tasks <= 1)
            take_chunks();
        else
            Parallel::run(
                window_tasks - 1, [&](std::size_t) { take_chunks(); }, take_chunks);
        for (std::uint64_t c = 0; c < count; ++c) add(parts[c]);
    }
}

// A Glynn sum, what its chunks tally beside their sums, and a bound on the roundings of joining
// its chunks.
template <typename T, typename Tally = double>
struct ChunkedSum {
    T value;
    // The chunks' tallies added up, doubled as the value is: the magnitude of the terms for the
    // double walks; for the extended sum, the bound on the roundings of its error parts, with its
    // terms' magnitude where asked for (ExtendedParts).
    Tally tally;
    // The additions to the chunks' joint error part each round by u of their result: they are
    // off by at most u times this, which a plain sum may have rounded down by 2^-30 at most.
    double rounding;
};

// |re| + |im|, or |x|: each part's rounding is u of that part at most.
template <typename T>
double parts_magnitude(const T& x) {
    if constexpr (Scalar<T>::complex)
        return std::abs(x.real()) + std::abs(x.imag());
    else
        return std::abs(x);
}

// A Glynn sum of `chunks` chunks on up to `tasks` tasks, chunk by chunk as chunked_reduce adds
// them: `chunk(c)` returns {sum, tally} of chunk c, the tally a double or anything that adds up
// and doubles as one. A chunk's sum joins the total with TwoSum, whose error goes to the total's
// error part with one rounding, and the chunk's error part with another: after the second the
// error part is r, before it at most (1 + u) |r| plus the chunk's error part.
template <typename T, typename Chunk>
auto chunked_sum(std::uint64_t chunks, std::size_t tasks, const Chunk& chunk) {
    using Tally = decltype(chunk(std::uint64_t{0}).second);
    using Part = std::pair<CompensatedSum<T>, Tally>;
    CompensatedSum<T> sum;
    Tally tally{};
    double rounding = 0;
    chunked_reduce<Part>(chunks, tasks, chunk, [&](const Part& part) {
        sum.add(part.first);
        tally += part.second;
        rounding +=
            2.01 * parts_magnitude(sum.error()) + 1.01 * parts_magnitude(part.first.error());
    });
    return ChunkedSum<T, Tally>{sum.value() * 2.0, 2 * tally, 2 * rounding};
}

}  // namespace Permanents
