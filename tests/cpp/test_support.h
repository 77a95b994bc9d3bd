#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/config.h"
#include "states/fock_state.h"

// Helpers shared by the C++ tests.
namespace test_support {

using Counts = std::vector<int>;

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

// Every count vector of m modes holding n photons, in descending lexicographic order: the
// reference for the natural order, built without FockState::increment.
inline std::vector<Counts> all_counts(int m, int n) {
    std::vector<Counts> states;
    if (m == 0) {
        if (n == 0) states.emplace_back();
        return states;
    }
    Counts counts(static_cast<std::size_t>(m), 0);
    std::function<void(int, int)> fill = [&](int mode, int left) {
        if (mode == m - 1) {
            counts[static_cast<std::size_t>(mode)] = left;
            states.push_back(counts);
            return;
        }
        for (int c = left; c >= 0; --c) {
            counts[static_cast<std::size_t>(mode)] = c;
            fill(mode + 1, left - c);
        }
    };
    fill(0, n);
    return states;
}

template <typename Exception>
void expect_throw_message(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// A named pair of values, built afresh for each run, and whether they are equal.
template <typename T>
struct EqualityCase {
    std::string name;
    std::function<T()> a, b;
    bool equal;
};

// Equality is symmetric, `!=` is its negation, and equal values hash alike where they hash: the
// maps keyed by them rely on it.
template <typename T>
void expect_equality(const T& a, const T& b, bool equal) {
    EXPECT_EQ(a == b, equal);
    EXPECT_EQ(b == a, equal);
    EXPECT_EQ(a != b, !equal);
    if constexpr (requires { a.hash(); }) {
        if (equal) {
            EXPECT_EQ(a.hash(), b.hash());
        }
    }
}

// Sets the configured thread count for the scope of a test.
class ThreadCount {
  public:
    explicit ThreadCount(std::uint32_t count) : saved_(config.snapshot().compute_max_thread_count) {
        config.update([&](Config& c) { c.compute_max_thread_count = count; });
    }
    ~ThreadCount() {
        config.update([&](Config& c) { c.compute_max_thread_count = saved_; });
    }

  private:
    std::uint32_t saved_;
};

// A Ctrl-C caught during a long call that counts the flag, as a program of the library's own sees
// it: for the scope of a test the flag is set; it is cleared at the end.
class CtrlC {
  public:
    CtrlC() { handleInterruptSignal(SIGINT); }
    ~CtrlC() { InterruptSignalHandler::interrupted = false; }

  private:
    Calls::CallScope scope_{true};
};

// A Ctrl-C that the k-th poll of the calling thread sees, as a raising Python signal handler is
// seen: for the walks that must be left whole wherever they are interrupted.
class InterruptAtCheck {
  public:
    explicit InterruptAtCheck(int k) {
        checks_left() = k;
        Calls::set_signal_check([] { return checks_left().fetch_sub(1) == 1; });
    }
    ~InterruptAtCheck() { Calls::set_signal_check(nullptr); }

  private:
    static std::atomic<int>& checks_left() {
        static std::atomic<int> left{0};
        return left;
    }
};

// Runs `edit` on a fresh copy of `original` with a Ctrl-C seen at its first poll, then at its
// second, and so on, until a run ends by itself; `interrupted(copy, k)` looks at the copy a Ctrl-C
// at poll k left (an edit that is all or none leaves it as `original`). Returns what the run that
// ended by itself made, and how many runs were interrupted.
template <typename T, typename Edit, typename Check>
std::pair<T, int> interrupt_at_each_poll(T const& original, Edit edit, Check interrupted) {
    for (int k = 1;; ++k) {
        T copy = original;
        bool stopped = false;
        {
            Calls::CallScope call;
            const InterruptAtCheck at(k);
            try {
                edit(copy);
            } catch (KeyboardInterruptException const&) {
                stopped = true;
            }
        }
        if (!stopped) return {std::move(copy), k - 1};
        interrupted(copy, k);
        if (::testing::Test::HasFatalFailure()) return {std::move(copy), k};
    }
}

// Captures what is logged on one channel ("General", "Resources", "User"), then puts the
// previous logger back. A level, when given, replaces the logger's default one.
class ChannelLog {
  public:
    explicit ChannelLog(std::string channel, std::string pattern = "[%l] %v",
                        std::optional<spdlog::level::level_enum> level = std::nullopt)
        : channel_(std::move(channel)), previous_(spdlog::get(channel_)) {
        spdlog::drop(channel_);
        auto logger = std::make_shared<spdlog::logger>(
            channel_, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        logger->set_pattern(pattern);
        if (level) logger->set_level(*level);
        spdlog::register_logger(logger);
    }
    ~ChannelLog() {
        spdlog::drop(channel_);
        if (previous_) spdlog::register_logger(previous_);
    }
    std::string text() const { return out_.str(); }
    // What was logged since the last take.
    std::string take() {
        std::string text = out_.str();
        out_.str("");
        return text;
    }

  private:
    std::string channel_;
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream out_;
};

class UserLog : public ChannelLog {
  public:
    UserLog() : ChannelLog("User") {}
};

class GeneralLog : public ChannelLog {
  public:
    GeneralLog() : ChannelLog("General") {}
};

// The General channel's debug messages too, without the level.
class GeneralDebugLog : public ChannelLog {
  public:
    GeneralDebugLog() : ChannelLog("General", "%v", spdlog::level::debug) {}
};

// The next `count` outputs of the engine.
inline std::vector<std::uint32_t> draws(std::mt19937& engine, int count) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(count));
    for (auto& x : out) x = engine();
    return out;
}

}  // namespace test_support
