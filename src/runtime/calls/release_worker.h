#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <ranges>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_slices.h"

namespace Calls {

// One thread that destroys what it is handed, so that a call returns before a container of tens
// of millions of entries is freed, which takes seconds. What cannot be handed over (no thread, no
// memory) is freed by the caller.
class ReleaseWorker {
  public:
    ~ReleaseWorker();

    // The size from which a container is worth handing over rather than freed at once.
    static constexpr std::size_t large = polled_from;
    // How long the thread waits for work before it ends, the next hand-over starting another: a
    // process lives while any of its threads does, and a child forked from a thread other than
    // the main one, which has no other, ends with that thread unless ours outlives it.
    static constexpr std::chrono::milliseconds idle_end{100};

    // The process's worker. A child forked while its thread runs starts a thread of its own.
    static ReleaseWorker& shared();

    // Waits, polling, until what was handed over is freed: a long call that allocated while the
    // worker frees would contend with it for the allocator's lock, both slowed far beyond the free.
    void wait_until_idle();

    template <typename T>
    void release(T&& value) noexcept {
        try {
            hand_over(Garbage(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); }));
        } catch (...) {  // no memory: left with the caller, who frees it
        }
    }

  private:
    using Garbage = std::unique_ptr<void, void (*)(void*)>;

    void hand_over(Garbage garbage) noexcept;
    // With the lock held.
    void join_if_ended();
    void run();

    std::mutex mutex_;
    // Behind a pointer, so that a forked child can drop it without waking its parent's thread.
    std::unique_ptr<std::condition_variable> changed_ = std::make_unique<std::condition_variable>();
    std::unique_ptr<std::thread> thread_;
    std::deque<Garbage> queue_;
    bool stopping_ = false;
    // From the thread's start until it waits for work again: it may be inside the allocator.
    bool working_ = false;
    // The thread returned, idle: it is joined before another starts.
    bool ended_ = false;
};

namespace detail {

// What an entry holds that is freed with it: a map's value, or the entry itself.
template <typename Entry>
auto const& held_by(Entry const& entry) {
    if constexpr (requires { entry.second; })
        return entry.second;
    else
        return entry;
}

// Whether the entries of `Container` are containers themselves: anything with a size.
template <typename Container>
constexpr bool nests() {
    if constexpr (std::ranges::input_range<Container const>)
        return requires(std::ranges::range_reference_t<Container const> entry) {
            { held_by(entry).size() } -> std::convertible_to<std::size_t>;
        };
    else
        return false;
}

// Takes `held`'s entries, and those of the containers they hold, from `left`; true once they
// reach it. Each entry counts, empty or not, so the walk stops within `left` steps.
template <typename Container>
bool exhausts(Container const& held, std::size_t& left) {
    if (held.size() >= left) return true;
    left -= held.size();
    if constexpr (nests<Container>())
        for (auto const& entry : held)
            if (exhausts(held_by(entry), left)) return true;
    return false;
}

}  // namespace detail

// Whether freeing `held` is worth handing over: judged by its entries with those of the
// containers it holds, since a vector of a hundred maps may hold millions of nodes.
template <typename Container>
bool is_large(Container const& held) {
    std::size_t left = ReleaseWorker::large;
    return detail::exhausts(held, left);
}

// Leaves a large container empty, its entries freed on the release worker: freed here, millions
// of them would be a second without a poll.
template <typename Container>
void release_if_large(Container& held) {
    if (is_large(held)) ReleaseWorker::shared().release(std::move(held));
}

// `held` takes `by`'s place, its old entries freed as release_if_large frees them.
template <typename Container>
void replace(Container& held, Container&& by) {
    release_if_large(held);
    held = std::move(by);
}

struct ToReleaseWorker {
    template <typename T>
    void operator()(T&& value) const noexcept {
        ReleaseWorker::shared().release(std::forward<T>(value));
    }
};

// Held next to a container a long call fills: when the call is interrupted, a large one goes to
// `Release` instead of being freed by the unwinding.
template <typename Container, typename Release = ToReleaseWorker>
class ReleaseOnInterrupt {
  public:
    explicit ReleaseOnInterrupt(Container& held)
        : held_(held), exceptions_(std::uncaught_exceptions()) {}
    ReleaseOnInterrupt(ReleaseOnInterrupt const&) = delete;
    ReleaseOnInterrupt& operator=(ReleaseOnInterrupt const&) = delete;

    ~ReleaseOnInterrupt() {
        // Unwinding first: it costs the least, and a nested container's size is a walk.
        if (std::uncaught_exceptions() <= exceptions_ || !is_large(held_) ||
            !Calls::Poll::cancelled())
            return;
        Release{}(std::move(held_));
    }

  private:
    Container& held_;
    int exceptions_;
};

}  // namespace Calls
