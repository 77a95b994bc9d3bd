#include "runtime/parallel.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/thread_start.h"
#include "runtime/memory_limit.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::draws;
using test_support::expect_throw_message;
using test_support::limit_address_space;

// Leaves the interrupt flag cleared whatever the test did with it.
struct ClearedFlag {
    ClearedFlag() { InterruptSignalHandler::interrupted = false; }
    ~ClearedFlag() { InterruptSignalHandler::interrupted = false; }
};

cpu_set_t cpus(std::initializer_list<int> list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : list) CPU_SET(cpu, &set);
    return set;
}

cpu_set_t own_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
}

// Waits until `ready` holds, 10 s at most: a run that serialised its tasks fails a test instead
// of hanging.
template <typename Ready>
void wait_until(Ready const& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Runs `count` tasks at once (each waits until all have started, so each has a thread of its
// own) from a thread allowed `allowed` only, which works meanwhile or else only waits for them;
// each task reports the CPU its thread was created on and the CPUs it may run on once the caller
// has started its threads and its own creator has widened it (10 s at most). Empty where the
// system refuses the thread its set.
std::vector<std::pair<int, cpu_set_t>> placements(cpu_set_t const& allowed, std::size_t count,
                                                  bool works) {
    std::vector<std::pair<int, cpu_set_t>> seen;
    std::thread caller([&] {
        if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) return;
        std::latch started(static_cast<std::ptrdiff_t>(count));
        std::atomic<bool> created{false};
        const auto task = [&](std::size_t) {
            started.count_down();
            // Threads start threads too: the last may run before its creator widens it.
            wait_until([&] {
                const cpu_set_t now = own_cpus();
                return started.try_wait() && created.load() && CPU_EQUAL(&now, &allowed);
            });
            return std::pair(Parallel::detail::placed_cpu, own_cpus());
        };
        // The caller's share runs once every thread is created.
        seen = Parallel::detail::run_on(
            count, count, task, [&](Parallel::detail::Latch&) { created = true; }, !works);
    });
    caller.join();
    return seen;
}

}  // namespace

TEST(Parallel, HardwareThreadsIsAtLeastOne) {
    const unsigned hardware = std::thread::hardware_concurrency();
    EXPECT_EQ(Parallel::hardware_threads(), hardware == 0 ? 1u : hardware);
}

TEST(Parallel, ResultsComeInTaskOrder) {
    // Later tasks finish first.
    const auto squares = Parallel::run(5, [](std::size_t i) {
        std::this_thread::sleep_for((5 - i) * 2ms);
        return i * i;
    });
    EXPECT_EQ(squares, (std::vector<std::size_t>{0, 1, 4, 9, 16}));
}

TEST(Parallel, NoTaskRunsNothingAndDrawsNoSeed) {
    RNG::rng.seed(11);
    int calls = 0;
    EXPECT_TRUE(Parallel::run(0, [&](std::size_t) { return ++calls; }).empty());
    EXPECT_TRUE(Parallel::run_seeded(0, [&](std::size_t) { return ++calls; }).empty());
    EXPECT_EQ(calls, 0);
    std::mt19937 reference(11);
    EXPECT_EQ(RNG::rng(), reference());
}

TEST(Parallel, OneTaskRunsOffTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    const auto ids = Parallel::run(1, [](std::size_t) { return std::this_thread::get_id(); });
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], caller);
}

TEST(Parallel, TasksRunConcurrently) {
    // Each task waits for all the others to have started: a run that serialised its tasks would
    // report false instead of hanging.
    constexpr std::size_t count = 4;
    std::latch started(count);
    const auto met = Parallel::run(count, [&](std::size_t) {
        started.count_down();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!started.try_wait())
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    });
    EXPECT_EQ(met, std::vector<bool>(count, true));
}

TEST(Parallel, VoidTasksAllRun) {
    std::atomic<int> calls{0};
    Parallel::run(3, [&](std::size_t) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 3);
}

TEST(Parallel, SeedsAreDrawnInTaskOrderFromTheCaller) {
    // Tasks of different lengths: the seeds must not depend on when each task starts or ends.
    auto task = [](std::size_t i) {
        std::this_thread::sleep_for((4 - i) * 2ms);
        return draws(RNG::rng, 3);
    };
    RNG::rng.seed(2024);
    const auto first = Parallel::run_seeded(4, task);
    const auto after_first = RNG::rng();

    std::mt19937 caller(2024);
    ASSERT_EQ(first.size(), 4u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::mt19937 engine(caller());
        EXPECT_EQ(first[i], draws(engine, 3)) << "task " << i;
    }
    // Exactly one draw per task from the caller's engine, none by the tasks' own draws.
    EXPECT_EQ(after_first, caller());

    RNG::rng.seed(2024);
    EXPECT_EQ(Parallel::run_seeded(4, task), first);
}

TEST(Parallel, UnseededRunLeavesTheCallersEngineAlone) {
    RNG::rng.seed(5);
    Parallel::run(3, [](std::size_t) { return RNG::rng(); });
    std::mt19937 reference(5);
    EXPECT_EQ(RNG::rng(), reference());
}

TEST(Parallel, EveryTaskEndsBeforeAnExceptionLeaves) {
    std::atomic<int> finished{0};
    expect_throw_message<std::runtime_error>(
        [&] {
            Parallel::run(4, [&](std::size_t i) {
                if (i == 0) throw std::runtime_error("task 0");
                std::this_thread::sleep_for(20ms);
                finished.fetch_add(1);
            });
        },
        "task 0");
    EXPECT_EQ(finished.load(), 3);
}

TEST(Parallel, TheLowestFailingTaskIsReported) {
    // Task 3 throws at once, task 1 only later: task 1's exception is the one rethrown.
    std::atomic<bool> third_thrown{false};
    expect_throw_message<std::runtime_error>(
        [&] {
            Parallel::run_seeded(4, [&](std::size_t i) -> int {
                if (i == 3) {
                    third_thrown = true;
                    throw std::runtime_error("task 3");
                }
                if (i == 1) {
                    while (!third_thrown) std::this_thread::yield();
                    throw std::runtime_error("task 1");
                }
                return 0;
            });
        },
        "task 1");
}

TEST(Parallel, TasksStopOnInterrupt) {
    ClearedFlag cleared;
    Calls::CallScope call(true);
    // Task 0 plays Ctrl-C once the others are polling; they stop with the interrupt message.
    std::atomic<int> polling{0};
    std::atomic<int> stopped{0};
    expect_throw_message<KeyboardInterruptException>(
        [&] {
            Parallel::run(4, [&](std::size_t i) {
                if (i == 0) {
                    while (polling.load() < 3) std::this_thread::yield();
                    InterruptSignalHandler::interrupted = true;
                    return;
                }
                polling.fetch_add(1);
                try {
                    for (;;) {
                        Calls::Poll::now();
                        std::this_thread::yield();
                    }
                } catch (KeyboardInterruptException const&) {
                    stopped.fetch_add(1);
                    throw;
                }
            });
        },
        "Process interrupted by user.");
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
}

TEST(Parallel, MeanwhileRunsOnTheCallerWhileTasksRun) {
    // The tasks wait for the caller's work, which waits for every task to have started.
    constexpr std::size_t count = 3;
    std::latch started(count);
    std::atomic<bool> released{false};
    std::thread::id meanwhile_thread;
    const auto seen = Parallel::run_seeded(
        count,
        [&](std::size_t) {
            started.count_down();
            while (!released.load()) std::this_thread::yield();
            return true;
        },
        [&] {
            meanwhile_thread = std::this_thread::get_id();
            started.wait();
            released = true;
        });
    EXPECT_EQ(seen, std::vector<bool>(count, true));
    EXPECT_EQ(meanwhile_thread, std::this_thread::get_id());
}

// The caller's failure stops the run's tasks (they poll their run), and the call itself is not
// cancelled by it: its other runs go on.
TEST(Parallel, AThrowingMeanwhileCancelsTheRunOnly) {
    Calls::CallScope call;
    std::atomic<int> stopped{0};
    expect_throw_message<std::runtime_error>(
        [&] {
            Parallel::run(
                3,
                [&](std::size_t) {
                    while (!Calls::Poll::requested()) std::this_thread::yield();
                    stopped.fetch_add(1);
                },
                [] { throw std::runtime_error("callable failed"); });
        },
        "callable failed");
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_FALSE(Calls::Poll::requested());
}

// A cancel from the caller's polls (a progress callable answering "stop") ends that run; a cancel
// of the call reaches the tasks of every run in it.
TEST(Parallel, TasksSeeTheirRunsAndTheirCallsCancel) {
    Calls::CallScope call;
    const auto wait_for_cancel = [](std::size_t) {
        while (!Calls::Poll::requested()) std::this_thread::yield();
    };
    Parallel::run(2, wait_for_cancel, [] { Calls::cancel_current(); });
    EXPECT_FALSE(Calls::Poll::requested());
    call.token().cancel();
    Parallel::run(2, wait_for_cancel);
    EXPECT_TRUE(Calls::Poll::requested());
}

TEST(Parallel, AThrowingMeanwhileLeavesAfterEveryTask) {
    std::atomic<int> finished{0};
    expect_throw_message<std::runtime_error>(
        [&] {
            Parallel::run(
                3,
                [&](std::size_t) {
                    std::this_thread::sleep_for(20ms);
                    finished.fetch_add(1);
                },
                [] { throw std::runtime_error("poll"); });
        },
        "poll");
    EXPECT_EQ(finished.load(), 3);
}

// A child forked while a run's tasks work (from a progress callable, say) has none of them: the
// run ends there with an error instead of waiting for ever.
TEST(Parallel, ARunForkedMidwayEndsInTheChild) {
    // The children only return or throw: a child of a threaded process that starts threads of
    // its own may hang under the sanitizers. The fork waits until the tasks sleep, past their
    // threads' start, which allocates; they sleep until the parent has forked.
    pid_t child = -1;
    bool ended_in_child = false;
    std::atomic<int> started{0};
    std::atomic<bool> forked{false};
    try {
        Parallel::run(
            2,
            [&](std::size_t) {
                started.fetch_add(1);
                while (!forked.load()) std::this_thread::sleep_for(1ms);
            },
            [&] {
                while (started.load() < 2) std::this_thread::yield();
                child = fork();
                if (child != 0) forked = true;
            });
    } catch (std::runtime_error const& e) {
        ended_in_child = child == 0;
        if (child == 0) _exit(std::string(e.what()).find("forked") != std::string::npos ? 0 : 3);
    }
    if (child == 0) _exit(ended_in_child ? 0 : 4);
    EXPECT_EQ(test_support::exit_status_of(child), 0);

    // Every task had ended before the fork: the child has the whole answer, and joins no thread
    // of its parent (one may still have been on its way out).
    std::atomic<int> ended{0};
    child = -1;
    const auto results = Parallel::run(
        2,
        [&](std::size_t i) {
            ended.fetch_add(1);
            return i + 1;
        },
        [&] {
            while (ended.load() < 2) std::this_thread::yield();
            child = fork();
        });
    if (child == 0) _exit(results == std::vector<std::size_t>{1, 2} ? 0 : 5);
    EXPECT_EQ(test_support::exit_status_of(child), 0);
}

namespace {

// Holds the first thread start that meets it armed, made on another thread than `spared`, until a
// fork waits for it or has gone ahead without it (60 s at most).
struct HeldStart {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<bool> held{false};
    static inline std::atomic<bool> released{false};
    static inline std::atomic<bool> fork_waited{false};
    static inline std::atomic<bool> forked{false};
    static inline std::thread::id spared;
    static void arm(std::thread::id spare = {}) {
        held = released = fork_waited = forked = false;
        spared = spare;
        Calls::inside_thread_start = &inside;
        Calls::fork_waits_for_starts = &fork_waits;
        armed = true;
    }
    static void disarm() {
        armed = false;
        Calls::inside_thread_start = nullptr;
        Calls::fork_waits_for_starts = nullptr;
    }
    static void inside() {
        if (std::this_thread::get_id() == spared || !armed.exchange(false)) return;
        held = true;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fork_waited && !forked && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        released = true;
    }
    static void fork_waits() { fork_waited = true; }
    // In the parent, right after the fork: whether the held start had ended first.
    static bool forked_after_the_start() {
        const bool first = released;
        forked = true;
        return first;
    }
};

std::vector<std::size_t> identity_run(std::size_t count) {
    return Parallel::run(count, [](std::size_t i) { return i; });
}

// A forked child's exit status: 0 where it starts threads of its own.
[[noreturn]] void exit_starting_threads() {
    HeldStart::disarm();
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer ends a child of a threaded process that starts a thread.
    _exit(0);
#else
    _exit(identity_run(4) == std::vector<std::size_t>{0, 1, 2, 3} ? 0 : 1);
#endif
}

}  // namespace

// A fork never lands inside a thread start of ours (glibc may then free a stack's thread-local
// blocks twice), while starts go on beside one another; the child starts threads of its own.
TEST(Parallel, AForkWaitsForAThreadStartUnderWay) {
    HeldStart::arm();
    std::thread held_run([] { identity_run(2); });
    wait_until([] { return HeldStart::held.load(); });
    ASSERT_TRUE(HeldStart::held);
    EXPECT_EQ(identity_run(4), (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_FALSE(HeldStart::released) << "another run's starts waited for the held one";
    const pid_t child = fork();
    if (child == 0) exit_starting_threads();
    const bool released_first = HeldStart::forked_after_the_start();
    held_run.join();
    HeldStart::disarm();
    EXPECT_TRUE(released_first) << "the fork went ahead inside a start";
    EXPECT_TRUE(HeldStart::fork_waited);
    EXPECT_EQ(test_support::exit_status_of(child), 0);
}

// The same from the run's own caller (a progress callable, say) while its threads start theirs:
// the fork waits for them, which need nothing of the caller, and the child leaves the run.
TEST(Parallel, AForkFromARunsCallerWaitsForItsThreadsStarts) {
    HeldStart::arm(std::this_thread::get_id());
    pid_t child = -1;
    bool released_first = false;
    try {
        const auto results = Parallel::run(
            4, [](std::size_t i) { return i; },
            [&] {
                wait_until([] { return HeldStart::held.load(); });
                child = fork();
                if (child != 0) released_first = HeldStart::forked_after_the_start();
            });
        if (child == 0) {
            if (results != std::vector<std::size_t>{0, 1, 2, 3}) _exit(3);
            exit_starting_threads();
        }
    } catch (std::runtime_error const& e) {
        if (child != 0) throw;
        if (std::string(e.what()).find("forked") == std::string::npos) _exit(4);
        exit_starting_threads();
    }
    HeldStart::disarm();
    ASSERT_TRUE(HeldStart::held);
    EXPECT_TRUE(released_first) << "the fork went ahead inside a start";
    EXPECT_TRUE(HeldStart::fork_waited);
    EXPECT_EQ(test_support::exit_status_of(child), 0);
}

// Forked workers draw their own numbers, not their parent's sequence.
TEST(Parallel, AForkedChildReseedsItsEngine) {
    RNG::rng.seed(7);
    std::mt19937 parent(7);
    const std::uint32_t parents_next = parent();
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::uint32_t draw = RNG::rng();
            _exit(write(pipes[1], &draw, sizeof draw) == sizeof draw ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::uint32_t> draws(2);
    for (auto& d : draws) ASSERT_EQ(read(pipes[0], &d, sizeof d), ssize_t(sizeof d));
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    close(pipes[0]);
    close(pipes[1]);
    EXPECT_NE(draws[0], draws[1]);
    EXPECT_NE(draws[0], parents_next);
    EXPECT_NE(draws[1], parents_next);
    EXPECT_EQ(RNG::rng(), parents_next);
}

// Under an address-space limit a run starts only the threads the space left holds beside the room
// its caller keeps, each running task after task, and refuses before any task starts when not
// even one fits. A lone thread needs its stack, and an arena only when the results leave room for
// one. In children, so that the limits stay there.
TEST(Parallel, StartsOnlyTheThreadsTheAddressSpaceHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
    // Exit codes: 0 as expected, 1 wrong results, 2 too many threads, 3 not refused, 4 no limit,
    // 5 refused.
    const auto under_limit = [](double room, double kept, std::size_t most) {
        limit_address_space(kept + room, 0, 4);
        const MemoryLimit::KeepRoom keep(kept);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> ran{0};
        try {
            const auto squares = Parallel::run(8, [&](std::size_t i) {
                ran.fetch_add(1);
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                return i * i;
            });
            if (squares != std::vector<std::size_t>{0, 1, 4, 9, 16, 25, 36, 49}) _exit(1);
            _exit(threads.size() <= most ? 0 : 2);
        } catch (std::length_error const& e) {
            const std::string text = e.what();
            _exit(ran.load() == 0 && text.find(" GB of memory available") != std::string::npos ? 5
                                                                                               : 3);
        }
    };
    const double stack = MemoryLimit::thread_bytes();
    const double arena = MemoryLimit::arena_bytes;
    const double mb = 1 << 20;
    struct Case {
        double room;  // besides the room kept
        double kept;
        std::size_t most;
        int status;
    };
    for (Case c : {Case{2.5 * (stack + arena) + arena, 0.0, 2, 0}, Case{stack + 4 * mb, 0.0, 1, 0},
                   Case{stack + 2 * arena + 4 * mb, 200e6, 1, 0}, Case{stack + 4 * mb, 200e6, 0, 5},
                   Case{0.5 * stack, 0.0, 0, 5}}) {
        const pid_t child = fork();
        if (child == 0) under_limit(c.room, c.kept, c.most);
        EXPECT_EQ(test_support::exit_status_of(child), c.status) << c.room << " " << c.kept;
    }
}

// Threads start threads: where some starts fail, wherever they are in the tree, the others still
// start and run, the caller hears of it only when no thread started, and join returns once every
// start is settled; each thread is told how many started (what a test hook that needs a thread
// per task checks). Stacks of 64 MiB under an address-space limit that holds a few of them; in
// children, so that the limits stay there.
TEST(Parallel, ThreadsThatFailToStartLeaveTheRestRunning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
    constexpr std::size_t stack = std::size_t{64} << 20;
    // Exit status: the threads that ran, 100 more where start reported an error, 99 no limit, 98
    // a thread told another count.
    const auto under_limit = [&](double stacks, std::size_t count) {
        alarm(20);
        limit_address_space(stacks * static_cast<double>(stack), 99, 99);
        const Parallel::detail::Placement placement(own_cpus(), sched_getcpu(), count, false,
                                                    stack);
        Parallel::detail::Threads threads(placement, count);
        static std::atomic<int> ran{0};
        // Bit k: a thread was told k threads started.
        static std::atomic<std::uint32_t> told{0};
        const int error = threads.start(nullptr, [](void const*) {
            told.fetch_or(std::uint32_t{1} << Parallel::detail::threads_of_run());
            ran.fetch_add(1);
        });
        threads.join();
        if (told.load() != (ran.load() == 0 ? 0 : std::uint32_t{1} << ran.load())) _exit(98);
        _exit(ran.load() + (error != 0 ? 100 : 0));
    };
    for (const double stacks : {0.5, 1.5, 3.5})
        for (const int count : {2, 7, 16}) {
            const pid_t child = fork();
            if (child == 0) under_limit(stacks, static_cast<std::size_t>(count));
            const int status = test_support::exit_status_of(child);
            if (status == 99) {
                GTEST_SKIP() << "no address-space limit to set";
            }
            ASSERT_NE(status, 98) << stacks << " stacks, " << count << ": a thread told another "
                                  << "count of the threads started";
            const int ran = status % 100;
            const bool error = status >= 100;
            EXPECT_LE(ran, static_cast<int>(stacks)) << stacks << " stacks, " << count;
            EXPECT_EQ(error, ran == 0) << stacks << " stacks, " << count << ": " << ran << " ran";
            if (stacks > 1) {
                EXPECT_GE(ran, 1) << stacks << " stacks, " << count;
            }
        }
}

// Task threads 1, 2, ... start on the CPUs after the caller's in turn, going round again when
// there are more threads than CPUs; thread 0 on the caller's CPU if the caller only waits and on
// the next CPU if it works, and where it would have if it runs alone beside a waiting caller.
TEST(Parallel, PlacementTakesTheCpusAfterTheCallersInTurn) {
    struct Case {
        cpu_set_t allowed;
        int caller;
        std::size_t threads;
        bool waits;
        std::vector<int> cpus;
    };
    for (Case const& c : {
             Case{cpus({0, 1, 2, 3}), 1, 4, false, {1, 2, 3, 0}},
             Case{cpus({0, 1, 2, 3}), 1, 6, false, {3, 2, 3, 0, 1, 2}},
             Case{cpus({0, 1, 2, 3}), 1, 2, false, {3, 2}},
             Case{cpus({0, 1, 2, 3}), 1, 2, true, {1, 2}},
             Case{cpus({0, 1, 2, 3}), 1, 5, true, {1, 2, 3, 0, 1}},
             Case{cpus({0, 1, 2, 3}), 1, 1, true, {-1}},
             Case{cpus({1, 3, 6}), 3, 2, false, {1, 6}},
             Case{cpus({1, 3, 6}), 7, 3, false, {6, 1, 3}},  // the caller outside the set
             Case{cpus({1, 3, 6}), -1, 1, false, {1}},
             Case{cpus({1, 2}), 2, 2, false, {2, 1, -1}},
             Case{cpus({5}), 5, 2, false, {-1, -1}},
             Case{cpus({}), 0, 1, true, {-1}},
         }) {
        const Parallel::detail::Placement placement(c.allowed, c.caller, c.threads, c.waits);
        std::vector<int> found;
        for (std::size_t i = 0; i < c.cpus.size(); ++i) found.push_back(placement.cpu(i));
        EXPECT_EQ(found, c.cpus) << "caller " << c.caller << ", " << c.threads << " threads"
                                 << (c.waits ? ", waiting" : "");
    }
}

// A subset of the allowed CPUs without the lowest: a run that placed its threads on the
// hardware's CPUs rather than on its caller's set would use it.
TEST(Parallel, TaskThreadsStartOnDistinctCpusOfTheCallersSetAndMayThenUseAllOfIt) {
    cpu_set_t allowed = own_cpus();
    if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "fewer than 3 CPUs allowed";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_CLR(cpu, &allowed);
            break;
        }
    const auto size = static_cast<std::size_t>(CPU_COUNT(&allowed));
    // As many threads as CPUs, then twice as many: each CPU starts one thread, then two, whether
    // the caller works or waits.
    for (std::size_t rounds : {1, 2})
        for (bool works : {true, false}) {
            const auto seen = placements(allowed, rounds * size, works);
            if (seen.empty()) GTEST_SKIP() << "the system refuses threads their CPUs";
            std::vector<std::size_t> started(CPU_SETSIZE);
            for (auto const& [cpu, then] : seen) {
                ASSERT_TRUE(cpu >= 0 && CPU_ISSET(cpu, &allowed)) << "placed on " << cpu;
                ++started[std::size_t(cpu)];
                EXPECT_TRUE(CPU_EQUAL(&then, &allowed)) << "held to " << CPU_COUNT(&then);
            }
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    EXPECT_EQ(started[std::size_t(cpu)], rounds) << cpu << (works ? "" : " waits");
                }
            }
        }
}

// A lone task beside a caller that only waits starts where it would have; beside a caller that
// works, on another CPU, and may then run on every CPU once its caller works.
TEST(Parallel, ALoneTaskMovesOnlyFromACallerThatWorks) {
    const cpu_set_t allowed = own_cpus();
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU allowed";
    std::atomic<bool> created{true};
    const auto report = [&](std::size_t = 0) {
        wait_until([&] { return created.load(); });
        return std::pair(Parallel::detail::placed_cpu, own_cpus());
    };
    std::vector<std::pair<int, cpu_set_t>> seen{
        Parallel::run_aside(report, [] {}), Parallel::run(1, report)[0],
        Parallel::run_seeded(1, report)[0], Parallel::run(1, report, Parallel::waiting([] {}))[0],
        Parallel::run_seeded(1, report, Parallel::waiting([] {}))[0]};
    for (auto const& [cpu, then] : seen) {
        EXPECT_EQ(cpu, -1);
        EXPECT_TRUE(CPU_EQUAL(&then, &allowed));
    }
    const auto works = [&] { created = true; };
    created = false;
    const auto run = Parallel::run(1, report, works)[0];
    created = false;
    for (auto const& [cpu, then] : {run, Parallel::run_seeded(1, report, works)[0]}) {
        EXPECT_TRUE(cpu >= 0 && CPU_ISSET(cpu, &allowed)) << cpu;
        EXPECT_TRUE(CPU_EQUAL(&then, &allowed));
    }
}

// Each thread is created held to its CPU, so that it starts there, and runs on the whole set once
// its creator widens it.
TEST(Parallel, PlacementStartsEachThreadOnItsCpuAlone) {
    const cpu_set_t allowed = own_cpus();
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU allowed";
    struct Seen {
        std::atomic<bool> started{false}, widened{false};
        int cpu = -1;
        cpu_set_t before, after;
        static void* run(void* self) {
            auto& seen = *static_cast<Seen*>(self);
            seen.cpu = sched_getcpu();
            seen.before = own_cpus();
            seen.started = true;
            wait_until([&] { return seen.widened.load(); });
            seen.after = own_cpus();
            return nullptr;
        }
    };
    const auto size = static_cast<std::size_t>(CPU_COUNT(&allowed));
    for (bool waits : {true, false}) {
        const Parallel::detail::Placement placement(allowed, sched_getcpu(), size, waits);
        for (std::size_t i = 0; i < size; ++i) {
            Seen seen;
            int placed = -2;
            pthread_t thread;
            ASSERT_EQ(placement.start(i, &Seen::run, &seen, placed, thread), 0);
            wait_until([&] { return seen.started.load(); });
            placement.widen(thread);
            seen.widened = true;
            pthread_join(thread, nullptr);
            if (placed < 0) GTEST_SKIP() << "the system refuses threads their CPUs";
            EXPECT_EQ(placed, placement.cpu(i));
            EXPECT_EQ(seen.cpu, placed) << i;
            const cpu_set_t one = cpus({placed});
            EXPECT_TRUE(CPU_EQUAL(&seen.before, &one))
                << i << " held to " << CPU_COUNT(&seen.before);
            EXPECT_TRUE(CPU_EQUAL(&seen.after, &allowed)) << i;
        }
    }
}

namespace {

// The letter of a thread's state in /proc, 0 once it has ended and been reaped.
char thread_state(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    char line[512];
    const std::size_t size = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[size] = 0;
    const char* name_end = std::strrchr(line, ')');
    return name_end != nullptr && name_end[1] == ' ' ? name_end[2] : 0;
}

// Before a task thread is widened: waits until the task, which returns at once, has ended or
// sleeps (held), then narrows the calling thread's set.
struct Late {
    static inline std::atomic<pid_t> task{0};
    static inline std::atomic<int> calls{0};
    static inline cpu_set_t narrowed;
    static void before_widen() {
        ++calls;
        wait_until([] {
            const pid_t tid = task.load();
            const char state = tid == 0 ? 'R' : thread_state(tid);
            return state == 0 || state == 'S' || state == 'Z' || state == 'X';
        });
        sched_setaffinity(0, sizeof narrowed, &narrowed);
    }
};

}  // namespace

// A task thread whose task returns at once ends before its creator widens it, unless the run
// holds it: the creator then widens itself back to the set the run began with, undoing a change
// made to its set meanwhile.
TEST(Parallel, ARunLeavesItsCallersSetAsChangedDuringTheRun) {
    const cpu_set_t allowed = own_cpus();
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU allowed";
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    Late::narrowed = cpus({first});
    Late::task = 0;
    Late::calls = 0;
    cpu_set_t after = allowed;
    std::thread caller([&] {
        Parallel::detail::before_widen = &Late::before_widen;
        // A caller that works places its lone task.
        Parallel::run(
            1, [](std::size_t) { Late::task = gettid(); }, [] {});
        Parallel::detail::before_widen = nullptr;
        after = own_cpus();
    });
    caller.join();
    ASSERT_EQ(Late::calls.load(), 1);
    EXPECT_TRUE(CPU_EQUAL(&after, &Late::narrowed)) << "the caller has " << CPU_COUNT(&after);
}

// Task threads get the small stack that glibc keeps for the next run; the thread a call runs aside
// on, which runs whatever the call does, keeps the system's.
TEST(Parallel, TaskThreadsRunOnTheTaskStack) {
    const auto stack = [](std::size_t) {
        pthread_attr_t attributes;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
        return size;
    };
    for (const std::size_t size : Parallel::run(3, stack))
        EXPECT_EQ(size, Parallel::detail::task_stack_bytes);
    EXPECT_EQ(Parallel::run_seeded(2, stack)[1], Parallel::detail::task_stack_bytes);
    pthread_attr_t defaults;
    std::size_t system = 0;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    pthread_attr_getstacksize(&defaults, &system);
    pthread_attr_destroy(&defaults);
    EXPECT_EQ(Parallel::run_aside([&] { return stack(0); }, [] {}), system);
}

TEST(Parallel, ACallerAllowedOneCpuRunsEveryTaskThere) {
    const cpu_set_t allowed = own_cpus();
    int only = 0;
    while (!CPU_ISSET(only, &allowed)) ++only;
    const cpu_set_t one = cpus({only});
    const auto seen = placements(one, 4, true);
    if (seen.empty()) GTEST_SKIP() << "the system refuses threads their CPUs";
    ASSERT_EQ(seen.size(), 4u);
    for (auto const& [cpu, then] : seen) {
        EXPECT_EQ(cpu, -1);
        EXPECT_TRUE(CPU_EQUAL(&then, &one));
    }
}
