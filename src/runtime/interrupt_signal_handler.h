#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "runtime/process_exit.h"

namespace InterruptSignalHandler {

// Set by the SIGINT handler; cleared when the first call that takes SIGINT over starts.
extern std::atomic<bool> interrupted;

// Counts the forks this process's ancestry made since the library loaded, as seen by this
// process: a child sees one more than its parent had. Threads of a run started before a fork do
// not exist in the child.
std::uint32_t fork_generation();

// The cancel state of one call, or of one parallel run inside it (whose tasks then see both its
// own cancel and its call's). A call taking SIGINT over also counts a Ctrl-C as a cancel.
class CancelToken {
  public:
    explicit CancelToken(bool takes_sigint, CancelToken const* parent = nullptr)
        : parent_(parent), takes_sigint_(takes_sigint || (parent && parent->takes_sigint_)) {}
    CancelToken(CancelToken const&) = delete;
    CancelToken& operator=(CancelToken const&) = delete;

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

    // Read from any thread; no side effects.
    bool requested() const {
        for (CancelToken const* t = this; t != nullptr; t = t->parent_)
            if (t->cancelled_.load(std::memory_order_relaxed)) return true;
        return takes_sigint_ && interrupted.load(std::memory_order_relaxed);
    }

    bool takes_sigint() const { return takes_sigint_; }

  private:
    std::atomic<bool> cancelled_{false};
    CancelToken const* parent_;
    bool takes_sigint_;
};

namespace detail {
extern thread_local CancelToken* current;
}

// The token of the call this thread works for, or nullptr outside any call.
inline CancelToken* current_token() {
    return detail::current;
}

// Whether the call this thread works for was cancelled: by its own cancel, by Ctrl-C when it
// takes SIGINT over. Outside any call, only once the interpreter has finished. No side effects.
inline bool is_interrupted() {
    CancelToken const* token = detail::current;
    return ProcessExit::is_exiting() || (token != nullptr && token->requested());
}

// Throws KeyboardInterruptException("Process interrupted by user.") when is_interrupted().
void throw_if_interrupted();

// Cancels the call this thread works for, and only it (what a progress callable's "stop" does).
void cancel_current();

// Said by a call that ends early on Ctrl-C and returns what it has, instead of throwing: the
// Ctrl-C was its, so it is not handed back to the interpreter when the call ends.
void acknowledge();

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

// One per long call, opened by the binding layer: owns the call's cancel token and makes it the
// calling thread's. A call on the process's main thread also takes SIGINT over, as the
// interpreter raises KeyboardInterrupt on its main thread only: the first such scope clears the
// flag and installs handleInterruptSignal, the last to close gives SIGINT back to its previous
// owner. A Ctrl-C that the call neither ended on (an exception leaves the scope) nor acknowledged
// is handed to that owner then, so the interpreter raises KeyboardInterrupt as the call returns.
// Calls on other threads run on through Ctrl-C, which stays the interpreter's.
class ScopedHandler {
  public:
    ScopedHandler();
    explicit ScopedHandler(bool takes_sigint);
    ~ScopedHandler();
    ScopedHandler(const ScopedHandler&) = delete;
    ScopedHandler& operator=(const ScopedHandler&) = delete;

    CancelToken& token() { return token_; }

  private:
    CancelToken token_;
    TokenBinding binding_;
    std::uint32_t generation_;
    int exceptions_;
};

// Whether this thread is the process's main thread (the one the interpreter raises
// KeyboardInterrupt in).
bool on_main_thread();

// For long loops whose steps are cheap: counts steps and, once every `period`, throws
// KeyboardInterruptException("Process interrupted by user.") when the call this thread works for
// is cancelled. Outside any call it throws only once the interpreter has finished.
class Poll {
  public:
    explicit Poll(std::uint32_t period = 4096)
        : token_(detail::current), period_(period == 0 ? 1 : period), left_(period_) {}

    void operator()() {
        if (--left_ != 0) return;
        check();
    }
    // Counts `steps` steps at once, for loops whose passes differ widely in cost.
    void operator()(std::size_t steps) {
        if (left_ > steps) {
            left_ -= static_cast<std::uint32_t>(steps);
            return;
        }
        check();
    }

  private:
    void check() {
        left_ = period_;
        if (ProcessExit::is_exiting() || (token_ != nullptr && token_->requested())) interrupt();
    }

    [[noreturn]] static void interrupt();

    CancelToken const* token_;
    std::uint32_t period_;
    std::uint32_t left_;
};

}  // namespace InterruptSignalHandler

// The SIGINT handler: async-signal-safe, it only sets the flag.
extern "C" void handleInterruptSignal(int signal_number);
