#include "runtime/calls/process_exit.h"

#include <pthread.h>

#include <cstddef>
#include <thread>

#include "runtime/calls/keyboard_interrupt_exception.h"

namespace ProcessExit {

std::atomic<bool> exiting{false};

namespace {
std::atomic<std::size_t> busy{0};
// The busy threads of the parent do not exist in a forked child: its exit must not wait for them.
const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, [] { busy.store(0); }) == 0;
}  // namespace

Busy::Busy() {
    (void)fork_handler_installed;
    // Counted before the flag is read, both sequentially consistent: either stop_and_wait sees
    // this thread, or this thread sees the flag.
    busy.fetch_add(1);
    if (exiting.load()) {
        busy.fetch_sub(1);
        throw KeyboardInterruptException("Process interrupted by user.");
    }
}

Busy::~Busy() {
    busy.fetch_sub(1);
}

bool stop_and_wait(std::chrono::milliseconds patience) {
    exiting.store(true);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (busy.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ProcessExit
