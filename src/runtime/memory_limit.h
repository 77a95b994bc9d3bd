#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

// Sizes known before a long call starts are weighed against the memory the process can have, so
// that a call far beyond it fails at once, not by swapping or an abort minutes later.
namespace MemoryLimit {

// Estimates up to this size skip the check, so that small calls cost no system call.
inline constexpr double unchecked_bytes = 1.0 * (1 << 20);

// The least of the machine's physical memory, its cgroup's memory limit and the address space
// left under RLIMIT_AS (ulimit -v) besides what the process has mapped already.
std::uint64_t usable_bytes();

namespace detail {

[[noreturn]] void refuse(double bytes, std::uint64_t usable, std::string const& what);

// Room kept by the KeepRoom objects of this thread, and the heap blocks it is made of.
inline thread_local double kept_room = 0;
inline thread_local double kept_blocks = 0;

// The bytes the process had mapped when the call this thread works for spread out to threads;
// none on a thread that started no run. A refusal met on a task then names the room the call
// began with, not what its own threads left.
inline thread_local std::optional<std::uint64_t> mapped_at_start;

// The least memory limit of the process's cgroup and its ancestors, given the text of
// /proc/self/cgroup and /proc/self/mountinfo; none when unset or unreadable.
std::optional<std::uint64_t> cgroup_limit(std::string const& cgroup, std::string const& mountinfo);

}  // namespace detail

// Throws std::length_error "{what} need about {} GB, more than the {} GB of memory available"
// when `bytes` (a double, so that estimates cannot wrap) exceed usable_bytes(). On a task of a run
// the figure is what the call began with, and what the call's threads and allocations hold since
// is named apart: "{what} need about {} GB besides the {} GB the call holds already, ...".
template <typename... Args>
void check_fits(double bytes, fmt::format_string<Args...> what, Args&&... args) {
    if (bytes <= unchecked_bytes) return;
    const std::uint64_t usable = usable_bytes();
    // Written so that a NaN estimate is refused too.
    if (!(bytes <= static_cast<double>(usable)))
        detail::refuse(bytes, usable, fmt::format(what, std::forward<Args>(args)...));
}

// A thread's stack and guard page, which it cannot start without.
double thread_bytes();

// The allocator arena glibc reserves for a thread on its first allocation, unless an arena of a
// thread that ended is free. Not needed to run: without room for it, glibc maps each block apart.
inline constexpr double arena_bytes = 2.0 * 4 * 1024 * 1024 * sizeof(long);

// While it lives, keeps `bytes` (the caller's results) out of what threads_that_fit shares out;
// `blocks` of them heap blocks the tasks allocate one by one, each a mapping of its own on a
// thread that has no arena.
class KeepRoom {
  public:
    explicit KeepRoom(double bytes, double blocks = 0)
        : previous_(detail::kept_room), previous_blocks_(detail::kept_blocks) {
        detail::kept_room += bytes;
        detail::kept_blocks += blocks;
    }
    ~KeepRoom() {
        detail::kept_room = previous_;
        detail::kept_blocks = previous_blocks_;
    }
    KeepRoom(KeepRoom const&) = delete;
    KeepRoom& operator=(KeepRoom const&) = delete;

  private:
    double previous_;
    double previous_blocks_;
};

// How many of `wanted` threads the address space left holds beside the room kept: as many as fit
// with an arena each, the last made mapping twice its size for a moment; else one without an
// arena, when the results fit below an arena's size and have no blocks. When not one, refuses as
// check_fits.
std::size_t threads_that_fit(std::size_t wanted);

// The mapped bytes a run's threads count the call's room from: the calling thread's own start,
// else what is mapped now; none without an address-space limit.
std::optional<std::uint64_t> run_start();

// Makes a task thread count the call's room from `start` while it lives.
class CallStart {
  public:
    explicit CallStart(std::optional<std::uint64_t> start) : previous_(detail::mapped_at_start) {
        detail::mapped_at_start = start;
    }
    ~CallStart() { detail::mapped_at_start = previous_; }
    CallStart(CallStart const&) = delete;
    CallStart& operator=(CallStart const&) = delete;

  private:
    std::optional<std::uint64_t> previous_;
};

// Maps (never touches) the room a lone thread's arena could take from the caller's results, so
// that glibc gives it none: where an arena fits, but not beside the results, the room left is
// brought just below an arena's size. Nothing to do without an address-space limit.
class ArenaFence {
  public:
    explicit ArenaFence(std::size_t threads);
    ~ArenaFence();
    ArenaFence(ArenaFence const&) = delete;
    ArenaFence& operator=(ArenaFence const&) = delete;

  private:
    void* block_ = nullptr;
    std::size_t bytes_ = 0;
};

// Whether `bytes` more of address space can be mapped now, for code that cannot survive a failed
// allocation halfway.
bool has_room(std::size_t bytes);

// The footprints of the standard containers; `heap` is what each element owns on the heap.

// A heap block as malloc hands it out: its size word, rounded up to 16 bytes, and at least 32.
inline double heap_block_bytes(double size) {
    return size <= 0 ? 0.0 : std::max(32.0, 16.0 * std::ceil((size + 8.0) / 16.0));
}

template <typename T>
double vector_bytes(double count, double heap = 0) {
    return count * (static_cast<double>(sizeof(T)) + heap);
}

// A node with its link and cached hash, and a bucket, per entry.
template <typename Entry>
double hash_map_bytes(double count, double heap = 0) {
    const double node = heap_block_bytes(sizeof(void*) + sizeof(Entry) + sizeof(std::size_t));
    return count * (node + sizeof(void*) + heap);
}

}  // namespace MemoryLimit
