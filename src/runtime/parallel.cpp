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
