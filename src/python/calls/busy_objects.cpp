#include "python/calls/busy_objects.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "python/calls/without_gil.h"
#include "runtime/calls/cancel.h"

namespace Python::busy {

namespace {

namespace py = pybind11;

}  // namespace

// A call's objects, waited for, then held; changed under the registry's mutex only.
struct Claim {
    std::thread::id thread = std::this_thread::get_id();
    char const* call = nullptr;
    std::atomic<int> const* in_python = &this_thread().in_python;
    // The call's object, and the one it uses besides unless that one's address is null.
    std::array<Use, 2> uses{};
    // While it waits: the thread holding one of the objects, none once they are free.
    std::optional<std::thread::id> blocked_by;
    // Inside a slice, where a releasing thread may hand it the objects.
    bool asleep = false;
    // The objects are its: a claim handed them waits for no one, though its thread has not woken.
    bool holds = false;
};

namespace {

// Never destroyed: daemon threads may still leave their calls while the interpreter exits.
struct Registry {
    // Pointers, so that a forked child can start from fresh ones.
    std::mutex* mutex = new std::mutex;
    std::condition_variable* freed = new std::condition_variable;
    // In the order the calls started, so that freed objects go to the longest waiting first.
    std::vector<Claim*> claims;
};

Registry& registry();

// Only the forking thread lives on in the child: the other threads' calls are gone.
void after_fork_in_child() {
    Registry& r = registry();
    r.mutex = new std::mutex;
    r.freed = new std::condition_variable;
    const auto self = std::this_thread::get_id();
    std::erase_if(r.claims, [&](Claim const* c) { return c->thread != self; });
}

Registry& registry() {
    static Registry* const instance = [] {
        pthread_atfork([] { registry().mutex->lock(); }, [] { registry().mutex->unlock(); },
                       after_fork_in_child);
        return new Registry;
    }();
    return *instance;
}

// With the interpreter lock held, for the name of the object's Python class.
[[noreturn]] void refuse(std::type_info const& type, std::string const& call) {
    std::string name = "an object";
    if (auto const* info = py::detail::get_type_info(type))
        name = py::handle(reinterpret_cast<PyObject*>(info->type))
                   .attr("__name__")
                   .cast<std::string>();
    throw std::runtime_error(
        fmt::format("reentrant call inside {}: {} is in progress", name, call));
}

// The claim holding `use`'s object, if any.
Claim const* holding(Registry const& r, Use const& use) {
    if (use.object == nullptr) return nullptr;
    for (Claim const* c : r.claims)
        if (c->holds && (c->uses[0].object == use.object || c->uses[1].object == use.object))
            return c;
    return nullptr;
}

// The claim of another call holding one of `c`'s objects, if any.
Claim const* holder(Registry const& r, Claim const& c) {
    Claim const* other = holding(r, c.uses[0]);
    return other != nullptr ? other : holding(r, c.uses[1]);
}

// Whether waiting for `owner` closes a cycle back to `self`, following each waiting thread to
// the one it waits for (its innermost wait: a handler run between two slices may wait again).
bool closes_cycle(Registry const& r, std::thread::id owner, std::thread::id self) {
    for (std::size_t steps = 0; owner != self && steps <= r.claims.size(); ++steps) {
        auto it = std::find_if(r.claims.rbegin(), r.claims.rend(),
                               [&](Claim const* c) { return c->thread == owner && !c->holds; });
        if (it == r.claims.rend() || !(*it)->blocked_by) return false;
        owner = *(*it)->blocked_by;
    }
    return owner == self;
}

// After objects were freed: each sleeping waiter whose objects are all free is handed them, the
// longest waiting first, and every other is pointed at the thread now in its way (left pointing
// at the one that freed them, it made that thread's next call see a false cycle).
void hand_over(Registry& r) noexcept {
    for (Claim* c : r.claims) {
        if (c->holds) continue;
        Claim const* in_way = holder(r, *c);
        c->blocked_by.reset();
        if (in_way != nullptr && in_way->thread != c->thread) c->blocked_by = in_way->thread;
        if (in_way == nullptr && c->asleep) c->holds = true;
    }
}

}  // namespace

Hold::Hold(char const* call, Use self, Use held) : claim_(std::make_unique<Claim>()) {
    Claim& me = *claim_;
    me.call = call;
    me.uses = {self, held};
    Registry& r = registry();
    std::unique_lock lock(*r.mutex);
    r.claims.push_back(&me);
    try {
        for (;;) {
            for (Use const& use : me.uses) {
                Claim const* c = holding(r, use);
                if (c == nullptr || (c->thread != me.thread && c->in_python->load() == 0)) continue;
                const std::string running = c->call;
                lock.unlock();
                refuse(*use.type, running);
            }
            Claim const* in_way = holder(r, me);
            if (in_way == nullptr) break;
            if (closes_cycle(r, in_way->thread, me.thread)) {
                lock.unlock();
                throw std::runtime_error(
                    fmt::format("{} would wait forever for an object in use by "
                                "a thread that waits for this one",
                                call));
            }
            me.blocked_by = in_way->thread;
            lock.unlock();
            without_gil(
                [&] {
                    // Unlocked before the interpreter lock is taken back: a thread holding that
                    // lock may be on its way to this mutex.
                    std::unique_lock slice(*r.mutex);
                    me.asleep = true;
                    r.freed->wait_for(slice, Calls::wait_slice,
                                      [&] { return me.holds || !holder(r, me); });
                    me.asleep = false;
                    if (holder(r, me) == nullptr) me.holds = true;
                    return 0;
                },
                false);
            // Out of the slice, no thread hands it anything.
            if (me.holds) return;
            Calls::Poll::now();
            lock.lock();
        }
    } catch (...) {
        // Handed its objects only when the interpreter ends the thread as it wakes.
        if (!lock.owns_lock()) lock.lock();
        std::erase(r.claims, &me);
        hand_over(r);
        r.freed->notify_all();
        throw;
    }
    me.holds = true;
}

Hold::~Hold() {
    Registry& r = registry();
    {
        const std::lock_guard lock(*r.mutex);
        std::erase(r.claims, claim_.get());
        hand_over(r);
    }
    r.freed->notify_all();
}

std::atomic<bool> handler_window{false};

namespace {

// The main thread's calls while a handler window is open, read by any thread holding the lock.
InUse const* interrupted_calls = nullptr;

}  // namespace

PythonCode::PythonCode(ThreadCalls& thread, bool opens_window)
    : thread_(thread),
      previous_calls_(interrupted_calls),
      type_(thread.type),
      value_(thread.value),
      traceback_(thread.traceback),
      window_(opens_window),
      previous_open_(opens_window && handler_window.load(std::memory_order_relaxed)) {
    // Written by this thread alone: no read-modify-write on the path every poll takes.
    std::atomic<int>& in_python = thread.in_python;
    in_python.store(in_python.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    thread.type = thread.value = thread.traceback = nullptr;
    if (!window_) return;
    interrupted_calls = thread.innermost;
    handler_window.store(true, std::memory_order_relaxed);
}

PythonCode::~PythonCode() {
    std::atomic<int>& in_python = thread_.in_python;
    in_python.store(in_python.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // A call of the code's that returned without raising the Ctrl-C it met leaves it pending for
    // the interrupted call, unless that one has its own (the first error wins).
    if (type_ != nullptr) [[unlikely]] {
        // Not in the unwind that ends the thread at exit, which holds no lock.
        if (thread_.type != nullptr && PyGILState_Check() != 0) {
            Py_DECREF(thread_.type);
            Py_XDECREF(thread_.value);
            Py_XDECREF(thread_.traceback);
        }
        thread_.type = type_;
        thread_.value = value_;
        thread_.traceback = traceback_;
    }
    if (!window_) return;
    interrupted_calls = previous_calls_;
    handler_window.store(previous_open_, std::memory_order_relaxed);
}

void refuse_in_use(std::span<Use const> uses) {
    for (InUse const* call = interrupted_calls; call != nullptr; call = call->outer_)
        for (Use const& in_use : call->uses_)
            for (Use const& use : uses)
                if (use.object == in_use.object) refuse(*use.type, call->call_);
}

}  // namespace Python::busy
