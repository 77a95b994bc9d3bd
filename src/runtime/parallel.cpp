#include "runtime/parallel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

namespace Parallel {

std::size_t hardware_threads() {
    // Read once: glibc reads a file under /sys each time, and the machine's processor count
    // does not change under a process, nor in a forked child.
    static const std::size_t threads = [] {
        const unsigned hardware = std::thread::hardware_concurrency();
        return hardware == 0 ? std::size_t{1} : std::size_t{hardware};
    }();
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

void Latch::count_down(std::uint32_t n) {
    if (n != 0 && left_.fetch_sub(n) == n) futex(&left_, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

bool Latch::wait_slice() {
    constexpr timespec slice{0, 50'000'000};
    const std::uint32_t left = left_.load();
    if (left == 0) return true;
    futex(&left_, FUTEX_WAIT_PRIVATE, left, &slice);
    return left_.load() == 0;
}

void Latch::wait(std::uint32_t fork_generation, Calls::CancelToken& tasks) {
    // The slices also notice a fork: a child has no task to wake it.
    while (left_.load() != 0 && Calls::fork_generation() == fork_generation) {
        if (Calls::Poll::requested()) tasks.cancel();
        if (wait_slice()) return;
    }
}

void abandon(std::vector<std::thread>& threads, bool done) {
    // Never joined nor destroyed, even when their tasks had ended: a thread may have been on its
    // way out at the fork, and a joinable std::thread's destructor would end the process.
    new std::vector<std::thread>(std::move(threads));
    if (!done)
        throw std::runtime_error(
            "The process forked during a parallel run; the run cannot go on in the child");
}

void join_and_rethrow(std::vector<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
    throw;
}

}  // namespace detail

}  // namespace Parallel
