/*
 * Tests the two detector models, PPNRDetector and BSLayeredDetector, through their shared
 * ADetector interface. detect(n) returns a reference to the cached distribution of readings 0..n
 * for n incoming photons. sample(n) draws a reading from that distribution with the global
 * RNG::rng, and both calls refuse a negative n. Distributions are checked against hand-worked
 * tables, against brute-force enumeration of every photon outcome and, for wires, against the
 * recurrence evaluated bit for bit. Further tests cover setting validation, cache stability,
 * interruption, clone, visitor dispatch, and sampling that skips the draw when one reading is
 * certain.
 */
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detectors/a_detector.h"
#include "detectors/bs_layered_detector.h"
#include "detectors/ppnr_detector.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/rng.h"
#include "test_support.h"

namespace {

using Detector::ADetector;
using Detector::BSLayeredDetector;
using Detector::PPNRDetector;
using Table = std::vector<double>;

struct TableCase {
    // Printed by PrintTo and used as the instance name.
    const char* label;
    std::function<std::shared_ptr<ADetector>()> make;
    int behaviour;
    int n;
    // Probabilities of readings 0..n, so n + 1 entries.
    Table expected;
};

// gtest calls PrintTo to show a parameter in failure output. The label replaces a byte dump of the
// struct.
void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.label;
}

// With wires = 0 the reading is the binomial count of detected photons. A cap of 0 leaves the
// reading uncapped.
std::shared_ptr<ADetector> ppnr(int wires, int cap, double eta) {
    return std::make_shared<PPNRDetector>(wires, cap, eta, "d");
}

std::shared_ptr<ADetector> layered(int layers, double r) {
    return std::make_shared<BSLayeredDetector>(layers, r, "d");
}

class DetectorTable : public testing::TestWithParam<TableCase> {};

TEST_P(DetectorTable, GivesTheDistributionOfItsModel) {
    const TableCase& c = GetParam();
    const auto detector = c.make();
    EXPECT_EQ(detector->behaviour(), c.behaviour);
    const Table& p = detector->detect(c.n);
    ASSERT_EQ(p.size(), c.expected.size());
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], c.expected[k], 1e-15) << k;
}

// lossy: each of 2 photons is seen with probability 0.5, giving 1/4, 1/2, 1/4. two_wires: 2
// photons share a wire with probability 1/2 (reading 1). With 3 photons, all share one wire with
// probability 2 × 1/8 = 1/4. lossy_capped folds the 1/8 for three detections into reading 2: 3/8 +
// 1/8 = 1/2. two_layers: 2 photons meet in one of 4 counters with probability 1/4.
INSTANTIATE_TEST_SUITE_P(
    Models, DetectorTable,
    testing::Values(
        TableCase{"perfect", [] { return ppnr(0, 0, 1.0); }, 0, 3, {0, 0, 0, 1}},
        TableCase{"threshold", [] { return ppnr(0, 1, 1.0); }, 1, 5, {0, 1, 0, 0, 0, 0}},
        TableCase{"threshold_wires", [] { return ppnr(4, 1, 1.0); }, 1, 5, {0, 1, 0, 0, 0, 0}},
        TableCase{"capped", [] { return ppnr(0, 3, 1.0); }, 2, 7, {0, 0, 0, 1, 0, 0, 0, 0}},
        TableCase{"capped_below", [] { return ppnr(0, 3, 1.0); }, 2, 2, {0, 0, 1}},
        TableCase{"lossy", [] { return ppnr(0, 0, 0.5); }, 3, 2, {0.25, 0.5, 0.25}},
        TableCase{"lossy_empty", [] { return ppnr(0, 0, 0.5); }, 3, 0, {1}},
        TableCase{"two_wires", [] { return ppnr(2, 0, 1.0); }, 3, 2, {0, 0.5, 0.5}},
        TableCase{
            "two_wires_three_photons", [] { return ppnr(2, 0, 1.0); }, 3, 3, {0, 0.25, 0.75, 0}},
        TableCase{"two_wires_one_photon", [] { return ppnr(2, 0, 1.0); }, 3, 1, {0, 1}},
        TableCase{"lossy_capped", [] { return ppnr(0, 2, 0.5); }, 3, 3, {0.125, 0.375, 0.5, 0}},
        TableCase{"blind", [] { return ppnr(0, 0, 0.0); }, 3, 2, {1, 0, 0}},
        TableCase{"layered_one_way", [] { return layered(1, 1.0); }, 3, 3, {0, 1, 0, 0}},
        TableCase{"one_layer", [] { return layered(1, 0.5); }, 3, 2, {0, 0.5, 0.5}},
        TableCase{"two_layers", [] { return layered(2, 0.5); }, 3, 2, {0, 0.25, 0.75}},
        TableCase{"no_layer", [] { return layered(0, 0.3); }, 3, 4, {0, 1, 0, 0, 0}},
        TableCase{"layered_one_photon", [] { return layered(3, 0.2); }, 3, 1, {0, 1}}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

// Every photon independently lost (1 − η) or on one of the W wires (η/W each); the reading is
// the number of wires hit, capped. All (W + 1)^n outcomes, no recurrence.
Table brute_force_wires(int wires, int cap, double eta, int n) {
    // Entry k collects the outcomes with k wires lit.
    Table p(static_cast<std::size_t>(n) + 1, 0.0);
    // An odometer in base wires + 1. Digit value wires means the photon is lost, and any other
    // value names its wire. For wires = 2 and n = 3 it runs through 27 outcomes.
    std::vector<int> choice(static_cast<std::size_t>(n), 0);
    while (true) {
        double weight = 1.0;
        std::vector<bool> lit(static_cast<std::size_t>(wires), false);
        for (const int c : choice) {
            // wires must be positive here, since eta / wires divides by it.
            weight *= c == wires ? 1.0 - eta : eta / wires;
            if (c < wires) lit[static_cast<std::size_t>(c)] = true;
        }
        int k = 0;
        for (const bool l : lit) k += l;
        // A cap of 0 means uncapped.
        if (cap != 0 && k > cap) k = cap;
        p[static_cast<std::size_t>(k)] += weight;
        std::size_t i = 0;
        while (i < choice.size() && ++choice[i] > wires) choice[i++] = 0;
        if (i == choice.size()) break;
    }
    return p;
}

// Each photon takes the first output of each of its L beam splitters with probability R: one
// counter of 2^L per photon, all (2^L)^n outcomes.
Table brute_force_layers(int layers, double r, int n) {
    // One counter per path through the layers, 2^L of them, e.g. 8 for L = 3.
    const int counters = 1 << layers;
    Table p(static_cast<std::size_t>(n) + 1, 0.0);
    std::vector<int> choice(static_cast<std::size_t>(n), 0);
    while (true) {
        double weight = 1.0;
        std::vector<bool> lit(static_cast<std::size_t>(counters), false);
        for (const int c : choice) {
            // Bit b of c picks the output at layer b: 0 with weight r, 1 with weight 1 − r. The
            // weights over all c therefore sum to 1.
            for (int bit = 0; bit < layers; ++bit) weight *= (c >> bit) & 1 ? 1.0 - r : r;
            lit[static_cast<std::size_t>(c)] = true;
        }
        int k = 0;
        for (const bool l : lit) k += l;
        // No cap: the layered model counts every counter hit.
        p[static_cast<std::size_t>(k)] += weight;
        std::size_t i = 0;
        while (i < choice.size() && ++choice[i] >= counters) choice[i++] = 0;
        if (i == choice.size()) break;
    }
    return p;
}

struct ModelCase {
    int a;  // wires or layers
    int cap;
    double x;  // efficiency or reflectivity
    int n;
};

class WireModel : public testing::TestWithParam<ModelCase> {};

TEST_P(WireModel, MatchesEveryOutcomeCounted) {
    const auto [wires, cap, eta, n] = GetParam();
    PPNRDetector detector(wires, cap, eta, "");
    const Table expected = brute_force_wires(wires, cap, eta, n);
    const Table& p = detector.detect(n);
    ASSERT_EQ(p.size(), expected.size());
    for (std::size_t k = 0; k < p.size(); ++k)
        EXPECT_NEAR(p[k], expected[k] > 1e-16 ? expected[k] : 0.0, 1e-12) << k;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WireModel,
                         testing::Values(ModelCase{1, 0, 0.7, 4}, ModelCase{2, 0, 0.9, 5},
                                         ModelCase{3, 0, 0.6, 6}, ModelCase{3, 2, 0.8, 6},
                                         ModelCase{4, 0, 1.0, 5}, ModelCase{5, 3, 0.35, 5}));

class LayerModel : public testing::TestWithParam<ModelCase> {};

TEST_P(LayerModel, MatchesEveryOutcomeCounted) {
    // The layered model does not use the cap field.
    const auto [layers, unused, r, n] = GetParam();
    BSLayeredDetector detector(layers, r, "");
    const Table expected = brute_force_layers(layers, r, n);
    const Table& p = detector.detect(n);
    ASSERT_EQ(p.size(), expected.size());
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], expected[k], 1e-12) << k;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LayerModel,
                         testing::Values(ModelCase{1, 0, 0.3, 4}, ModelCase{2, 0, 0.5, 3},
                                         ModelCase{2, 0, 0.8, 5}, ModelCase{3, 0, 0.4, 4},
                                         ModelCase{3, 0, 1.0, 3}));

// The recurrence exactly as its formula reads, two calls per level.
double recursive_wires(int k, int n, int wires, double eta) {
    // k = 0 is tested first, so P(0 | 0) = 1 and the k > n guard never sees k = 0.
    if (k == 0) return std::pow(1 - eta, n);
    if (k > n) return 0;
    const double a = recursive_wires(k - 1, n - 1, wires, eta);
    const double b = recursive_wires(k, n - 1, wires, eta);
    // The new photon either lands on one of the k lit wires or is lost (starting from k lit among
    // n − 1 photons), or it lights one of the W − k + 1 dark wires (starting from k − 1). Example
    // with W = 3, η = 0.85: P(1 | 1) = 3 × 1 × 0.85 / 3 = 0.85.
    return (k * eta / wires + (1 - eta)) * b + (wires - k + 1) * a * eta / wires;
}

TEST(PPNRDetector, WalksTheWireRecurrenceToTheSameBits) {
    PPNRDetector detector(3, 0, 0.85, "");
    // Keeping n ≤ 14 keeps the 2^n calls of recursive_wires cheap, and k = n + 1 checks the zero
    // above the diagonal. EXPECT_EQ demands identical doubles, so the detector must evaluate the
    // same expression in the same order.
    for (int n = 0; n <= 14; ++n)
        for (int k = 0; k <= n + 1; ++k)
            EXPECT_EQ(detector.conditional_probability(k, n), recursive_wires(k, n, 3, 0.85))
                << k << "|" << n;
}

TEST(PPNRDetector, BinomialWithoutWires) {
    PPNRDetector detector(0, 0, 0.3, "");
    // C(5, 2) = 10, times 0.3², times 0.7³.
    EXPECT_DOUBLE_EQ(detector.conditional_probability(2, 5), 10 * 0.09 * std::pow(0.7, 3));
    EXPECT_EQ(detector.conditional_probability(6, 5), 0.0);
    // Past n = 61 the coefficient leaves 64 bits; the distribution still sums to 1.
    const Table& p = detector.detect(400);
    double total = 0;
    for (const double v : p) total += v;
    EXPECT_NEAR(total, 1.0, 1e-9);
    // lgamma(401) − lgamma(121) − lgamma(281) is ln C(400, 120). The binomial term is therefore
    // built in log space, with no overflowing coefficient.
    const double reference = std::exp(std::lgamma(401.0) - std::lgamma(121.0) - std::lgamma(281.0) +
                                      120 * std::log(0.3) + 280 * std::log(0.7));
    // Compared as a ratio, so the 1e-9 bound is relative.
    EXPECT_NEAR(p[120] / reference, 1.0, 1e-9);
}

TEST(PPNRDetector, ManyPhotonsOnWiresTakeNoExponentialTime) {
    PPNRDetector detector(4, 0, 0.9, "");
    const auto start = std::chrono::steady_clock::now();
    const Table& p = detector.detect(300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    double total = 0;
    for (const double v : p) total += v;
    EXPECT_NEAR(total, 1.0, 1e-12);
    // At most 4 wires can be lit, so readings 5 through 300 must be exactly zero.
    for (std::size_t k = 5; k < p.size(); ++k) EXPECT_EQ(p[k], 0.0) << k;
}

TEST(PPNRDetector, RefusesNegativeSettings) {
    EXPECT_THROW(PPNRDetector(-1, 0, 1.0, ""), std::invalid_argument);
    EXPECT_THROW(PPNRDetector(0, -2, 1.0, ""), std::invalid_argument);
}

// Values outside [0, 1] would give readings whose "probabilities" exceed 1 or go negative.
struct RefusedProbabilityCase {
    const char* label;
    std::function<void()> make;
    const char* message;
};

void PrintTo(const RefusedProbabilityCase& c, std::ostream* os) {
    *os << c.label;
}

class RefusedProbability : public testing::TestWithParam<RefusedProbabilityCase> {};

TEST_P(RefusedProbability, NamesTheValue) {
    // The message must show the value as given: 2, -1, nan, inf, and 1.0000000000000002 for the
    // double just above 1.
    test_support::expect_throw_message<std::invalid_argument>(GetParam().make, GetParam().message);
}

using test_support::inf;

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedProbability,
    testing::Values(
        RefusedProbabilityCase{"efficiency_above", [] { ppnr(0, 0, 2.0); },
                               "PPNRDetector needs a wire efficiency in [0, 1], got 2"},
        RefusedProbabilityCase{"efficiency_negative", [] { ppnr(3, 1, -1.0); },
                               "PPNRDetector needs a wire efficiency in [0, 1], got -1"},
        RefusedProbabilityCase{"efficiency_nan", [] { ppnr(0, 0, std::nan("")); },
                               "PPNRDetector needs a wire efficiency in [0, 1], got nan"},
        RefusedProbabilityCase{"efficiency_infinite", [] { ppnr(0, 2, inf); },
                               "PPNRDetector needs a wire efficiency in [0, 1], got inf"},
        RefusedProbabilityCase{
            "efficiency_just_above", [] { ppnr(0, 0, std::nextafter(1.0, 2.0)); },
            "PPNRDetector needs a wire efficiency in [0, 1], got 1.0000000000000002"},
        RefusedProbabilityCase{"reflectivity_above", [] { layered(1, 2.0); },
                               "BSLayeredDetector needs a reflectivity in [0, 1], got 2"},
        RefusedProbabilityCase{"reflectivity_negative", [] { layered(2, -0.1); },
                               "BSLayeredDetector needs a reflectivity in [0, 1], got -0.1"},
        RefusedProbabilityCase{"reflectivity_nan", [] { layered(0, std::nan("")); },
                               "BSLayeredDetector needs a reflectivity in [0, 1], got nan"}),
    [](const testing::TestParamInfo<RefusedProbabilityCase>& info) {
        return std::string(info.param.label);
    });

TEST(BSLayeredDetector, RefusesLayerCountsWithoutFockStates) {
    EXPECT_THROW(BSLayeredDetector(-1, 0.5, ""), std::invalid_argument);
    // 9 layers would need 512 counters, twice what the next line allows.
    EXPECT_THROW(BSLayeredDetector(9, 0.5, ""), std::invalid_argument);
    // 256 counters, the most a Fock state holds.
    const BSLayeredDetector widest(8, 0.5, "");
    const Table& p = widest.detect(2);
    // Two photons share one of 256 counters with probability 1/256; otherwise they light two.
    EXPECT_NEAR(p[1], 1.0 / 256, 1e-15);
    EXPECT_NEAR(p[2], 255.0 / 256, 1e-15);
}

TEST(BSLayeredDetector, MorePhotonsThanAFockStateHoldsLeaveTheCacheUntouched) {
    BSLayeredDetector detector(1, 0.5, "");
    // 257 is one past the cap.
    test_support::expect_throw_message<std::runtime_error>(
        [&] { detector.detect(257); }, "Fock state number of photons is capped to 256");
    // The refused call left nothing behind, so a fresh request gives the exact table.
    EXPECT_EQ(detector.detect(2), (Table{0, 0.5, 0.5}));
    test_support::expect_throw_message<std::runtime_error>(
        [&] { detector.detect(300); }, "Fock state number of photons is capped to 256");
}

TEST(BSLayeredDetector, CtrlCEndsTheLayersAndLeavesTheCacheUntouched) {
    BSLayeredDetector detector(8, 0.5, "");
    {
        // While ctrl_c lives, detect(3) on 8 layers ends with KeyboardInterruptException.
        test_support::CtrlC ctrl_c;
        test_support::expect_throw_message<KeyboardInterruptException>(
            [&] { detector.detect(3); }, "Process interrupted by user.");
    }
    // Afterwards detect(2) still gives the correct 255/256, so no partial result was kept.
    EXPECT_NEAR(detector.detect(2)[2], 255.0 / 256, 1e-15);
}

TEST(BSLayeredDetector, ALastLayerBeyondMemoryIsRefusedUnlessTheSplittersKeepPhotonsTogether) {
    // C(261, 6) states of 6 photons over 256 modes.
    const BSLayeredDetector half(8, 0.5, "");
    // detect must throw std::length_error. Any other exception fails the test, and no exception at
    // all reaches ADD_FAILURE.
    try {
        half.detect(6);
        ADD_FAILURE() << "not refused";
    } catch (std::length_error const& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind(
                "The 4.14e+11 states of 6 photons behind 8 beam-splitter layers need about", 0),
            0u)
            << e.what();
    }
    // The refused size leaves smaller sizes working.
    EXPECT_EQ(half.detect(1), (Table{0, 1}));
    // A splitter that reflects everything keeps the photons in one mode.
    EXPECT_EQ(BSLayeredDetector(8, 1.0, "").detect(6), (Table{0, 1, 0, 0, 0, 0, 0}));
}

TEST(ADetector, RefusesNegativePhotonCounts) {
    for (const auto& detector : {ppnr(0, 0, 0.5), layered(1, 0.5)}) {
        // Both models refuse a negative count in detect and in sample.
        EXPECT_THROW(detector->detect(-1), std::invalid_argument);
        EXPECT_THROW(detector->sample(-1), std::invalid_argument);
    }
}

TEST(ADetector, KeepsHandedOutDistributionsInPlace) {
    for (const auto& detector : {ppnr(2, 0, 0.8), layered(2, 0.5)}) {
        const Table& three = detector->detect(3);
        const Table copy = three;
        const Table* address = &three;
        for (int n = 4; n < 40; ++n) detector->detect(n);
        // The reference from detect(3) keeps its address and contents while 36 more sizes are
        // added, so cache growth must not move stored tables.
        EXPECT_EQ(&detector->detect(3), address);
        EXPECT_EQ(three, copy);
    }
}

TEST(ADetector, CloneCopiesFieldsAndCacheThenOwnsItsOwn) {
    const auto detector = std::make_shared<PPNRDetector>(2, 3, 0.75, "name");
    const Table four = detector->detect(4);
    const auto copy = detector->clone();
    const auto* wired = dynamic_cast<const PPNRDetector*>(copy.get());
    ASSERT_NE(wired, nullptr);
    EXPECT_EQ(wired->n_wires(), 2);
    EXPECT_EQ(wired->max_detections(), 3);
    EXPECT_EQ(copy->efficiency(), 0.75);
    EXPECT_EQ(copy->get_name(), "name");
    EXPECT_EQ(copy->behaviour(), 3);
    EXPECT_EQ(copy->detect(4), four);
    // Equal contents but distinct storage: the clone's cache is its own.
    EXPECT_NE(&copy->detect(4), &detector->detect(4));

    const auto layers = std::make_shared<BSLayeredDetector>(2, 0.25, "l")->clone();
    const auto* split = dynamic_cast<const BSLayeredDetector*>(layers.get());
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->bs_layers(), 2);
    EXPECT_EQ(split->reflectivity(), 0.25);
    // The layered constructor takes no efficiency, and the clone reports 1.0.
    EXPECT_EQ(layers->efficiency(), 1.0);
}

struct Visits : Detector::IDetectorVisitor {
    std::string seen;
    // Each overload appends its letter, so seen records the dispatch order.
    void visit(const PPNRDetector&) override { seen += "P"; }
    void visit(const BSLayeredDetector&) override { seen += "B"; }
};

TEST(ADetector, AcceptCallsTheVisitOfItsClass) {
    Visits visits;
    ppnr(0, 0, 1.0)->accept(visits);
    layered(1, 0.5)->accept(visits);
    EXPECT_EQ(visits.seen, "PB");
}

struct SampleCase {
    const char* label;
    std::function<std::shared_ptr<ADetector>()> make;
    int n;
    int reading;
};

void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << c.label;
}

class CertainReading : public testing::TestWithParam<SampleCase> {};

TEST_P(CertainReading, IsReturnedWithoutADraw) {
    const SampleCase& c = GetParam();
    const auto detector = c.make();
    // is_deterministic must agree that a single reading has probability 1.
    ASSERT_TRUE(detector->is_deterministic(c.n));
    RNG::rng.seed(3);
    // Engine state before sampling. Equality afterwards shows that no number was drawn.
    const std::mt19937 before = RNG::rng;
    EXPECT_EQ(detector->sample(c.n), c.reading);
    EXPECT_EQ(RNG::rng, before);
    // The certain reading's probability is exactly 1.0.
    EXPECT_EQ(detector->detect(c.n)[static_cast<std::size_t>(c.reading)], 1.0);
}

// capped_above: all 7 photons are seen and capped at 3. wire_single and layered_single: one photon
// can only light one wire or counter.
INSTANTIATE_TEST_SUITE_P(
    Models, CertainReading,
    testing::Values(SampleCase{"perfect", [] { return ppnr(0, 0, 1.0); }, 3, 3},
                    SampleCase{"threshold", [] { return ppnr(4, 1, 1.0); }, 5, 1},
                    SampleCase{"capped_below", [] { return ppnr(0, 3, 1.0); }, 2, 2},
                    SampleCase{"capped_above", [] { return ppnr(0, 3, 1.0); }, 7, 3},
                    SampleCase{"lossy_empty", [] { return ppnr(0, 0, 0.5); }, 0, 0},
                    SampleCase{"wire_single", [] { return ppnr(2, 0, 1.0); }, 1, 1},
                    SampleCase{"layered_empty", [] { return layered(1, 0.5); }, 0, 0},
                    SampleCase{"layered_single", [] { return layered(1, 0.5); }, 1, 1}),
    [](const testing::TestParamInfo<SampleCase>& info) { return std::string(info.param.label); });

TEST(ADetector, DrawsAsTheStandardDiscreteDistribution) {
    for (const auto& detector : {ppnr(3, 0, 0.7), ppnr(0, 2, 0.5), layered(2, 0.3)}) {
        // All three detectors have several possible readings for 4 photons, so sample must draw.
        ASSERT_FALSE(detector->is_deterministic(4));
        const Table& p = detector->detect(4);
        RNG::rng.seed(77);
        std::mt19937 reference(77);
        std::discrete_distribution<int> distribution(p.begin(), p.end());
        // Same seed, same draws: sample must consume the engine exactly as a
        // std::discrete_distribution built on p does.
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(detector->sample(4), distribution(reference)) << i;
        // Equal engine states after 2000 draws rule out extra or skipped draws.
        EXPECT_EQ(RNG::rng, reference);
    }
}

TEST(ADetector, SampleFrequenciesFollowTheDistribution) {
    const auto detector = ppnr(2, 0, 0.6);
    const Table& p = detector->detect(3);
    RNG::rng.seed(11);
    const int draws = 40000;
    std::vector<int> seen(p.size(), 0);
    for (int i = 0; i < draws; ++i) ++seen[static_cast<std::size_t>(detector->sample(3))];
    for (std::size_t k = 0; k < p.size(); ++k) {
        // Standard deviation of a binomial count; e.g. p = 0.5 over 40000 draws gives 100.
        const double sigma = std::sqrt(draws * p[k] * (1 - p[k]));
        // Five sigma keeps chance failures rare. The +1 leaves room where p is 0 or 1 and sigma is
        // 0.
        EXPECT_NEAR(seen[k], draws * p[k], 5 * sigma + 1) << k;
    }
}

}  // namespace
