#include "runtime/parallel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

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

Placement Placement::of_caller(std::size_t threads) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
    return Placement(allowed, sched_getcpu(), threads);
}

Placement::Placement(cpu_set_t const& allowed, int caller, std::size_t threads)
    : allowed_(allowed), threads_(threads) {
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
    // Thread 0 last: threads 1, 2, ... take the CPUs after the caller's.
    return order_[(i + threads_ - 1) % threads_ % order_.size()];
}

void Placement::place(std::size_t i) const {
    const int target = cpu(i);
    if (target < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(target, &one);
    // Once the call returns the thread runs on `target` alone; a thread of a cpuset that has
    // changed since, or of a container that refuses, runs where it was.
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    placed_cpu = sched_getcpu();
    sched_setaffinity(0, sizeof allowed_, &allowed_);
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

void join(Latch& latch, std::vector<std::thread>& threads, Calls::CancelToken& tasks) {
    // The slices also notice a fork: a child has no task to wake it.
    while (!latch.done() && !latch.forked()) {
        if (Calls::Poll::requested()) tasks.cancel();
        if (latch.wait_slice()) break;
    }
    if (!latch.forked()) {
        for (auto& thread : threads) thread.join();
        return;
    }
    // Never joined nor destroyed, even when their tasks had ended: a thread may have been on its
    // way out at the fork, and a joinable std::thread's destructor would end the process.
    new std::vector<std::thread>(std::move(threads));
    if (!latch.done())
        throw std::runtime_error(
            "The process forked during a parallel run; the run cannot go on in the child");
}

}  // namespace detail

}  // namespace Parallel
