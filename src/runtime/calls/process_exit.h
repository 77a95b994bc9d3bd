#pragma once

#include <atomic>
#include <chrono>

// Once the interpreter has finished, calls still running on daemon threads are cancelled and exit
// waits a moment for their threads to leave native code: the statics they read go next.
namespace ProcessExit {

// Set once the interpreter has finished; every poll then reports its call as interrupted.
extern std::atomic<bool> exiting;

inline bool is_exiting() {
    return exiting.load(std::memory_order_relaxed);
}

// Held while a thread runs native code that exit must wait for; entered once exiting, throws
// KeyboardInterruptException.
class Busy {
  public:
    Busy();
    ~Busy();
    Busy(Busy const&) = delete;
    Busy& operator=(Busy const&) = delete;
};

// Sets `exiting` and waits until no thread is Busy, for `patience` at most.
bool stop_and_wait(std::chrono::milliseconds patience);

}  // namespace ProcessExit
