#include "runtime/calls/thread_start.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace Calls {

void (*inside_thread_start)() = nullptr;
void (*fork_waits_for_starts)() = nullptr;

namespace {

// The starts under way in the low bits, the forks in progress above them (several threads may
// fork at once: glibc lets go of its handlers' lock while each runs).
constexpr std::uint32_t fork_unit = std::uint32_t{1} << 20;
constexpr std::uint32_t starts_mask = fork_unit - 1;
std::atomic<std::uint32_t> starts_and_forks{0};

void wait_while(std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&starts_and_forks), FUTEX_WAIT_PRIVATE,
            value, nullptr, nullptr, 0);
}

void wake_all() {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&starts_and_forks), FUTEX_WAKE_PRIVATE,
            INT_MAX, nullptr, nullptr, 0);
}

void before_fork() {
    std::uint32_t now = starts_and_forks.fetch_add(fork_unit) + fork_unit;
    if ((now & starts_mask) != 0 && fork_waits_for_starts) fork_waits_for_starts();
    // A start takes some tens of microseconds, and none begins meanwhile.
    while ((now & starts_mask) != 0) {
        wait_while(now);
        now = starts_and_forks.load();
    }
}

void after_fork_in_parent() {
    if (starts_and_forks.fetch_sub(fork_unit) - fork_unit < fork_unit) wake_all();
}

// The threads that were starting, or waiting to, do not exist here.
void after_fork_in_child() {
    starts_and_forks.store(0);
}

const bool fork_handlers_registered = (ThreadStart::register_fork_handlers(), true);

}  // namespace

void ThreadStart::register_fork_handlers() {
    static const bool registered =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)registered;
}

ThreadStart::ThreadStart() {
    (void)fork_handlers_registered;
    std::uint32_t now = starts_and_forks.load();
    for (;;) {
        if (now >= fork_unit) {
            wait_while(now);
            now = starts_and_forks.load();
        } else if (starts_and_forks.compare_exchange_weak(now, now + 1)) {
            break;
        }
    }
    if (inside_thread_start) inside_thread_start();
}

ThreadStart::~ThreadStart() {
    const std::uint32_t now = starts_and_forks.fetch_sub(1) - 1;
    if (now >= fork_unit && (now & starts_mask) == 0) wake_all();
}

}  // namespace Calls
