/*
 * Tests the Clifford2017 sampler, which spreads a batch over runner threads: its checks of unitary
 * and input, its sample distributions in both precisions, runner reuse as the global config
 * changes, progress callbacks that cancel or throw, Ctrl-C handling, and copies. Size errors
 * surface when sampling begins, while setUnitary refuses a bad matrix at once and keeps the
 * previous one. Tests change shared globals (config, RNG::rng, thread count, the interrupt flag)
 * through scoped guards or restore them before returning, since later tests read the same state.
 */
#include "backends/clifford2017.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "backend_reference.h"
#include "clifford_reference.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/parallel.h"
#include "runtime/rng.h"
#include "state_builders.h"
#include "test_support.h"

namespace {

using Backend::Clifford2017;
using backend_reference::beam_splitter;
using backend_reference::haar_unitary;
using test_support::expect_throw_message;
using test_support::fs;
using test_support::ThreadCount;

// The "General" channel at level debug.
using test_support::GeneralDebugLog;

// Holds the single-precision setting for one scope: the constructor records the config value and
// sets on, the destructor puts the recorded value back, even when an assertion ends the test
// early.
class SinglePrecisionSetting {
  public:
    explicit SinglePrecisionSetting(bool on) : saved_(config.snapshot().use_single_precision) {
        config.update([&](Config& c) { c.use_single_precision = on; });
    }
    ~SinglePrecisionSetting() {
        config.update([&](Config& c) { c.use_single_precision = saved_; });
    }

  private:
    bool saved_;
};

// Long enough a batch (milliseconds a sample) for a callback to meet it under way.
Clifford2017 six_photons_in_eight_modes() {
    // Fixed seed, so every test using this sampler gets the same 8×8 unitary.
    std::mt19937 engine(5);
    Clifford2017 sampler;
    sampler.setUnitary(haar_unitary(8, engine));
    sampler.setInputState(fs({1, 1, 1, 1, 1, 1, 0, 0}));
    return sampler;
}

// The debug line expected each time the sampler creates its runners; count is how many.
std::string using_threads(std::size_t count) {
    return "Clifford2017: Using " + std::to_string(count) + " threads to compute samples\n";
}

// With no photons the vacuum comes back before any size check: a 5-mode vacuum is returned even
// against a 2×2 unitary, and the default sampler needs no unitary at all.
TEST(Clifford2017Test, PhotonlessInputsComeBackWithoutAnyUnitary) {
    Clifford2017 sampler;
    EXPECT_EQ(sampler.sample(), FockState());
    EXPECT_EQ(sampler.samples(3), BSSamples(3, FockState()));
    sampler.setUnitary(Matrix::Identity(2, 2));
    sampler.setInputState(FockState(5));
    EXPECT_EQ(sampler.sample(), FockState(5));
    EXPECT_EQ(sampler.samples(2), BSSamples(2, FockState(5)));
}

TEST(Clifford2017Test, SizesMustAgreeAndTheUnitaryBeSquare) {
    std::mt19937 engine(1);
    Clifford2017 sampler;
    // No unitary yet: the 2-mode input fails when sampling starts, not when it is set.
    sampler.setInputState(fs({1, 0}));
    expect_throw_message<std::runtime_error>([&] { sampler.sample(); },
                                             "Matrix/input state sizes mismatch");
    sampler.setUnitary(Matrix::Identity(3, 3));
    expect_throw_message<std::runtime_error>([&] { sampler.samples(2); },
                                             "Matrix/input state sizes mismatch");
    // Orthonormal columns pass the unitarity test, but a matrix that is not square is refused at
    // once: a missing column must never be read.
    const Matrix tall = haar_unitary(3, engine).leftCols(2);
    // The 3×2 matrix is refused and the 3×3 identity stays, which the 3-mode input below then
    // samples.
    expect_throw_message<std::runtime_error>([&] { sampler.setUnitary(tall); },
                                             "Matrix is not unitary");
    sampler.setInputState(fs({0, 0, 1}));
    EXPECT_EQ(sampler.sample(), fs({0, 0, 1}));
    sampler.setUnitary(Matrix::Identity(3, 3));
    EXPECT_EQ(sampler.sample(), fs({0, 0, 1}));
}

TEST(Clifford2017Test, AUnitaryThatIsNotFiniteChangesNothing) {
    Clifford2017 sampler;
    sampler.setUnitary(Matrix::Identity(2, 2));
    sampler.setInputState(fs({1, 0}));
    Matrix wrong = Matrix::Identity(2, 2);
    wrong(1, 1) = std::numeric_limits<double>::quiet_NaN();
    // The message names the complex value and its place, here the diagonal entry at row 1, column
    // 1.
    expect_throw_message<std::invalid_argument>(
        [&] { sampler.setUnitary(wrong); },
        "Matrix holds a value that is not finite: (nan+0j) at row 1, column 1");
    // The refused matrix left the stored unitary as it was.
    EXPECT_EQ(sampler.get_unitary(), Matrix(Matrix::Identity(2, 2)));
    EXPECT_EQ(sampler.sample(), fs({1, 0}));
}

TEST(Clifford2017Test, ANonUnitaryMatrixChangesNothing) {
    Clifford2017 sampler;
    sampler.setUnitary(Matrix::Identity(2, 2));
    sampler.setInputState(fs({1, 0}));
    Matrix wrong = Matrix::Identity(2, 2);
    // An off-diagonal 0.5 makes U†U differ from the identity, so the check rejects it.
    wrong(0, 1) = 0.5;
    expect_throw_message<std::runtime_error>([&] { sampler.setUnitary(wrong); },
                                             "Matrix is not unitary");
    EXPECT_EQ(sampler.get_unitary(), Matrix(Matrix::Identity(2, 2)));
    EXPECT_EQ(sampler.sample(), fs({1, 0}));
}

// Parameter: the input counts, and whether the runners use single precision.
class Clifford2017DistributionTest
    : public ::testing::TestWithParam<std::tuple<std::vector<int>, bool>> {};

TEST_P(Clifford2017DistributionTest, SamplesFollowThePermanents) {
    const auto& [counts, single] = GetParam();
    const FockState input(counts);
    // Seeded from the input's hash so each input gets its own unitary, the same on every run.
    std::mt19937 engine(static_cast<std::uint32_t>(input.hash()));
    const Matrix u = haar_unitary(input.m(), engine);
    // Four threads, so each batch is shared among several runners.
    const ThreadCount threads(4);
    const SinglePrecisionSetting precision(single);
    Clifford2017 sampler;
    sampler.setUnitary(u);
    sampler.setInputState(input);
    RNG::rng.seed(engine());
    const auto samples = sampler.samples(20000);
    ASSERT_EQ(samples.size(), 20000u);
    // Chi-square of the 20000 pooled draws against the exact distribution from permanents.
    const auto chi =
        clifford_reference::chi_square(clifford_reference::exact_distribution(u, input), samples);
    EXPECT_LT(chi.statistic, chi.bound()) << chi.degrees << " degrees";
}

// Five inputs, each in both precisions: ten cases.
INSTANTIATE_TEST_SUITE_P(Inputs, Clifford2017DistributionTest,
                         ::testing::Combine(::testing::Values(std::vector<int>{1, 1, 0},
                                                              std::vector<int>{0, 2, 0, 1},
                                                              std::vector<int>{1, 0, 1, 0, 1},
                                                              std::vector<int>{2, 1, 0, 0, 1, 0},
                                                              std::vector<int>{1, 1, 1, 1, 0, 0}),
                                            ::testing::Bool()));

// With a single thread, a reseed reproduces both a batch and the lone sample drawn after it.
TEST(Clifford2017Test, OneThreadRunsReproduceFromTheSeed) {
    std::mt19937 engine(3);
    const ThreadCount one(1);
    Clifford2017 sampler;
    sampler.setUnitary(haar_unitary(5, engine));
    sampler.setInputState(fs({1, 1, 0, 1, 0}));
    RNG::rng.seed(42);
    const auto first = sampler.samples(200);
    const auto single = sampler.sample();
    RNG::rng.seed(42);
    EXPECT_EQ(sampler.samples(200), first);
    EXPECT_EQ(sampler.sample(), single);
}

TEST(Clifford2017Test, RunnersFollowTheConfiguration) {
    GeneralDebugLog log;
    const ThreadCount three(3);
    const SinglePrecisionSetting precision(false);
    // The runner count is the configured thread count capped by the hardware's.
    const std::size_t expected = std::min<std::size_t>(3, Parallel::hardware_threads());
    Clifford2017 sampler;
    sampler.setUnitary(beam_splitter());
    sampler.setInputState(fs({1, 1}));
    // The first batch creates the runners and logs their count once.
    EXPECT_EQ(sampler.samples(4).size(), 4u);
    EXPECT_EQ(log.take(), using_threads(expected));
    // Same input, same tolerance: the runners and their matrix stay.
    sampler.setInputState(fs({1, 1}));
    // A tolerance changed for one batch and then restored: the empty log below shows the repeated
    // input and this change created no runners.
    config.update([](Config& c) { c.unitary_check_precision = 1e-5; });
    sampler.samples(4);
    config.update([](Config& c) { c.unitary_check_precision = 1e-6; });
    EXPECT_EQ(log.take(), "");
    config.update([](Config& c) { c.use_single_precision = true; });
    // After the precision switch the next draw creates runners again and logs their count.
    sampler.sample();
    EXPECT_EQ(log.take(), using_threads(expected));
    // Another input reuses the runners.
    sampler.setInputState(fs({2, 0}));
    // A new input of the same size logs nothing: the runners are kept.
    sampler.sample();
    EXPECT_EQ(log.take(), "");
}

TEST(Clifford2017Test, RunnerCountIsNeverZero) {
    // The zero in the first config yields one runner per hardware thread; the second config yields
    // exactly one.
    EXPECT_EQ(Clifford2017::createRunners(Config{false, 0, 1e-6}).size(),
              Parallel::hardware_threads());
    EXPECT_EQ(Clifford2017::createRunners(Config{true, 1, 1e-6}).size(), 1u);
}

TEST(Clifford2017Test, ZeroSamplesStillReportStartAndEnd) {
    Clifford2017 sampler;
    sampler.setUnitary(beam_splitter());
    sampler.setInputState(fs({1, 1}));
    std::vector<double> progress;
    sampler.setAdvanceCallback(
        [&](double p, std::string const& text) {
            EXPECT_EQ(text, "Sampling...");
            progress.push_back(p);
            return false;
        },
        0);
    // Even an empty batch reports 0.0 then 1.0, with the text checked in the callback and an
    // interval of 0.
    EXPECT_TRUE(sampler.samples(0).empty());
    EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0}));
}

TEST(Clifford2017Test, ACancellingCallbackStopsTheBatch) {
    const ThreadCount two(2);
    Clifford2017 sampler = six_photons_in_eight_modes();
    std::vector<double> progress;
    // Interval 1; the callback's second report returns true, asking the batch to cancel.
    sampler.setAdvanceCallback(
        [&](double p, std::string const&) {
            progress.push_back(p);
            return progress.size() == 2;
        },
        1);
    // Far more six-photon samples than the batch can draw before that second report.
    constexpr std::uint32_t count = 4000000;
    // Either outcome is accepted: the batch returns early with what it has after a final report of
    // 1.0, or it throws KeyboardInterruptException with only the two reports made.
    try {
        EXPECT_LT(sampler.samples(count).size(), count);
        EXPECT_EQ(progress.size(), 3u);
        EXPECT_EQ(progress.back(), 1.0);
    } catch (KeyboardInterruptException const& e) {
        EXPECT_STREQ(e.what(), "Process interrupted by user.");
        EXPECT_EQ(progress.size(), 2u);
    }
    // The cancel was the run's: nothing is left for the caller's later work.
    EXPECT_FALSE(Calls::Poll::requested());
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

// A callback that throws ends the batch within a poll, as the noisy sampling path does, not once
// every requested sample is drawn.
TEST(Clifford2017Test, AThrowingCallbackStopsTheBatch) {
    const ThreadCount two(2);
    Clifford2017 sampler = six_photons_in_eight_modes();
    int calls = 0;
    sampler.setAdvanceCallback(
        [&](double, std::string const&) {
            // The second report throws; the exception must reach the caller of samples.
            if (++calls == 2) throw std::domain_error("from the callback");
            return false;
        },
        1);
    constexpr std::uint32_t count = 10000000;
    const auto start = std::chrono::steady_clock::now();
    expect_throw_message<std::domain_error>([&] { sampler.samples(count); }, "from the callback");
    // Ten million samples of milliseconds each would take far longer, so a quick return shows the
    // throw ended the batch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(calls, 2);
    // The sampler draws normally after the failed batch.
    EXPECT_EQ(sampler.samples(3).size(), 3u);
}

// The reports go on while a task finishes the sample it claimed, so that a callable can still
// cancel it: ending with the last claim would leave a long sample unwatched. The first
// report waits for the one claim of the batch; 26 photons take the better part of a second.
TEST(Clifford2017Test, ReportsGoOnUntilTheLastTaskEnds) {
    const ThreadCount two(2);
    std::mt19937 engine(11);
    Clifford2017 sampler;
    // 26 photons in 52 modes: one sample lasts long enough for several reports to fall inside it.
    sampler.setUnitary(haar_unitary(52, engine));
    std::vector<int> input(52, 0);
    std::fill(input.begin(), input.begin() + 26, 1);
    sampler.setInputState(fs(input));
    std::vector<double> progress;
    const auto callback = [&](double p, std::string const&) {
        progress.push_back(p);
        // The first report sleeps 100 ms, so the second comes while the lone sample is still being
        // drawn; that second one returns true and cancels.
        if (progress.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return progress.size() == 2;
    };
    // keep_finished returns the finished samples instead of throwing; none finished, so the result
    // is empty and the reports read 0, 0, then 1.
    const auto samples = sampler.samples(1, Clifford2017::OnInterrupt::keep_finished, callback, 1);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.0, 1.0}));
}

// The callback given to a batch is that batch's alone: the sampler keeps its own.
TEST(Clifford2017Test, ABatchCallbackLeavesTheSamplersOwn) {
    Clifford2017 sampler;
    sampler.setUnitary(beam_splitter());
    sampler.setInputState(fs({1, 1}));
    int own = 0;
    int given = 0;
    // ++own < 0 stays false for a count that starts at 0, so this callback never cancels; it only
    // counts.
    sampler.setAdvanceCallback([&](double, std::string const&) { return ++own < 0; }, 0);
    EXPECT_EQ(sampler
                  .samples(
                      5, Clifford2017::OnInterrupt::rethrow,
                      [&](double, std::string const&) { return ++given < 0; }, 0)
                  .size(),
              5u);
    // At the start, at the end, and at a poll when the batch outlasts the poller's first look.
    EXPECT_EQ(own, 0);
    EXPECT_GE(given, 2);
    EXPECT_EQ(sampler.samples(5).size(), 5u);
    EXPECT_GE(own, 2);
    const int after = own;
    // nullptr gives this batch no callback, and the sampler's own stays unused.
    EXPECT_EQ(sampler.samples(5, Clifford2017::OnInterrupt::rethrow, nullptr, 0).size(), 5u);
    EXPECT_EQ(own, after);
}

TEST(Clifford2017Test, CtrlCBeforeAClaimReturnsWhatIsDone) {
    Clifford2017 sampler;
    sampler.setUnitary(beam_splitter());
    sampler.setInputState(fs({1, 1}));
    {
        test_support::CtrlC ctrl_c;
        // Under Ctrl-C a batch returns the samples finished before the flag was seen, here none,
        // instead of throwing.
        EXPECT_TRUE(sampler.samples(100).empty());
        // Two photons take no sub-permanent loop, so a single sample still ends.
        EXPECT_EQ(sampler.sample().n(), 2);
        InterruptSignalHandler::interrupted = true;
    }
    // That Ctrl-C was the call's: a later run outside any call draws every sample.
    EXPECT_EQ(sampler.samples(1000).size(), 1000u);
    // Clears the flag so the tests that follow start uninterrupted.
    InterruptSignalHandler::interrupted = false;
}

TEST(Clifford2017Test, CopiesAreIndependentAndPrepareAgain) {
    Matrix swap(2, 2);
    swap << 0, 1, 1, 0;
    Clifford2017 sampler;
    sampler.setUnitary(Matrix::Identity(2, 2));
    sampler.setInputState(fs({1, 0}));
    EXPECT_EQ(sampler.sample(), fs({1, 0}));
    // The copy's own setUnitary below must leave the original on its identity.
    Clifford2017 copy(sampler);
    copy.setUnitary(swap);
    EXPECT_EQ(copy.sample(), fs({0, 1}));
    EXPECT_EQ(sampler.sample(), fs({1, 0}));
    // Assignment brings the copy's swap, so |1,0> now comes out as |0,1>.
    sampler = copy;
    EXPECT_EQ(sampler.samples(2), BSSamples(2, fs({0, 1})));
}

}  // namespace
