#include "python/calls/busy_objects.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "runtime/calls/cancel.h"

namespace Python::busy {

namespace {

namespace py = pybind11;

// Short enough for Ctrl-C to end a wait at once, long enough to cost nothing.
constexpr std::chrono::milliseconds wait_slice(20);

// Above zero while the thread runs Python code in the middle of its calls (PythonCode); read by
// threads that would wait for what it holds.
thread_local std::atomic<int> in_python{0};

struct Entry {
    std::thread::id owner;
    char const* call;
    std::atomic<int> const* owner_in_python;
};

// A thread waiting for objects, on its own stack from its first wait until it has them or gives
// up. Its fields change under the registry's mutex only.
struct Waiter {
    std::thread::id thread;
    char const* call = nullptr;
    std::atomic<int> const* in_python = nullptr;
    std::array<void const*, Hold::max_uses> objects{};
    std::size_t count = 0;
    // The thread holding one of the objects; none once they are free.
    std::optional<std::thread::id> blocked_by;
    // Inside the wait on the condition variable, where a releasing thread may hand it the objects.
    bool asleep = false;
    // The objects are its: a thread handed them waits for no one, though it has not woken yet.
    bool handed = false;
};

// Never destroyed: daemon threads may still leave their calls while the interpreter exits.
struct Registry {
    // Pointers, so that a forked child can start from fresh ones whatever state the parent's
    // other threads left them in.
    std::mutex* mutex = new std::mutex;
    std::condition_variable* freed = new std::condition_variable;
    std::unordered_map<void const*, Entry> held;
    // In the order they started waiting, so that freed objects go to the longest waiting first.
    // Followed from thread to thread to refuse a wait that closes a cycle.
    std::vector<Waiter*> waiters;
};

Registry& registry();

void before_fork() {
    registry().mutex->lock();
}

void after_fork_in_parent() {
    registry().mutex->unlock();
}

// Only the forking thread lives on in the child: the other threads' calls are gone.
void after_fork_in_child() {
    Registry& r = registry();
    r.mutex = new std::mutex;
    r.freed = new std::condition_variable;
    const auto self = std::this_thread::get_id();
    std::erase_if(r.held, [&](auto const& entry) { return entry.second.owner != self; });
    r.waiters.clear();
}

Registry& registry() {
    static Registry* const instance = [] {
        auto* r = new Registry;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return r;
    }();
    return *instance;
}

// The Python name of the class bound to `type` (with the interpreter lock held).
std::string python_name(std::type_info const& type) {
    if (auto const* info = py::detail::get_type_info(type))
        return py::handle(reinterpret_cast<PyObject*>(info->type))
            .attr("__name__")
            .cast<std::string>();
    return "an object";
}

// The thread of another call holding one of `w`'s objects, if any.
std::optional<std::thread::id> holder(Registry const& r, Waiter const& w) {
    for (std::size_t k = 0; k < w.count; ++k)
        if (auto it = r.held.find(w.objects[k]); it != r.held.end()) return it->second.owner;
    return std::nullopt;
}

// Marks `w`'s objects as its own, all or none.
void take(Registry& r, Waiter const& w) {
    std::size_t k = 0;
    try {
        for (; k < w.count; ++k) r.held.emplace(w.objects[k], Entry{w.thread, w.call, w.in_python});
    } catch (...) {
        while (k-- > 0) r.held.erase(w.objects[k]);
        throw;
    }
}

// The innermost wait of `thread` (a signal handler run between two slices of a wait may wait
// again), or nullptr.
Waiter const* waiter_of(Registry const& r, std::thread::id thread) {
    for (auto it = r.waiters.rbegin(); it != r.waiters.rend(); ++it)
        if ((*it)->thread == thread) return *it;
    return nullptr;
}

// After objects were freed: each sleeping waiter whose objects are all free is handed them, the
// longest waiting first, and every other waiter is pointed at the thread now in its way. A
// waiter left listed as waiting for the thread that freed its objects made that thread's next
// call see a cycle through it before the waiter had even woken.
void hand_over(Registry& r) noexcept {
    for (Waiter* w : r.waiters) {
        if (w->handed) continue;
        w->blocked_by = holder(r, *w);
        if (w->blocked_by == w->thread) w->blocked_by.reset();
        if (w->blocked_by || !w->asleep) continue;
        try {
            take(r, *w);
            w->handed = true;
        } catch (...) {
            // Nothing was marked: the waiter takes its objects itself when it wakes.
        }
    }
}

}  // namespace

Hold::Hold(char const* call, std::initializer_list<Use> uses) {
    if (uses.size() > max_uses) throw std::logic_error("A bound call holds too many objects");
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    Waiter me;
    me.thread = self;
    me.call = call;
    me.in_python = &in_python;
    for (auto const& use : uses) me.objects[me.count++] = use.object;
    // Declared before the lock, so that it leaves the list after the lock is released.
    struct Listing {
        Registry& r;
        Waiter& me;
        bool listed = false;
        ~Listing() {
            if (!listed) return;
            const std::lock_guard guard(*r.mutex);
            std::erase(r.waiters, &me);
        }
    } listing{r, me};
    const auto taken = [&] {
        if (listing.listed) std::erase(r.waiters, &me);
        listing.listed = false;
        for (std::size_t k = 0; k < me.count; ++k) objects_[k] = me.objects[k];
        count_ = me.count;
    };

    std::unique_lock lock(*r.mutex);
    // Its own, or one whose holder runs Python code, which may be waiting for this thread.
    const auto refuse_reentry = [&] {
        for (auto const& use : uses) {
            auto it = r.held.find(use.object);
            if (it == r.held.end() ||
                (it->second.owner != self && it->second.owner_in_python->load() == 0))
                continue;
            const std::string running = it->second.call;
            lock.unlock();
            throw std::runtime_error(fmt::format("reentrant call inside {}: {} is in progress",
                                                 python_name(*use.type), running));
        }
    };
    refuse_reentry();
    for (auto owner = holder(r, me); owner; owner = holder(r, me)) {
        // Each waiting thread waits for one other: follow the chain from the owner.
        auto thread = *owner;
        for (std::size_t steps = 0; thread != self && steps <= r.waiters.size(); ++steps) {
            Waiter const* next = waiter_of(r, thread);
            if (next == nullptr || !next->blocked_by) break;
            thread = *next->blocked_by;
        }
        if (thread == self) {
            lock.unlock();
            throw std::runtime_error(
                fmt::format("{} would wait forever for an object in use by a thread that waits "
                            "for this one",
                            call));
        }
        me.blocked_by = owner;
        if (!listing.listed) {
            r.waiters.push_back(&me);
            listing.listed = true;
        }
        lock.unlock();
        bool done = false;
        std::exception_ptr failure;
        // The interpreter lock is taken back outside any destructor, so that the unwind ending
        // a daemon thread at exit passes through (python/calls/interpreter_exit.h).
        PyThreadState* const saved = PyEval_SaveThread();
        try {
            // Unlocked before the interpreter lock is taken back: a thread holding that lock
            // may be on its way to this mutex.
            std::unique_lock slice(*r.mutex);
            struct Asleep {
                Waiter& me;
                explicit Asleep(Waiter& w) : me(w) { me.asleep = true; }
                ~Asleep() { me.asleep = false; }
            };
            {
                const Asleep asleep(me);
                r.freed->wait_for(slice, wait_slice, [&] { return me.handed || !holder(r, me); });
            }
            if (!me.handed && !holder(r, me)) {
                take(r, me);
                me.handed = true;
            }
            if (me.handed) {
                taken();
                done = true;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        PyEval_RestoreThread(saved);
        if (failure) std::rethrow_exception(failure);
        if (done) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        Calls::Poll::now();
        lock.lock();
        refuse_reentry();
    }
    take(r, me);
    taken();
}

Hold::~Hold() {
    Registry& r = registry();
    {
        const std::lock_guard lock(*r.mutex);
        for (std::size_t k = 0; k < count_; ++k) r.held.erase(objects_[k]);
        hand_over(r);
    }
    r.freed->notify_all();
}

std::atomic<bool> handler_window{false};

namespace {

// Changed with the interpreter lock held, as the calls open and close.
thread_local InUse const* innermost = nullptr;
// The main thread's calls while a handler window is open, read by any thread holding the lock.
InUse const* interrupted_calls = nullptr;

}  // namespace

InUse::InUse(char const* call, Use const* uses, std::size_t count)
    : call_(call), uses_(uses), count_(count), outer_(innermost) {
    innermost = this;
}

InUse::~InUse() {
    innermost = outer_;
}

PythonCode::PythonCode(bool opens_window)
    : previous_calls_(interrupted_calls),
      window_(opens_window),
      previous_open_(opens_window && handler_window.load(std::memory_order_relaxed)) {
    // Written by this thread alone: no read-modify-write on the path every poll takes.
    in_python.store(in_python.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!window_) return;
    interrupted_calls = innermost;
    handler_window.store(true, std::memory_order_relaxed);
}

PythonCode::~PythonCode() {
    in_python.store(in_python.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (!window_) return;
    interrupted_calls = previous_calls_;
    handler_window.store(previous_open_, std::memory_order_relaxed);
}

void refuse_in_use(Use const* uses, std::size_t count) {
    for (InUse const* call = interrupted_calls; call != nullptr; call = call->outer_)
        for (std::size_t k = 0; k < call->count_; ++k)
            for (std::size_t j = 0; j < count; ++j)
                if (uses[j].object == call->uses_[k].object)
                    throw std::runtime_error(
                        fmt::format("reentrant call inside {}: {} is in progress",
                                    python_name(*uses[j].type), call->call_));
}

}  // namespace Python::busy
