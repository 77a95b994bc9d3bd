#include "runtime/calls/release_worker.h"

#include <pthread.h>

#include "runtime/calls/thread_start.h"

namespace Calls {

ReleaseWorker::~ReleaseWorker() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_->notify_all();
    if (!thread_) return;
    // A process whose other threads all ended without exit() exits on the last to end, which may
    // be ours, ended idle: it runs this, and cannot join itself.
    if (thread_->get_id() == std::this_thread::get_id())
        thread_->detach();
    else
        thread_->join();
}

ReleaseWorker& ReleaseWorker::shared() {
    static ReleaseWorker worker;
    // Before ours: a start of the worker's thread holds the lock that our prepare handler takes.
    ThreadStart::register_fork_handlers();
    // The lock is held across the fork, so that the child's copy of the queue is whole.
    static const bool fork_handlers =
        pthread_atfork(
            [] {
                std::unique_lock lock(worker.mutex_);
                // A thread that ended may still be on its way out, inside the allocator as a
                // working one may be: joined, it is gone on both sides of the fork.
                worker.join_if_ended();
#if defined(__SANITIZE_ADDRESS__)
                // The address sanitizer's allocator holds no lock across a fork, as glibc's
                // does: a child forked amid a free here could hang in its first allocation.
                worker.changed_->wait(lock, [] { return !worker.working_; });
#endif
                (void)lock.release();
            },
            [] { worker.mutex_.unlock(); },
            [] {
                // The parent's thread does not exist here: its handle is dropped unjoined, and the
                // condition variable it may wait on replaced. The next hand-over starts the child's
                // own thread, which also frees the inherited queue.
                (void)worker.thread_.release();
                (void)worker.changed_.release();
                worker.changed_ = std::make_unique<std::condition_variable>();
                worker.working_ = false;
                worker.mutex_.unlock();
            }) == 0;
    (void)fork_handlers;
    return worker;
}

void ReleaseWorker::hand_over(Garbage garbage) noexcept {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        try {
            join_if_ended();
            if (!thread_) {
                const ThreadStart scope;
                thread_ = std::make_unique<std::thread>([this] { run(); });
                working_ = true;
            }
            queue_.push_back(std::move(garbage));
        } catch (...) {
            return;  // `garbage` is freed on this thread, once the lock is released
        }
    }
    changed_->notify_all();
}

void ReleaseWorker::wait_until_idle() {
    std::unique_lock lock(mutex_);
    while (thread_ && !stopping_ && (working_ || !queue_.empty())) {
        changed_->wait_for(lock, wait_slice);
        lock.unlock();
        Poll::now();
        lock.lock();
    }
}

void ReleaseWorker::join_if_ended() {
    if (!ended_) return;
    // It has let the lock go for good: the join waits for its last steps alone.
    thread_->join();
    thread_.reset();
    ended_ = false;
}

void ReleaseWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            working_ = false;
            changed_->notify_all();
            if (!changed_->wait_for(lock, idle_end,
                                    [this] { return stopping_ || !queue_.empty(); })) {
                ended_ = true;
                return;
            }
        }
        if (queue_.empty()) return;
        working_ = true;
        Garbage garbage = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        garbage.reset();
        lock.lock();
    }
}

}  // namespace Calls
