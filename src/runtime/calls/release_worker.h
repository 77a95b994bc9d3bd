#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/calls/cancel.h"

namespace Calls {

// One thread that destroys what it is handed, in order, so that a call gives control back before
// a container of tens of millions of entries is freed, which takes seconds. Started on first use
// and joined by the destructor once everything handed over is freed. What cannot be handed over
// (no thread to start, no memory for the queue) is freed by the caller as usual.
class ReleaseWorker {
  public:
    ReleaseWorker() = default;
    ~ReleaseWorker();

    // The process's worker, joined at exit. A child forked while its thread runs starts a thread
    // of its own when it needs one; the child inherits no lock held at the fork.
    static ReleaseWorker& shared();

    // Takes `value` (moved from) for the thread to free.
    template <typename T>
    void release(T&& value) noexcept {
        static_assert(!std::is_lvalue_reference_v<T>, "release takes ownership: pass an rvalue");
        try {
            hand_over(Garbage(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); }));
        } catch (...) {  // no memory: left with the caller, who frees it
        }
    }

  private:
    using Garbage = std::unique_ptr<void, void (*)(void*)>;
    struct Conditions {
        std::condition_variable wake, asleep;
    };

    void hand_over(Garbage garbage) noexcept;
    void run();

    std::mutex mutex_;
    // Behind a pointer so that a forked child, where the thread does not exist, can drop them
    // without waking a thread of its parent.
    std::unique_ptr<Conditions> conditions_ = std::make_unique<Conditions>();
    std::unique_ptr<std::thread> thread_;
    std::deque<Garbage> queue_;
    bool stopping_ = false;
    // From the thread's start until it waits for work again: it may be inside the allocator.
    bool working_ = false;
};

// Holds a container a long call fills. When Ctrl-C ends the call, what it built goes to the
// release worker instead of being freed by the unwinding. Smaller containers, and exceptions
// other than an interruption, are freed as usual.
template <typename Container>
class ReleaseOnInterrupt {
  public:
    explicit ReleaseOnInterrupt(Container& held)
        : held_(held), exceptions_(std::uncaught_exceptions()) {}
    ReleaseOnInterrupt(ReleaseOnInterrupt const&) = delete;
    ReleaseOnInterrupt& operator=(ReleaseOnInterrupt const&) = delete;

    ~ReleaseOnInterrupt() {
        if (std::uncaught_exceptions() <= exceptions_ || !Calls::Poll::cancelled() ||
            held_.size() < large)
            return;
        ReleaseWorker::shared().release(std::move(held_));
    }

  private:
    static constexpr std::size_t large = std::size_t{1} << 16;

    Container& held_;
    int exceptions_;
};

}  // namespace Calls
