#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/interrupt_signal_handler.h"
#include "runtime/memory_limit.h"
#include "runtime/process_exit.h"
#include "runtime/rng.h"

// The library's one way of spreading a call over threads: one new thread per task index (no
// pool; fewer under a tight address-space limit), every task waited for before the call returns
// or throws, so nothing the tasks read can go away under them.
namespace Parallel {

// std::thread::hardware_concurrency() as first read in the process, with a concurrency the
// system cannot tell (0) counted as 1.
std::size_t hardware_threads();

namespace detail {

// The tasks of a run still working. Waited on with a futex rather than a mutex, so that a forked
// child, where the tasks do not exist, can tell and leave instead of waiting for ever.
class Latch {
  public:
    explicit Latch(std::size_t count) : left_(static_cast<std::uint32_t>(count)) {}
    void count_down(std::uint32_t n = 1);
    // Returns once every task has counted down, or at once in a child forked meanwhile.
    void wait(std::uint32_t fork_generation);
    bool done() const { return left_.load() == 0; }

  private:
    std::atomic<std::uint32_t> left_;
};

// In a child forked during a run: its threads are not this process's, so they are neither joined
// nor destroyed. Unless every task had ended before the fork, throws std::runtime_error.
void abandon(std::vector<std::thread>& threads, bool done);

// Waits for the tasks and, in a child forked meanwhile, abandons their threads; true when the
// threads are this process's to join.
inline bool wait_for(Latch& latch, std::vector<std::thread>& threads, std::uint32_t generation) {
    latch.wait(generation);
    if (InterruptSignalHandler::fork_generation() == generation) return true;
    abandon(threads, latch.done());
    return false;
}

// Joins what was started, then rethrows the exception in flight (the failure of `meanwhile`, or
// the unwinding of the calling thread).
[[noreturn]] void join_and_rethrow(std::vector<std::thread>& threads);

// Runs the `count` tasks of run on `threads_wanted` threads.
template <typename Task, typename Meanwhile>
auto run_on(std::size_t threads_wanted, std::size_t count, Task const& task,
            Meanwhile const& meanwhile) {
    using Result = std::invoke_result_t<Task const&, std::size_t>;
    using Slot = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    InterruptSignalHandler::CancelToken token(false, InterruptSignalHandler::current_token());
    const std::uint32_t generation = InterruptSignalHandler::fork_generation();
    std::vector<Slot> slots(count);
    std::vector<std::exception_ptr> errors(count);
    detail::Latch latch(count);
    // Each thread takes the next task not yet taken, so that the threads that started run every
    // task however few they are.
    std::atomic<std::size_t> next{0};
    const auto body = [&] {
        const InterruptSignalHandler::TokenBinding binding(&token);
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                // Counted, so that exit waits for the task before it destroys the statics it
                // reads.
                const ProcessExit::Busy busy;
                if constexpr (std::is_void_v<Result>)
                    task(i);
                else
                    slots[i].emplace(task(i));
            } catch (...) {
                errors[i] = std::current_exception();
            }
            latch.count_down();
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(threads_wanted);
        for (std::size_t i = 0; i < threads_wanted; ++i) threads.emplace_back(body);
    } catch (...) {
        // The threads that did start run the tasks of those that did not.
        if (threads.empty()) {
            latch.count_down(static_cast<std::uint32_t>(count));
            throw;
        }
    }
    try {
        const InterruptSignalHandler::TokenBinding binding(&token);
        meanwhile();
    } catch (...) {
        token.cancel();
        // Also the forced unwinding of a thread the interpreter ends: the tasks must end first.
        if (!detail::wait_for(latch, threads, generation)) throw;
        detail::join_and_rethrow(threads);
    }
    if (detail::wait_for(latch, threads, generation))
        for (auto& thread : threads) thread.join();
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<Result>) {
        std::vector<Result> results;
        results.reserve(count);
        for (auto& slot : slots) results.push_back(std::move(*slot));
        return results;
    }
}

}  // namespace detail

// Runs task(i) for i = 0 ... count-1, each on a thread of its own, and returns their results in
// task order (nothing when the task returns void). The tasks work for the calling thread's call:
// they see its cancel token, through a token of the run's own. When tasks throw, the exception of
// the lowest task index is rethrown once all have ended, whatever order they were raised in, so a
// failing run reports the same error however the threads were scheduled.
//
// Under an address-space limit, fewer threads start when the space left cannot hold a stack and
// an allocator arena for each beside the room the caller keeps (MemoryLimit::KeepRoom), and each
// runs task after task; when not even one fits, the run is refused (std::length_error) before
// anything starts. A thread the system cannot start leaves its tasks to those that started; when
// none could, the thread library's std::system_error leaves.
//
// `meanwhile()` runs on the calling thread once every thread has started, before the tasks are
// waited for (progress polls), with the run's token as the thread's: cancel_current() there stops
// this run's tasks only. Should it throw, the tasks are cancelled and its exception leaves once
// they have ended.
template <typename Task, typename Meanwhile = void (*)()>
auto run(
    std::size_t count, Task const& task, Meanwhile const& meanwhile = [] {}) {
    return detail::run_on(MemoryLimit::threads_that_fit(count), count, task, meanwhile);
}

// As run, for tasks that draw random numbers: before any task starts, one seed per task is drawn
// in task order from the calling thread's RNG::rng, and each task reseeds its own thread's engine
// with its seed first thing. Seeded runs are thus reproducible for a given task count.
template <typename Task, typename Meanwhile = void (*)()>
auto run_seeded(
    std::size_t count, Task const& task, Meanwhile const& meanwhile = [] {}) {
    // Refused, if it is, before the caller's engine moves.
    const std::size_t threads = MemoryLimit::threads_that_fit(count);
    const auto seeds = RNG::draw_task_seeds(count);
    return detail::run_on(
        threads, count,
        [&task, &seeds](std::size_t i) {
            RNG::seed(seeds[i]);
            return task(i);
        },
        meanwhile);
}

}  // namespace Parallel
