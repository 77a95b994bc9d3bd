#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/calls/process_exit.h"

namespace InterruptSignalHandler {

// Set by handleInterruptSignal, which only programs of the C++ library's own install (the module's
// signals are the interpreter's); only calls opened as counting it (CallScope(true)) end on it.
extern std::atomic<bool> interrupted;

}  // namespace InterruptSignalHandler

namespace Calls {

// The forks since the library loaded: a child, where its parent's other threads do not exist,
// sees one more than its parent.
std::uint32_t fork_generation();

// Run by every poll: true when a signal handler it ran raised. Set by the interpreter's layer,
// the one signal check of every poll and every wait.
using SignalCheck = bool (*)();
void set_signal_check(SignalCheck check);

// The longest a thread waits (for tasks, for a busy object, between progress reports) before it
// polls again: short enough for a Ctrl-C to end a wait at once, long enough to cost nothing.
inline constexpr std::chrono::milliseconds wait_slice{20};

// The cancel state of one call, or of one parallel run inside it (whose tasks then see both its
// own cancel and its call's).
class CancelToken {
  public:
    explicit CancelToken(CancelToken* parent = nullptr, bool counts_flag = false)
        : parent_(parent), root_(parent ? parent->root_ : this), counts_flag_(counts_flag) {}

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    // The whole call, its parallel runs with it.
    void cancel_call() { root_->cancel(); }

    bool requested() const {
        for (CancelToken const* t = this; t != nullptr; t = t->parent_)
            if (t->cancelled_.load(std::memory_order_relaxed)) return true;
        return root_->counts_flag_ &&
               InterruptSignalHandler::interrupted.load(std::memory_order_relaxed);
    }

    // Said by a call that ends early on Ctrl-C and returns what it has, instead of throwing.
    void acknowledge() { root_->acknowledged_.store(true); }
    bool acknowledged() const { return root_->acknowledged_.load(); }

  private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> acknowledged_{false};
    CancelToken const* parent_;
    CancelToken* root_;
    bool counts_flag_;
};

namespace detail {
extern constinit thread_local CancelToken* current;
extern std::atomic<SignalCheck> signal_check;
}  // namespace detail

inline CancelToken* current_token() {
    return detail::current;
}

// Cancels the call this thread works for, and only it (a progress callable's "stop").
inline void cancel_current() {
    if (CancelToken* token = detail::current) token->cancel();
}

inline void acknowledge() {
    if (CancelToken* token = detail::current) token->acknowledge();
}

// Makes `token` the one this thread works for while it lives.
class TokenBinding {
  public:
    explicit TokenBinding(CancelToken* token) : slot_(&detail::current), previous_(*slot_) {
        *slot_ = token;
    }
    ~TokenBinding() { *slot_ = previous_; }
    TokenBinding(TokenBinding const&) = delete;
    TokenBinding& operator=(TokenBinding const&) = delete;

  private:
    // The thread's slot, looked up once.
    CancelToken** slot_;
    CancelToken* previous_;
};

// The one way native code looks at its call's cancel state: its own cancel, a signal whose handler
// raised, or the interpreter's end. A counted poll looks once every `period` steps (a pass may
// count for several) and throws KeyboardInterruptException("Process interrupted by user.").
class Poll {
  public:
    explicit Poll(std::uint32_t period = 4096)
        : period_(period == 0 ? 1 : period), left_(period_) {}

    void operator()(std::size_t steps = 1) {
        if (left_ > steps) {
            left_ -= static_cast<std::uint32_t>(steps);
            return;
        }
        left_ = period_;
        now();
    }

    static void now() {
        if (requested()) interrupt();
    }

    // For loops that stop and keep what they have instead of throwing.
    static bool requested() {
        if (cancelled()) return true;
        const SignalCheck check = detail::signal_check.load(std::memory_order_relaxed);
        if (check == nullptr || !check()) [[likely]]
            return false;
        if (CancelToken* token = detail::current) token->cancel_call();
        return true;
    }

    // The cancel state alone, running no handler (for destructors).
    static bool cancelled() {
        CancelToken* token = detail::current;
        return ProcessExit::is_exiting() || (token != nullptr && token->requested());
    }

    // What a poll throws once requested() holds.
    [[noreturn]] static void interrupt();

  private:
    std::uint32_t period_;
    std::uint32_t left_;
};

// One per long call: its cancel token, made the calling thread's. One that counts the flag clears
// it as it opens: a Ctrl-C from before the call is not the call's.
class CallScope {
  public:
    explicit CallScope(bool counts_flag = false) : token_(nullptr, counts_flag), binding_(&token_) {
        if (counts_flag) InterruptSignalHandler::interrupted.store(false);
    }
    CancelToken& token() { return token_; }

  private:
    CancelToken token_;
    TokenBinding binding_;
};

}  // namespace Calls

// Sets InterruptSignalHandler::interrupted on SIGINT. Async-signal-safe.
extern "C" void handleInterruptSignal(int signal_number);
