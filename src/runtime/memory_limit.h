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

// Room kept by the KeepRoom objects of this thread.
inline thread_local double kept_room = 0;

// The least memory limit of the process's cgroup and its ancestors, given the text of
// /proc/self/cgroup and /proc/self/mountinfo; none when unset or unreadable.
std::optional<std::uint64_t> cgroup_limit(std::string const& cgroup, std::string const& mountinfo);

}  // namespace detail

// Throws std::length_error "{what} need about {} GB, more than the {} GB of memory available"
// when `bytes` (a double, so that estimates cannot wrap) exceed usable_bytes().
template <typename... Args>
void check_fits(double bytes, fmt::format_string<Args...> what, Args&&... args) {
    if (bytes <= unchecked_bytes) return;
    const std::uint64_t usable = usable_bytes();
    // Written so that a NaN estimate is refused too.
    if (!(bytes <= static_cast<double>(usable)))
        detail::refuse(bytes, usable, fmt::format(what, std::forward<Args>(args)...));
}

// A thread's stack, guard page and the allocator arena glibc reserves on its first allocation:
// without room for them a thread cannot start, or dies in its first look at a thread-local.
double thread_bytes();

// While it lives, keeps `bytes` (the caller's results) out of what threads_that_fit shares out.
class KeepRoom {
  public:
    explicit KeepRoom(double bytes) : previous_(detail::kept_room) { detail::kept_room += bytes; }
    ~KeepRoom() { detail::kept_room = previous_; }
    KeepRoom(KeepRoom const&) = delete;
    KeepRoom& operator=(KeepRoom const&) = delete;

  private:
    double previous_;
};

// How many of `wanted` threads the address space left holds; when not one, refuses as check_fits.
std::size_t threads_that_fit(std::size_t wanted);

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
