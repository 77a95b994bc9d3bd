#include "runtime/calls/release_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "test_support.h"

namespace {

using Calls::ReleaseWorker;

// Notes the thread that destroys it; `size` as large as a long call's container.
struct Tracked {
    std::atomic<int>* freed;
    std::thread::id* freed_on;
    bool owner = true;

    Tracked(std::atomic<int>* f, std::thread::id* on) : freed(f), freed_on(on) {}
    Tracked(Tracked&& other) noexcept
        : freed(other.freed), freed_on(other.freed_on), owner(std::exchange(other.owner, false)) {}
    ~Tracked() {
        if (!owner) return;
        *freed_on = std::this_thread::get_id();
        freed->fetch_add(1);
    }
    std::size_t size() const { return owner ? std::size_t{1} << 20 : 0; }
};

bool within_a_minute(auto const& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

bool freed_within_a_minute(std::atomic<int> const& freed, int count) {
    return within_a_minute([&] { return freed.load() >= count; }) && freed.load() == count;
}

// Counts the ends of the threads that destroyed one.
struct NotesThreadEnd {
    std::atomic<int>* ended;
    bool owner = true;

    explicit NotesThreadEnd(std::atomic<int>* e) : ended(e) {}
    NotesThreadEnd(NotesThreadEnd&& other) noexcept
        : ended(other.ended), owner(std::exchange(other.owner, false)) {}
    ~NotesThreadEnd() {
        if (!owner) return;
        struct AtThreadEnd {
            std::atomic<int>* ended = nullptr;
            ~AtThreadEnd() {
                if (ended != nullptr) ended->fetch_add(1);
            }
        };
        static thread_local AtThreadEnd at_end;
        at_end.ended = ended;
    }
};

#if defined(__SANITIZE_ADDRESS__)
// Set in a child whose main thread is gone, with what its frames held: it exits by exit(), which
// would report those as leaks.
std::atomic<bool> no_leak_check{false};
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() {
    return no_leak_check.load() ? 1 : 0;
}
#endif

TEST(ReleaseWorker, TakesOwnershipFreesOnItsThreadAndJoinsAfterFreeingEverything) {
    std::atomic<int> freed{0};
    std::thread::id freed_on;
    std::vector<int> buffer(1000, 7);
    {
        ReleaseWorker worker;
        Tracked tracked(&freed, &freed_on);
        worker.release(std::move(tracked));
        EXPECT_FALSE(tracked.owner);
        worker.release(std::move(buffer));
        EXPECT_TRUE(buffer.empty());
        ASSERT_TRUE(freed_within_a_minute(freed, 1));
        EXPECT_NE(freed_on, std::this_thread::get_id());
        // Handed over just before the end: the destructor waits until they are freed.
        for (int i = 0; i < 100; ++i) worker.release(Tracked(&freed, &freed_on));
    }
    EXPECT_EQ(freed.load(), 101);
}

// A thread that cannot start (no memory for its stack) leaves the value to the caller.
TEST(ReleaseWorker, FreesOnTheCallerWhenNoThreadStarts) {
    pthread_attr_t defaults;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    pthread_attr_t huge_stack;
    pthread_attr_init(&huge_stack);
    pthread_attr_setstacksize(&huge_stack, std::size_t{1} << 46);
    ASSERT_EQ(pthread_setattr_default_np(&huge_stack), 0);
    std::atomic<int> freed{0};
    std::thread::id freed_on;
    {
        ReleaseWorker worker;
        worker.release(Tracked(&freed, &freed_on));
        EXPECT_EQ(freed.load(), 1);
        EXPECT_EQ(freed_on, std::this_thread::get_id());
    }
    ASSERT_EQ(pthread_setattr_default_np(&defaults), 0);
    pthread_attr_destroy(&huge_stack);
    pthread_attr_destroy(&defaults);
}

// What an interrupted call built goes to the worker; otherwise the caller frees it.
TEST(ReleaseWorker, OnlyAnInterruptionHandsALargeContainerOver) {
    std::atomic<int> freed{0};
    std::thread::id freed_on;
    const auto unwind = [&](auto make_exception, bool ctrl_c) {
        try {
            Calls::CallScope call(true);
            Tracked tracked(&freed, &freed_on);
            const Calls::ReleaseOnInterrupt release(tracked);
            if (ctrl_c) InterruptSignalHandler::interrupted = true;
            throw make_exception();
        } catch (...) {
        }
        InterruptSignalHandler::interrupted = false;
    };
    const auto interruption = [] { return KeyboardInterruptException("interrupted"); };
    const auto failure = [] { return std::runtime_error("failed"); };
    unwind(failure, false);
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(freed_on, std::this_thread::get_id());
    unwind(interruption, true);
    ASSERT_TRUE(freed_within_a_minute(freed, 2));
    EXPECT_NE(freed_on, std::this_thread::get_id());
}

// The hostile tests fork and exec interpreters: a child forked while the shared worker's thread
// runs must neither deadlock nor wait for its parent's thread, and frees with a thread of its own.
TEST(ReleaseWorker, AForkedChildStartsItsOwnThread) {
    std::atomic<int> freed{0};
    std::thread::id freed_on;
    ReleaseWorker::shared().release(Tracked(&freed, &freed_on));
    ASSERT_TRUE(freed_within_a_minute(freed, 1));
    for (int round = 0; round < 20; ++round) {
        // Keep the thread busy across some forks.
        for (int i = 0; i < 50; ++i) ReleaseWorker::shared().release(std::vector<int>(1 << 12));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> child_freed{0};
            ReleaseWorker::shared().release(Tracked(&child_freed, &freed_on));
            _exit(freed_within_a_minute(child_freed, 1) && freed_on != std::this_thread::get_id()
                      ? 0
                      : 1);
        }
        EXPECT_EQ(test_support::exit_status_of(child, std::chrono::minutes(2)), 0)
            << "round " << round;
    }
}

// Idle for a moment, the thread ends, so as to keep no process alive; the next hand-over starts
// another, and a long call's wait for it to be idle does not wait for an ended one.
TEST(ReleaseWorker, EndsItsThreadWhenIdleAndStartsAnotherWhenHandedMore) {
    std::atomic<int> ended{0};
    ReleaseWorker worker;
    for (int handed = 1; handed <= 3; ++handed) {
        worker.release(NotesThreadEnd(&ended));
        ASSERT_TRUE(within_a_minute([&] { return ended.load() >= handed; })) << handed;
        EXPECT_EQ(ended.load(), handed);
        worker.wait_until_idle();
    }
}

// Hand-overs landing about as the idle thread ends are freed all the same.
TEST(ReleaseWorker, FreesWhatIsHandedOverAsItsThreadEnds) {
    std::atomic<int> freed{0};
    std::thread::id freed_on;
    constexpr int handed = 30;
    {
        ReleaseWorker worker;
        for (int i = 0; i < handed; ++i) {
            worker.release(Tracked(&freed, &freed_on));
            std::this_thread::sleep_for(ReleaseWorker::idle_end +
                                        std::chrono::microseconds(200 * (i % 10 - 5)));
        }
        EXPECT_TRUE(freed_within_a_minute(freed, handed));
    }
    EXPECT_EQ(freed.load(), handed);
}

// A child forked from a thread other than the main one has that thread alone: when it ends, with
// no exit() called, the child ends once the worker's thread it started has ended too, which
// then exits the process on it.
TEST(ReleaseWorker, AChildForkedFromAnotherThreadEndsWithIt) {
    int status = -2;
    std::thread([&status] {
        const pid_t child = fork();
        if (child == 0) {
#if defined(__SANITIZE_ADDRESS__)
            no_leak_check = true;
#endif
            std::atomic<int> freed{0};
            std::thread::id freed_on;
            ReleaseWorker::shared().release(Tracked(&freed, &freed_on));
            if (!freed_within_a_minute(freed, 1)) _exit(1);
            return;
        }
        status = test_support::exit_status_of(child);
    }).join();
    EXPECT_EQ(status, 0);
}

// A few containers of many entries each are as long to free as one of as many entries.
TEST(ReleaseWorker, JudgesAContainerByTheEntriesOfTheContainersItHolds) {
    using Nested = std::vector<std::vector<int>>;
    EXPECT_TRUE(Calls::is_large(std::vector<int>(ReleaseWorker::large)));
    EXPECT_FALSE(Calls::is_large(std::vector<int>(ReleaseWorker::large - 1)));
    EXPECT_TRUE(Calls::is_large(Nested(2, std::vector<int>(ReleaseWorker::large / 2))));
    EXPECT_FALSE(Calls::is_large(Nested(2, std::vector<int>(1000))));
    EXPECT_FALSE(Calls::is_large(Nested(1000)));
    std::vector<std::map<int, std::vector<int>>> deep(3);
    deep[2][0].resize(ReleaseWorker::large);
    EXPECT_TRUE(Calls::is_large(deep));
    // A value with a size but no iteration of its own.
    std::atomic<int> freed{0};
    std::thread::id freed_on;
    std::vector<Tracked> one;
    one.emplace_back(&freed, &freed_on);
    EXPECT_TRUE(Calls::is_large(one));

    Nested held(2, std::vector<int>(ReleaseWorker::large));
    try {
        Calls::CallScope call(true);
        const Calls::ReleaseOnInterrupt release(held);
        InterruptSignalHandler::interrupted = true;
        throw KeyboardInterruptException("interrupted");
    } catch (KeyboardInterruptException const&) {
    }
    InterruptSignalHandler::interrupted = false;
    EXPECT_TRUE(held.empty());
}

// A long call waits for the frees handed over before it, polling: a Ctrl-C ends the wait.
TEST(ReleaseWorker, WaitsUntilIdleAndAnswersACtrlCMeanwhile) {
    // Freed once `go` is set.
    struct Held {
        std::atomic<bool>* go;
        std::atomic<int>* freed;
        bool owner = true;
        Held(std::atomic<bool>* g, std::atomic<int>* f) : go(g), freed(f) {}
        Held(Held&& other) noexcept
            : go(other.go), freed(other.freed), owner(std::exchange(other.owner, false)) {}
        ~Held() {
            if (!owner) return;
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!go->load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            freed->fetch_add(1);
        }
    };
    std::atomic<bool> go{false};
    std::atomic<int> freed{0};
    ReleaseWorker worker;
    worker.release(Held(&go, &freed));
    {
        Calls::CallScope call(true);
        InterruptSignalHandler::interrupted = true;
        EXPECT_THROW(worker.wait_until_idle(), KeyboardInterruptException);
        InterruptSignalHandler::interrupted = false;
    }
    EXPECT_EQ(freed.load(), 0);
    go = true;
    worker.wait_until_idle();
    EXPECT_EQ(freed.load(), 1);
}
