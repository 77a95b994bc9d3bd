#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "runtime/calls/cancel.h"
#include "runtime/memory_limit.h"
#include "runtime/rng.h"

// The library's one way of spreading a call over threads: a new thread per task (no pool), every
// task waited for before the call returns or throws, so that what they read stays.
namespace Parallel {

// std::thread::hardware_concurrency() as first read in the process, 0 (unknown) counted as 1.
std::size_t hardware_threads();

namespace detail {

// On a futex rather than a mutex: a forked child, where the tasks do not exist, can tell and leave
// instead of waiting for ever.
class Latch {
  public:
    explicit Latch(std::size_t count)
        : left_(static_cast<std::uint32_t>(count)), generation_(Calls::fork_generation()) {}
    void count_down();
    // Waits Calls::wait_slice at most; whether every task has counted down.
    bool wait_slice();
    bool done() const { return left_.load() == 0; }
    bool forked() const { return Calls::fork_generation() != generation_; }

  private:
    std::atomic<std::uint32_t> left_;
    std::uint32_t generation_;
};

// Where a run's task threads start. A new thread starts on the CPU of the thread that made it, and
// a call of some tens of milliseconds can end before the scheduler moves it: two computing threads
// then share one CPU for the whole call. So each task thread is created on a CPU of the caller's
// allowed set that no other thread of the run was given, those after the caller's in turn, and its
// creator then allows it the whole set again: it is queued on its own CPU, runs there at once if
// that CPU is free, and the load balancer may still take it to one that frees up first if not (a
// thread left pinned until it ran itself waited out another process's slice there). The first
// thread takes the caller's own CPU when the caller only waits for the tasks, else the CPU after
// the others' (the caller's when they fill the set); alone beside a waiting caller, it starts where
// it would have. Where the set has one CPU, or the system refuses, the threads start where they
// would have.
class Placement {
  public:
    // The calling thread's allowed set and CPU.
    static Placement of_caller(std::size_t threads, bool caller_waits, std::size_t stack = 0);
    // `caller` may be outside the set (or -1, unknown); `stack` is the threads' stack size in
    // bytes, 0 for the system's.
    Placement(cpu_set_t const& allowed, int caller, std::size_t threads, bool caller_waits,
              std::size_t stack = 0);
    // The CPU task thread i starts on, -1 where none is chosen.
    int cpu(std::size_t i) const;
    // Starts thread i, running routine(argument), on cpu(i) alone if it can (`placed`, set before
    // the thread runs, says the CPU, else -1), else where the system puts it. The error of
    // pthread_create where no thread started.
    int start(std::size_t i, void* (*routine)(void*), void* argument, int& placed,
              pthread_t& thread) const;
    // Allows a thread that start placed the whole set again. The thread must not have ended: the
    // set of an ended thread that is not yet joined goes to the calling thread instead.
    void widen(pthread_t thread) const;

  private:
    cpu_set_t allowed_;
    std::size_t threads_;
    bool caller_waits_;
    std::size_t stack_;
    std::vector<int> order_;
};

// The stack of a run's task threads. glibc keeps 40 MiB of ended threads' stacks for those it
// starts next; at the system's 8 MiB a run of eight threads overflows that store, and each run
// maps its stacks anew and unmaps them when it joins: 130-200 us a run on eight threads, against
// 30-60 us with stacks kept. The tasks keep large scratch on the heap.
inline constexpr std::size_t task_stack_bytes = std::size_t{1} << 20;

// The CPU this task thread was created on when Placement chose it, -1 where it did not.
extern thread_local int placed_cpu;

// Tests only: called by a thread's creator between its placed start and its widening.
extern void (*before_widen)();

// Tests only: the threads that started for the run of the calling task thread, 0 on any other
// thread; a hook that holds a task until the others run needs one per task.
std::size_t threads_of_run();

// A run's task threads, started in a tree: the caller starts a few, and each of those starts a
// few more before it takes tasks, so that the last of T starts after some log2 T starts, not T.
// A start costs 25-40 us where the CPUs sleep (a virtual machine's wake their host's), which on
// eight threads took a quarter of a millisecond before the last ran. A thread whose tasks are done
// ends only once its creator has widened it: widening an ended thread would set its creator's own
// set back to the one the run began with, undoing whatever changed it meanwhile.
class Threads {
  public:
    Threads(Placement const& placement, std::size_t count);
    Threads(Threads const&) = delete;
    Threads& operator=(Threads const&) = delete;

    // Starts every thread, each running body(body_data) once it has started its own: the caller's
    // share of the tree. The error of the first start that failed where the caller started none
    // (no thread runs then), else 0.
    int start(void const* body_data, void (*body)(void const*));
    // Waits until every thread is started or given up, then joins those that started.
    void join();
    // Tests only: waits until every thread is started or given up; those that started.
    std::size_t started();
    // In a child forked meanwhile, where the threads do not exist: orders the freeing of their
    // slots after the starts they settled before the fork, and never frees the words a thread
    // may have been holding on when the fork came.
    void abandon();

  private:
    // What a started thread reads: the thread owns it, as it would a std::thread's state, so that
    // a child forked meanwhile, where the thread does not exist, frees nothing it read.
    struct Start {
        Threads* threads;
        // The threads it starts before its tasks.
        std::size_t first, last;
        int placed;
        // Its own word in released_: once its tasks are done, a thread reads nothing of the run's
        // but this, which a child forked meanwhile never frees.
        std::atomic<std::uint32_t>* held;
    };
    static void* run(void* start);
    // Starts threads [first, last) and has them start the rest; the number started directly.
    std::size_t start_range(std::size_t first, std::size_t last, int& error);
    // Threads [first, last) settled, started or not.
    void settle(std::size_t first, std::size_t last);
    // Until every thread is settled.
    void wait_settled();
    // Lets thread i end, and waits until its creator lets it.
    void release(std::size_t i);
    static void hold(std::atomic<std::uint32_t>& held);

    Placement const& placement_;
    std::size_t count_;
    std::vector<pthread_t> threads_;
    std::unique_ptr<bool[]> started_;
    // Per thread: 0 held, 1 released, 2 held and waiting.
    std::unique_ptr<std::atomic<std::uint32_t>[]> released_;
    void const* body_data_ = nullptr;
    void (*body_)(void const*) = nullptr;
    std::atomic<std::uint32_t> settled_{0};
};

// Waits for the tasks, polling the calling thread's call between slices, then joins their threads.
// In a child forked meanwhile, throws std::runtime_error unless every task had ended before.
void join(Latch& latch, Threads& threads, Calls::CancelToken& tasks);

// A run's meanwhile when none is given: the calling thread only waits for the tasks.
struct NoMeanwhile {
    void operator()() const {}
};

template <typename Poll>
struct Waiting {
    Poll poll;
    void operator()() const { poll(); }
};

// Whether a run's caller, running `Meanwhile`, only waits for the tasks.
template <typename Meanwhile>
inline constexpr bool only_waits = false;
template <>
inline constexpr bool only_waits<NoMeanwhile> = true;
template <typename Poll>
inline constexpr bool only_waits<Waiting<Poll>> = true;

// Runs the `count` tasks on `threads_wanted` threads, while the calling thread runs wait(latch)
// with the run's token as its own: work of its own (a share of the tasks' work, progress polls)
// unless `caller_waits`, where wait only waits for the latch.
template <typename Task, typename Wait>
auto run_on(std::size_t threads_wanted, std::size_t count, Task const& task, Wait const& wait,
            bool caller_waits, std::size_t stack = task_stack_bytes) {
    using Result = std::invoke_result_t<Task const&, std::size_t>;
    using Slot = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    Calls::CancelToken token(Calls::current_token());
    std::vector<Slot> slots(count);
    std::vector<std::exception_ptr> errors(count);
    Latch latch(count);
    const auto start = MemoryLimit::run_start();
    // Until the threads are joined: a thread that has no arena asks for one at each allocation.
    const MemoryLimit::ArenaFence fence(threads_wanted);
    // Each thread takes the next task not yet taken: the threads that started run every task.
    std::atomic<std::size_t> next{0};
    const auto body = [&] {
        const Calls::TokenBinding binding(&token);
        const MemoryLimit::CallStart call_start(start);
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                // Exit waits for the task before it destroys the statics it reads.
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
    const Placement placement = Placement::of_caller(threads_wanted, caller_waits, stack);
    Threads threads(placement, threads_wanted);
    // The threads that did start run the tasks of those that did not.
    const int error =
        threads.start(&body, [](void const* b) { (*static_cast<decltype(body) const*>(b))(); });
    if (error != 0) throw std::system_error(error, std::generic_category());
    try {
        const Calls::TokenBinding binding(&token);
        wait(latch);
    } catch (...) {
        token.cancel();
        // Also the forced unwinding of a thread the interpreter ends: the tasks must end first.
        join(latch, threads, token);
        throw;
    }
    join(latch, threads, token);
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

// A run's meanwhile that does no work of its own, as progress polls that sleep between reports:
// the run's first thread may start on the calling thread's CPU, where a meanwhile that takes a
// share of the work keeps it for itself.
template <typename Poll>
detail::Waiting<Poll> waiting(Poll const& poll) {
    return {poll};
}

// Runs task(i) for i = 0 ... count-1, each on a thread of its own (fewer, each running task after
// task, when the address space left holds fewer), and returns their results in task order. The
// lowest failing task's exception is rethrown once all have ended, so that a failing run reports
// the same error however the threads ran. `meanwhile()` (progress polls, or a share of the work)
// runs on the calling thread with the run's token: cancel_current() there stops this run only;
// should it throw, the tasks are cancelled and its exception leaves once they have ended.
template <typename Task, typename Meanwhile = detail::NoMeanwhile>
auto run(std::size_t count, Task const& task, Meanwhile const& meanwhile = {}) {
    return detail::run_on(
        MemoryLimit::threads_that_fit(count), count, task, [&](detail::Latch&) { meanwhile(); },
        detail::only_waits<Meanwhile>);
}

// Runs task() on a thread of its own with the calling thread's random engine, while the calling
// thread waits in slices of Calls::wait_slice at most and calls between() (signal checks) after
// each. The result is returned by value: a task that returns bool gets a vector<bool> of results,
// whose element proxy would outlive the vector.
template <typename Task, typename Between>
std::decay_t<std::invoke_result_t<Task const&>> run_aside(Task const& task,
                                                          Between const& between) {
    std::mt19937* const callers_engine = &RNG::rng;
    const auto on_callers_engine = [&](std::size_t) {
        RNG::rng = *callers_engine;
        const struct GiveBack {
            std::mt19937* engine;
            ~GiveBack() { *engine = RNG::rng; }
        } give_back{callers_engine};
        return task();
    };
    return std::move(detail::run_on(
        MemoryLimit::threads_that_fit(1), 1, on_callers_engine,
        [&](detail::Latch& latch) {
            while (!latch.wait_slice() && !latch.forked()) between();
        },
        true, 0)[0]);
}

// As run, for tasks that draw random numbers: each task's engine is reseeded from the calling
// thread's, in task order, so that seeded runs are reproducible for a given task count.
template <typename Task, typename Meanwhile = detail::NoMeanwhile>
auto run_seeded(std::size_t count, Task const& task, Meanwhile const& meanwhile = {}) {
    // Refused, if it is, before the caller's engine moves.
    const std::size_t threads = MemoryLimit::threads_that_fit(count);
    const auto seeds = RNG::draw_task_seeds(count);
    return detail::run_on(
        threads, count,
        [&task, &seeds](std::size_t i) {
            RNG::seed(seeds[i]);
            return task(i);
        },
        [&](detail::Latch&) { meanwhile(); }, detail::only_waits<Meanwhile>);
}

}  // namespace Parallel
