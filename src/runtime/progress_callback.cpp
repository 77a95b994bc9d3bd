#include "runtime/progress_callback.h"

#include <thread>

#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"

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

namespace {

// The callable's answer, true to cancel. A Python callable polls before it runs, and a Ctrl-C
// pending then (from the run's set-up, or come since the last slice) is thrown there: the run
// must still return what is done, as it does for one met between two reports.
bool report(ProgressCallback::Function const& running, double progress) {
    try {
        return running(progress, "Sampling...");
    } catch (KeyboardInterruptException const&) {
        if (!Calls::Poll::cancelled()) throw;
        return true;
    }
}

}  // namespace

void ProgressCallback::report_while(std::function<bool()> const& active,
                                    std::function<double()> const& progress) const {
    using namespace std::chrono;
    const milliseconds wait = capped(interval);
    // In a child forked by the callable the run's tasks do not exist: nothing would end the
    // reports.
    const std::uint32_t generation = Calls::fork_generation();
    const Function running = callback;
    // The first answer cancels nothing; an interruption met in it ends the reports at the first
    // poll below.
    (void)report(running, 0.0);
    while (active() && Calls::fork_generation() == generation) {
        // Slept in short slices, so that a run ending early is not held for a whole interval;
        // polled between them, so that a handler of the owner's runs here, on the calling thread.
        const auto wake = steady_clock::now() + wait;
        for (auto now = steady_clock::now(); now < wake; now = steady_clock::now()) {
            if (Calls::Poll::requested() || !active()) return;
            std::this_thread::sleep_for(
                std::min<steady_clock::duration>(Calls::wait_slice, wake - now));
        }
        if (Calls::Poll::requested()) return;
        if (report(running, progress())) {
            Calls::cancel_current();
            return;
        }
    }
}
