#include "runtime/progress_callback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "test_support.h"

namespace {

struct ProgressRecorder {
    std::vector<std::pair<double, std::string>> calls;
    bool cancel = false;
    ProgressCallback::Function function() {
        return [this](double p, const std::string& text) {
            calls.emplace_back(p, text);
            return cancel;
        };
    }
};

void expect_cancel(ProgressCallback& cb, double progress) {
    try {
        cb(progress, "x");
        ADD_FAILURE() << "no exception";
    } catch (const KeyboardInterruptException& e) {
        EXPECT_STREQ(e.what(), "Cancel requested.");
    }
}

}  // namespace

// A sleep may last longer than asked, never shorter: the reports that must not come are checked
// against an interval no stall of a loaded machine reaches.
TEST(ProgressCallback, ThrottlesToInterval) {
    ProgressRecorder rec;
    ProgressCallback cb(rec.function(), 60'000);
    cb(0.1, "a");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cb(0.2, "b");
    EXPECT_TRUE(rec.calls.empty());
    cb.interval = 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cb(0.3, "c");
    cb.interval = 60'000;
    cb(0.4, "d");
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], std::make_pair(0.3, std::string("c")));
}

// Throttled on the steady clock, as the reports of a threaded run are: the wall clock set back
// an hour would silence the reports for that hour, set forward let every call through.
TEST(ProgressCallback, ThrottlesOnASteadyClock) {
    EXPECT_TRUE(decltype(ProgressCallback::last_call)::clock::is_steady);
}

TEST(ProgressCallback, MapsNestedSubTasks) {
    ProgressRecorder rec;
    ProgressCallback cb(rec.function());
    cb.interval = 0;
    {
        auto outer = cb.sub_task(0.5, 1);
        cb(0.5, "outer");
        {
            auto inner = cb.sub_task(0, 0.5);
            cb(0.5, "inner");
        }
        cb(0, "after inner");
    }
    cb(0.25, "top");
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_DOUBLE_EQ(rec.calls[0].first, 0.75);
    EXPECT_DOUBLE_EQ(rec.calls[1].first, 0.625);
    EXPECT_DOUBLE_EQ(rec.calls[2].first, 0.5);
    EXPECT_DOUBLE_EQ(rec.calls[3].first, 0.25);
    EXPECT_EQ(rec.calls[1].second, "inner");
}

// A callable that replaces or clears the stored one (a Python callable setting the simulator's
// progress_callback) must not free the closure it runs in: the address sanitizer reports a read
// of the captured text below after its free.
TEST(ProgressCallback, ACallableMayClearItselfWhileItRuns) {
    ProgressCallback cb(nullptr);
    cb.interval = 0;
    std::string seen;
    cb.callback = [&cb, &seen, text = std::string(64, 'x')](double, const std::string&) {
        cb.callback = nullptr;
        seen = text;
        return text.size() != 64;
    };
    cb(0.5, "x");
    EXPECT_EQ(seen, std::string(64, 'x'));
    EXPECT_FALSE(cb.callback);
}

TEST(ProgressCallback, CancelsWhenCallableSaysSo) {
    ProgressRecorder rec;
    rec.cancel = true;
    ProgressCallback cb(rec.function());
    cb.interval = 0;
    expect_cancel(cb, 0.5);
    EXPECT_EQ(rec.calls.size(), 1u);
}

// A Ctrl-C is answered with its own message: "Cancel requested." is a callable's answer.
TEST(ProgressCallback, PendingInterruptCancelsEvenWithoutCallable) {
    ProgressCallback cb(nullptr);
    cb(0.5, "nothing happens");
    Calls::CallScope call(true);
    InterruptSignalHandler::interrupted = true;
    test_support::expect_throw_message<KeyboardInterruptException>([&] { cb(0.5, "x"); },
                                                                   "Process interrupted by user.");
    InterruptSignalHandler::interrupted = false;
}

// The interval is a count any owner may set: beyond a day it waits a day, below 0 not at all,
// and no count overflows the clock arithmetic (a huge one would wrap and call every time).
TEST(ProgressCallback, IntervalsAreCappedToADayAndNeverWrap) {
    using std::chrono::milliseconds;
    EXPECT_EQ(ProgressCallback::capped(-5), milliseconds(0));
    EXPECT_EQ(ProgressCallback::capped(1500), milliseconds(1500));
    EXPECT_EQ(ProgressCallback::capped(std::numeric_limits<std::int64_t>::max()),
              milliseconds(86'400'000));
    for (std::int64_t huge :
         {std::int64_t{9'300'000'000'000}, std::int64_t{9'200'000'000'000'000'000}}) {
        ProgressRecorder rec;
        ProgressCallback cb(rec.function(), huge);
        for (int i = 0; i < 32; ++i) cb(0.5, "x");
        EXPECT_TRUE(rec.calls.empty()) << huge;
    }
    ProgressRecorder rec;
    ProgressCallback every(rec.function(), -1);
    every(0.5, "x");
    every(0.6, "y");
    EXPECT_EQ(rec.calls.size(), 2u);
}

namespace {

using Reports = std::vector<std::pair<double, std::string>>;

ProgressCallback recording(Reports& calls, std::size_t cancel_at, std::int64_t interval_ms) {
    return ProgressCallback(
        [&calls, cancel_at](double p, std::string const& text) {
            calls.emplace_back(p, text);
            return calls.size() == cancel_at;
        },
        interval_ms);
}

}  // namespace

// The answer to the first report (at 0) cancels nothing: a callable that answers true only there
// sees the run through.
TEST(ProgressCallbackReports, ReportUntilTheRunEnds) {
    for (std::size_t cancel_at : {0, 1}) {
        Reports calls;
        int polls = 0;
        Calls::CallScope call;
        recording(calls, cancel_at, 1)
            .report_while([&] { return polls < 3; }, [&] { return ++polls / 4.0; });
        EXPECT_EQ(calls, (Reports{{0.0, "Sampling..."},
                                  {0.25, "Sampling..."},
                                  {0.5, "Sampling..."},
                                  {0.75, "Sampling..."}}))
            << "cancel at " << cancel_at;
        EXPECT_FALSE(Calls::Poll::requested()) << "cancel at " << cancel_at;
    }
}

TEST(ProgressCallbackReports, ACancelCancelsTheCallOnlyAndEndsTheReports) {
    Reports calls;
    Calls::CallScope call;
    recording(calls, 2, 1).report_while([] { return true; }, [] { return 0.5; });
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(Calls::Poll::requested());
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

TEST(ProgressCallbackReports, APendingInterruptEndsTheReportsWithoutACall) {
    Reports calls;
    Calls::CallScope call(true);
    InterruptSignalHandler::interrupted = true;
    recording(calls, 0, 1).report_while([] { return true; }, [] { return 0.5; });
    InterruptSignalHandler::interrupted = false;
    EXPECT_EQ(calls, (Reports{{0.0, "Sampling..."}}));
}

// A Python callable polls before it runs: a Ctrl-C its poll meets, at the first report (come
// during the run's set-up) or at a later one (come after the slices' last poll), is the call's,
// and ends the reports as one met between them does instead of leaving as an exception that would
// lose the run. The second report's poll is the third check: the loop polls once before it.
TEST(ProgressCallbackReports, ACtrlCTheCallablesOwnPollMeetsEndsTheReports) {
    for (int check : {1, 3}) {
        Reports calls;
        Calls::CallScope call;
        const test_support::InterruptAtCheck ctrl_c(check);
        const ProgressCallback polling(
            [&](double p, std::string const& text) {
                Calls::Poll::now();
                calls.emplace_back(p, text);
                return false;
            },
            0);
        EXPECT_NO_THROW(polling.report_while([] { return true; }, [] { return 0.5; }));
        EXPECT_EQ(calls.size(), check == 1 ? 0u : 1u);
        EXPECT_TRUE(Calls::Poll::requested());
    }
}

// A finished run is noticed within a slice, not at the end of a long interval, and gets no report
// of its own after the start (its owner reports the end); nor does an interval of years overflow
// the wake-up time.
TEST(ProgressCallbackReports, ARunEndingEarlyIsNotHeldForTheInterval) {
    for (std::int64_t interval : {std::int64_t{60'000}, std::numeric_limits<std::int64_t>::max()}) {
        Reports calls;
        std::atomic<bool> running = true;
        const auto start = std::chrono::steady_clock::now();
        recording(calls, 0, interval)
            .report_while(
                [&] {
                    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50))
                        running = false;
                    return running.load();
                },
                [] { return 1.0; });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(calls, (Reports{{0.0, "Sampling..."}}));
    }
}
