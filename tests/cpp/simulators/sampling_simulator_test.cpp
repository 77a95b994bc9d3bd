/*
 * Tests SamplingSimulator, which draws output states of a linear-optics circuit from a shared
 * Clifford2017 sampler, together with its helpers SVDSampler and InputProvider. Small builders
 * turn state texts into distributions and PPNRDetector settings into detectors. The tests then
 * cover input reduction and shot rescaling, input validation, degenerate budgets, the perfect path
 * against the noisy path, heralds and post-selection, and the reported physical and logical
 * performances. Statistical tests compare samples with an exact distribution built here from each
 * group's exact output. The last tests cover cancellation, Ctrl-C, budgets shared across tasks,
 * runs that keep their starting settings, and copy against clone.
 */
#include "simulators/sampling_simulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "backends/backend_reference.h"
#include "backends/clifford_reference.h"
#include "detectors/ppnr_detector.h"
#include "runtime/calls/cancel.h"
#include "runtime/rng.h"
#include "simulators/noisy_sampler.h"
#include "simulators/svd_sampler.h"
#include "state_builders.h"
#include "states/annotated_fock_state.h"
#include "test_support.h"

namespace {

using simulators::SamplingSimulator;
using simulators::SVDSampler;
using test_support::expect_throw_message;
using test_support::ThreadCount;
using Distribution = std::map<FockState, double>;

using test_support::fs;

// A text holding braces, such as "|{0},{1}>", is read as a NoisyFockState whose braces mark
// distinguishable groups; any other text is read as a plain FockState.
StateVector fock_or_noisy_sv(std::string const& text) {
    if (text.find('{') != std::string::npos) return StateVector(BasicState(NoisyFockState(text)));
    return StateVector(BasicState(FockState(text)));
}

// Builds a mixture from pairs of state text and probability, one entry per pair.
StateVectorDistribution svd_of_texts(std::vector<std::pair<std::string, double>> const& entries) {
    StateVectorDistribution d;
    for (auto const& [text, p] : entries) d.set(fock_or_noisy_sv(text), p);
    return d;
}

// The summary test shows how these four settings fold: perfect detectors alone give 0, threshold
// ones alone give 1, capped or mixed perfect and threshold give 2, and a lossy one among
// thresholds gives 3.
std::shared_ptr<Detector::ADetector> threshold() {
    return std::make_shared<Detector::PPNRDetector>(0, 1, 1.0, "Threshold");
}
std::shared_ptr<Detector::ADetector> perfect_detector() {
    return std::make_shared<Detector::PPNRDetector>(0, 0, 1.0, "Perfect");
}
std::shared_ptr<Detector::ADetector> capped() {
    return std::make_shared<Detector::PPNRDetector>(0, 2, 1.0, "Capped");
}
std::shared_ptr<Detector::ADetector> lossy() {
    return std::make_shared<Detector::PPNRDetector>(0, 0, 0.5, "Lossy");
}

// Each call returns a new sampler, so tests share one only where they pass the same pointer.
std::shared_ptr<Backend::Clifford2017> sampler_on(Matrix const& u) {
    auto sampler = std::make_shared<Backend::Clifford2017>();
    sampler->setUnitary(u);
    return sampler;
}

// The engine is seeded from the argument, so each test uses the same unitary on every run.
Matrix haar(int m, unsigned seed) {
    std::mt19937 engine(seed);
    return backend_reference::haar_unitary(m, engine);
}

// The "General" channel at level debug.
using test_support::GeneralDebugLog;

// ---------------------------------------------------------------- input reduction

struct ReductionCase {
    // filter and heralds feed the photon minimum, max_samples bounds the kept table, max_shots
    // goes in and the constructor may rewrite it, and shots_after is the value it must hold
    // afterwards.
    std::string name;
    std::vector<std::pair<std::string, double>> input;
    int filter;
    int heralds;
    int max_samples;
    std::optional<int> max_shots;
    double physical_perf;
    std::vector<std::pair<std::string, double>> kept;
    std::optional<int> shots_after;
};

void PrintTo(ReductionCase const& c, std::ostream* os) {
    *os << c.name;
}

class SVDSamplerReductionTest : public testing::TestWithParam<ReductionCase> {};

TEST_P(SVDSamplerReductionTest, KeepsFilterAndRescales) {
    auto const& c = GetParam();
    std::optional<int> shots = c.max_shots;
    // shots is passed as a variable because the sampler may rescale it. In ShotsRescaled, filter 2
    // keeps only |1,1>, so physical_perf is 0.5 and 100 shots become 62.
    const SVDSampler sampler(svd_of_texts(c.input), c.filter, c.heralds, c.max_samples, shots);
    EXPECT_NEAR(sampler.physical_perf(), c.physical_perf, 1e-12);
    EXPECT_EQ(shots, c.shots_after);
    ASSERT_EQ(sampler.distribution().size(), c.kept.size());
    for (auto const& [text, p] : c.kept)
        EXPECT_NEAR(sampler.distribution().get(fock_or_noisy_sv(text)), p, 1e-12);
}

const std::vector<std::pair<std::string, double>> three_entries = {
    {"|1,1>", 0.5}, {"|2,0>", 0.4}, {"|0,0>", 0.1}};

// VacuumFiltered drops |0,0> with 0.1, leaving 0.9 and renormalising 0.5 to 5/9.
// RareDroppedWithoutLoss cuts the table to one entry yet keeps physical_perf at 1, so entries
// dropped for size do not count as loss. In ThresholdOverPassingEntries, 0.006 plus 0.004 gives
// 0.01 and renormalises to 0.6 and 0.4.
INSTANTIATE_TEST_SUITE_P(
    Cases, SVDSamplerReductionTest,
    testing::Values(
        ReductionCase{"AllKept", three_entries, 0, 0, 1000, {}, 1.0, three_entries, {}},
        ReductionCase{"VacuumFiltered",
                      three_entries,
                      1,
                      0,
                      1000,
                      {},
                      0.9,
                      {{"|1,1>", 5.0 / 9}, {"|2,0>", 4.0 / 9}},
                      {}},
        ReductionCase{
            "RareDroppedWithoutLoss", three_entries, 0, 0, 1, {}, 1.0, {{"|1,1>", 1.0}}, {}},
        ReductionCase{"ShotsRescaled",
                      {{"|1,0>", 0.3}, {"|1,1>", 0.5}, {"|0,0>", 0.2}},
                      2,
                      0,
                      100,
                      100,
                      0.5,
                      {{"|1,1>", 1.0}},
                      62},
        ReductionCase{"HeraldsCountInTheMinimum",
                      {{"|1,0>", 0.3}, {"|1,1>", 0.5}, {"|0,0>", 0.2}},
                      1,
                      1,
                      100,
                      100,
                      0.5,
                      {{"|1,1>", 1.0}},
                      62},
        ReductionCase{"MinimumOneNeverRescales",
                      {{"|1,0>", 0.3}, {"|0,0>", 0.7}},
                      1,
                      0,
                      100,
                      100,
                      0.3,
                      {{"|1,0>", 1.0}},
                      100},
        // The threshold scale comes from entries that can pass: a likely vacuum below the filter
        // must not push the rare ones that pass out of the table.
        ReductionCase{"ThresholdOverPassingEntries",
                      {{"|0,0>", 0.99}, {"|1,1>", 0.006}, {"|2,0>", 0.004}},
                      2,
                      0,
                      2,
                      {},
                      0.01,
                      {{"|1,1>", 0.6}, {"|2,0>", 0.4}},
                      {}},
        ReductionCase{"VacuumOnlyGivesNoShot", {{"|0,0>", 1.0}}, 2, 0, 10, 10, 0.0, {}, 0}),
    [](auto const& info) { return info.param.name; });

// Each draw holds one FockState per group: group {0} as |1,0> and group {1} as |0,1>.
TEST(SVDSamplerTest, NoisyInputsAreSplitIntoTheirGroups) {
    std::optional<int> shots;
    const SVDSampler sampler(svd_of_texts({{"|{0},{1}>", 1.0}}), 0, 0, 10, shots);
    const auto draws = sampler.generate_separated_samples(3);
    ASSERT_EQ(draws.size(), 3u);
    for (auto const& groups : draws) {
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(groups[0], fs({1, 0}));
        EXPECT_EQ(groups[1], fs({0, 1}));
    }
}

// ---------------------------------------------------------------- input provider

struct RecordingGenerator {
    // A generator that records every batch size asked of it and returns that many one-mode states.
    std::vector<std::uint64_t>* sizes;
    std::vector<std::vector<FockState>> generate_separated_samples(std::uint64_t n) const {
        sizes->push_back(n);
        return std::vector<std::vector<FockState>>(n, {FockState(1)});
    }
};

// The first refill asks for the smaller of the two budgets, 40 shots, plus the floor 4, giving 44,
// which the 44 takes use up. With 3 samples left the next refill is 4. Of the four later takes,
// three use what is left and the fourth refills; with a billion left, that refill is capped at
// 65536 plus 4. Takes served from a batch record nothing.
TEST(InputProviderTest, RefillsAboutTheWorkLeftPlusOnePerTask) {
    std::vector<std::uint64_t> sizes;
    simulators::detail::RunCounters counters;
    simulators::detail::InputProvider<RecordingGenerator> provider({&sizes}, counters);
    provider.set_batch_floor(4);
    counters.samples_left = 100;
    counters.shots_left = 40;
    for (int k = 0; k < 44; ++k) provider.take();
    counters.samples_left = 3;
    provider.take();
    // A billion samples left refill in bounded slices.
    counters.samples_left = 1'000'000'000;
    counters.shots_left = 4'000'000'000;
    for (int k = 0; k < 4; ++k) provider.take();
    provider.take();
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{44, 4, 65536 + 4}));
}

// ---------------------------------------------------------------- simulator set-up

TEST(SamplingSimulatorTest, NewSimulatorsStartNeutral) {
    // A new simulator has no heralds, filter or detectors, so it counts as perfect and both
    // performances start at 1.
    SamplingSimulator sim(sampler_on(Matrix::Identity(2, 2)));
    EXPECT_TRUE(sim.is_perfect());
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
    EXPECT_EQ(sim.callback_interval, 1000);
    EXPECT_TRUE(sim.keep_heralds);
    sim.min_photons_filter = 2;
    sim.heralds = {{0, 1}, {3, 2}};
    // The filter 2 plus the herald counts 1 and 2 gives 5.
    EXPECT_EQ(sim.get_min_photons_with_heralds(), 5);
    EXPECT_FALSE(sim.is_perfect());
    // A null sampler is refused when the simulator is built.
    EXPECT_THROW(SamplingSimulator(nullptr), std::invalid_argument);
}

struct SamplingDetectorSummaryCase {
    std::string name;
    std::vector<std::shared_ptr<Detector::ADetector>> detectors;
    int summary;
};

void PrintTo(SamplingDetectorSummaryCase const& c, std::ostream* os) {
    *os << c.name;
}

class SamplingDetectorSummaryTest : public testing::TestWithParam<SamplingDetectorSummaryCase> {};

TEST_P(SamplingDetectorSummaryTest, FoldsTheBehaviours) {
    SamplingSimulator sim(sampler_on(Matrix::Identity(2, 2)));
    sim.set_detectors(GetParam().detectors);
    EXPECT_EQ(sim.detector_behaviour(), GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingDetectorSummaryTest,
    testing::Values(
        SamplingDetectorSummaryCase{"None", {}, 0},
        SamplingDetectorSummaryCase{"Perfect", {perfect_detector(), perfect_detector()}, 0},
        SamplingDetectorSummaryCase{"Threshold", {threshold(), threshold()}, 1},
        SamplingDetectorSummaryCase{"PerfectAndThreshold", {perfect_detector(), threshold()}, 2},
        SamplingDetectorSummaryCase{"Capped", {capped()}, 2},
        SamplingDetectorSummaryCase{"LossyAmongThreshold", {threshold(), lossy(), threshold()}, 3}),
    [](auto const& info) { return info.param.name; });

// The state length is checked against the detector count before any sampling. An empty
// distribution reports length -1, and a source run compares the expected state too. With detectors
// cleared, superposed and annotated inputs get their own messages.
TEST(SamplingSimulatorTest, InputsAreValidatedFirst) {
    SamplingSimulator sim(sampler_on(Matrix::Identity(3, 3)));
    sim.set_detectors({perfect_detector(), perfect_detector()});
    using E = std::invalid_argument;
    expect_throw_message<E>(
        [&] {
            sim.samples(svd_of_texts({{"|1,0,0>", 1}}), 0, {});
        },
        "State length (3) and detector count (2) do not match");
    expect_throw_message<E>([&] { sim.samples(StateVectorDistribution(), 10, {}); },
                            "State length (-1) and detector count (2) do not match");
    // A source run compares them too.
    expect_throw_message<E>(
        [&] {
            sim.samples(Source(0.9), fs({1, 0, 0}), 0, {});
        },
        "State length (3) and detector count (2) do not match");
    sim.set_detectors({});
    StateVectorDistribution superposed;
    superposed.set(StateVector(BasicState(fs({1, 0, 0}))) + BasicState(fs({0, 1, 0})), 1.0);
    EXPECT_THROW(
        try { sim.samples(superposed, 10, {}); } catch (E const& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(
                "Noisy sampling does not support superposed states, got "));
            throw;
        },
        E);
    StateVectorDistribution annotated;
    annotated.set(StateVector(BasicState(AnnotatedFockState(std::vector<int>{1, 0, 0}))), 1.0);
    expect_throw_message<E>([&] { sim.samples(annotated, 10, {}); },
                            "AnnotatedFockStates can't be simulated");
}

// The unitary's size is checked against the input's mode count on both the distribution and source
// paths, and an unset sampler fails the same way. A herald mode beyond the input's modes is
// refused with an invalid_argument.
TEST(SamplingSimulatorTest, NoisyRunsCheckTheUnitaryAndHeralds) {
    SamplingSimulator sim(sampler_on(Matrix::Identity(3, 3)));
    const auto noisy = svd_of_texts({{"|{0},{1}>", 1.0}});
    expect_throw_message<std::runtime_error>([&] { sim.samples(noisy, 10, {}); },
                                             "Matrix/input state sizes mismatch");
    expect_throw_message<std::runtime_error>(
        [&] {
            sim.samples(Source(0.9), fs({1, 1}), 10, {});
        },
        "Matrix/input state sizes mismatch");
    SamplingSimulator unset(std::make_shared<Backend::Clifford2017>());
    expect_throw_message<std::runtime_error>([&] { unset.samples(noisy, 10, {}); },
                                             "Matrix/input state sizes mismatch");
    SamplingSimulator two(sampler_on(Matrix::Identity(2, 2)));
    two.heralds = {{2, 0}};
    expect_throw_message<std::invalid_argument>(
        [&] { two.samples(noisy, 10, {}); }, "Herald mode 2 is outside the 2 modes of the input");
}

// ---------------------------------------------------------------- budgets

TEST(SamplingSimulatorTest, DegenerateBudgetsGiveNothingAndKeepThePerformances) {
    // Zero or negative samples, and zero or negative shots, give empty results on both paths and
    // leave both performances at 1. A filter of 3 exceeds every input here, so nothing can be
    // drawn, and the physical figure must stay a number.
    SamplingSimulator sim(sampler_on(haar(2, 1)));
    sim.heralds = {{1, 0}};
    const auto input = svd_of_texts({{"|1,0>", 0.5}, {"|0,1>", 0.5}});
    for (auto [samples, shots] : std::vector<std::pair<int, std::optional<int>>>{
             {0, {}}, {10, 0}, {-5, {}}, {10, -1}, {-1, -1}}) {
        EXPECT_TRUE(sim.samples(input, samples, shots).empty());
        EXPECT_TRUE(sim.samples(Source(0.9, 0.03, 0.8), fs({1, 0}), samples, shots).empty());
    }
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
    // Nothing passes the filter: nothing to draw from, and no division by zero.
    sim.min_photons_filter = 3;
    EXPECT_TRUE(sim.samples(input, 10, 10).empty());
    EXPECT_TRUE(sim.samples(svd_of_texts({{"|0,0>", 1.0}}), 10, 10).empty());
    EXPECT_TRUE(sim.samples(StateVectorDistribution(), 10, 10).empty());
    EXPECT_TRUE(sim.samples(Source(0.9, 0.03, 0.8), fs({1, 0}), 10, 10).empty());
    EXPECT_FALSE(std::isnan(sim.get_physical_perf()));
}

// A run that has nothing to draw still reports its own figures: none of its inputs reach the
// minimum, so the physical performance is 0, whatever the last run left.
struct NothingToDrawCase {
    std::string name;
    int filter;
    std::map<unsigned char, unsigned char> heralds;
    bool source;
};

void PrintTo(NothingToDrawCase const& c, std::ostream* os) {
    *os << c.name;
}

class NothingToDrawTest : public testing::TestWithParam<NothingToDrawCase> {};

// The first run leaves the logical figure below 1. The second run's inputs all fall short of the
// minimum, whether from the filter or from a herald that expects 2 photons when one photon goes
// in. It must therefore report physical 0 and logical 1 rather than keep the old values.
TEST_P(NothingToDrawTest, ReportsItsOwnPerformances) {
    auto const& c = GetParam();
    SamplingSimulator sim(sampler_on(haar(2, 3)));
    sim.postselect = PostSelect("[0] == 1");
    EXPECT_EQ(sim.samples(svd_of_texts({{"|1,0>", 1.0}}), 200, {}).size(), 200u);
    ASSERT_LT(sim.get_logical_perf(), 1.0);
    sim.min_photons_filter = c.filter;
    sim.heralds = c.heralds;
    const auto samples = c.source ? sim.samples(Source(0.9), fs({1, 0}), 10, 10)
                                  : sim.samples(svd_of_texts({{"|1,0>", 1.0}}), 10, 10);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(sim.get_physical_perf(), 0.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NothingToDrawTest,
                         testing::Values(NothingToDrawCase{"FilterAboveThePhotons", 2, {}, false},
                                         NothingToDrawCase{"ImpossibleHeralds", 0, {{1, 2}}, false},
                                         NothingToDrawCase{"SourceBelowTheFilter", 2, {}, true},
                                         NothingToDrawCase{
                                             "SourceWithImpossibleHeralds", 0, {{1, 2}}, true}),
                         [](auto const& info) { return info.param.name; });

// With perfect detectors and no heralds the sampler is called directly: the filter of 7 is not
// applied, and the 20-shot budget bounds the 50 samples asked for. The source run with no shot
// budget gives exactly 15.
TEST(SamplingSimulatorTest, PerfectSetupsGoStraightToTheSampler) {
    GeneralDebugLog log;
    SamplingSimulator sim(sampler_on(haar(3, 2)));
    sim.min_photons_filter = 7;  // not applied on this path
    sim.set_detectors({perfect_detector(), perfect_detector(), perfect_detector()});
    const auto samples = sim.samples(svd_of_texts({{"|1,1,0>", 0.3}}), 50, 20);
    EXPECT_EQ(samples.size(), 20u);
    EXPECT_NE(log.text().find("Perfect sampling"), std::string::npos);
    EXPECT_EQ(sim.samples(Source(), fs({1, 0, 1}), 15, {}).size(), 15u);
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
}

// Two entries in the mixture are enough to take the noisy path, which the missing log line shows.
// Every input has at least one photon, so every sample does too.
TEST(SamplingSimulatorTest, TwoPerfectStatesRunTheNoisyPath) {
    ThreadCount threads(2);
    GeneralDebugLog log;
    SamplingSimulator sim(sampler_on(haar(2, 3)));
    const auto samples = sim.samples(svd_of_texts({{"|1,0>", 0.5}, {"|1,1>", 0.5}}), 200, {});
    EXPECT_EQ(samples.size(), 200u);
    EXPECT_EQ(log.text().find("Perfect sampling"), std::string::npos);
    for (auto const& s : samples) EXPECT_GE(s.n(), 1);
}

// The two photons start in separate groups, so each group is sampled on its own and the outputs
// are merged. One photon per mode is expected in 1000 of 2000 runs, with a standard deviation of
// sqrt(2000 × 0.5 × 0.5) = sqrt(500), checked to six deviations.
TEST(SamplingSimulatorTest, GroupsAreSampledApartAndAddedUp) {
    ThreadCount threads(1);
    RNG::rng.seed(11);
    // A balanced beam splitter: two indistinguishable photons never leave one per mode, two
    // distinguishable ones do half of the time.
    SamplingSimulator sim(sampler_on(backend_reference::beam_splitter()));
    int split = 0;
    for (auto const& s : sim.samples(svd_of_texts({{"|{0},{1}>", 1.0}}), 2000, {})) {
        ASSERT_EQ(s.n(), 2);
        split += s == fs({1, 1});
    }
    EXPECT_NEAR(split, 1000, 6 * std::sqrt(500.0));
    SamplingSimulator bunched(sampler_on(backend_reference::beam_splitter()));
    bunched.heralds = {};
    // On the noisy path indistinguishable photons must still bunch, so |1,1> never appears.
    bunched.set_detectors({capped(), capped()});  // not perfect: the noisy path
    for (auto const& s : bunched.samples(svd_of_texts({{"|1,1>", 1.0}}), 500, {}))
        EXPECT_NE(s, fs({1, 1}));
}

struct HeraldCase {
    std::string name;
    bool differentiate;
    int expected;
    double physical;
    double logical;
};

void PrintTo(HeraldCase const& c, std::ostream* os) {
    *os << c.name;
}

class ThresholdHeraldTest : public testing::TestWithParam<HeraldCase> {};

// The identity sends |1,0> to itself: the herald on mode 1 sees no photon on every shot.
TEST_P(ThresholdHeraldTest, FailuresCountWhereTheFlagSays) {
    auto const& c = GetParam();
    ThreadCount threads(2);
    SamplingSimulator sim(sampler_on(Matrix::Identity(2, 2)));
    sim.set_detectors({threshold(), threshold()});
    sim.differentiate_perf = c.differentiate;
    sim.heralds = {{0, static_cast<unsigned char>(c.expected)}};
    EXPECT_TRUE(sim.samples(svd_of_texts({{"|1,1>", 1.0}}), 10, 100).empty());
    EXPECT_DOUBLE_EQ(sim.get_physical_perf(), c.physical);
    EXPECT_DOUBLE_EQ(sim.get_logical_perf(), c.logical);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdHeraldTest,
    testing::Values(HeraldCase{"NoPhotonPhysical", false, 0, 0.0, 1.0},
                    HeraldCase{"NoPhotonLogical", true, 0, 1.0, 0.0},
                    // Threshold counts are 0 or 1: expecting 2 is a logical failure either way.
                    HeraldCase{"TwoPhotonsLogical", false, 2, 1.0, 0.0}),
    [](auto const& info) { return info.param.name; });

// The herald on mode 0 expecting 1 holds on every shot. With keep_heralds off, that mode is
// removed from each sample, leaving |0,1,0>. Moving the herald to mode 1 expecting 0 removes mode
// 1 instead, leaving |1,1,0>.
TEST(SamplingSimulatorTest, HeraldModesCanBeDropped) {
    ThreadCount threads(3);
    SamplingSimulator sim(sampler_on(Matrix::Identity(4, 4)));
    sim.heralds = {{0, 1}};
    const auto input = svd_of_texts({{"|1,0,1,0>", 1.0}});
    for (auto const& s : sim.samples(input, 30, {})) EXPECT_EQ(s, fs({1, 0, 1, 0}));
    sim.keep_heralds = false;
    const auto dropped = sim.samples(input, 30, {});
    EXPECT_EQ(dropped.size(), 30u);
    for (auto const& s : dropped) EXPECT_EQ(s, fs({0, 1, 0}));
    sim.heralds = {{1, 0}};
    for (auto const& s : sim.samples(input, 5, {})) EXPECT_EQ(s, fs({1, 1, 0}));
}

// The identity never puts two photons in mode 0, so the post-selection refuses every shot. The run
// stops when its 20 shots are spent, although 5 samples were asked for.
TEST(SamplingSimulatorTest, AShotBudgetSpentOnRejectionsEndsTheRun) {
    ThreadCount threads(1);
    SamplingSimulator sim(sampler_on(Matrix::Identity(2, 2)));
    sim.postselect = PostSelect("[0] == 2");
    EXPECT_TRUE(sim.samples(svd_of_texts({{"|1,1>", 1.0}}), 5, 20).empty());
    // 20 shots, all logical rejections.
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 0.0);
}

// With one task, reseeding the global generator must reproduce the same samples.
TEST(SamplingSimulatorTest, OneTaskRunsReproduceFromTheSeed) {
    ThreadCount threads(1);
    SamplingSimulator sim(sampler_on(haar(3, 4)));
    sim.postselect = PostSelect("[0] < 2");
    const Source source(0.9, 0.03, 0.8);
    RNG::rng.seed(5);
    const auto first = sim.samples(source, fs({1, 1, 0}), 100, {});
    RNG::rng.seed(5);
    EXPECT_EQ(sim.samples(source, fs({1, 1, 0}), 100, {}), first);
}

// ---------------------------------------------------------------- statistics

// The exact output distribution of a noisy run: every input of the mixture split into its groups,
// each group's permanents convolved, then detection, filter, heralds and post-selection.
struct Exact {
    // The accepted outputs after herald modes are dropped, normalised to sum 1.
    Distribution accepted;  // normalised
    double physical = 0;    // with differentiate_perf on
    double logical = 0;
};

// Starts from the vacuum with probability 1 and convolves in each group's exact distribution,
// merging outcomes and summing probabilities where merges coincide. Groups without photons are
// skipped because they leave the result unchanged.
Distribution group_output(Matrix const& u, std::vector<FockState> const& groups, int m) {
    Distribution out{{FockState(m), 1.0}};
    for (auto const& g : groups) {
        if (g.n() == 0) continue;
        Distribution next;
        for (auto const& [a, pa] : out)
            for (auto const& [b, pb] : clifford_reference::exact_distribution(u, g))
                next[a.merge(b)] += pa * pb;
        out = std::move(next);
    }
    return out;
}

// Only the first component of each vector is read, so every input must be a single basic state.
// Inputs below the photon minimum are skipped. For each output, counts are clipped to 0 or 1 when
// the detectors are all threshold, and on noisy detection a clipped total below the minimum is
// dropped. What remains counts as passed; post-selection and heralds then decide acceptance.
Exact exact(Matrix const& u, StateVectorDistribution const& inputs, SamplingSimulator const& sim) {
    Exact e;
    double passed = 0;
    for (auto const& [vector, p] : inputs) {
        auto const& term = vector.componentAt(0);
        const auto groups = std::holds_alternative<NoisyFockState>(term)
                                ? std::get<NoisyFockState>(term).separate_state()
                                : std::vector<FockState>{std::get<FockState>(term)};
        int n = 0;
        for (auto const& g : groups) n += g.n();
        if (n < sim.get_min_photons_with_heralds()) continue;
        for (auto const& [out, q] : group_output(u, groups, vector.modeCount())) {
            auto counts = out.to_vect();
            if (sim.detector_behaviour() == 1)
                for (int& c : counts) c = c > 0;
            int total = 0;
            for (int c : counts) total += c;
            if (sim.detector_behaviour() != 0 && total < sim.get_min_photons_with_heralds())
                continue;
            passed += p * q;
            bool ok = sim.postselect(counts);
            for (auto const& [mode, expected] : sim.heralds) ok = ok && counts[mode] == expected;
            if (!ok) continue;
            std::vector<int> kept;
            for (int i = 0; i < int(counts.size()); ++i)
                if (sim.keep_heralds || !sim.heralds.contains(static_cast<unsigned char>(i)))
                    kept.push_back(counts[i]);
            e.accepted[FockState(kept)] += p * q;
        }
    }
    double accepted = 0;
    for (auto const& entry : e.accepted) accepted += entry.second;
    for (auto& entry : e.accepted) entry.second /= accepted;
    e.physical = passed;
    // Physical is the probability that passes, logical the share of that which is accepted.
    // Accepted probability would be 0 if nothing is accepted, so the tests choose setups where
    // some outputs are accepted.
    e.logical = accepted / passed;
    return e;
}

struct StatisticsCase {
    std::string name;
    bool threshold_detectors;
    bool keep_heralds;
    unsigned threads;
};

void PrintTo(StatisticsCase const& c, std::ostream* os) {
    *os << c.name;
}

class NoisyStatisticsTest : public testing::TestWithParam<StatisticsCase> {};

// Herald mode 3 expects 0, post-selection needs a photon in mode 0 or 1, and the filter is 1. The
// chi-square test compares 6000 samples with the exact distribution over the source's mixture for
// the expected state |1,1,1,0>.
TEST_P(NoisyStatisticsTest, SourceRunsFollowTheExactNoisyDistribution) {
    auto const& c = GetParam();
    ThreadCount threads(c.threads);
    RNG::rng.seed(2024);
    const Matrix u = haar(4, 7);
    SamplingSimulator sim(sampler_on(u));
    sim.heralds = {{3, 0}};
    sim.postselect = PostSelect("[0,1] > 0");
    sim.min_photons_filter = 1;
    sim.differentiate_perf = true;
    sim.keep_heralds = c.keep_heralds;
    if (c.threshold_detectors)
        sim.set_detectors({threshold(), threshold(), threshold(), threshold()});
    const Source source(0.9, 0.03, 0.8);
    const FockState expected = fs({1, 1, 1, 0});
    const auto samples = sim.samples(source, expected, 6000, {});
    ASSERT_EQ(samples.size(), 6000u);

    const Exact e = exact(u, source.generate_distribution(expected, 0.0), sim);
    const auto chi = clifford_reference::chi_square(e.accepted, samples);
    EXPECT_LT(chi.statistic, chi.bound()) << chi.degrees << " degrees";
    // Each figure is a ratio of binomial counts over thousands of shots.
    EXPECT_NEAR(sim.get_physical_perf(), e.physical, 0.03);
    EXPECT_NEAR(sim.get_logical_perf(), e.logical, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoisyStatisticsTest,
                         testing::Values(StatisticsCase{"CountingOneTask", false, true, 1},
                                         StatisticsCase{"ThresholdFourTasks", true, true, 4},
                                         StatisticsCase{"DroppedHeraldsTwoTasks", false, false, 2}),
                         [](auto const& info) { return info.param.name; });

// The mixture holds a noisy entry of two groups plus a third photon, plain states, and a vacuum
// that the filter removes; the herald on mode 2 expects 1.
TEST(NoisyStatisticsTest, StateVectorRunsFollowTheExactNoisyDistribution) {
    ThreadCount threads(2);
    RNG::rng.seed(99);
    const Matrix u = haar(3, 8);
    SamplingSimulator sim(sampler_on(u));
    sim.heralds = {{2, 1}};
    sim.min_photons_filter = 1;
    sim.differentiate_perf = true;
    const auto input = svd_of_texts(
        {{"|{0},{1},1>", 0.5}, {"|1,1,1>", 0.3}, {"|1,0,0>", 0.15}, {"|0,0,0>", 0.05}});
    const auto samples = sim.samples(input, 5000, {});
    ASSERT_EQ(samples.size(), 5000u);
    const Exact e = exact(u, input, sim);
    const auto chi = clifford_reference::chi_square(e.accepted, samples);
    EXPECT_LT(chi.statistic, chi.bound()) << chi.degrees << " degrees";
    EXPECT_NEAR(sim.get_physical_perf(), e.physical, 0.03);
    EXPECT_NEAR(sim.get_logical_perf(), e.logical, 0.03);
}

// Whatever counts the herald failures, their product is the rate of accepted samples.
TEST(NoisyStatisticsTest, PerformanceProductDoesNotDependOnTheFlag) {
    ThreadCount threads(2);
    RNG::rng.seed(3);
    SamplingSimulator sim(sampler_on(haar(3, 9)));
    sim.set_detectors({threshold(), threshold(), threshold()});
    sim.heralds = {{0, 1}};
    const Source source(0.9, 0.03, 0.8);
    double product[2];
    // The bool indexes the array, so product[0] is the run with the flag off and product[1] the
    // run with it on.
    for (bool flag : {false, true}) {
        sim.differentiate_perf = flag;
        sim.samples(source, fs({1, 1, 1}), 4000, {});
        product[flag] = sim.get_physical_perf() * sim.get_logical_perf();
    }
    EXPECT_NEAR(product[0], product[1], 0.03);
}

// ---------------------------------------------------------------- progress and threads

TEST(SamplingSimulatorTest, ACancellingCallbackStopsTheRunAndLeavesNothingBehind) {
    ThreadCount threads(2);
    SamplingSimulator sim(sampler_on(haar(3, 5)));
    sim.postselect = PostSelect("[0] < 3");
    std::vector<double> progress;
    // The callable asks to cancel on its second report. The run then makes one more report, 1.0,
    // so three reports are expected and the first is 0.
    sim.progress_callback = [&](double p, std::string const& text) {
        EXPECT_EQ(text, "Sampling...");
        progress.push_back(p);
        return progress.size() == 2;
    };
    sim.callback_interval = 1;
    BSSamples samples;
    EXPECT_NO_THROW(samples = sim.samples(Source(0.9, 0.03, 0.8), fs({1, 1, 1}), 500'000'000, {}));
    // A cancel from the callable ends only this run: neither the call's poll flag nor the
    // interrupt flag is left set.
    EXPECT_FALSE(Calls::Poll::requested());
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    EXPECT_LT(samples.size(), 500'000'000u);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    // The figures of the part that ran are kept.
    EXPECT_GT(sim.get_logical_perf(), 0.0);
}

// Ctrl-C (the flag set from another thread) or a cancelling callable that meets the tasks inside
// a long sample returns what is done on both paths, as a stop between two samples does: 20
// photons keep a task in its sub-permanents for a good while. A callable that watches a run cut
// short by Ctrl-C is not told that it ended: a Python one would raise that Ctrl-C again. A Ctrl-C
// that came during the set-up is met by the first report, in the poll a Python callable makes
// before it runs: the run still returns what is done.
struct StopCase {
    // noisy adds a post-selection to take the noisy path. by_callback stops through the callable
    // rather than Ctrl-C. watched installs a callable that only records. during_setup sets the
    // interrupt flag before the run starts.
    bool noisy;
    bool by_callback;
    bool watched = false;
    bool during_setup = false;
};

class StopInsideASampleTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopInsideASampleTest, ReturnsWhatIsDone) {
    ThreadCount threads(2);
    Calls::CallScope call(true);
    // 40 modes with 20 photons make a single sample slow, so the stop arrives while tasks are
    // inside one.
    SamplingSimulator sim(sampler_on(haar(40, 7)));
    if (GetParam().noisy) sim.postselect = PostSelect("[0] < 30");
    int calls = 0;
    std::vector<double> watched;
    if (GetParam().by_callback) {
        sim.progress_callback = [&](double, std::string const&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Cancels on the third report. Four calls are expected, the fourth being the run's
            // closing report.
            return ++calls == 3;
        };
        sim.callback_interval = 1;
    } else if (GetParam().watched) {
        sim.progress_callback = [&](double p, std::string const&) {
            // Polls before recording, as a Python callable would, so an interrupt set during the
            // set-up is met here before anything is recorded.
            Calls::Poll::now();
            watched.push_back(p);
            return false;
        };
        sim.callback_interval = 1;
    }
    if (GetParam().during_setup) InterruptSignalHandler::interrupted = true;
    std::thread ctrl_c([&] {
        // Ctrl-C is sent from another thread after 100 ms, except when the callable cancels or the
        // flag was set before the run.
        if (GetParam().by_callback || GetParam().during_setup) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        InterruptSignalHandler::interrupted = true;
    });
    std::vector<int> input(40, 0);
    std::fill(input.begin(), input.begin() + 20, 1);
    StateVectorDistribution d;
    d.set(StateVector(BasicState(fs(input))), 1.0);
    BSSamples samples;
    EXPECT_NO_THROW(samples = sim.samples(d, 100'000, {}));
    ctrl_c.join();
    // A Ctrl-C stays the call's to see; a callable's cancel was its run's.
    EXPECT_EQ(Calls::Poll::requested(), !GetParam().by_callback);
    // The flag is global and must be cleared so later tests do not see a pending interrupt.
    InterruptSignalHandler::interrupted = false;
    EXPECT_LT(samples.size(), 100'000u);
    if (GetParam().by_callback) {
        EXPECT_EQ(calls, 4);
    }
    if (GetParam().watched) {
        EXPECT_EQ(watched.empty(), GetParam().during_setup);
        // A run cut short by Ctrl-C never reports 1.0 to the callable.
        EXPECT_EQ(std::count(watched.begin(), watched.end(), 1.0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopInsideASampleTest,
                         testing::Values(StopCase{false, false}, StopCase{true, false},
                                         StopCase{false, true}, StopCase{true, true},
                                         StopCase{false, false, true}, StopCase{true, false, true},
                                         StopCase{false, false, true, true},
                                         StopCase{true, false, true, true}),
                         [](auto const& info) {
                             // Builds names such as NoisyByCtrlCDuringSetUpWatched from the four
                             // flags.
                             return std::string(info.param.noisy ? "Noisy" : "Perfect") +
                                    (info.param.by_callback ? "ByCallback" : "ByCtrlC") +
                                    (info.param.during_setup ? "DuringSetUp" : "") +
                                    (info.param.watched ? "Watched" : "");
                         });

TEST(SamplingSimulatorTest, AFailingCallbackStopsEveryTaskBeforeItLeaves) {
    ThreadCount threads(3);
    SamplingSimulator sim(sampler_on(haar(3, 6)));
    sim.postselect = PostSelect("[0] < 3");
    int calls = 0;
    // Throws on the second report; the error must reach the caller once every task has stopped,
    // well within 30 seconds of a half-billion-sample run.
    sim.progress_callback = [&](double, std::string const&) -> bool {
        if (++calls == 2) throw std::domain_error("from the callable");
        return false;
    };
    sim.callback_interval = 1;
    // Without the stop, the tasks would draw half a billion samples before the error came out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(sim.samples(Source(0.9, 0.03, 0.8), fs({1, 1, 1}), 500'000'000, {}),
                 std::domain_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(Calls::Poll::requested());
}

// Every sample slot is claimed at once when there are fewer than tasks, yet the tasks go on
// drawing shots that the post-selection refuses: the reports must go on too, or the callable can
// never cancel. The first report waits for the claims; the reports must not end there, or the
// run ends only once the shot budget is spent.
TEST(SamplingSimulatorTest, ReportsGoOnUntilTheLastTaskEnds) {
    // The identity never puts more than two photons in mode 0, so no shot passes, and the one
    // sample slot is claimed at once.
    ThreadCount threads(2);
    SamplingSimulator sim(sampler_on(Matrix::Identity(2, 2)));
    sim.postselect = PostSelect("[0] > 5");
    std::vector<double> progress;
    sim.progress_callback = [&](double p, std::string const&) {
        progress.push_back(p);
        // The first report sleeps so the tasks draw many shots before the second report, which
        // cancels.
        if (progress.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return progress.size() == 2;
    };
    sim.callback_interval = 1;
    constexpr int shots = 2'000'000;
    const auto samples = sim.samples(svd_of_texts({{"|1,1>", 0.5}, {"|2,0>", 0.5}}), 1, shots);
    EXPECT_TRUE(samples.empty());
    ASSERT_EQ(progress.size(), 3u);
    // Nothing accepted: the shots tell how far the run went, not the slots claimed.
    EXPECT_GE(progress[1], 0.0);
    EXPECT_LT(progress[1], 1.0);
    EXPECT_EQ(progress[2], 1.0);
}

// The callable changes every setting, the callable itself included, and the shared sampler's
// unitary while the tasks work: the run goes on with what it started from, the next run takes
// the changes.
TEST(SamplingSimulatorTest, ARunKeepsTheSettingsItStartedWith) {
    ThreadCount threads(3);
    // The callable sets each field more than once, and shrinks the shared unitary to 2 by 2, to
    // show that the run reads none of them. Samples must keep the starting settings: mode 2
    // dropped as a herald, leaving two modes, and mode 0 holding one photon.
    auto shared = sampler_on(Matrix::Identity(3, 3));
    SamplingSimulator sim(shared);
    sim.heralds = {{2, 0}};
    sim.keep_heralds = false;
    sim.postselect = PostSelect("[0] == 1");
    sim.callback_interval = 1;
    int calls = 0;
    sim.progress_callback = [&](double, std::string const&) {
        ++calls;
        sim.heralds = {{2, 0}};
        sim.heralds = {};
        sim.keep_heralds = true;
        sim.postselect.merge(PostSelect("[1] == 1"));
        sim.postselect = PostSelect("[0] == 0");
        sim.min_photons_filter = 3;
        sim.differentiate_perf = true;
        sim.set_detectors({threshold(), threshold(), threshold()});
        shared->setUnitary(Matrix::Identity(2, 2));
        sim.progress_callback = nullptr;
        return false;
    };
    const auto samples = sim.samples(Source(0.9, 0.03, 0.8), fs({1, 1, 0}), 200'000, {});
    EXPECT_GE(calls, 2);
    ASSERT_EQ(samples.size(), 200'000u);
    for (auto const& state : samples) {
        ASSERT_EQ(state.m(), 2);
        ASSERT_EQ(state[0], 1);
    }
    EXPECT_FALSE(sim.progress_callback);
    EXPECT_EQ(sim.heralds.size(), 0u);
    // The next run does take the changes: a 2 by 2 unitary against a three-mode input fails with a
    // runtime_error.
    EXPECT_THROW(sim.samples(Source(0.9, 0.03, 0.8), fs({1, 1, 0}), 10, {}), std::runtime_error);
}

TEST(SamplingSimulatorTest, SeveralTasksShareTheBudgetsExactly) {
    ThreadCount threads(4);
    SamplingSimulator sim(sampler_on(haar(4, 10)));
    sim.heralds = {{0, 0}};
    // Four tasks drawing together must hand back exactly the 777 samples asked for.
    EXPECT_EQ(sim.samples(Source(0.9, 0.03, 0.8), fs({0, 1, 1, 1}), 777, {}).size(), 777u);
    // Spent shots end the run: the two billion sample slots left are not counted down.
    const auto start = std::chrono::steady_clock::now();
    // The 300-shot budget must end the run within 5 seconds, with between 1 and 300 samples,
    // although two billion samples are asked for.
    const auto few = sim.samples(Source(0.9, 0.03, 0.8), fs({0, 1, 1, 1}), 2'000'000'000, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LE(few.size(), 300u);
    EXPECT_GT(few.size(), 0u);
}

TEST(SamplingSimulatorTest, ClonesOwnTheirSamplerAndDetectors) {
    auto shared = sampler_on(Matrix::Identity(2, 2));
    SamplingSimulator sim(shared);
    sim.heralds = {{1, 0}};
    sim.postselect = PostSelect("[0] == 1");
    sim.set_detectors({threshold(), threshold()});
    // A plain copy shares the sampler and detector pointers with the original.
    const SamplingSimulator copy(sim);
    EXPECT_EQ(copy.sampler(), shared);
    EXPECT_EQ(copy.detectors()[0], sim.detectors()[0]);
    // A clone has equal settings but its own detectors and its own sampler: changing the clone's
    // unitary leaves the shared sampler at the identity.
    SamplingSimulator clone = sim.clone();
    EXPECT_EQ(clone.detector_behaviour(), 1);
    EXPECT_EQ(clone.heralds, sim.heralds);
    EXPECT_EQ(clone.postselect, sim.postselect);
    EXPECT_NE(clone.detectors()[0], sim.detectors()[0]);
    clone.sampler()->setUnitary(backend_reference::beam_splitter());
    EXPECT_EQ(shared->get_unitary(), Matrix::Identity(2, 2));
}

}  // namespace
