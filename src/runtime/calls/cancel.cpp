/*
 * Holds the storage the header declares: the SIGINT flag, each thread's current token and the
 * installed signal check. It also holds the exception that polls throw, a fork counter and the
 * SIGINT handler.
 */
#include "runtime/calls/cancel.h"

#include <pthread.h>

#include <csignal>

#include "runtime/calls/keyboard_interrupt_exception.h"

namespace InterruptSignalHandler {
std::atomic<bool> interrupted{false};
}

namespace Calls {

namespace detail {
constinit thread_local CancelToken* current = nullptr;
std::atomic<SignalCheck> signal_check{nullptr};
}  // namespace detail

void set_signal_check(SignalCheck check) {
    detail::signal_check.store(check);
}

void Poll::interrupt() {
    throw KeyboardInterruptException("Process interrupted by user.");
}

namespace {
std::atomic<std::uint32_t> forks{0};
// Registered during static initialisation. The third argument is the child handler, so a child
// counts one more fork than its parent.
const bool fork_handler_registered =
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
}  // namespace

std::uint32_t fork_generation() {
    (void)fork_handler_registered;
    return forks.load(std::memory_order_relaxed);
}

}  // namespace Calls

extern "C" void handleInterruptSignal(int signal_number) {
    // Other signals leave the flag alone. It stays set until a CallScope that counts the flag
    // clears it.
    if (signal_number == SIGINT) InterruptSignalHandler::interrupted.exchange(true);
}
