#include "runtime/interrupt_signal_handler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "runtime/keyboard_interrupt_exception.h"
#include "runtime/parallel.h"
#include "test_support.h"

namespace {

std::atomic<int> previous_handler_calls{0};
extern "C" void count_signal(int) {
    previous_handler_calls.fetch_add(1);
}

}  // namespace

TEST(InterruptSignalHandler, OnlySigintSetsTheFlag) {
    InterruptSignalHandler::interrupted = false;
    handleInterruptSignal(SIGTERM);
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    handleInterruptSignal(SIGINT);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    InterruptSignalHandler::interrupted = false;
}

namespace {

bool ours_handles_sigint() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == handleInterruptSignalInfo;
}

}  // namespace

// The handler stands in front of the previous one: each Ctrl-C cancels the call and still reaches
// the previous owner as it comes (the interpreter, which so sees it as it would outside).
TEST(InterruptSignalHandler, ScopeClearsFlagCatchesSigintAndForwardsIt) {
    std::signal(SIGINT, count_signal);
    previous_handler_calls = 0;
    InterruptSignalHandler::interrupted = true;  // a stale Ctrl-C from before the call
    {
        InterruptSignalHandler::ScopedHandler scope(true);
        EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
        EXPECT_NO_THROW(InterruptSignalHandler::Poll::now());
        std::raise(SIGINT);
        EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
        EXPECT_EQ(previous_handler_calls.load(), 1);
        try {
            InterruptSignalHandler::Poll::now();
            ADD_FAILURE() << "no exception";
        } catch (const KeyboardInterruptException& e) {
            EXPECT_STREQ(e.what(), "Process interrupted by user.");
        }
    }
    // The flag stays set after the call; SIGINT is the previous owner's again.
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), 2);
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

// A call takes SIGINT over until it ends, also when it ends with an exception; one that does not
// take it (another thread's) leaves the disposition alone.
TEST(InterruptSignalHandler, SigintIsTakenForTheCallAndGivenBackAtTheEnd) {
    std::signal(SIGINT, count_signal);
    {
        InterruptSignalHandler::ScopedHandler scope(true);
        EXPECT_TRUE(ours_handles_sigint());
    }
    EXPECT_FALSE(ours_handles_sigint());
    EXPECT_THROW(
        {
            InterruptSignalHandler::ScopedHandler scope(true);
            EXPECT_TRUE(ours_handles_sigint());
            throw std::runtime_error("failure inside a long call");
        },
        std::runtime_error);
    EXPECT_FALSE(ours_handles_sigint());
    {
        InterruptSignalHandler::ScopedHandler scope(false);
        EXPECT_FALSE(ours_handles_sigint());
    }
    std::signal(SIGINT, SIG_DFL);
}

// Only a call that ended early on its Ctrl-C and said so has acknowledged it; a cancel is not a
// Ctrl-C.
TEST(InterruptSignalHandler, OnlyACtrlCTheCallSawCanBeAcknowledged) {
    {
        InterruptSignalHandler::ScopedHandler call(true);
        InterruptSignalHandler::acknowledge();
        EXPECT_FALSE(call.token().acknowledged());
        std::raise(SIGINT);
        InterruptSignalHandler::acknowledge();
        EXPECT_TRUE(call.token().acknowledged());
    }
    {
        InterruptSignalHandler::ScopedHandler call(false);
        InterruptSignalHandler::cancel_current();
        InterruptSignalHandler::acknowledge();
        EXPECT_FALSE(call.token().acknowledged());
    }
    InterruptSignalHandler::interrupted = false;
}

// Code of the interpreter's run inside a call (a progress callable) gets Ctrl-C as outside: the
// call's flag stays clear, the previous owner alone is told.
TEST(InterruptSignalHandler, ACtrlCDuringInterpreterCodeIsTheInterpretersAlone) {
    std::signal(SIGINT, count_signal);
    previous_handler_calls = 0;
    {
        InterruptSignalHandler::ScopedHandler call(true);
        {
            const InterruptSignalHandler::InterpreterCode code;
            std::raise(SIGINT);
            EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
            EXPECT_EQ(previous_handler_calls.load(), 1);
            // A long call made from that code takes Ctrl-C over again, for its own duration.
            {
                InterruptSignalHandler::ScopedHandler inner(true);
                std::raise(SIGINT);
                EXPECT_TRUE(InterruptSignalHandler::Poll::requested());
                InterruptSignalHandler::interrupted = false;
            }
            std::raise(SIGINT);
            EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
        }
        std::raise(SIGINT);
        EXPECT_TRUE(InterruptSignalHandler::Poll::requested());
        EXPECT_EQ(previous_handler_calls.load(), 4);
    }
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

// A disposition chosen while the call ran (by a callable: ignore, default, a handler) stays
// when it ends.
TEST(InterruptSignalHandler, ADispositionChosenDuringTheCallStays) {
    for (auto chosen : {SIG_IGN, SIG_DFL, &count_signal}) {
        std::signal(SIGINT, count_signal);
        {
            InterruptSignalHandler::ScopedHandler call(true);
            std::signal(SIGINT, chosen);
        }
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(now.sa_handler, chosen);
    }
    std::signal(SIGINT, SIG_DFL);
}

// Two calls that take SIGINT over overlap (one from another thread) and the first one ends
// first: the previous handler must come back when the last one ends, and a Ctrl-C during the
// first must still reach the second.
TEST(InterruptSignalHandler, OverlappingScopesInstallOnceAndRestoreAtTheLast) {
    std::signal(SIGINT, count_signal);
    previous_handler_calls = 0;
    InterruptSignalHandler::interrupted = true;  // stale
    std::atomic<int> stage{0};
    std::thread first_call([&] {
        InterruptSignalHandler::ScopedHandler first(true);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    std::raise(SIGINT);
    auto second = std::make_unique<InterruptSignalHandler::ScopedHandler>(true);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    EXPECT_TRUE(InterruptSignalHandler::Poll::requested());
    EXPECT_TRUE(ours_handles_sigint());
    stage = 2;
    first_call.join();
    EXPECT_TRUE(ours_handles_sigint());
    second.reset();
    EXPECT_FALSE(ours_handles_sigint());
    // The Ctrl-C reached the owner as it came.
    EXPECT_EQ(previous_handler_calls.load(), 1);
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), 2);

    // Once every scope has closed, the next first scope installs again and clears the stale flag.
    {
        InterruptSignalHandler::ScopedHandler again(true);
        EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
        EXPECT_TRUE(ours_handles_sigint());
    }
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), 3);
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

// Enumerations also run outside any scope, for other native code: there a flag left over from an
// earlier call must not stop them.
TEST(InterruptSignalHandler, PollChecksOncePerPeriodAndOnlyWhileAScopeCatches) {
    InterruptSignalHandler::interrupted = true;
    InterruptSignalHandler::Poll idle(2);
    for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(idle());
    {
        test_support::CtrlC ctrl_c;
        InterruptSignalHandler::Poll poll(3);
        for (int round = 0; round < 2; ++round) {
            EXPECT_NO_THROW(poll());
            EXPECT_NO_THROW(poll());
            test_support::expect_throw_message<KeyboardInterruptException>(
                [&] { poll(); }, "Process interrupted by user.");
        }
        InterruptSignalHandler::Poll every_step(0);
        EXPECT_THROW(every_step(), KeyboardInterruptException);
        // Steps counted at once: a pass of two steps, then one more, ends the period.
        InterruptSignalHandler::Poll weighted(3);
        EXPECT_NO_THROW(weighted(std::size_t{2}));
        EXPECT_THROW(weighted(std::size_t{1}), KeyboardInterruptException);
        EXPECT_THROW(weighted(std::size_t{1} << 40), KeyboardInterruptException);
    }
    InterruptSignalHandler::interrupted = true;
    EXPECT_NO_THROW(idle());
    EXPECT_NO_THROW(idle());
    InterruptSignalHandler::interrupted = false;
}

// Ctrl-C belongs to the calls of the main thread: a call on another thread neither takes SIGINT
// over nor sees it, and a cancel reaches its own call only.
TEST(InterruptSignalHandler, CtrlCAndCancelsReachOnlyTheirOwnCall) {
    std::signal(SIGINT, count_signal);
    previous_handler_calls = 0;
    std::atomic<int> stage{0};
    bool other_interrupted = true;
    bool other_took_sigint = true;
    std::thread other([&] {
        InterruptSignalHandler::ScopedHandler call;
        other_took_sigint = call.token().takes_sigint() || ours_handles_sigint();
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        other_interrupted = InterruptSignalHandler::Poll::requested();
        stage = 3;
        while (stage.load() != 4) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_FALSE(other_took_sigint);
    {
        InterruptSignalHandler::ScopedHandler call;
        EXPECT_TRUE(call.token().takes_sigint());
        std::raise(SIGINT);
        EXPECT_TRUE(InterruptSignalHandler::Poll::requested());
        stage = 2;
        while (stage.load() != 3) std::this_thread::yield();
        EXPECT_FALSE(other_interrupted);
        InterruptSignalHandler::acknowledge();
    }
    stage = 4;
    other.join();
    EXPECT_EQ(previous_handler_calls.load(), 1);

    // A cancel on one thread leaves a call on another alone.
    InterruptSignalHandler::ScopedHandler mine(false);
    std::thread([] {
        InterruptSignalHandler::ScopedHandler theirs(false);
        InterruptSignalHandler::cancel_current();
        EXPECT_TRUE(InterruptSignalHandler::Poll::requested());
    }).join();
    EXPECT_FALSE(InterruptSignalHandler::Poll::requested());
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

// A Ctrl-C that one call ended on is not a later call's, nor code's outside any call.
TEST(InterruptSignalHandler, ACtrlCEndsOnlyTheCallItCameDuring) {
    EXPECT_THROW(
        {
            InterruptSignalHandler::ScopedHandler call(true);
            std::raise(SIGINT);
            InterruptSignalHandler::Poll::now();
        },
        KeyboardInterruptException);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    EXPECT_FALSE(InterruptSignalHandler::Poll::requested());
    EXPECT_NO_THROW(InterruptSignalHandler::Poll::now());
    InterruptSignalHandler::ScopedHandler next(true);
    EXPECT_FALSE(InterruptSignalHandler::Poll::requested());
    InterruptSignalHandler::interrupted = false;
}

namespace {

// Runs `child` in a forked child and returns how it ended (test_support::exit_status_of).
int in_forked_child(std::function<int()> const& child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    return test_support::exit_status_of(pid, std::chrono::seconds(20));
}

}  // namespace

// Another thread has a call open when the process forks: the child has none, SIGINT is its
// previous owner's there, and its own calls take SIGINT over as usual.
TEST(InterruptSignalHandler, AForkedChildStartsWithNoCallOpen) {
    std::atomic<int> stage{0};
    std::thread other([&] {
        InterruptSignalHandler::ScopedHandler call(true);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    const auto generation = InterruptSignalHandler::fork_generation();
    const int status = in_forked_child([&] {
        if (InterruptSignalHandler::fork_generation() != generation + 1) return 1;
        if (ours_handles_sigint()) return 2;
        {
            InterruptSignalHandler::ScopedHandler call(true);
            if (!ours_handles_sigint()) return 3;
        }
        return ours_handles_sigint() ? 4 : 0;
    });
    stage = 2;
    other.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(InterruptSignalHandler::fork_generation(), generation);
}

namespace {

struct Received {
    int code = 0;
    pid_t pid = 0;
    bool context = false;
};
Received received;

// An owner of SIGINT of the SA_SIGINFO kind that, as handlers may, leaves errno changed.
extern "C" void record_siginfo(int, siginfo_t* info, void* context) {
    received = {info != nullptr ? info->si_code : 0, info != nullptr ? info->si_pid : 0,
                context != nullptr};
    errno = EIO;
}

}  // namespace

// A Ctrl-C may come right after a system call set errno: the handler leaves it as it was. It is
// installed as the interpreter installs its own (on the alternate stack), and the owner it stands
// in front of gets the siginfo and context the signal came with.
TEST(InterruptSignalHandler, KeepsErrnoAndHandsItsOwnerWhatTheSignalCameWith) {
    struct sigaction owner {};
    owner.sa_sigaction = record_siginfo;
    owner.sa_flags = SA_SIGINFO;
    sigemptyset(&owner.sa_mask);
    sigaction(SIGINT, &owner, nullptr);
    received = {};
    {
        InterruptSignalHandler::ScopedHandler call(true);
        struct sigaction ours {};
        sigaction(SIGINT, nullptr, &ours);
        EXPECT_TRUE(ours_handles_sigint());
        EXPECT_NE(ours.sa_flags & SA_ONSTACK, 0);
        errno = EAGAIN;
        std::raise(SIGINT);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    }
    EXPECT_EQ(received.code, SI_TKILL);
    EXPECT_EQ(received.pid, getpid());
    EXPECT_TRUE(received.context);
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

namespace {

std::atomic<int> runner_calls{0};
std::atomic<bool> runner_off_main{false};
std::atomic<bool> runner_raises{false};

bool test_runner() {
    runner_calls.fetch_add(1);
    if (syscall(SYS_gettid) != getpid()) runner_off_main = true;
    return !runner_raises.load();
}

// The owner's handler as a Python-level one: a runner the test controls.
struct RunnerInstalled {
    RunnerInstalled() {
        runner_calls = 0;
        runner_off_main = false;
        InterruptSignalHandler::set_handler_runner(test_runner);
        std::signal(SIGINT, count_signal);
        previous_handler_calls = 0;
    }
    ~RunnerInstalled() {
        InterruptSignalHandler::set_handler_runner(nullptr);
        std::signal(SIGINT, SIG_DFL);
        InterruptSignalHandler::handler_due = false;
        InterruptSignalHandler::interrupted = false;
    }
};

}  // namespace

// Under a handler of the owner's, a Ctrl-C does not cancel the call: the main thread's next poll
// runs the handler, and the call ends only when it raises.
TEST(InterruptSignalHandler, UnderTheOwnersHandlerACtrlCRunsItAtTheNextPoll) {
    const RunnerInstalled installed;
    for (const bool raises : {false, true}) {
        runner_raises = raises;
        runner_calls = 0;
        InterruptSignalHandler::ScopedHandler call(InterruptSignalHandler::Sigint::runs_handler);
        EXPECT_FALSE(call.token().takes_sigint());
        std::raise(SIGINT);
        EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
        EXPECT_EQ(previous_handler_calls.load(), raises ? 2 : 1);
        EXPECT_EQ(runner_calls.load(), 0);
        EXPECT_EQ(InterruptSignalHandler::Poll::requested(), raises);
        EXPECT_EQ(runner_calls.load(), 1);
        // Run once per Ctrl-C.
        EXPECT_EQ(InterruptSignalHandler::Poll::requested(), raises);
        EXPECT_EQ(runner_calls.load(), 1);
    }
}

// The tasks of a parallel run never run the owner's handler: the calling thread does, from its
// wait, while they go on; a handler that returns leaves them working, one that raises stops them.
TEST(InterruptSignalHandler, TheCallingThreadRunsTheOwnersHandlerWhileTasksWork) {
    const RunnerInstalled installed;
    for (const bool raises : {false, true}) {
        runner_raises = raises;
        runner_calls = 0;
        InterruptSignalHandler::ScopedHandler call(InterruptSignalHandler::Sigint::runs_handler);
        std::atomic<int> cancelled{0};
        const auto work = [&] {
            Parallel::run(3, [&](std::size_t i) {
                // Sent to a task's thread, as the system may deliver it.
                if (i == 0) std::raise(SIGINT);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                const auto wait = [&](auto const& until) {
                    while (!until() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                };
                wait([] { return runner_calls.load() != 0; });
                // A handler that raised cancels the call once it has returned.
                if (raises) wait([] { return InterruptSignalHandler::Poll::requested(); });
                if (InterruptSignalHandler::Poll::requested()) cancelled.fetch_add(1);
            });
        };
        work();
        EXPECT_EQ(runner_calls.load(), 1);
        EXPECT_FALSE(runner_off_main.load());
        EXPECT_EQ(cancelled.load(), raises ? 3 : 0);
    }
}
