#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Reports the progress of a long computation to a user callable, at most once per `interval`
// milliseconds, mapping nested sub-tasks onto the whole; a callable answering true, or a pending
// Ctrl-C, cancels the computation with KeyboardInterruptException.
class ProgressCallback {
  public:
    using Function = std::function<bool(double, const std::string&)>;

    explicit ProgressCallback(Function callback_, std::int64_t interval_ms = 1000)
        : callback(std::move(callback_)), interval(interval_ms) {}

    void operator()(double progress, const std::string& text);

    // A sub-task covering [start, end] of the innermost open range, closed with its guard.
    [[nodiscard]] auto sub_task(double start, double end) {
        starts.push_back(start);
        ends.push_back(end);
        auto close = [](ProgressCallback* owner) {
            owner->starts.pop_back();
            owner->ends.pop_back();
        };
        return std::unique_ptr<ProgressCallback, decltype(close)>(this, close);
    }

    // For a run whose tasks work on other threads: reports (0, "Sampling..."), then, while
    // `active()` holds, (progress(), "Sampling...") each interval, until the call is cancelled;
    // a callable answering true cancels it. A cancel the callable meets in a poll of its own ends
    // the reports without an exception, as one met between two reports does.
    void report_while(std::function<bool()> const& active,
                      std::function<double()> const& progress) const;

    // As a duration the clock arithmetic cannot overflow: none to a day.
    static std::chrono::milliseconds capped(std::int64_t interval_ms) {
        return std::chrono::milliseconds(std::clamp<std::int64_t>(interval_ms, 0, 86'400'000));
    }

    Function callback;
    std::int64_t interval = 1000;
    std::vector<double> starts;
    std::vector<double> ends;
    // Steady: a wall clock set back would silence the reports, set forward flood them.
    std::chrono::steady_clock::time_point last_call = std::chrono::steady_clock::now();
};
