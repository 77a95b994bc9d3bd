#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "runtime/process_exit.h"

namespace InterruptSignalHandler {

// Set by the SIGINT handler while the main thread runs native code of a call that took SIGINT
// over; cleared when a call that wants SIGINT opens while no call has it.
extern std::atomic<bool> interrupted;

// How a call takes SIGINT.
enum class Sigint : std::uint8_t {
    // Not at all: SIGINT stays as it is (a call off the main thread, or one whose owner ignores
    // it or lets it end the process).
    left,
    // A Ctrl-C cancels the call (the interpreter's default handler, whose KeyboardInterrupt the
    // call raises in its place).
    cancels,
    // A Ctrl-C runs the owner's own handler on the calling thread while the call goes on; the call
    // ends only when that handler raises.
    runs_handler,
};

// Set by the SIGINT handler while a call of Sigint::runs_handler has SIGINT: the owner's handler
// is due on the main thread.
extern std::atomic<bool> handler_due;

// Runs the owner's handler for a Ctrl-C, on the main thread; false when it raised (the runner
// keeps the error, for the call to raise as it ends). Installed once by the interpreter's layer.
using HandlerRunner = bool (*)();
void set_handler_runner(HandlerRunner runner);

// On the main thread inside a call: runs the handler a Ctrl-C made due, and cancels the call when
// it raises. Elsewhere, or with nothing due, nothing.
void run_due_handler();

// Counts the forks this process's ancestry made since the library loaded, as seen by this
// process: a child sees one more than its parent had. Threads of a run started before a fork do
// not exist in the child.
std::uint32_t fork_generation();

// Whether this thread is the process's main thread (the one the interpreter raises
// KeyboardInterrupt in). No system call after a thread's first question.
bool on_main_thread();

// The cancel state of one call, or of one parallel run inside it (whose tasks then see both its
// own cancel and its call's). A call that takes SIGINT over also counts a Ctrl-C as a cancel.
class CancelToken {
  public:
    explicit CancelToken(bool takes_sigint, CancelToken* parent = nullptr)
        : parent_(parent),
          root_(parent ? parent->root_ : this),
          takes_sigint_(takes_sigint && !parent) {}
    CancelToken(CancelToken const&) = delete;
    CancelToken& operator=(CancelToken const&) = delete;

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    // Cancels the whole call this token belongs to, its parallel runs with it.
    void cancel_call() { root_->cancel(); }

    // Read from any thread; no side effects.
    bool requested() const {
        for (CancelToken const* t = this; t != nullptr; t = t->parent_)
            if (t->cancelled_.load(std::memory_order_relaxed)) return true;
        return root_->takes_sigint_ && interrupted.load(std::memory_order_relaxed);
    }

    // Whether Ctrl-C counts for this token's call.
    bool takes_sigint() const { return root_->takes_sigint_; }

    // Said by a call that ends early on Ctrl-C and returns what it has, instead of throwing.
    void acknowledge() {
        if (takes_sigint() && interrupted.load()) root_->acknowledged_.store(true);
    }
    bool acknowledged() const { return root_->acknowledged_.load(); }

  private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> acknowledged_{false};
    CancelToken const* parent_;
    CancelToken* root_;
    bool takes_sigint_;
};

namespace detail {
extern thread_local CancelToken* current;
}

// The token of the call this thread works for, or nullptr outside any call.
inline CancelToken* current_token() {
    return detail::current;
}

// Cancels the call this thread works for, and only it (what a progress callable's "stop" does).
void cancel_current();

// Makes `token` the one this thread works for while it lives (the tasks of a parallel run).
class TokenBinding {
  public:
    explicit TokenBinding(CancelToken* token) : previous_(detail::current) {
        detail::current = token;
    }
    ~TokenBinding() { detail::current = previous_; }
    TokenBinding(TokenBinding const&) = delete;
    TokenBinding& operator=(TokenBinding const&) = delete;

  private:
    CancelToken* previous_;
};

// The one way native code looks at its call's cancel state. Counted calls are for long loops
// whose steps are cheap: once every `period` steps they throw
// KeyboardInterruptException("Process interrupted by user.") when the call this thread works for
// is cancelled (its own cancel, Ctrl-C when it took SIGINT over, or the interpreter's end).
// Outside any call only the interpreter's end counts.
class Poll {
  public:
    explicit Poll(std::uint32_t period = 4096)
        : period_(period == 0 ? 1 : period), left_(period_) {}

    void operator()() {
        if (--left_ != 0) return;
        left_ = period_;
        now();
    }
    // Counts `steps` steps at once, for loops whose passes differ widely in cost.
    void operator()(std::size_t steps) {
        if (left_ > steps) {
            left_ -= static_cast<std::uint32_t>(steps);
            return;
        }
        left_ = period_;
        now();
    }

    // Checks at once, for loops whose every pass is long.
    static void now() {
        if (requested()) interrupt();
    }

    // For loops that stop and keep what they have instead of throwing. On the main thread it
    // also runs a handler of the owner's that a Ctrl-C made due.
    static bool requested() {
        if (handler_due.load(std::memory_order_relaxed)) [[unlikely]]
            run_due_handler();
        CancelToken* token = detail::current;
        return ProcessExit::is_exiting() || (token != nullptr && token->requested());
    }

  private:
    [[noreturn]] static void interrupt();

    std::uint32_t period_;
    std::uint32_t left_;
};

// Said by a call that ends early on Ctrl-C and returns what it has, instead of throwing: the
// Ctrl-C was its, so the interpreter is not to raise it again when the call returns.
void acknowledge();

// One per long call, opened by the binding layer: owns the call's cancel token and makes it the
// calling thread's. A call that takes SIGINT (made on the main thread, where the interpreter
// runs its handlers, with a handler of the interpreter's in place) puts a handler in front of the
// previous one for its duration: a Ctrl-C then cancels the call (Sigint::cancels) or makes the
// owner's handler due (Sigint::runs_handler), and still reaches the previous handler, so the
// interpreter sees it as it would outside. The last such call to end gives SIGINT back, unless
// code run meanwhile chose another disposition, which stays. Calls on other threads run on
// through Ctrl-C, which stays the interpreter's.
class ScopedHandler {
  public:
    ScopedHandler();
    explicit ScopedHandler(bool takes_sigint);
    explicit ScopedHandler(Sigint sigint);
    ~ScopedHandler();
    ScopedHandler(const ScopedHandler&) = delete;
    ScopedHandler& operator=(const ScopedHandler&) = delete;

    CancelToken& token() { return token_; }

  private:
    CancelToken token_;
    TokenBinding binding_;
    std::uint32_t generation_;
    bool takes_over_;
    bool interpreter_code_;
    bool previous_runs_handler_;
};

// Marks, on the main thread, interpreter code run inside a call (a progress callable): a Ctrl-C
// meanwhile is the interpreter's alone, exactly as outside any call, and the call learns of it
// only through what that code raises.
class InterpreterCode {
  public:
    InterpreterCode();
    ~InterpreterCode();
    InterpreterCode(InterpreterCode const&) = delete;
    InterpreterCode& operator=(InterpreterCode const&) = delete;

  private:
    bool main_;
    bool previous_;
};

}  // namespace InterruptSignalHandler

// The SIGINT handler: async-signal-safe, and errno is as it found it. It sets the call's flag
// (unless interpreter code runs) or makes the owner's handler due, then calls the handler it
// stands in front of with what it received. Installed as the second, with SA_SIGINFO; the first
// is the same for callers that have no siginfo.
extern "C" void handleInterruptSignal(int signal_number);
extern "C" void handleInterruptSignalInfo(int signal_number, siginfo_t* info, void* context);
