#include "runtime/interrupt_signal_handler.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "runtime/keyboard_interrupt_exception.h"

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};
std::atomic<bool> handler_due{false};

namespace detail {
thread_local CancelToken* current = nullptr;
}

void Poll::interrupt() {
    throw KeyboardInterruptException("Process interrupted by user.");
}

void cancel_current() {
    if (CancelToken* token = detail::current) token->cancel();
}

void acknowledge() {
    if (CancelToken* token = detail::current) token->acknowledge();
}

namespace {

std::atomic<HandlerRunner> handler_runner{nullptr};

// Whether the calls that have SIGINT run the owner's handler (rather than cancel on Ctrl-C): the
// innermost's choice.
std::atomic<bool> runs_handler{false};

}  // namespace

void set_handler_runner(HandlerRunner runner) {
    handler_runner.store(runner);
}

void run_due_handler() {
    CancelToken* token = detail::current;
    // Only the calling thread of a call runs the owner's code: never a task of its.
    if (token == nullptr || !on_main_thread()) return;
    if (!handler_due.exchange(false)) return;
    const HandlerRunner runner = handler_runner.load();
    if (runner != nullptr && !runner()) token->cancel_call();
}

namespace {

// -1 until the thread first asks; reset in a forked child, whose one thread is its main thread.
thread_local int main_thread = -1;

std::atomic<std::uint32_t> forks{0};

// Set while the main thread runs interpreter code inside a call.
std::atomic<bool> interpreter_code{false};

// Guarded by sigint_mutex; taken at most twice per long call, never in a hot loop.
std::mutex sigint_mutex;
std::size_t sigint_calls = 0;
bool installed = false;
// The disposition handleInterruptSignal stands in front of. Written only while it is not
// installed, so the handler never reads it half-written.
struct sigaction previous {};

void install() {
    struct sigaction action {};
    action.sa_sigaction = handleInterruptSignalInfo;
    // On the alternate stack, as the interpreter's own handler is: a thread that overflowed its
    // stack still gets its signal.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGINT, &action, &previous) == 0;
}

// Gives SIGINT back to its previous owner, unless interpreter code run meanwhile chose another
// disposition (signal.signal in a progress callable): that choice is the user's and stays.
void uninstall() {
    installed = false;
    struct sigaction found {};
    if (sigaction(SIGINT, &previous, &found) != 0) return;
    const bool ours =
        (found.sa_flags & SA_SIGINFO) != 0 && found.sa_sigaction == handleInterruptSignalInfo;
    if (!ours) sigaction(SIGINT, &found, nullptr);
}

// The lock is held across fork, so the child's copy of the state is whole. The child has none of
// the calls that other threads had open: it starts with none, and SIGINT goes back to its
// previous owner.
void before_fork() {
    sigint_mutex.lock();
}

void after_fork_in_parent() {
    sigint_mutex.unlock();
}

void after_fork_in_child() {
    forks.fetch_add(1);
    main_thread = -1;
    if (installed) uninstall();
    sigint_calls = 0;
    interrupted.store(false);
    handler_due.store(false);
    runs_handler.store(false);
    interpreter_code.store(false);
    sigint_mutex.unlock();
}

const bool fork_handlers_registered =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

std::uint32_t fork_generation() {
    (void)fork_handlers_registered;
    return forks.load(std::memory_order_relaxed);
}

bool on_main_thread() {
    if (main_thread < 0) main_thread = gettid() == getpid() ? 1 : 0;
    return main_thread == 1;
}

ScopedHandler::ScopedHandler() : ScopedHandler(on_main_thread()) {}

ScopedHandler::ScopedHandler(bool takes_sigint)
    : ScopedHandler(takes_sigint ? Sigint::cancels : Sigint::left) {}

ScopedHandler::ScopedHandler(Sigint sigint)
    : token_(sigint == Sigint::cancels),
      binding_(&token_),
      generation_(fork_generation()),
      takes_over_(sigint != Sigint::left),
      interpreter_code_(takes_over_ && interpreter_code.exchange(false)),
      previous_runs_handler_(takes_over_ && runs_handler.exchange(sigint == Sigint::runs_handler)) {
    if (!takes_over_) return;
    const std::lock_guard lock(sigint_mutex);
    if (sigint_calls++ > 0) return;
    // A Ctrl-C left over from an earlier call is not this one's.
    interrupted.store(false);
    handler_due.store(false);
    install();
}

ScopedHandler::~ScopedHandler() {
    if (!takes_over_) return;
    interpreter_code.store(interpreter_code_);
    runs_handler.store(previous_runs_handler_);
    // Opened before a fork, in the parent: the child started without it.
    if (generation_ != fork_generation()) return;
    const std::lock_guard lock(sigint_mutex);
    if (--sigint_calls == 0 && installed) uninstall();
}

InterpreterCode::InterpreterCode()
    : main_(on_main_thread()), previous_(main_ && interpreter_code.exchange(true)) {}

InterpreterCode::~InterpreterCode() {
    if (main_) interpreter_code.store(previous_);
}

}  // namespace InterruptSignalHandler

extern "C" void handleInterruptSignalInfo(int signal_number, siginfo_t* info, void* context) {
    if (signal_number != SIGINT) return;
    using namespace InterruptSignalHandler;
    // A system call the signal came after may have just set errno: its caller must still read it.
    const int saved_errno = errno;
    if (runs_handler.load())
        handler_due.store(true);
    else if (!interpreter_code.load())
        interrupted.store(true);
    struct sigaction const& owner = previous;
    if ((owner.sa_flags & SA_SIGINFO) != 0) {
        if (owner.sa_sigaction != nullptr && owner.sa_sigaction != handleInterruptSignalInfo) {
            siginfo_t made{};
            made.si_signo = SIGINT;
            owner.sa_sigaction(SIGINT, info != nullptr ? info : &made, context);
        }
    } else if (owner.sa_handler != SIG_DFL && owner.sa_handler != SIG_IGN &&
               owner.sa_handler != handleInterruptSignal) {
        owner.sa_handler(signal_number);
    }
    errno = saved_errno;
}

extern "C" void handleInterruptSignal(int signal_number) {
    handleInterruptSignalInfo(signal_number, nullptr, nullptr);
}
