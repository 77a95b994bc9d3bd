#include "runtime/calls/cancel.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/parallel.h"
#include "test_support.h"

TEST(InterruptSignalHandler, OnlySigintSetsTheFlag) {
    InterruptSignalHandler::interrupted = false;
    handleInterruptSignal(SIGTERM);
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    handleInterruptSignal(SIGINT);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    InterruptSignalHandler::interrupted = false;
}

// A program of the library's own installs the handler; a call that counts the flag ends on the
// Ctrl-C that came during it, not on one from before it, and the next call starts clear.
TEST(InterruptSignalHandler, ACallCountingTheFlagEndsOnlyOnItsOwnCtrlC) {
    std::signal(SIGINT, handleInterruptSignal);
    InterruptSignalHandler::interrupted = true;  // stale
    EXPECT_THROW(
        {
            Calls::CallScope call(true);
            EXPECT_NO_THROW(Calls::Poll::now());
            std::raise(SIGINT);
            Calls::Poll::now();
        },
        KeyboardInterruptException);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    // Outside any call, and in a call that does not count it, the flag stops nothing.
    EXPECT_FALSE(Calls::Poll::requested());
    {
        Calls::CallScope other;
        EXPECT_FALSE(Calls::Poll::requested());
    }
    Calls::CallScope next(true);
    EXPECT_FALSE(Calls::Poll::requested());
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

// Enumerations also run outside any call, for other native code: there a flag left over from an
// earlier call must not stop them.
TEST(InterruptSignalHandler, PollChecksOncePerPeriod) {
    InterruptSignalHandler::interrupted = true;
    Calls::Poll idle(2);
    for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(idle());
    {
        test_support::CtrlC ctrl_c;
        Calls::Poll poll(3);
        for (int round = 0; round < 2; ++round) {
            EXPECT_NO_THROW(poll());
            EXPECT_NO_THROW(poll());
            test_support::expect_throw_message<KeyboardInterruptException>(
                [&] { poll(); }, "Process interrupted by user.");
        }
        Calls::Poll every_step(0);
        EXPECT_THROW(every_step(), KeyboardInterruptException);
        // Steps counted at once: a pass of two steps, then one more, ends the period.
        Calls::Poll weighted(3);
        EXPECT_NO_THROW(weighted(std::size_t{2}));
        EXPECT_THROW(weighted(std::size_t{1}), KeyboardInterruptException);
        EXPECT_THROW(weighted(std::size_t{1} << 40), KeyboardInterruptException);
    }
    InterruptSignalHandler::interrupted = false;
}

// A cancel reaches its own call only; a call acknowledges what it answered by returning.
TEST(InterruptSignalHandler, CancelsReachOnlyTheirOwnCall) {
    Calls::CallScope mine;
    std::thread([] {
        Calls::CallScope theirs;
        Calls::cancel_current();
        EXPECT_TRUE(Calls::Poll::requested());
        Calls::acknowledge();
        EXPECT_TRUE(theirs.token().acknowledged());
    }).join();
    EXPECT_FALSE(Calls::Poll::requested());
    EXPECT_FALSE(mine.token().acknowledged());
}

namespace {

// The interpreter's layer as a test controls it: which threads it answers on, and whether a
// handler raised.
std::atomic<int> checks{0};
std::atomic<bool> raises{false};
std::atomic<std::thread::id> answering;

bool test_check() {
    if (std::this_thread::get_id() != answering.load()) return false;
    checks.fetch_add(1);
    return raises.exchange(false);
}

struct CheckInstalled {
    CheckInstalled() {
        checks = 0;
        raises = false;
        answering = std::this_thread::get_id();
        Calls::set_signal_check(test_check);
    }
    ~CheckInstalled() { Calls::set_signal_check(nullptr); }
};

}  // namespace

// Every poll asks the interpreter's layer, in a call or not; a handler that raised cancels the
// call, and a poll outside any call throws.
TEST(InterruptSignalHandler, APollRunsTheSignalCheckAndAHandlerThatRaisedEndsTheCall) {
    const CheckInstalled installed;
    EXPECT_FALSE(Calls::Poll::requested());
    EXPECT_EQ(checks.load(), 1);
    raises = true;
    EXPECT_THROW(Calls::Poll::now(), KeyboardInterruptException);
    Calls::CallScope call;
    raises = true;
    EXPECT_TRUE(Calls::Poll::requested());
    EXPECT_TRUE(call.token().requested());
    // A cancelled call asks no more.
    const int asked = checks.load();
    EXPECT_TRUE(Calls::Poll::requested());
    EXPECT_EQ(checks.load(), asked);
}

// The tasks of a run work on while the calling thread checks between slices of its wait; a
// handler that raised there stops every task.
TEST(InterruptSignalHandler, TheCallingThreadChecksWhileTasksWork) {
    const CheckInstalled installed;
    Calls::CallScope call;
    std::atomic<int> stopped{0};
    EXPECT_THROW(Parallel::run(3,
                               [&](std::size_t) {
                                   // Two checks at least: the second comes after a slice.
                                   while (checks.load() < 2) std::this_thread::yield();
                                   raises = true;
                                   try {
                                       for (;;) {
                                           Calls::Poll::now();
                                           std::this_thread::yield();
                                       }
                                   } catch (KeyboardInterruptException const&) {
                                       stopped.fetch_add(1);
                                       throw;
                                   }
                               }),
                 KeyboardInterruptException);
    EXPECT_EQ(stopped.load(), 3);
}

// A computation aside runs while the caller waits in slices of 50 ms at most, calling between()
// after each; when it throws, the computation is cancelled and waited for first.
TEST(InterruptSignalHandler, AComputationAsideIsCheckedBetweenSlices) {
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> calls;
    std::atomic<bool> task_ended{false};
    const auto deadline = clock::now() + std::chrono::seconds(60);
    EXPECT_THROW(Parallel::run_aside(
                     [&] {
                         while (clock::now() < deadline) {
                             try {
                                 Calls::Poll::now();
                             } catch (...) {
                                 task_ended = true;
                                 throw;
                             }
                             std::this_thread::yield();
                         }
                         return 0;
                     },
                     [&] {
                         calls.push_back(clock::now());
                         if (calls.size() == 4) throw std::runtime_error("handler raised");
                     }),
                 std::runtime_error);
    EXPECT_TRUE(task_ended.load());
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(Parallel::run_aside([] { return 7; }, [] {}), 7);
    // A bool comes back as a bool, not as a proxy into the vector of results the run has freed.
    const auto flag = Parallel::run_aside([] { return true; }, [] {});
    static_assert(std::is_same_v<decltype(flag), const bool>);
    EXPECT_TRUE(flag);
}

// Another thread's fork is counted in the child, not in the parent.
TEST(InterruptSignalHandler, AForkedChildCountsItsFork) {
    const auto generation = Calls::fork_generation();
    const pid_t pid = fork();
    if (pid == 0) _exit(Calls::fork_generation() == generation + 1 ? 0 : 1);
    EXPECT_EQ(test_support::exit_status_of(pid, std::chrono::seconds(20)), 0);
    EXPECT_EQ(Calls::fork_generation(), generation);
}
