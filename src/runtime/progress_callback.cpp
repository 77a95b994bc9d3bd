#include "runtime/progress_callback.h"

#include <algorithm>
#include <thread>

#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"

ProgressCallback::SubTaskScopeGuard::SubTaskScopeGuard(ProgressCallback* owner, double start,
                                                       double end)
    : owner_(owner) {
    owner_->starts.push_back(start);
    owner_->ends.push_back(end);
}

ProgressCallback::SubTaskScopeGuard::~SubTaskScopeGuard() {
    owner_->starts.pop_back();
    owner_->ends.pop_back();
}

ProgressCallback::ProgressCallback(const Function& callback_, std::int64_t interval_ms)
    : callback(callback_), interval(interval_ms), last_call(std::chrono::steady_clock::now()) {}

ProgressCallback::SubTaskScopeGuard ProgressCallback::sub_task(double start, double end) {
    return SubTaskScopeGuard(this, start, end);
}

std::chrono::milliseconds ProgressCallback::capped(std::int64_t interval_ms) {
    constexpr std::int64_t day = 86'400'000;
    return std::chrono::milliseconds(std::clamp<std::int64_t>(interval_ms, 0, day));
}

void ProgressCallback::operator()(double progress, const std::string& text) {
    // A Ctrl-C the call met is answered as such; "Cancel requested." is a callable's answer.
    Calls::Poll::now();
    if (!callback) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_call < capped(interval)) return;
    last_call = now;
    for (std::size_t i = starts.size(); i-- > 0;)
        progress = progress * ends[i] + (1 - progress) * starts[i];
    // Called through a copy: the callable may replace or clear `callback` while it runs.
    const Function running = callback;
    if (running(progress, text)) throw KeyboardInterruptException("Cancel requested.");
}

void ProgressCallback::report_while(std::function<bool()> const& active,
                                    std::function<double()> const& progress) const {
    using namespace std::chrono;
    // Slept in short slices, so that a run ending early is not held for a whole interval.
    constexpr milliseconds slice(10);
    const milliseconds wait = capped(interval);
    // In a child forked by the callable the run's tasks do not exist: nothing would end the
    // reports.
    const std::uint32_t generation = Calls::fork_generation();
    const Function running = callback;
    running(0.0, "Sampling...");
    while (active() && Calls::fork_generation() == generation) {
        const auto wake = steady_clock::now() + wait;
        // Polled between slices: a handler of the owner's runs here, on the calling thread.
        for (auto now = steady_clock::now(); now < wake && !Calls::Poll::requested();
             now = steady_clock::now()) {
            if (!active()) return;
            std::this_thread::sleep_for(std::min<steady_clock::duration>(slice, wake - now));
        }
        if (Calls::Poll::requested()) return;
        if (running(progress(), "Sampling...")) {
            Calls::cancel_current();
            return;
        }
    }
}
