/*
 * Tests the SLAP backend, which computes the output amplitudes of a unitary acting on an input
 * Fock state, against hand-worked values and against permanents of reference matrices. make_slap
 * builds a backend with a unitary, then an input state. The tests check masks that restrict the
 * output space, stored results that setters keep or drop, clones, and the exact messages of
 * refused configurations. check_feed_forward drives feed-forward entries (fixed blocks and
 * configurator maps) over every input of a given photon count and compares each output with a
 * permanent of effective_unitary. The last tests check the indexing helpers that rank a Fock state
 * in the natural order. One test changes the global config and restores it, so tests share that
 * state.
 */
#include "backends/slap.h"

#include <climits>
#include <cmath>
#include <complex>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "backend_reference.h"
#include "backends/configurator_map.h"
#include "backends/fock_state_indexing.h"
#include "backends/slap_walker.h"
#include "backends/slap_walker_filtered.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"
#include "runtime/combinatorics.h"
#include "runtime/config.h"
#include "test_support.h"

namespace {

using Backend::FeedForwardEntry;
using Backend::FixedComponent;
using Backend::SLAP;
using backend_reference::accepted;
using backend_reference::Counts;
using backend_reference::cx;
using backend_reference::factorials;
using backend_reference::haar_unitary;
using backend_reference::reference_permanent;
using backend_reference::states;
using test_support::all_counts;
using test_support::expect_throw_message;

// Absolute bound on the modulus of a complex difference, so real and imaginary parts are both held
// to it.
constexpr double amplitude_tolerance = 1e-10;

// Sets the unitary, then the input state, with no mask and no feed-forward entries, and returns
// the backend by value.
SLAP make_slap(Matrix const& u, Counts const& input) {
    SLAP slap;
    slap.setUnitary(u);
    slap.setInputState(FockState(input));
    return slap;
}

void expect_amplitudes_near(std::vector<cx> const& actual, std::vector<cx> const& expected) {
    // ASSERT rather than EXPECT: with a size mismatch the loop below would index past the shorter
    // vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(std::abs(actual[i] - expected[i]), 0.0, amplitude_tolerance) << "output " << i;
}

TEST(SLAPTest, TwoModeExample) {
    Matrix u(2, 2);
    u << 1, cx(0, 1), cx(0, 1), 1;
    // 0.7071068 rounds 1/sqrt(2), so the expected values carry that rounding: |2,0> gets
    // 2·0.7071068²·i / sqrt(2!) ≈ 0.7071068188i.
    u *= 0.7071068;
    SLAP slap = make_slap(u, {1, 1});
    // For |1,1> the two paths into |1,1> cancel (0.5 + i·i·0.5 = 0), while |2,0> and |0,2> each
    // get i/sqrt(2); outputs come in natural order, first mode's count descending.
    expect_amplitudes_near(slap.getAmplitudes(),
                           {cx(0, 0.707106818813453), 0.0, cx(0, 0.707106818813453)});
    EXPECT_EQ(slap.getFockSpace(), states({{2, 0}, {1, 1}, {0, 2}}));
}

TEST(SLAPTest, PhotonsOfOneModeAndPhotonsOfTheLastMode) {
    std::mt19937 engine(3);
    const Matrix u = haar_unitary(3, engine);
    // The 1/sqrt(2) of the input and of the output combine with the permanent 2 U00^2.
    SLAP doubled = make_slap(u, {2, 0, 0});
    EXPECT_NEAR(std::abs(doubled.getAmplitudes()[0] - u(0, 0) * u(0, 0)), 0.0, amplitude_tolerance);
    // One photon in mode 2 maps to column 2 of U, one entry per single-photon output |1,0,0>,
    // |0,1,0>, |0,0,1>.
    SLAP last = make_slap(u, {0, 0, 1});
    expect_amplitudes_near(last.getAmplitudes(), {u(0, 2), u(1, 2), u(2, 2)});
}

// Indices follow the walk's leaves; the masked walk numbers the accepted leaves only.
TEST(SLAPWalkerTest, LeavesInNaturalOrder) {
    struct Node {
        int mode;
        int degree;
        Counts state;
    };
    // Three modes and two photons; the walk visits nine nodes, six of them leaves, the C(4,2) = 6
    // states of two photons in three modes.
    Backend::SLAPWalkerNaive walker(3, 2);
    std::vector<Node> nodes;
    std::vector<Counts> leaves;
    for (; !walker.complete(); walker.computeNextNode()) {
        nodes.push_back({walker.getMode(), walker.getDegree(), walker.getState()});
        if (walker.isOnLeaf()) {
            // A leaf's result index must equal the number of leaves seen before it, so results are
            // written in walk order.
            EXPECT_EQ(walker.getResultIndex(), leaves.size());
            leaves.push_back(walker.getState());
        }
    }
    EXPECT_EQ(nodes.size(), 9u);
    EXPECT_EQ(leaves, all_counts(3, 2));
    EXPECT_EQ(walker.getFinalSize(), 6u);

    // The mask " 0 " accepts only states with no photon in mode 1, leaving three of the six
    // leaves, renumbered 0 to 2.
    Backend::SLAPWalkerFiltered filtered(3, 2, FsMask(3, 2, " 0 "));
    leaves.clear();
    for (; !filtered.complete(); filtered.computeNextNode())
        if (filtered.isOnLeaf()) {
            EXPECT_EQ(filtered.getResultIndex(), leaves.size());
            leaves.push_back(filtered.getState());
        }
    EXPECT_EQ(leaves, (std::vector<Counts>{{2, 0, 0}, {1, 0, 1}, {0, 0, 2}}));

    // The condition "3  " asks for three photons in mode 0 with only two photons in all, so no
    // leaf is accepted and the walker starts complete.
    EXPECT_TRUE(Backend::SLAPWalkerFiltered(3, 2, FsMask(3, 2, "3  ")).complete());
    // Zero modes: nothing to walk, complete at once.
    EXPECT_TRUE(Backend::SLAPWalkerNaive(0, 2).complete());
}

TEST(SLAPTest, MaskedResultsFollowTheMaskedSpace) {
    std::mt19937 engine(4);
    const Matrix u = haar_unitary(3, engine);
    SLAP slap = make_slap(u, {1, 0, 1});
    const auto full = slap.getAmplitudes();
    slap.setMask(FsMask(3, 2, " 0 "));
    // In the full natural order |2,0,0>, |1,1,0>, |1,0,1>, |0,2,0>, |0,1,1>, |0,0,2>, the states
    // with mode 1 empty sit at 0, 2 and 5.
    expect_amplitudes_near(slap.getAmplitudes(), {full[0], full[2], full[5]});
    EXPECT_EQ(slap.getFockSpace(), states({{2, 0, 0}, {1, 0, 1}, {0, 0, 2}}));
    EXPECT_EQ(slap.computeProbabilityDistribution().size(), 3u);
    // A mask accepting all is the plain walk.
    slap.setMask(FsMask(3, 2, "   "));
    expect_amplitudes_near(slap.getAmplitudes(), full);
    // Zero photons: the vacuum, whatever the mask.
    slap.setInputState(FockState(3));
    slap.setMask(FsMask(3, 0, "1  "));
    EXPECT_EQ(slap.getAmplitudes(), std::vector<cx>{1.0});
    EXPECT_EQ(slap.getFockSpace(), std::vector<FockState>{FockState(3)});
    EXPECT_EQ(slap.computeProbabilityDistribution().get(FockState(3)), 1.0);
}

TEST(SLAPTest, ResultsAreKeptUntilASetterChangesWhatTheyDependOn) {
    std::mt19937 engine(5);
    const Matrix u = haar_unitary(3, engine);
    SLAP slap = make_slap(u, {1, 0, 1});
    slap.setMask(FsMask(3, 2, "1  "));
    const auto values = slap.getAmplitudes();
    // The address of the stored vector serves as a marker: if it is unchanged later, the result
    // was not recomputed.
    const auto* data = slap.getAmplitudes().data();
    // Setting the same input state and the same mask again, then reading the Fock space, must not
    // drop the stored result.
    slap.setInputState(FockState(std::vector<int>{1, 0, 1}));
    slap.setMask(FsMask(3, 2, "1  "));
    slap.getFockSpace();
    EXPECT_EQ(slap.getAmplitudes().data(), data);
    // A failed setter keeps everything, the stored result included.
    EXPECT_THROW(slap.setUnitary(Matrix::Ones(3, 3)), std::runtime_error);
    EXPECT_THROW(slap.addFfUnitary({Matrix::Identity(2, 2), 2}), std::runtime_error);
    EXPECT_EQ(slap.getAmplitudes().data(), data);
    EXPECT_EQ(slap.getAmplitudes(), values);

    // Each setter's change shows in the next result.
    const Matrix other = haar_unitary(3, engine);
    slap.setUnitary(other);
    // The mask keeps |1,1,0> and |1,0,1>, outputs 1 and 2 of the full space.
    const auto full = make_slap(other, {1, 0, 1}).getAmplitudes();
    expect_amplitudes_near(slap.getAmplitudes(), {full[1], full[2]});
    // nullopt removes the mask, giving back all six two-photon outputs.
    slap.setMask(std::nullopt);
    EXPECT_EQ(slap.getAmplitudes().size(), 6u);
    slap.setInputState(FockState(std::vector<int>{2, 0, 0}));
    // As in PhotonsOfOneMode..., |2,0,0> to |2,0,0> reduces to U00².
    EXPECT_NEAR(std::abs(slap.getAmplitudes()[0] - other(0, 0) * other(0, 0)), 0.0,
                amplitude_tolerance);
    Matrix swap(2, 2);
    swap << 0, 1, 1, 0;
    const auto before = slap.getAmplitudes();
    // Swapping modes 0 and 1 after U moves the |2,0,0> amplitude to |0,2,0>, index 3 in natural
    // order.
    slap.addFfUnitary({swap, 0});
    EXPECT_NEAR(std::abs(slap.getAmplitudes()[3] - before[0]), 0.0, amplitude_tolerance);
    // With no entries left, the result equals the one before the swap was added.
    slap.resetFfMap();
    expect_amplitudes_near(slap.getAmplitudes(), before);
}

TEST(SLAPTest, ClonesReturnTheStoredResultAndStayIndependent) {
    std::mt19937 engine(6);
    SLAP slap = make_slap(haar_unitary(4, engine), {1, 2, 0, 1});
    slap.addFfUnitary({haar_unitary(2, engine), 2});
    const auto values = slap.getAmplitudes();
    // The clone starts with the stored result; changes made after cloning to either object do not
    // reach the other.
    const auto clone = slap.clone();
    EXPECT_EQ(clone->getAmplitudes(), values);
    clone->setMask(FsMask(4, 4, " 1  "));
    // Dropping the original's entry changes its amplitudes, while the clone keeps the entry and
    // takes its own mask.
    slap.resetFfMap();
    EXPECT_NE(slap.getAmplitudes(), values);
    // FsArray over the masked space counts the states the mask accepts, which must be the clone's
    // output count.
    EXPECT_EQ(clone->getAmplitudes().size(), FsArray(4, 4, FsMask(4, 4, " 1  ")).count());
}

// Sizes the walk cannot take are refused before anything is allocated.
TEST(SLAPTest, ComputationsOutsideTheWalkAreRefused) {
    SLAP no_unitary;
    // A default SLAP has a unitary of 0 modes, so a 1-mode input is refused when computing, not
    // when set.
    no_unitary.setInputState(FockState(std::vector<int>{1}));
    expect_throw_message<std::runtime_error>(
        [&] { no_unitary.getAmplitudes(); },
        "Matrix/input state sizes mismatch: 1 input modes for a unitary of 0 modes");

    SLAP wide_input = make_slap(Matrix::Identity(2, 2), {0, 0, 1});
    EXPECT_THROW(wide_input.computeProbabilities(), std::runtime_error);
    // getFockSpace does not throw here; its size 2 matches one photon over the unitary's 2 modes,
    // not the input's 3.
    EXPECT_EQ(wide_input.getFockSpace().size(), 2u);

    // Fewer modes than the unitary, photons or not: the same refusal as for more.
    SLAP narrow_input = make_slap(Matrix::Identity(3, 3), {1, 1});
    expect_throw_message<std::runtime_error>(
        [&] { narrow_input.getAmplitudes(); },
        "Matrix/input state sizes mismatch: 2 input modes for a unitary of 3 modes");
    // An empty state: zero modes and zero photons, still refused as a mismatch with 3 modes.
    narrow_input.setInputState(FockState());
    expect_throw_message<std::runtime_error>(
        [&] { narrow_input.getAmplitudes(); },
        "Matrix/input state sizes mismatch: 0 input modes for a unitary of 3 modes");

    // 31 photons is one above the limit the message states.
    SLAP crowded = make_slap(Matrix::Identity(2, 2), {31, 0});
    expect_throw_message<std::runtime_error>([&] { crowded.getAmplitudes(); },
                                             "SLAP computes up to 30 photons, not 31");

    SLAP mismatched_mask = make_slap(Matrix::Identity(2, 2), {1, 1});
    // A 3-mode mask on a 2-mode state fails in FsMask::match when the walk runs.
    mismatched_mask.setMask(FsMask(3, 2, "1  "));
    expect_throw_message<std::runtime_error>(
        [&] { mismatched_mask.getAmplitudes(); },
        "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 2");
    // Each failure leaves no result, and the mended configuration computes.
    mismatched_mask.setMask(FsMask(2, 2, "1 "));
    EXPECT_EQ(mismatched_mask.getAmplitudes().size(), 1u);
    // Identity on |3,0> sends all amplitude to |3,0>, first of the four 3-photon states of two
    // modes.
    crowded.setInputState(FockState(std::vector<int>{3, 0}));
    expect_amplitudes_near(crowded.getAmplitudes(), {1.0, 0.0, 0.0, 0.0});
}

// ---------------------------------------------------------------------------------------------
// Feed-forward

// The full matrix of an output state: every entry's block, a configurator's chosen by the
// state's own measured counts, extended by the identity and applied after U in entry order.
Matrix effective_unitary(Matrix const& u, std::vector<FeedForwardEntry> const& entries,
                         Counts const& output) {
    // Each entry left-multiplies v, so later entries act after earlier ones and all act after U.
    Matrix v = u;
    for (auto const& entry : entries) {
        Matrix block;
        int first;
        if (auto const* fixed = std::get_if<FixedComponent>(&entry)) {
            block = fixed->first;
            first = fixed->second;
        } else {
            // A configurator's block is picked by the output's counts in modes
            // first_measured_mode() to last_measured_mode() inclusive, the same counts the backend
            // sees on that output.
            auto const& c = std::get<ConfiguratorMap>(entry);
            const Counts key(output.begin() + c.first_measured_mode(),
                             output.begin() + c.last_measured_mode() + 1);
            block = c[key];
            first = c.first_configured_mode();
        }
        // The block is placed on the diagonal from mode first, and the identity is kept elsewhere,
        // so modes outside the block pass through.
        Matrix extended = Matrix::Identity(u.rows(), u.cols());
        extended.block(first, first, block.rows(), block.cols()) = block;
        v = extended * v;
    }
    return v;
}

// Every input of n photons against the permanents of the effective unitaries.
void check_feed_forward(Matrix const& u, std::vector<FeedForwardEntry> const& entries, int n,
                        std::optional<FsMask> const& mask) {
    const int m = static_cast<int>(u.rows());
    SLAP slap;
    slap.setUnitary(u);
    // The variant is dispatched to the setter of its kind; the entries are added in the order
    // effective_unitary applies them.
    for (auto const& entry : entries) {
        if (auto const* fixed = std::get_if<FixedComponent>(&entry))
            slap.addFfUnitary(*fixed);
        else
            slap.addFfMap(std::get<ConfiguratorMap>(entry));
    }
    // The mask is set before any input state; every input below reuses it.
    slap.setMask(mask);
    std::vector<Counts> outputs;
    for (auto const& s : all_counts(m, n))
        if (!mask || mask->match(FockState(s), false)) outputs.push_back(s);
    for (auto const& t : all_counts(m, n)) {
        SCOPED_TRACE(FockState(t).to_str());
        slap.setInputState(FockState(t));
        // Bound by reference; it is read only before the next setInputState of the loop.
        auto const& amplitudes = slap.getAmplitudes();
        ASSERT_EQ(amplitudes.size(), outputs.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // Amplitude = Perm(V[out, in]) / sqrt(Π out_i! · Π in_i!), with V the effective
            // unitary for this output.
            const cx expected =
                reference_permanent(effective_unitary(u, entries, outputs[i]), outputs[i], t) /
                std::sqrt(factorials(outputs[i]) * factorials(t));
            EXPECT_NEAR(std::abs(amplitudes[i] - expected), 0.0, amplitude_tolerance)
                << FockState(outputs[i]).to_str();
        }
    }
}

struct FeedForwardCase {
    std::string name;
    int m;
    int n;
    // Built from a seeded engine: the entries, then the mask conditions (none for no mask).
    std::function<std::vector<FeedForwardEntry>(std::mt19937&)> entries;
    // Each string is one mask condition with one character per mode; an empty list means no mask.
    std::list<std::string> mask;
};

class FeedForwardTest : public ::testing::TestWithParam<FeedForwardCase> {};

TEST_P(FeedForwardTest, AmplitudesMatchTheBlocksOfEachOutcome) {
    auto const& c = GetParam();
    // Seed from the case's size, e.g. 4 modes and 3 photons give 403, so each case draws the same
    // matrices every run.
    std::mt19937 engine(static_cast<unsigned>(c.m * 100 + c.n));
    const Matrix u = haar_unitary(c.m, engine);
    const auto entries = c.entries(engine);
    std::optional<FsMask> mask;
    if (!c.mask.empty()) mask = FsMask(c.m, c.n, c.mask);
    check_feed_forward(u, entries, c.n, mask);
}

ConfiguratorMap configurator(std::mt19937& engine, int first, int last, int configured, int size,
                             std::vector<Counts> const& keys) {
    // One Haar block per listed key, drawn in key order, then the default block drawn last; counts
    // not listed fall back to the default.
    std::map<Counts, Matrix> blocks;
    for (auto const& key : keys) blocks.emplace(key, haar_unitary(size, engine));
    return ConfiguratorMap(first, last, configured, blocks, haar_unitary(size, engine));
}

INSTANTIATE_TEST_SUITE_P(
    SLAP, FeedForwardTest,
    ::testing::Values(
        FeedForwardCase{
            "FixedBlock",
            4,
            3,
            [](std::mt19937& e) {
                // A 2×2 block on modes 1 and 2, applied for every output.
                return std::vector<FeedForwardEntry>{FixedComponent{haar_unitary(2, e), 1}};
            },
            {}},
        FeedForwardCase{
            "OneMeasuredMode",
            4,
            3,
            [](std::mt19937& e) {
                // Measures mode 0 and configures modes 1 to 3; counts 0 and 3 take the default
                // block.
                return std::vector<FeedForwardEntry>{configurator(e, 0, 0, 1, 3, {{1}, {2}})};
            },
            {}},
        FeedForwardCase{"TwoMeasuredModes",
                        5,
                        3,
                        [](std::mt19937& e) {
                            // Measures modes 0 and 1 and configures modes 2 to 4.
                            return std::vector<FeedForwardEntry>{
                                configurator(e, 0, 1, 2, 3, {{1, 0}, {0, 1}, {2, 0}, {1, 1}})};
                        },
                        {}},
        // The walk meets |1,0,0> then |0,2,0> in the measured modes: outcomes that agree in the
        // last measured mode and differ before it.
        FeedForwardCase{"ThreeMeasuredModes",
                        6,
                        3,
                        [](std::mt19937& e) {
                            // Measures modes 0 to 2 and configures modes 3 to 5.
                            return std::vector<FeedForwardEntry>{
                                configurator(e, 0, 2, 3, 3, {{1, 0, 0}, {0, 1, 1}, {2, 0, 0}})};
                        },
                        {}},
        // Mode 2 never holds a photon: the first configured node is always pruned.
        FeedForwardCase{"MaskedFirstConfiguredMode",
                        5,
                        3,
                        [](std::mt19937& e) {
                            return std::vector<FeedForwardEntry>{
                                configurator(e, 0, 1, 2, 3, {{1, 0}, {0, 1}, {2, 1}, {0, 0}})};
                        },
                        {"  0  "}},
        FeedForwardCase{
            "MaskedOneMeasuredMode",
            4,
            3,
            [](std::mt19937& e) {
                // A 2×2 block on modes 1 and 2; the mask has two conditions.
                return std::vector<FeedForwardEntry>{configurator(e, 0, 0, 1, 2, {{0}, {2}})};
            },
            {" 0  ", "1 1 "}},
        // Two configurators and fixed blocks, chained.
        FeedForwardCase{"Chained",
                        6,
                        3,
                        [](std::mt19937& e) {
                            // The configurator measuring modes 1 and 2 reads modes the one before
                            // it configures; the last block on modes 4 and 5 touches no measured
                            // mode.
                            return std::vector<FeedForwardEntry>{
                                FixedComponent{haar_unitary(3, e), 1},
                                configurator(e, 0, 0, 1, 2, {{1}}),
                                configurator(e, 1, 2, 3, 3, {{0, 1}, {1, 0}, {1, 1}}),
                                FixedComponent{haar_unitary(2, e), 4}};
                        },
                        {}},
        FeedForwardCase{"ChainedMasked",
                        6,
                        3,
                        [](std::mt19937& e) {
                            // Same measuring layout without the fixed blocks, under a
                            // two-condition mask.
                            return std::vector<FeedForwardEntry>{
                                configurator(e, 0, 0, 1, 2, {{1}, {0}}),
                                configurator(e, 1, 2, 3, 3, {{0, 1}, {1, 0}, {0, 0}})};
                        },
                        {" 0 0  ", "   1  "}}),
    [](auto const& info) { return info.param.name; });

TEST(FeedForwardTest, ValidationMessagesInOrder) {
    SLAP slap;
    const Matrix d = Matrix::Identity(2, 2);
    const ConfiguratorMap fitting(0, 0, 1, {}, d);
    // Without a main unitary any entry is refused with this message, even one whose matrix is not
    // square.
    expect_throw_message<std::runtime_error>(
        [&] { slap.addFfMap(fitting); },
        "The main unitary must be set before setting feed-forward");
    expect_throw_message<std::runtime_error>(
        [&] {
            slap.addFfUnitary({Matrix::Ones(2, 3), 0});
        },
        "The main unitary must be set before setting feed-forward");
    slap.setUnitary(Matrix::Identity(3, 3));

    const std::vector<std::pair<FixedComponent, std::string>> fixed{
        {{Matrix::Ones(2, 2), 0}, "Matrix is not unitary"},
        {{Matrix::Identity(3, 2), 0}, "Matrix is not unitary"},
        {{d, 2}, "Matrix is too big for the given circuit"},
        {{d, INT_MAX}, "Matrix is too big for the given circuit"},
        {{d, -1}, "Feed-forward mode -1 is outside the circuit of 3 modes"},
    };
    for (auto const& [component, message] : fixed)
        expect_throw_message<std::runtime_error>([&] { slap.addFfUnitary(component); }, message);

    const std::vector<std::pair<ConfiguratorMap, std::string>> maps{
        {ConfiguratorMap(0, 0, 2, {}, d), "Matrix is too big for the given circuit"},
        {ConfiguratorMap(0, 0, 1, {{{1}, Matrix::Identity(3, 3)}}, d),
         "Matrix is too big for the given circuit"},
        {ConfiguratorMap(0, 0, 1, {{{1}, Matrix::Identity(2, 1)}}, d),
         "Matrix is too big for the given circuit"},
        {ConfiguratorMap(0, 0, 0, {}, Matrix::Identity(2, 3)),
         "Matrix is too big for the given circuit"},
        {ConfiguratorMap(-1, 0, 1, {}, d),
         "Feed-forward mode -1 is outside the circuit of 3 modes"},
        {ConfiguratorMap(1, 3, 1, {}, d), "Matrix is too big for the given circuit"},
        {ConfiguratorMap(0, 0, -2, {}, d),
         "Feed-forward mode -2 is outside the circuit of 3 modes"},
        {ConfiguratorMap(0, 1, 1, {}, d),
         "The first configured mode 1 must come after the last measured mode 1"},
        {ConfiguratorMap(2, 2, 0, {}, d),
         "The first configured mode 0 must come after the last measured mode 2"},
        {ConfiguratorMap(0, 0, 1, {}, Matrix::Ones(2, 2)),
         "Matrix is not unitary: the configurator's default unitary"},
        {ConfiguratorMap(0, 0, 1, {{{0}, d}, {{3}, 2.0 * d}}, d),
         "Matrix is not unitary: the configurator's unitary for the measure (3)"},
    };
    for (auto const& [map, message] : maps)
        expect_throw_message<std::runtime_error>([&] { slap.addFfMap(map); }, message);

    // Refusals add nothing; a block ending on the last mode fits.
    slap.setInputState(FockState(std::vector<int>{1, 0, 0}));
    expect_amplitudes_near(slap.getAmplitudes(), {1.0, 0.0, 0.0});
    // Mode 1 plus size 2 ends on mode 2, the last mode, and is accepted.
    slap.addFfUnitary({d, 1});
    slap.addFfMap(fitting);
    expect_amplitudes_near(slap.getAmplitudes(), {1.0, 0.0, 0.0});
}

// Entries are checked against the unitary whenever either changes: a smaller unitary would let
// the walk read and write past it.
TEST(FeedForwardTest, SetUnitaryRefusesAMatrixAnEntryDoesNotFit) {
    std::mt19937 engine(4);
    const Matrix d = Matrix::Identity(2, 2);
    // Each entry fits 5 modes but needs mode 3 of a 3-mode unitary: the block on modes 2 and 3,
    // the default on modes 2 and 3, the keyed 3×3 block from mode 1, and measured modes 2 and 3.
    const std::vector<FeedForwardEntry> entries{
        FixedComponent{d, 2},
        ConfiguratorMap(0, 0, 2, {}, d),
        ConfiguratorMap(0, 0, 1, {{{1}, Matrix::Identity(3, 3)}}, Matrix::Identity(1, 1)),
        ConfiguratorMap(2, 3, 4, {}, Matrix::Identity(1, 1)),
    };
    for (auto const& entry : entries) {
        const Matrix u = haar_unitary(5, engine);
        SLAP slap = make_slap(u, {1, 0, 1, 0, 0});
        if (auto const* fixed = std::get_if<FixedComponent>(&entry))
            slap.addFfUnitary(*fixed);
        else
            slap.addFfMap(std::get<ConfiguratorMap>(entry));
        const auto before = slap.getAmplitudes();
        // The refusal leaves the 5-mode unitary, entries and stored result in place.
        expect_throw_message<std::runtime_error>([&] { slap.setUnitary(Matrix::Identity(3, 3)); },
                                                 "Matrix is too big for the given circuit");
        // Unchanged: the same result without recomputing, and the same after recomputing.
        EXPECT_EQ(slap.getAmplitudes(), before);
        // Forcing a recomputation must reproduce the same values.
        slap.compute();
        expect_amplitudes_near(slap.getAmplitudes(), before);
        EXPECT_EQ(slap.getFockSpace().size(), before.size());
        // A unitary the entry fits is taken.
        EXPECT_NO_THROW(slap.setUnitary(haar_unitary(5, engine)));
        slap.resetFfMap();
        // With no entries a 3×3 unitary is taken although the input still has 5 modes; setUnitary
        // does not check the input's size.
        EXPECT_NO_THROW(slap.setUnitary(Matrix::Identity(3, 3)));
    }
}

// Photons counted by a configurator are gone: a later block acting on its measured modes would
// change rows the walk has used before the configurator's block is chosen.
TEST(FeedForwardTest, LaterBlocksMustNotActOnMeasuredModes) {
    std::mt19937 engine(6);
    SLAP slap = make_slap(haar_unitary(5, engine), {1, 1, 0, 1, 0});
    // Measures modes 1 and 2 and configures modes 3 and 4.
    slap.addFfMap(
        ConfiguratorMap(1, 2, 3, {{{1, 0}, haar_unitary(2, engine)}}, haar_unitary(2, engine)));
    const std::vector<std::pair<FeedForwardEntry, std::string>> refused{
        {FixedComponent{haar_unitary(2, engine), 0},
         "The block on modes 0 to 1 acts on modes 1 to 2, measured by an earlier configurator"},
        {FixedComponent{haar_unitary(3, engine), 2},
         "The block on modes 2 to 4 acts on modes 1 to 2, measured by an earlier configurator"},
        {ConfiguratorMap(0, 0, 2, {{{1}, haar_unitary(2, engine)}}, haar_unitary(1, engine)),
         "The block on modes 2 to 3 acts on modes 1 to 2, measured by an earlier configurator"},
    };
    const auto before = slap.getAmplitudes();
    for (auto const& [entry, message] : refused)
        expect_throw_message<std::runtime_error>(
            [&] {
                if (auto const* fixed = std::get_if<FixedComponent>(&entry))
                    slap.addFfUnitary(*fixed);
                else
                    slap.addFfMap(std::get<ConfiguratorMap>(entry));
            },
            message);
    EXPECT_EQ(slap.getAmplitudes(), before);
    // Blocks before or after the measured modes, and configurators measuring configured modes,
    // are taken; probabilities still sum to 1.
    slap.addFfUnitary({haar_unitary(1, engine), 0});
    slap.addFfUnitary({haar_unitary(2, engine), 3});
    // Measuring mode 3, configured by the earlier configurator, is allowed.
    slap.addFfMap(
        ConfiguratorMap(3, 3, 4, {{{1}, haar_unitary(1, engine)}}, haar_unitary(1, engine)));
    double total = 0;
    for (double p : slap.computeProbabilities()) total += p;
    // The sum runs over the full output space, since no mask is set.
    EXPECT_NEAR(total, 1.0, amplitude_tolerance);
}

TEST(FeedForwardTest, AddingAndResettingEntriesRecomputes) {
    std::mt19937 engine(8);
    const Matrix u = haar_unitary(3, engine);
    SLAP slap = make_slap(u, {1, 1, 0});
    const auto plain = slap.getAmplitudes();
    Matrix swap(2, 2);
    swap << 0, 1, 1, 0;
    // Swapping modes 1 and 2 after U swaps those outputs.
    slap.addFfMap(ConfiguratorMap(0, 0, 1, {}, swap));
    // In natural order, swapping modes 1 and 2 exchanges |1,1,0> with |1,0,1> (1 and 2) and
    // |0,2,0> with |0,0,2> (3 and 5), leaving 0 and 4 in place.
    expect_amplitudes_near(slap.getAmplitudes(),
                           {plain[0], plain[2], plain[1], plain[5], plain[4], plain[3]});
    slap.resetFfMap();
    expect_amplitudes_near(slap.getAmplitudes(), plain);
}

TEST(SLAPTest, SetUnitaryRefusesWhatIsNotASquareUnitary) {
    SLAP slap;
    for (Matrix const& u : {Matrix(Matrix::Identity(3, 2)), Matrix(Matrix::Identity(2, 3)),
                            Matrix(Matrix::Ones(2, 2))})
        expect_throw_message<std::runtime_error>([&] { slap.setUnitary(u); },
                                                 "Matrix is not unitary");
    // Within the configured precision only.
    Matrix near = Matrix::Identity(2, 2);
    // U†U then has 1.001² = 1.002001 on the diagonal, off by about 2e-3.
    near(0, 0) = 1.001;
    EXPECT_THROW(slap.setUnitary(near), std::runtime_error);
    const double saved = config.snapshot().unitary_check_precision;
    // The config is global; the saved precision is put back below so later tests see the default.
    config.update([](Config& c) { c.unitary_check_precision = 1e-2; });
    EXPECT_NO_THROW(slap.setUnitary(near));
    config.update([&](Config& c) { c.unitary_check_precision = saved; });
}

TEST(ConfiguratorMapTest, ValidatesAndSelects) {
    const Matrix d = Matrix::Identity(2, 2);
    const Matrix f = Matrix::Ones(2, 2);
    const ConfiguratorMap cm(0, 1, 2, {{{0, 1}, f}}, d);
    // is_default is true for counts that have no key of their own.
    EXPECT_FALSE(cm.is_default({0, 1}));
    EXPECT_TRUE(cm.is_default({1, 0}));
    const Counts hit{0, 1}, miss{1, 0};
    EXPECT_EQ(cm[hit], f);
    // A miss returns a reference to the default unitary itself, not a copy.
    EXPECT_EQ(&cm[miss], &cm.default_unitary());
    EXPECT_NO_THROW(ConfiguratorMap(0, 0, 1, {}, d));
    // The mode order is checked first.
    expect_throw_message<std::invalid_argument>(
        [&] {
            ConfiguratorMap(2, 1, 0, {{{0}, f}}, d);
        },
        "The last configured mode must be greater or equal to the first measured mode");
    expect_throw_message<std::invalid_argument>(
        [&] {
            // Modes 0 and 1 are measured, so every key needs two counts; the key {0} has one.
            ConfiguratorMap(0, 1, 2, {{{0, 1}, f}, {{0}, f}}, d);
        },
        "All measures must have a size of the number of modes");
    expect_throw_message<std::invalid_argument>(
        [&] {
            // The span from INT_MIN to INT_MAX cannot be counted in an int, yet the key size is
            // still refused with the same message.
            ConfiguratorMap(INT_MIN, INT_MAX, 0, {{{0}, f}}, d);
        },
        "All measures must have a size of the number of modes");
}

// ---------------------------------------------------------------------------------------------
// Indexing

TEST(FockStateIndexingTest, IndicesFollowTheNaturalOrder) {
    for (int c = 1; c <= 5; ++c)
        for (int n = 0; n <= 4; ++n) {
            // The table is built once per mode count c and photon count n, and passed to every
            // lookup.
            const auto table = Backend::prepareCombinations(c, n);
            long long index = 0;
            for (auto const& counts : all_counts(c, n))
                EXPECT_EQ(Backend::getIndexFromFockState(counts, n, table), index++);
        }
    const auto table = Backend::prepareCombinations(3, 2);
    // 15 = 3 modes × (3 + 2), the m · (m + n) size checked again in ManyModes.
    EXPECT_EQ(table.size(), 15u);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(table[static_cast<std::size_t>(j)], 1);
    EXPECT_EQ(table[1 * 5 + 4], 4);
    EXPECT_EQ(table[2 * 5 + 1], 0);
    // |1,0,1> is third in natural order after |2,0,0> and |1,1,0>.
    EXPECT_EQ(Backend::getIndexFromFockState({1, 0, 1}, 2, table), 2);
}

// The rank of a state counted afresh: for each mode, the states that agree before it and hold more
// photons in it, summed one count at a time.
long long reference_index(Counts const& counts) {
    const int c = static_cast<int>(counts.size());
    int left = 0;
    for (int k : counts) left += k;
    // For |1,0,1>: at mode 0, k = 2 adds C(1, 1) = 1; at mode 1, k = 1 adds C(0, 0) = 1; the index
    // is 2.
    long long index = 0;
    // The last mode needs no term, as its count is fixed by the photons left.
    for (int i = 0; i + 1 < c; ++i) {
        // States with k photons in mode i place the other left - k in the c - 1 - i modes after.
        for (int k = left; k > counts[static_cast<std::size_t>(i)]; --k)
            index += MathUtils::comb(static_cast<unsigned>(left - k + c - 2 - i),
                                     static_cast<unsigned>(c - 2 - i));
        left -= counts[static_cast<std::size_t>(i)];
    }
    return index;
}

// Many modes: the table's far corner, C(m + n - 1, m - 1), exceeds 64 bits, but the index never
// reads it.
TEST(FockStateIndexingTest, ManyModes) {
    std::mt19937 engine(3);
    // Sizes chosen with many modes, from 62 to 256, and up to 14 photons.
    for (auto [m, n] : {std::pair{66, 2}, {68, 2}, {62, 6}, {256, 2}, {256, 5}, {130, 14}}) {
        SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n);
        const auto table = Backend::prepareCombinations(m, n);
        ASSERT_EQ(table.size(), static_cast<std::size_t>(m) * static_cast<std::size_t>(m + n));
        Counts first(static_cast<std::size_t>(m), 0), last = first;
        first.front() = n;
        last.back() = n;
        // All photons in mode 0 is the first state, and all in the last mode is the last, at the
        // count of states minus one.
        EXPECT_EQ(Backend::getIndexFromFockState(first, n, table), 0);
        const long long size =
            MathUtils::comb(static_cast<unsigned>(m + n - 1), static_cast<unsigned>(n));
        EXPECT_EQ(Backend::getIndexFromFockState(last, n, table), size - 1);
        std::uniform_int_distribution<int> mode(0, m - 1);
        for (int draw = 0; draw < 200; ++draw) {
            Counts counts(static_cast<std::size_t>(m), 0);
            // Each of the n photons is dropped into a uniformly drawn mode, so draws cover states
            // with photons shared between modes.
            for (int p = 0; p < n; ++p) ++counts[static_cast<std::size_t>(mode(engine))];
            EXPECT_EQ(Backend::getIndexFromFockState(counts, n, table), reference_index(counts));
        }
    }
    // Two photons on 256 modes, every state in natural order.
    const auto table = Backend::prepareCombinations(256, 2);
    long long index = 0;
    Counts counts(256, 0);
    for (int a = 0; a < 256; ++a)
        for (int b = a; b < 256; ++b) {
            ++counts[static_cast<std::size_t>(a)];
            ++counts[static_cast<std::size_t>(b)];
            // ASSERT stops at the first wrong index rather than reporting thousands.
            ASSERT_EQ(Backend::getIndexFromFockState(counts, 2, table), index++);
            --counts[static_cast<std::size_t>(a)];
            --counts[static_cast<std::size_t>(b)];
        }
}

TEST(FockStateIndexingTest, PartitionTable) {
    const auto table = Backend::computePartialCardinals();
    // 961 = 31 × 31, entries indexed i · 31 + j for i and j from 0 to 30, the photon limit refused
    // above.
    ASSERT_EQ(table.size(), 961u);
    for (int j = 0; j <= 30; ++j) EXPECT_EQ(table[static_cast<std::size_t>(j)], j >= 1 ? 1 : 0);
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(table[static_cast<std::size_t>(i * 31)], 0);
    EXPECT_EQ(table[5 * 31 + 3], 5);
    // The corner entry must match MathUtils::partitions(30, 30).
    EXPECT_EQ(table[30 * 31 + 30], MathUtils::partitions(30, 30));
}

}  // namespace
