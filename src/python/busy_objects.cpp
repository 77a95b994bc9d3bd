#include "python/busy_objects.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "runtime/interrupt_signal_handler.h"

namespace Python::busy {

namespace {

namespace py = pybind11;

// Short enough for Ctrl-C to end a wait at once, long enough to cost nothing.
constexpr std::chrono::milliseconds wait_slice(20);

struct Entry {
    std::thread::id owner;
    char const* call;
};

// Never destroyed: daemon threads may still leave their calls while the interpreter exits.
struct Registry {
    // Pointers, so that a forked child can start from fresh ones whatever state the parent's
    // other threads left them in.
    std::mutex* mutex = new std::mutex;
    std::condition_variable* freed = new std::condition_variable;
    std::unordered_map<void const*, Entry> held;
    // Which thread each waiting thread waits for, to refuse a wait that closes a cycle.
    std::unordered_map<std::thread::id, std::thread::id> waits_for;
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
    r.waits_for.clear();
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

}  // namespace

Hold::Hold(char const* call, std::initializer_list<Use> uses) {
    if (uses.size() > max_uses) throw std::logic_error("A bound call holds too many objects");
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    // The thread of another call holding one of the objects, if any.
    const auto blocker = [&]() -> std::optional<std::thread::id> {
        for (auto const& use : uses)
            if (auto it = r.held.find(use.object); it != r.held.end()) return it->second.owner;
        return std::nullopt;
    };
    const auto take = [&] {
        try {
            for (auto const& use : uses) {
                r.held.emplace(use.object, Entry{self, call});
                objects_[count_++] = use.object;
            }
        } catch (...) {
            for (std::size_t k = 0; k < count_; ++k) r.held.erase(objects_[k]);
            count_ = 0;
            throw;
        }
    };

    std::unique_lock lock(*r.mutex);
    // Kept from the first wait until the objects are taken or the call gives up.
    struct Waiting {
        Registry& r;
        std::thread::id self;
        ~Waiting() {
            const std::lock_guard guard(*r.mutex);
            r.waits_for.erase(self);
        }
    };
    std::optional<Waiting> waiting;
    for (auto const& use : uses) {
        auto it = r.held.find(use.object);
        if (it == r.held.end() || it->second.owner != self) continue;
        const std::string running = it->second.call;
        lock.unlock();
        throw std::runtime_error(fmt::format("reentrant call inside {}: {} is in progress",
                                             python_name(*use.type), running));
    }
    for (auto owner = blocker(); owner; owner = blocker()) {
        // Each waiting thread waits for one other: follow the chain from the owner.
        auto thread = *owner;
        for (std::size_t steps = 0; thread != self && steps <= r.waits_for.size(); ++steps) {
            auto next = r.waits_for.find(thread);
            if (next == r.waits_for.end()) break;
            thread = next->second;
        }
        if (thread == self) {
            lock.unlock();
            throw std::runtime_error(
                fmt::format("{} would wait forever for an object in use by a thread that waits "
                            "for this one",
                            call));
        }
        r.waits_for[self] = *owner;
        if (!waiting) waiting.emplace(r, self);
        lock.unlock();
        bool taken = false;
        std::exception_ptr failure;
        // The interpreter lock is taken back outside any destructor, so that the unwind ending
        // a daemon thread at exit passes through (python/interpreter_exit.h).
        PyThreadState* const saved = PyEval_SaveThread();
        try {
            // Unlocked before the interpreter lock is taken back: a thread holding that lock
            // may be on its way to this mutex.
            std::unique_lock slice(*r.mutex);
            taken = r.freed->wait_for(slice, wait_slice, [&] { return !blocker(); });
            if (taken) {
                take();
                // A holder waits for no one: left in the chain until the interpreter lock is
                // back, it showed the next caller a cycle through it.
                r.waits_for.erase(self);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        PyEval_RestoreThread(saved);
        if (failure) std::rethrow_exception(failure);
        if (taken) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        InterruptSignalHandler::Poll::now();
        lock.lock();
    }
    take();
    // Before `waiting` leaves the chain, which locks the mutex.
    lock.unlock();
}

Hold::~Hold() {
    Registry& r = registry();
    {
        const std::lock_guard lock(*r.mutex);
        for (std::size_t k = 0; k < count_; ++k) r.held.erase(objects_[k]);
    }
    r.freed->notify_all();
}

}  // namespace Python::busy
