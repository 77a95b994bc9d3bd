#include "runtime/interrupt_signal_handler.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "runtime/keyboard_interrupt_exception.h"

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};

namespace detail {
thread_local CancelToken* current = nullptr;
}

void throw_if_interrupted() {
    if (is_interrupted()) throw KeyboardInterruptException("Process interrupted by user.");
}

void Poll::interrupt() {
    throw KeyboardInterruptException("Process interrupted by user.");
}

void cancel_current() {
    if (CancelToken* token = detail::current) token->cancel();
}

bool on_main_thread() {
    return gettid() == getpid();
}

namespace {

std::atomic<std::uint32_t> forks{0};

// Guarded by scopes_mutex; a scope opens and closes once per long call, never in a hot loop.
std::mutex scopes_mutex;
std::size_t sigint_scopes = 0;
bool installed = false;
struct sigaction previous {};
// Set by a call that returned early on the Ctrl-C: it is not handed back then.
std::atomic<bool> acknowledged{false};

// Calls the previous owner's handler as if SIGINT came now: the interpreter's then raises
// KeyboardInterrupt as soon as the call returns. A default or ignoring owner is left alone
// rather than ending the process for a signal that arrived while it was not in charge.
void hand_over_sigint(struct sigaction const& owner) {
    if ((owner.sa_flags & SA_SIGINFO) != 0) {
        if (owner.sa_sigaction == nullptr) return;
        siginfo_t info{};
        info.si_signo = SIGINT;
        owner.sa_sigaction(SIGINT, &info, nullptr);
    } else if (owner.sa_handler != SIG_DFL && owner.sa_handler != SIG_IGN) {
        owner.sa_handler(SIGINT);
    }
}

// The lock is held across fork, so the child's copy of the scope state is whole. The child has
// none of the calls that other threads had open: it starts with no scope, and SIGINT goes back to
// its previous owner.
void before_fork() {
    scopes_mutex.lock();
}

void after_fork_in_parent() {
    scopes_mutex.unlock();
}

void after_fork_in_child() {
    forks.fetch_add(1);
    if (installed) sigaction(SIGINT, &previous, nullptr);
    installed = false;
    sigint_scopes = 0;
    interrupted.store(false);
    acknowledged.store(false);
    scopes_mutex.unlock();
}

const bool fork_handlers_registered =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

std::uint32_t fork_generation() {
    (void)fork_handlers_registered;
    return forks.load(std::memory_order_relaxed);
}

void acknowledge() {
    CancelToken const* token = detail::current;
    if (token != nullptr && token->takes_sigint() && interrupted.load()) acknowledged.store(true);
}

ScopedHandler::ScopedHandler() : ScopedHandler(on_main_thread()) {}

ScopedHandler::ScopedHandler(bool takes_sigint)
    : token_(takes_sigint),
      binding_(&token_),
      generation_(fork_generation()),
      exceptions_(std::uncaught_exceptions()) {
    if (!takes_sigint) return;
    const std::lock_guard lock(scopes_mutex);
    if (sigint_scopes++ > 0) return;
    interrupted.exchange(false);
    acknowledged.store(false);
    struct sigaction action {};
    action.sa_handler = handleInterruptSignal;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGINT, &action, &previous) == 0;
}

ScopedHandler::~ScopedHandler() {
    if (!token_.takes_sigint()) return;
    const std::lock_guard lock(scopes_mutex);
    // Opened before a fork, in the parent: the child started without it.
    if (generation_ != fork_generation()) return;
    if (--sigint_scopes > 0 || !installed) return;
    installed = false;
    sigaction(SIGINT, &previous, nullptr);
    // A call that ended on an exception reported the Ctrl-C, as KeyboardInterrupt or otherwise.
    const bool ended_by_exception = std::uncaught_exceptions() > exceptions_;
    if (interrupted.load() && !acknowledged.load() && !ended_by_exception)
        hand_over_sigint(previous);
}

}  // namespace InterruptSignalHandler

extern "C" void handleInterruptSignal(int signal_number) {
    if (signal_number == SIGINT) InterruptSignalHandler::interrupted.exchange(true);
}
