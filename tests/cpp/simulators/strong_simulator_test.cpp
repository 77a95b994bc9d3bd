/*
 * Checks StrongSimulator, which turns a distribution of input state vectors, or a Source with its
 * expected input, into an output Fock-space distribution through a probability back-end. Each
 * expected result is built by hand from that same back-end's perfect-input distributions. The
 * typed suite runs every case on four back-ends. Its fixture keeps one shared back-end, sets the
 * unitary on it and wraps it, so the reference and the simulator read the same circuit. Cases
 * cover mixtures, tagged photon groups, interference, heralds, post-selection, detectors, the two
 * performance figures, copies, progress callbacks and input checks. A few plain tests cover
 * defaults, masks and detector summaries.
 */
#include "simulators/strong_simulator.h"

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/backend_reference.h"
#include "backends/slap.h"
#include "backends/slos.h"
#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "detectors/ppnr_detector.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "simulators/source.h"
#include "states/annotated_fock_state.h"
#include "states/noisy_fock_state.h"

namespace {

using backend_reference::beam_splitter;
using backend_reference::haar_unitary;
using cx = std::complex<double>;

// Tolerance for results that should match to rounding; cases that sum many group products pass a
// looser 1e-9 or 1e-8 instead.
constexpr double distribution_tolerance = 1e-10;

// Wraps a PPNR detector as the abstract type set_detectors takes; the summary codes listed above
// the parameterised suite show how (wires, cap, efficiency) select perfect, threshold, capped or
// lossy behaviour.
std::shared_ptr<Detector::ADetector> ppnr_detector(int wires, int cap, double efficiency) {
    return std::make_shared<Detector::PPNRDetector>(wires, cap, efficiency, "test");
}

// The back-end's own distribution of a perfect input, normalised.
FockSpaceFunction reference_distribution(Backend::IProbBackend& backend, FockState const& input) {
    // Clears any mask left by an earlier run so the reference covers every output, not only those
    // a herald mask would keep.
    backend.setMask(std::nullopt);
    backend.setInputState(input);
    FockSpaceFunction f = backend.computeProbabilityDistribution();
    // Normalised so it can be compared directly with the simulator's normalised output.
    f.normalize();
    return f;
}

// Outputs of independent groups of photons, added mode by mode.
FockSpaceFunction product(FockSpaceFunction const& a, FockSpaceFunction const& b) {
    FockSpaceFunction out;
    // Each pair of outputs adds p·q to their mode-wise sum, e.g. |1,0> at 0.5 and |0,1> at 0.5 add
    // 0.25 to |1,1>.
    for (auto const& [s, p] : a)
        for (auto const& [t, q] : b) out[s.merge(t)] += p * q;
    return out;
}

template <typename F, typename G>
void expect_same(F const& actual, G const& expected, double tol = distribution_tolerance) {
    // Checks in both directions: every expected state with weight above 1e-14 must appear in the
    // actual output, and every state in the actual output must match the expected one.
    double total = 0;
    for (auto const& [s, p] : expected) {
        total += p;
        if (p > 1e-14) {
            EXPECT_NEAR(actual.get(s), p, tol) << s;
        }
    }
    for (auto const& [s, p] : actual) EXPECT_NEAR(p, expected.get(s), tol) << s;
    // Keeps an empty expected function from passing without checking anything.
    EXPECT_GT(total, 0);
}

StateVector noisy_sv(std::string const& text, cx amplitude = 1.0) {
    // Braced numbers tag photons: photons with equal tags interfere, photons with different tags
    // are distinguishable, as the Hong-Ou-Mandel case shows.
    StateVector v{BasicState(NoisyFockState(text))};
    v.scale(amplitude);
    return v;
}

StateVector perfect_sv(std::string const& text, cx amplitude = 1.0) {
    StateVector v{BasicState(FockState(text))};
    v.scale(amplitude);
    return v;
}

template <typename B>
class StrongSimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The flag is a static shared by every test, so each test starts with it cleared.
        InterruptSignalHandler::interrupted = false;
        backend = std::make_shared<B>();
    }
    StrongSimulator make(Matrix const& u) {
        // The simulator wraps the fixture's own back-end, so a later setUnitary on this->backend
        // also reaches the simulator and any copy of it.
        backend->setUnitary(u);
        return StrongSimulator(backend);
    }
    std::shared_ptr<B> backend;
};

using Backends = ::testing::Types<Backend::SLOS, Backend::SLOS_V2, Backend::SLOS_V3, Backend::SLAP>;
TYPED_TEST_SUITE(StrongSimulatorTest, Backends);

// A single perfect input must reproduce the back-end's distribution with nothing lost, in both the
// vector-distribution and the source paths.
TYPED_TEST(StrongSimulatorTest, PerfectInputGivesTheBackendDistribution) {
    std::mt19937 engine(7);
    const Matrix u = haar_unitary(4, engine);
    StrongSimulator sim = this->make(u);
    const FockState input("|1,1,0,1>");
    const FockSpaceFunction expected = reference_distribution(*this->backend, input);
    expect_same(sim.compute(StateVectorDistribution(perfect_sv("|1,1,0,1>"))), expected);
    EXPECT_NEAR(sim.get_physical_perf(), 1.0, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);
    // A perfect source delivers exactly the expected input.
    for (bool vector_cache : {false, true}) {
        // Both cache settings must give the same distribution.
        sim.use_vector_cache = vector_cache;
        expect_same(sim.compute(Source(), input), expected);
    }
}

// Mixture weights 0.25 and 0.75 scale the two perfect-input distributions, which are then added.
TYPED_TEST(StrongSimulatorTest, MixtureIsTheWeightedSumOfTheInputs) {
    StrongSimulator sim = this->make(beam_splitter());
    StateVectorDistribution svd;
    svd.set(perfect_sv("|1,0>"), 0.25);
    svd.set(perfect_sv("|0,2>"), 0.75);
    FockSpaceFunction expected = 0.25 * reference_distribution(*this->backend, FockState("|1,0>"));
    expected += 0.75 * reference_distribution(*this->backend, FockState("|0,2>"));
    expect_same(sim.compute(svd), expected);
    EXPECT_NEAR(sim.get_physical_perf(), 1.0, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);
}

// In the first state, the photons tagged {1} form the group |1,1,0> and the {2} photon forms
// |0,0,1>; in the second, {3} gives |1,0,0> and {4},{4} give |0,1,1>. Each state's output is the
// product of its groups, weighted 0.5.
TYPED_TEST(StrongSimulatorTest, DistinguishablePhotonsMultiplyTheirGroups) {
    std::mt19937 engine(11);
    StrongSimulator sim = this->make(haar_unitary(3, engine));
    const FockSpaceFunction a = reference_distribution(*this->backend, FockState("|1,1,0>"));
    const FockSpaceFunction b = reference_distribution(*this->backend, FockState("|0,0,1>"));
    const FockSpaceFunction c = reference_distribution(*this->backend, FockState("|1,0,0>"));
    const FockSpaceFunction d = reference_distribution(*this->backend, FockState("|0,1,1>"));
    StateVectorDistribution svd;
    svd.set(noisy_sv("|{1},{1},{2}>"), 0.5);
    svd.set(noisy_sv("|{3},{4},{4}>"), 0.5);
    FockSpaceFunction expected = 0.5 * product(a, b);
    expected += 0.5 * product(c, d);
    for (bool vector_cache : {false, true}) {
        sim.use_vector_cache = vector_cache;
        expect_same(sim.compute(svd), expected, 1e-9);
        EXPECT_NEAR(sim.get_logical_perf(), 1.0, 1e-9);
    }
}

// Forty modes leave one bit per mode in a word: two photons no longer fit, and the groups are
// multiplied state by state.
TYPED_TEST(StrongSimulatorTest, GroupsOverManyModesMultiplyToo) {
    constexpr int m = 40;
    std::mt19937 engine(19);
    StrongSimulator sim = this->make(haar_unitary(m, engine));
    // Builds an m-mode text from three leading entries, padded with zeros.
    const auto text = [](std::string first, std::string second, std::string third) {
        std::string s = "|" + first + "," + second + "," + third;
        for (int k = 3; k < m; ++k) s += ",0";
        return s + ">";
    };
    const FockSpaceFunction a =
        reference_distribution(*this->backend, FockState(text("1", "0", "0")));
    const FockSpaceFunction b =
        reference_distribution(*this->backend, FockState(text("0", "1", "0")));
    const FockSpaceFunction c =
        reference_distribution(*this->backend, FockState(text("1", "0", "1")));
    StateVectorDistribution svd;
    // Weight 0.6 goes to two distinguishable photons on modes 0 and 1 (the product of a and b);
    // weight 0.4 goes to the perfect |1,0,1> (c alone).
    svd.set(noisy_sv(text("{1}", "{2}", "0")), 0.6);
    svd.set(perfect_sv(text("1", "0", "1")), 0.4);
    FockSpaceFunction expected = 0.6 * product(a, b);
    expected += 0.4 * c;
    for (bool vector_cache : {false, true}) {
        sim.use_vector_cache = vector_cache;
        expect_same(sim.compute(svd), expected, 1e-9);
    }
}

// With equal tags on a balanced beam splitter, the coincidence |1,1> vanishes; with different tags
// the photons act classically, giving 0.5 for |1,1> and 0.25 for each bunched output.
TYPED_TEST(StrongSimulatorTest, HongOuMandelDipNeedsEqualTags) {
    StrongSimulator sim = this->make(beam_splitter());
    EXPECT_NEAR(sim.compute(StateVectorDistribution(noisy_sv("|{1},{1}>"))).get(FockState("|1,1>")),
                0.0, distribution_tolerance);
    const FockSpaceDistribution mixed = sim.compute(StateVectorDistribution(noisy_sv("|{1},{2}>")));
    EXPECT_NEAR(mixed.get(FockState("|1,1>")), 0.5, distribution_tolerance);
    EXPECT_NEAR(mixed.get(FockState("|2,0>")), 0.25, distribution_tolerance);
}

// The coherent single-photon superposition leaves the splitter on mode 0 with certainty, tagged or
// not; with different tags the two components no longer interfere and split 0.5 and 0.5.
TYPED_TEST(StrongSimulatorTest, SuperpositionInterferesOnlyWithEqualTags) {
    StrongSimulator sim = this->make(beam_splitter());
    const double r = 1 / std::sqrt(2.0);
    const FockSpaceDistribution coherent =
        sim.compute(StateVectorDistribution(perfect_sv("|1,0>", r) + perfect_sv("|0,1>", r)));
    EXPECT_NEAR(coherent.get(FockState("|1,0>")), 1.0, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);
    const FockSpaceDistribution tagged =
        sim.compute(StateVectorDistribution(noisy_sv("|{1},0>", r) + noisy_sv("|0,{1}>", r)));
    EXPECT_NEAR(tagged.get(FockState("|1,0>")), 1.0, distribution_tolerance);
    const FockSpaceDistribution mixed =
        sim.compute(StateVectorDistribution(noisy_sv("|{1},0>", r) + noisy_sv("|0,{2}>", r)));
    EXPECT_NEAR(mixed.get(FockState("|1,0>")), 0.5, distribution_tolerance);
    EXPECT_NEAR(mixed.get(FockState("|0,1>")), 0.5, distribution_tolerance);
}

// The components are added with their physical amplitudes: a back-end that keeps another
// convention (SLOS keeps A(s) · sqrt(t!/s!)) is converted, not trusted.
TYPED_TEST(StrongSimulatorTest, BunchedSuperpositionAddsPhysicalAmplitudes) {
    StrongSimulator sim = this->make(beam_splitter());
    const double r = 1 / std::sqrt(2.0);
    const FockSpaceDistribution out =
        sim.compute(StateVectorDistribution(perfect_sv("|1,1>", r) + perfect_sv("|2,0>", r)));
    // By hand: |1,1> gives (|2,0> - |0,2>)/√2, |2,0> gives |2,0>/2 + |1,1>/√2 + |0,2>/2.
    EXPECT_NEAR(out.get(FockState("|2,0>")), (3 + 2 * std::sqrt(2.0)) / 8, distribution_tolerance);
    // Only the |2,0> component reaches |1,1>, with amplitude 1/√2·1/√2 = 1/2, so 0.25; the three
    // values add to 1.
    EXPECT_NEAR(out.get(FockState("|1,1>")), 0.25, distribution_tolerance);
    EXPECT_NEAR(out.get(FockState("|0,2>")), (3 - 2 * std::sqrt(2.0)) / 8, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);
}

// A lone state stands for a pure input whatever its stored amplitude, in both paths.
TYPED_TEST(StrongSimulatorTest, LoneStateAmplitudeDoesNotWeighItsInput) {
    // The lone |1,0> (amplitude 0.5i) counts as a pure |1,0> and leaves mode 0 with probability
    // 0.5, while the superposition does so with probability 1: 0.5·0.5 + 0.5·1 = 0.75.
    StrongSimulator sim = this->make(beam_splitter());
    const double r = 1 / std::sqrt(2.0);
    StateVectorDistribution svd;
    svd.set(perfect_sv("|1,0>", cx(0, 0.5)), 0.5);
    svd.set(perfect_sv("|1,0>", r) + perfect_sv("|0,1>", r), 0.5);
    const FockSpaceDistribution out = sim.compute(svd);
    EXPECT_NEAR(out.get(FockState("|1,0>")), 0.75, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);

    StateVectorDistribution lone;
    // An amplitude of 0.5 must not appear as a 0.25 loss in the logical performance.
    lone.set(perfect_sv("|1,0>", 0.5), 1.0);
    sim.compute(lone);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);
}

TYPED_TEST(StrongSimulatorTest, AnnotatedInputsAreRefused) {
    // The same refusal and message apply whether the annotated state is alone or sits beside a
    // superposed vector.
    StrongSimulator sim = this->make(beam_splitter());
    const StateVector annotated(BasicState(AnnotatedFockState("|{a:0},0>")));
    const double r = 1 / std::sqrt(2.0);
    StateVectorDistribution alone(annotated);
    StateVectorDistribution with_superposed(annotated);
    with_superposed.set(perfect_sv("|1,0>", r) + perfect_sv("|0,1>", r), 1.0);
    for (auto const* svd : {&alone, &with_superposed}) {
        try {
            sim.compute(*svd);
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "Got an annotated fock state, which can't be simulated");
        }
    }
}

TYPED_TEST(StrongSimulatorTest, HeraldsAndPostSelectionGiveTheConditionalDistribution) {
    std::mt19937 engine(3);
    StrongSimulator sim = this->make(haar_unitary(4, engine));
    // The reference is taken before heralds are set, because reference_distribution clears the
    // back-end's mask.
    const FockSpaceFunction f = reference_distribution(*this->backend, FockState("|1,1,1,0>"));
    // Heralds ask for one photon on mode 3 and none on mode 2.
    sim.set_heralds({{3, 1}, {2, 0}});
    sim.postselect = PostSelect("[0] < 2");
    // By hand: keep the outputs with one photon on mode 3, none on mode 2, fewer than 2 on 0.
    FockSpaceFunction expected;
    FockSpaceFunction reduced;
    double accepted = 0;
    for (auto const& [s, p] : f)
        if (s[3] == 1 && s[2] == 0 && s[0] < 2) {
            expected[s] += p;
            // Modes 2 and 3 are the last two modes, so dropping them leaves modes 0 and 1 in
            // order; this is what keep_heralds = false returns.
            reduced[FockState(std::vector<int>{s[0], s[1]})] += p;
            accepted += p;
        }
    expected /= accepted;
    reduced /= accepted;
    for (bool vector_cache : {false, true}) {
        sim.use_vector_cache = vector_cache;
        expect_same(sim.compute(StateVectorDistribution(perfect_sv("|1,1,1,0>"))), expected);
        // With these heralds the selection is pushed into the back-end as a mask, yet the accepted
        // weight still goes to the logical performance.
        EXPECT_TRUE(sim.uses_mask());
        EXPECT_NEAR(sim.get_physical_perf(), 1.0, distribution_tolerance);
        EXPECT_NEAR(sim.get_logical_perf(), accepted, distribution_tolerance);
    }
    sim.keep_heralds = false;
    expect_same(sim.compute(StateVectorDistribution(perfect_sv("|1,1,1,0>"))), reduced);
    // Distinguishable photons go through the masked part products: same performance product.
    StateVectorDistribution noisy(noisy_sv("|{1},{1},{2},0>"));
    sim.keep_heralds = true;
    sim.compute(noisy);
    const double masked = sim.get_logical_perf() * sim.get_physical_perf();
    // Clearing heralds and selection gives the unconditioned distribution that is summed by hand
    // below.
    sim.set_heralds({});
    sim.postselect = PostSelect();
    const FockSpaceDistribution all = sim.compute(noisy);
    double expected_perf = 0;
    for (auto const& [s, p] : all)
        if (s[3] == 1 && s[2] == 0 && s[0] < 2) expected_perf += p;
    EXPECT_NEAR(masked, expected_perf, 1e-9);
}

TYPED_TEST(StrongSimulatorTest, PhotonFilterGoesToPhysicalPerformance) {
    StrongSimulator sim = this->make(beam_splitter());
    // With a minimum of 2 photons, the 0.4-weight |1,0> input is dropped and charged to the
    // physical performance; the |1,1> input bunches, giving |2,0> at 0.5 of what is kept.
    sim.min_photons_filter = 2;
    StateVectorDistribution svd;
    svd.set(perfect_sv("|1,0>"), 0.4);
    svd.set(perfect_sv("|1,1>"), 0.6);
    const FockSpaceDistribution out = sim.compute(svd);
    EXPECT_NEAR(sim.get_physical_perf(), 0.6, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, distribution_tolerance);
    EXPECT_NEAR(out.get(FockState("|2,0>")), 0.5, distribution_tolerance);

    StateVectorDistribution too_few(perfect_sv("|1,0>"));
    // When nothing passes the filter, compute throws and the physical performance reads 0.
    EXPECT_THROW(sim.compute(too_few), std::runtime_error);
    EXPECT_EQ(sim.get_physical_perf(), 0.0);
}

TYPED_TEST(StrongSimulatorTest, ThresholdDetectorsCapEveryMode) {
    StrongSimulator sim = this->make(beam_splitter());
    // Two threshold detectors (cap 1) give summary code 1. The bunched outputs |2,0> and |0,2>
    // then read as single clicks.
    sim.set_detectors({ppnr_detector(0, 1, 1.0), ppnr_detector(0, 1, 1.0)});
    ASSERT_EQ(sim.get_detectors_behaviour(), 1);
    sim.min_photons_filter = 1;
    const FockSpaceDistribution out = sim.compute(StateVectorDistribution(noisy_sv("|{1},{1}>")));
    EXPECT_NEAR(out.get(FockState("|1,0>")), 0.5, distribution_tolerance);
    EXPECT_NEAR(out.get(FockState("|0,1>")), 0.5, distribution_tolerance);
    sim.min_photons_filter = 2;
    // No output gives two clicks once bunching is capped, so a two-photon filter rejects
    // everything.
    EXPECT_THROW(sim.compute(StateVectorDistribution(noisy_sv("|{1},{1}>"))), std::runtime_error);
    EXPECT_NEAR(sim.get_physical_perf(), 0.0, distribution_tolerance);
}

TYPED_TEST(StrongSimulatorTest, LossyDetectorsMatchTheirResponseByHand) {
    std::mt19937 engine(5);
    StrongSimulator sim = this->make(haar_unitary(3, engine));
    std::vector<std::shared_ptr<Detector::ADetector>> detectors = {
        ppnr_detector(0, 0, 0.8), ppnr_detector(0, 0, 1.0), ppnr_detector(2, 0, 0.9)};
    sim.set_detectors(detectors);
    ASSERT_EQ(sim.get_detectors_behaviour(), 3);
    sim.min_photons_filter = 1;
    const FockSpaceFunction f =
        product(reference_distribution(*this->backend, FockState("|1,1,0>")),
                reference_distribution(*this->backend, FockState("|0,0,1>")));
    FockSpaceFunction expected;
    double kept = 0;
    for (auto const& [s, p] : f) {
        // detect returns, for a given true photon count, the probability of each reading, indexed
        // by the count read.
        const auto d0 = detectors[0]->detect(s[0]);
        const auto d1 = detectors[1]->detect(s[1]);
        const auto d2 = detectors[2]->detect(s[2]);
        for (std::size_t a = 0; a < d0.size(); ++a)
            for (std::size_t b = 0; b < d1.size(); ++b)
                for (std::size_t c = 0; c < d2.size(); ++c) {
                    const double q = p * d0[a] * d1[b] * d2[c];
                    // Readings with no click fail the one-photon filter and zero weights add
                    // nothing; the weight that is kept is the expected physical performance.
                    if (a + b + c < 1 || q == 0) continue;
                    expected[FockState(std::vector<int>{int(a), int(b), int(c)})] += q;
                    kept += q;
                }
    }
    expected /= kept;
    const FockSpaceDistribution out =
        sim.compute(StateVectorDistribution(noisy_sv("|{1},{1},{2}>")));
    expect_same(out, expected, 1e-9);
    EXPECT_NEAR(sim.get_physical_perf(), kept, 1e-9);
}

TYPED_TEST(StrongSimulatorTest, LossyHeraldIsLeftOutOfTheMaskButEnforced) {
    StrongSimulator sim = this->make(beam_splitter());
    // A 0.5-efficient detector on the heralded mode can read 0 even when photons arrived, so that
    // herald cannot be turned into a back-end mask and is checked after detection instead.
    sim.set_detectors({ppnr_detector(0, 0, 1.0), ppnr_detector(0, 0, 0.5)});
    sim.set_heralds({{1, 0}});
    const FockSpaceDistribution out = sim.compute(StateVectorDistribution(noisy_sv("|{1},{2}>")));
    EXPECT_FALSE(sim.uses_mask());
    EXPECT_EQ(sim.free_herald_modes(), std::vector<int>{1});
    // Mode 1 reads 0 for |2,0> always, for |1,1> half the time, for |0,2> a quarter.
    const double p20 = 0.25, p11 = 0.5 * 0.5, p02 = 0.25 * 0.25;
    const double total = p20 + p11 + p02;
    EXPECT_NEAR(out.get(FockState("|2,0>")), p20 / total, distribution_tolerance);
    EXPECT_NEAR(out.get(FockState("|1,0>")), p11 / total, distribution_tolerance);
    // By default the herald loss may be split between the two performances; only their product is
    // fixed.
    EXPECT_NEAR(sim.get_physical_perf() * sim.get_logical_perf(), total, distribution_tolerance);
    // Charged to the logical performance instead.
    sim.differentiate_perf = true;
    sim.compute(StateVectorDistribution(noisy_sv("|{1},{2}>")));
    EXPECT_NEAR(sim.get_physical_perf(), 1.0, distribution_tolerance);
    EXPECT_NEAR(sim.get_logical_perf(), total, distribution_tolerance);
}

// The sampled path compute(source, input) must agree with the exact mixture the source generates
// down to 1e-14. rel_precision is tightened so that the two paths cut the same terms.
TYPED_TEST(StrongSimulatorTest, SourceMatchesItsExactMixture) {
    std::mt19937 engine(13);
    StrongSimulator sim = this->make(haar_unitary(4, engine));
    const Source source(0.9, 0.05, 0.85, 0.1);
    const FockState expected("|1,1,0,1>");
    sim.rel_precision = 1e-12;
    sim.min_photons_filter = 2;
    const FockSpaceDistribution reference_out =
        sim.compute(source.generate_distribution(expected, 1e-14));
    const double physical = sim.get_physical_perf();
    const double logical = sim.get_logical_perf();
    for (bool vector_cache : {false, true}) {
        sim.use_vector_cache = vector_cache;
        expect_same(sim.compute(source, expected), reference_out, 1e-8);
        EXPECT_NEAR(sim.get_physical_perf(), physical, 1e-8);
        // Logical performance is compared more loosely than the distribution.
        EXPECT_NEAR(sim.get_logical_perf(), logical, 1e-6);
    }
}

TYPED_TEST(StrongSimulatorTest, CopySharesTheBackendCloneDoesNot) {
    StrongSimulator sim = this->make(beam_splitter());
    sim.set_detectors({ppnr_detector(0, 0, 1.0), ppnr_detector(0, 0, 1.0)});
    // A copy keeps the same back-end and detector pointers, while clone makes its own, so the
    // identity unitary set afterwards reaches the copy only: |1,0> stays put there but still
    // splits 0.5 in the clone.
    StrongSimulator copy(sim);
    StrongSimulator clone = sim.clone();
    EXPECT_EQ(&copy.get_backend(), &sim.get_backend());
    EXPECT_NE(&clone.get_backend(), &sim.get_backend());
    EXPECT_EQ(copy.get_detectors()[0], sim.get_detectors()[0]);
    EXPECT_NE(clone.get_detectors()[0], sim.get_detectors()[0]);
    this->backend->setUnitary(Matrix::Identity(2, 2));
    const StateVectorDistribution svd(perfect_sv("|1,0>"));
    EXPECT_NEAR(copy.compute(svd).get(FockState("|1,0>")), 1.0, distribution_tolerance);
    EXPECT_NEAR(clone.compute(svd).get(FockState("|1,0>")), 0.5, distribution_tolerance);
}

TYPED_TEST(StrongSimulatorTest, ProgressIsReportedAndCancels) {
    std::mt19937 engine(17);
    StrongSimulator sim = this->make(haar_unitary(3, engine));
    // An interval of 0 makes the callback fire at every report; returning false lets the run go
    // on.
    sim.progress.interval = 0;
    std::vector<std::string> texts;
    std::vector<double> values;
    sim.progress.callback = [&](double p, std::string const& text) {
        texts.push_back(text);
        values.push_back(p);
        return false;
    };
    sim.set_detectors(
        {ppnr_detector(0, 0, 0.9), ppnr_detector(0, 0, 0.9), ppnr_detector(0, 0, 0.9)});
    sim.compute(StateVectorDistribution(noisy_sv("|{1},{2},{1}>")));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Computing probability distributions...");
    EXPECT_EQ(texts.back(), "Simulating detectors...");
    for (double v : values) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    // Returning true cancels the run with KeyboardInterruptException, after which no started
    // progress stages may remain.
    sim.progress.callback = [](double, std::string const&) { return true; };
    try {
        sim.compute(StateVectorDistribution(noisy_sv("|{1},{2},{1}>")));
        ADD_FAILURE() << "not cancelled";
    } catch (KeyboardInterruptException const& e) {
        EXPECT_STREQ(e.what(), "Cancel requested.");
    }
    EXPECT_TRUE(sim.progress.starts.empty());
    // Removing the callback lets the next run complete.
    sim.progress.callback = nullptr;
    EXPECT_NO_THROW(sim.compute(StateVectorDistribution(noisy_sv("|{1},{2},{1}>"))));
}

// A run reads the settings it started with, the callable included: a callable that changes them
// (heralds past the input's modes, detectors, selection, the callable itself) changes the next
// run. Before, the run read the members live: a heap-buffer-overflow under the address
// sanitizer, or a wrong distribution.
TYPED_TEST(StrongSimulatorTest, SettingsChangedByTheCallableAreTheNextRuns) {
    std::mt19937 engine(19);
    StrongSimulator sim = this->make(haar_unitary(3, engine));
    sim.set_heralds({{2, 0}});
    sim.progress.interval = 0;
    const Source source(0.9, 0.05, 0.85, 0.1);
    const FockState input("|1,1,0>");
    for (bool vector_cache : {false, true}) {
        sim.use_vector_cache = vector_cache;
        sim.progress.callback = nullptr;
        const FockSpaceDistribution expected = sim.compute(source, input);
        const double logical = sim.get_logical_perf();
        int calls = 0;
        // The first call changes every setting and then clears the callable itself. Its captured
        // 64-character string is read afterwards, so the result stays false only if the run still
        // holds a live callable; if the run read the new settings, the output or the logical
        // performance would differ.
        sim.progress.callback = [&, text = std::string(64, 'x')](double, std::string const&) {
            ++calls;
            sim.set_heralds({{9, 0}});
            sim.set_detectors({ppnr_detector(0, 0, 0.5)});
            sim.postselect = PostSelect("[0] == 2");
            sim.use_vector_cache = !vector_cache;
            sim.progress.callback = nullptr;
            return text.size() != 64;
        };
        expect_same(sim.compute(source, input), expected);
        EXPECT_GE(calls, 1);
        EXPECT_NEAR(sim.get_logical_perf(), logical, distribution_tolerance);
        // The next run does see the changes: a herald on mode 9 of a 3-mode input is refused.
        EXPECT_THROW(sim.compute(source, input), std::invalid_argument);
        // Restores the settings so the next cache mode starts from the same state.
        sim.set_heralds({{2, 0}});
        sim.set_detectors({});
        sim.postselect = PostSelect();
    }
}

TYPED_TEST(StrongSimulatorTest, InputTestsRunBeforeAnyBackendWork) {
    StrongSimulator sim = this->make(beam_splitter());
    const StateVectorDistribution svd(perfect_sv("|1,0>"));
    // A herald on mode 2 of a 2-mode input is refused through both entry points before any
    // back-end work.
    sim.set_heralds({{2, 0}});
    EXPECT_THROW(sim.compute(svd), std::invalid_argument);
    EXPECT_THROW(sim.compute(Source(), FockState("|1,0>")), std::invalid_argument);
    sim.set_heralds({{1, 33}});
    EXPECT_THROW(sim.compute(StateVectorDistribution(perfect_sv("|40,0>"))), std::invalid_argument);
    sim.set_heralds({});
    sim.set_detectors(
        {ppnr_detector(0, 0, 1.0), ppnr_detector(0, 0, 1.0), ppnr_detector(0, 0, 1.0)});
    // The unary + turns each captureless lambda into a plain function pointer, so both elements
    // have the same type for the initializer list.
    for (auto call :
         {+[](StrongSimulator& s) { s.compute(StateVectorDistribution(perfect_sv("|1,0>"))); },
          +[](StrongSimulator& s) { s.compute(Source(), FockState("|1,0>")); }}) {
        try {
            call(sim);
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "State length (2) and detector count (3) do not match");
        }
    }
    // An empty input has mode count -1, which three detectors do not match either.
    try {
        sim.compute(StateVectorDistribution());
        ADD_FAILURE() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "State length (-1) and detector count (3) do not match");
    }
    StateVectorDistribution empty_vector;
    // A map entry holding an empty StateVector is refused as well.
    empty_vector.map()[StateVector()] = 1.0;
    EXPECT_THROW(sim.compute(empty_vector), std::invalid_argument);
}

// Each detector is written as (wires, cap, efficiency), with summary holding the expected folded
// code.
struct StrongDetectorSummaryCase {
    std::vector<std::vector<double>> detectors;  // (wires, cap, efficiency)
    int summary;
};

class StrongDetectorSummaryTest : public ::testing::TestWithParam<StrongDetectorSummaryCase> {};

// The folding is not a maximum: perfect plus threshold gives 2, any lossy detector among them
// gives 3, and no detectors give 0.
TEST_P(StrongDetectorSummaryTest, FoldsTheBehaviourCodes) {
    StrongSimulator sim(std::make_shared<Backend::SLOS_V2>());
    std::vector<std::shared_ptr<Detector::ADetector>> detectors;
    for (auto const& d : GetParam().detectors)
        detectors.push_back(ppnr_detector(static_cast<int>(d[0]), static_cast<int>(d[1]), d[2]));
    sim.set_detectors(detectors);
    EXPECT_EQ(sim.get_detectors_behaviour(), GetParam().summary);
}

// Codes: (0, 0, 1) perfect 0, (0, 1, 1) threshold 1, (0, 2, 1) capped 2, (0, 0, .9) lossy 3.
INSTANTIATE_TEST_SUITE_P(Codes, StrongDetectorSummaryTest,
                         ::testing::Values(StrongDetectorSummaryCase{{}, 0},
                                           StrongDetectorSummaryCase{{{0, 0, 1}, {0, 0, 1}}, 0},
                                           StrongDetectorSummaryCase{{{0, 1, 1}, {0, 1, 1}}, 1},
                                           StrongDetectorSummaryCase{{{0, 0, 1}, {0, 1, 1}}, 2},
                                           StrongDetectorSummaryCase{{{0, 2, 1}}, 2},
                                           StrongDetectorSummaryCase{
                                               {{0, 1, 1}, {0, 0, .9}, {0, 0, 1}}, 3}));

TEST(StrongSimulator, DefaultsAndHeralds) {
    StrongSimulator sim(std::make_shared<Backend::SLOS_V3>());
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
    EXPECT_TRUE(sim.keep_heralds);
    EXPECT_FALSE(sim.use_vector_cache);
    EXPECT_FALSE(sim.differentiate_perf);
    EXPECT_EQ(sim.rel_precision, 1e-6);
    EXPECT_EQ(sim.min_photons_filter, 0);
    // Heralds are kept ordered by mode, so mode 1 comes first, and only its one photon counts
    // toward the herald photons.
    sim.set_heralds({{2, 0}, {1, 1}});
    EXPECT_EQ(sim.get_herald_photons(), 1);
    EXPECT_EQ(sim.get_heralds().begin()->first, 1);
    // A null back-end is refused at construction.
    EXPECT_THROW(StrongSimulator(nullptr), std::invalid_argument);
}

TEST(StrongSimulator, MaskAndSelectionCount) {
    StrongSimulator sim(std::make_shared<Backend::SLOS_V2>());
    // With the herald of mode 1 empty, the mask lets |1,0,0> through and rejects |0,1,0>.
    sim.set_heralds({{1, 0}});
    sim.init_use_mask(true);
    ASSERT_TRUE(sim.uses_mask());
    EXPECT_TRUE(sim.make_mask(1, FockState("|1,0,0>"))->match(FockState("|1,0,0>"), false));
    EXPECT_FALSE(sim.make_mask(1, FockState("|1,0,0>"))->match(FockState("|0,1,0>"), false));
    sim.set_heralds({{0, 1}, {1, 1}});
    sim.init_use_mask(true);
    // With one-photon heralds on modes 0 and 1, these calls return 3 and 2.
    EXPECT_EQ(sim.compute_selection_n(3, 1), 3);
    EXPECT_EQ(sim.compute_selection_n(2, 1), 2);
    // A herald of 32 photons still yields a mask that matches the state it heralds.
    sim.set_heralds({{0, 32}});
    sim.init_use_mask(true);
    EXPECT_TRUE(sim.make_mask(32, FockState(std::vector<int>{0, 32}))
                    ->match(FockState(std::vector<int>{0, 32}), false));
}

TEST(StrongSimulator, ThresholdHeraldTestAndRemoval) {
    StrongSimulator sim(std::make_shared<Backend::SLOS_V2>());
    sim.set_heralds({{0, 1}});
    // With keep_heralds off, the heralded mode 0 is removed from |1,0,2>, leaving |0,2> with the
    // full weight.
    sim.keep_heralds = false;
    const FockSpaceFunction out =
        sim.postselect_distribution(FockSpaceFunction(FockState("|1,0,2>"), 1.0));
    EXPECT_EQ(out.get(FockState("|0,2>")), 1.0);
    sim.set_heralds({{0, 0}});
    // Against a herald of 0 on mode 0, a photon on that mode is incompatible, while photons
    // elsewhere are not.
    EXPECT_FALSE(sim.heralds_compatible_threshold(FockState("|1,0>")));
    EXPECT_TRUE(sim.heralds_compatible_threshold(FockState("|0,3>")));
}

}  // namespace
