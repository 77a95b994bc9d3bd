#include "runtime/parallel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "runtime/calls/thread_start.h"

namespace Parallel {

std::size_t hardware_threads() {
    // Read once: glibc reads a file under /sys each time, and the count does not change under a
    // process, nor in a forked child.
    static const std::size_t threads = std::max(1U, std::thread::hardware_concurrency());
    return threads;
}

namespace detail {

namespace {

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
           timespec const* timeout = nullptr) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr,
                   0);
}

}  // namespace

thread_local int placed_cpu = -1;

void (*before_widen)() = nullptr;

namespace {

// The run of this task thread, for threads_of_run.
thread_local Threads* own_run = nullptr;

}  // namespace

std::size_t threads_of_run() {
    return own_run != nullptr ? own_run->started() : 0;
}

Placement Placement::of_caller(std::size_t threads, bool caller_waits, std::size_t stack) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A lone thread beside a waiting caller starts where it would have: no system call for it.
    const bool chooses = threads > 1 || (threads == 1 && !caller_waits);
    if (chooses && sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
    return Placement(allowed, sched_getcpu(), threads, caller_waits, stack);
}

Placement::Placement(cpu_set_t const& allowed, int caller, std::size_t threads, bool caller_waits,
                     std::size_t stack)
    : allowed_(allowed), threads_(threads), caller_waits_(caller_waits), stack_(stack) {
    // One CPU (or none known) leaves nothing to choose.
    if (CPU_COUNT(&allowed_) < 2 || threads_ == 0) return;
    order_.reserve(static_cast<std::size_t>(CPU_COUNT(&allowed_)));
    const int first = caller >= 0 && caller < CPU_SETSIZE ? caller + 1 : 0;
    for (int k = 0; k < CPU_SETSIZE; ++k) {
        const int cpu = (first + k) % CPU_SETSIZE;
        if (CPU_ISSET(cpu, &allowed_)) order_.push_back(cpu);
    }
}

int Placement::cpu(std::size_t i) const {
    if (order_.empty() || i >= threads_) return -1;
    if (i > 0) return order_[(i - 1) % order_.size()];
    // The caller's CPU is last in order_.
    if (caller_waits_) return threads_ == 1 ? -1 : order_.back();
    return order_[(threads_ - 1) % order_.size()];
}

int Placement::start(std::size_t i, void* (*routine)(void*), void* argument, int& placed,
                     pthread_t& thread) const {
    // With the stack size given, else the system's.
    const auto create = [&](cpu_set_t const* cpus) {
        pthread_attr_t attributes;
        int error = pthread_attr_init(&attributes);
        if (error != 0) return cpus ? error : pthread_create(&thread, nullptr, routine, argument);
        if (stack_ > 0) error = pthread_attr_setstacksize(&attributes, stack_);
        if (error == 0 && cpus)
            error = pthread_attr_setaffinity_np(&attributes, sizeof *cpus, cpus);
        if (error == 0) error = pthread_create(&thread, &attributes, routine, argument);
        pthread_attr_destroy(&attributes);
        return error;
    };
    // A fork waits until the thread is created.
    const Calls::ThreadStart scope;
    const int target = cpu(i);
    if (target >= 0) {
        // The thread starts there: glibc sets its CPUs before it runs.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(target, &one);
        // Before the thread runs, which reads it.
        placed = target;
        if (create(&one) == 0) return 0;
    }
    // A cpuset changed since, or a container that refuses: where the system puts it.
    placed = -1;
    return create(nullptr);
}

void Placement::widen(pthread_t thread) const {
    // An ended thread has no kernel id left: glibc then passes 0, the calling thread.
    pthread_setaffinity_np(thread, sizeof allowed_, &allowed_);
}

void Latch::count_down() {
    if (left_.fetch_sub(1) == 1) futex(&left_, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

bool Latch::wait_slice() {
    constexpr timespec slice{0, std::chrono::nanoseconds(Calls::wait_slice).count()};
    const std::uint32_t left = left_.load();
    if (left == 0) return true;
    futex(&left_, FUTEX_WAIT_PRIVATE, left, &slice);
    return done();
}

Threads::Threads(Placement const& placement, std::size_t count)
    : placement_(placement),
      count_(count),
      threads_(count),
      started_(std::make_unique<bool[]>(count)),
      released_(std::make_unique<std::atomic<std::uint32_t>[]>(count)) {}

int Threads::start(void const* body_data, void (*body)(void const*)) {
    body_data_ = body_data;
    body_ = body;
    int error = 0;
    const std::size_t started = start_range(0, count_, error);
    return started > 0 ? 0 : error;
}

std::size_t Threads::start_range(std::size_t first, std::size_t last, int& error) {
    std::size_t started = 0;
    // The highest thread of the range first, with the upper half to start: thread 0, which may
    // share the caller's CPU, starts last and starts none.
    while (first < last) {
        const std::size_t top = last - 1;
        const std::size_t half = first + (top - first) / 2;
        Start* record = nullptr;
        int failed = ENOMEM;
        try {
            record = new Start{this, half, top, -1, &released_[top]};
            failed = placement_.start(top, &Threads::run, record, record->placed, threads_[top]);
        } catch (...) {
        }
        if (failed == 0) {
            // The thread may have freed its record already, but has not ended; where start fell
            // back, its set is the whole one anyway.
            if (placement_.cpu(top) >= 0) {
                if (before_widen) before_widen();
                placement_.widen(threads_[top]);
            }
            release(top);
            started_[top] = true;
            ++started;
            settle(top, last);
        } else {
            delete record;
            if (error == 0) error = failed;
            // Its share of the tree goes unstarted; the threads that did start run every task.
            settle(half, last);
        }
        last = half;
    }
    return started;
}

void Threads::settle(std::size_t first, std::size_t last) {
    const auto settled = static_cast<std::uint32_t>(last - first);
    if (settled_.fetch_add(settled) + settled == count_)
        futex(&settled_, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

void Threads::release(std::size_t i) {
    if (released_[i].exchange(1) == 2) futex(&released_[i], FUTEX_WAKE_PRIVATE, 1);
}

void Threads::hold(std::atomic<std::uint32_t>& held) {
    // Its creator widens it microseconds after creating it: only a body that returns at once
    // ever waits here.
    std::uint32_t running = 0;
    if (!held.compare_exchange_strong(running, 2)) return;
    while (held.load() == 2) futex(&held, FUTEX_WAIT_PRIVATE, 2);
}

void* Threads::run(void* self) {
    const std::unique_ptr<Start> start(static_cast<Start*>(self));
    placed_cpu = start->placed;
    Threads& threads = *start->threads;
    own_run = &threads;
    // A start that fails here has its share run by the others: no one to report to.
    int error = 0;
    threads.start_range(start->first, start->last, error);
    threads.body_(threads.body_data_);
    hold(*start->held);
    return nullptr;
}

void Threads::abandon() {
    (void)settled_.load();
    // Reachable, so that no leak check counts them: a few words per run a fork cut short.
    static auto* const kept = new std::vector<std::unique_ptr<std::atomic<std::uint32_t>[]>>;
    kept->push_back(std::move(released_));
}

void Threads::wait_settled() {
    for (std::uint32_t settled = settled_.load(); settled != count_; settled = settled_.load())
        futex(&settled_, FUTEX_WAIT_PRIVATE, settled);
}

void Threads::join() {
    wait_settled();
    for (std::size_t i = 0; i < count_; ++i)
        if (started_[i]) pthread_join(threads_[i], nullptr);
}

std::size_t Threads::started() {
    wait_settled();
    return static_cast<std::size_t>(std::count(started_.get(), started_.get() + count_, true));
}

void join(Latch& latch, Threads& threads, Calls::CancelToken& tasks) {
    // The slices also notice a fork: a child has no task to wake it.
    while (!latch.done() && !latch.forked()) {
        if (Calls::Poll::requested()) tasks.cancel();
        if (latch.wait_slice()) break;
    }
    if (!latch.forked()) {
        threads.join();
        return;
    }
    // Never joined, even when their tasks had ended: a thread may have been on its way out at the
    // fork.
    threads.abandon();
    if (!latch.done())
        throw std::runtime_error(
            "The process forked during a parallel run; the run cannot go on in the child");
}

}  // namespace detail

}  // namespace Parallel
