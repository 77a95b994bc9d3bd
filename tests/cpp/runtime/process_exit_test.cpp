#include "runtime/calls/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/parallel.h"

namespace {

using namespace std::chrono_literals;

// The flag is one-way and process-wide: each case runs in a forked child, whose exit status is
// what `body` returns (0 for success), as test_support::exit_status_of gives it.
template <typename Body>
int in_child(Body const& body) {
    const pid_t child = fork();
    if (child == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return test_support::exit_status_of(child);
}

}  // namespace

// The daemon thread's call at exit: its tasks poll, see the exit, and have all ended (nothing of
// them runs on) when the wait returns.
TEST(ProcessExit, StopsTheTasksOfARunningCallAndWaitsForThem) {
    EXPECT_EQ(in_child([] {
                  constexpr std::size_t tasks = 4;
                  std::atomic<std::size_t> started{0};
                  std::atomic<std::size_t> ended{0};
                  std::atomic<bool> interrupted{false};
                  std::thread caller([&] {
                      try {
                          Parallel::run(tasks, [&](std::size_t) {
                              // Counted however the task ends: at the check or in the poll.
                              struct End {
                                  std::atomic<std::size_t>& ended;
                                  ~End() { ended.fetch_add(1); }
                              } end{ended};
                              started.fetch_add(1);
                              Calls::Poll poll(64);
                              for (;;) {
                                  if (Calls::Poll::requested()) break;
                                  poll();
                              }
                              Calls::Poll::now();
                          });
                      } catch (KeyboardInterruptException const&) {
                          interrupted = true;
                      }
                  });
                  while (started.load() < tasks) std::this_thread::sleep_for(1ms);
                  if (!ProcessExit::stop_and_wait(60s)) return 1;
                  if (ended.load() != tasks) return 2;
                  caller.join();
                  return interrupted.load() ? 0 : 3;
              }),
              0);
}

TEST(ProcessExit, StartsNoTaskOnceExitBegan) {
    EXPECT_EQ(in_child([] {
                  if (!ProcessExit::stop_and_wait(0ms)) return 1;
                  std::atomic<int> ran{0};
                  try {
                      Parallel::run(3, [&](std::size_t) { ran.fetch_add(1); });
                  } catch (KeyboardInterruptException const&) {
                      return ran.load() == 0 ? 0 : 2;
                  }
                  return 3;
              }),
              0);
}

// A loop that never polls holds the exit for the patience given, then the exit goes on.
TEST(ProcessExit, WaitsForABusyThreadNoLongerThanItsPatience) {
    EXPECT_EQ(in_child([] {
                  std::atomic<bool> entered{false};
                  std::atomic<bool> release{false};
                  std::thread deaf([&] {
                      const ProcessExit::Busy busy;
                      entered = true;
                      while (!release.load()) std::this_thread::sleep_for(1ms);
                  });
                  while (!entered.load()) std::this_thread::sleep_for(1ms);
                  const auto start = std::chrono::steady_clock::now();
                  const bool all_left = ProcessExit::stop_and_wait(100ms);
                  const auto waited = std::chrono::steady_clock::now() - start;
                  release = true;
                  deaf.join();
                  if (all_left) return 1;
                  return waited >= 100ms && waited < 30s ? 0 : 2;
              }),
              0);
}

// Busy threads of the parent do not exist in a forked child, whose exit must not wait for them.
TEST(ProcessExit, AForkedChildDoesNotWaitForItsParentsThreads) {
    EXPECT_EQ(in_child([] {
                  std::atomic<bool> entered{false};
                  std::atomic<bool> release{false};
                  std::thread busy_thread([&] {
                      const ProcessExit::Busy busy;
                      entered = true;
                      while (!release.load()) std::this_thread::sleep_for(1ms);
                  });
                  while (!entered.load()) std::this_thread::sleep_for(1ms);
                  const int grandchild =
                      in_child([] { return ProcessExit::stop_and_wait(30s) ? 0 : 1; });
                  release = true;
                  busy_thread.join();
                  return grandchild;
              }),
              0);
}

// Once exit began, every poll reports the interruption, scoped or not.
TEST(ProcessExit, EveryPollSeesTheExit) {
    EXPECT_EQ(in_child([] {
                  if (Calls::Poll::requested()) return 1;
                  (void)ProcessExit::stop_and_wait(0ms);
                  if (!Calls::Poll::requested()) return 2;
                  Calls::Poll poll(1);
                  try {
                      poll();
                  } catch (KeyboardInterruptException const&) {
                      return 0;
                  }
                  return 3;
              }),
              0);
}
