/*
 * Tests StateVector, a set of basic states with complex amplitudes, a mode count and a normalised
 * flag. It covers access, sums, tensor products, powers, merges, equality and hashing up to a
 * positive scale, and normalisation with its 1e-12 bound on squared moduli. It also covers
 * measurement of chosen modes, printing, and seeded sampling checked against std::mt19937
 * references. The last tests interrupt normalisation, scaling, merging and copying at each poll
 * and require the vector to be left bit for bit as it was. Cases are written as text terms through
 * the sv helpers and checked with expect_components or expect_identical.
 */
#include "states/state_vector.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include "states/state_vector_terms.h"
#include "test_support.h"

#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/polled_slices.h"
#include "runtime/rng.h"

namespace {

using state_vector_terms::bs;
using state_vector_terms::cd;
using state_vector_terms::normalized;
using state_vector_terms::sv;
using state_vector_terms::Terms;

// Exactly these components with exactly these amplitudes, in any order.
void expect_components(const StateVector& v, const Terms& terms) {
    // Comparing sizes first makes extra components fail. ASSERT stops at a missing state before
    // at() could throw, and amplitudes must match exactly.
    EXPECT_EQ(v.size(), terms.size()) << fmt::format("{}", v);
    for (const auto& [text, a] : terms) {
        const BasicState s = bs(text);
        ASSERT_TRUE(v.hasComponent(s)) << text;
        EXPECT_EQ(v.at(s), a) << text;
    }
}

using test_support::expect_throw_message;
using test_support::UserLog;

// The exact line UserLog captures when a vector with only null components is normalised. Tests
// count its repeats to see how many normalisations actually warned.
const std::string null_warning =
    "[warning] Unable to normalize an object with only null components\n";

// The case tables below share names with other test files: this namespace keeps them apart.

TEST(StateVector, ConstructionAndAccess) {
    // A default vector has mode count 0, and its flag is clear until normalize runs.
    const StateVector empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.modeCount(), 0);
    EXPECT_FALSE(empty.isNormalized());

    StateVector v(FockState(std::vector<int>{1, 0}));
    expect_components(v, {{"|1,0>", 1}});
    EXPECT_EQ(v.modeCount(), 2);
    EXPECT_FALSE(v.isNormalized());

    v.normalize();
    // operator[] on a missing state inserts it with amplitude 0. That is why the next check lists
    // both components, the new one at 0.
    EXPECT_EQ(v[bs("|0,1>")], cd(0));
    EXPECT_FALSE(v.isNormalized());
    expect_components(v, {{"|1,0>", 1}, {"|0,1>", 0}});
    EXPECT_FALSE(v.hasComponent(bs("|{0},0>")));
    // The message is that of the standard unordered_map::at, so a missing state throws straight
    // from the map lookup.
    expect_throw_message<std::out_of_range>([&] { v.at(bs("|{0},0>")); }, "unordered_map::at");
    v.normalize();
    EXPECT_THROW(v.at(bs("|{0},0>")), std::out_of_range);
    // After normalize, a non-const at() that throws still leaves the flag clear, as this check
    // requires.
    EXPECT_FALSE(v.isNormalized());

    const StateVector three = sv({{"|1,0>", 1}, {"|0,1>", 2}, {"|2,0>", 3}});
    // componentAt indexes the components in iteration order. Positions at or past size throw
    // runtime_error naming both values.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(three.hasComponent(three.componentAt(i)));
    EXPECT_NE(three.componentAt(0), three.componentAt(1));
    expect_throw_message<std::runtime_error>([&] { three.componentAt(3); },
                                             "Out of bounds component (pos=3, size=3)");
    expect_throw_message<std::runtime_error>([&] { three.componentAt(5); },
                                             "Out of bounds component (pos=5, size=3)");
    // n() gives the distinct photon counts of the components. "|{0}{1},0>" counts 2 and
    // "|{a:0},0>" counts 1, giving {1,2}.
    EXPECT_EQ(three.n(), (std::unordered_set<int>{1, 2}));
    EXPECT_EQ(sv({{"|{0}{1},0>", 1}, {"|{a:0},0>", 1}}).n(), (std::unordered_set<int>{1, 2}));
}

// The name becomes the test name through the lambda at the end of the instantiation. m and
// normalized are the expected mode count and flag.
struct AlgebraCase {
    std::string name;
    std::function<StateVector()> build;
    Terms expected;
    int m;
    bool normalized;
};

class StateVectorAlgebra : public testing::TestWithParam<AlgebraCase> {};

TEST_P(StateVectorAlgebra, GivesTheComponents) {
    const AlgebraCase& c = GetParam();
    const StateVector v = c.build();
    expect_components(v, c.expected);
    EXPECT_EQ(v.modeCount(), c.m);
    EXPECT_EQ(v.isNormalized(), c.normalized);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateVectorAlgebra,
    testing::Values(
        AlgebraCase{"SumOfKinds",
                    [] { return bs("|1,0>") + bs("|{0},0>"); },
                    {{"|1,0>", 1}, {"|{0},0>", 1}},
                    2,
                    false},
        AlgebraCase{"CancellingDifferenceKeepsTheState",
                    [] { return StateVector(bs("|1,0>")) - StateVector(bs("|1,0>")); },
                    {{"|1,0>", 0}},
                    2,
                    false},
        AlgebraCase{"NegligibleTermIsSkippedButClearsTheFlag",
                    [] {
                        // Squared modulus of 1e-7 is 1e-14, under the 1e-12 bound, so no component
                        // is added, yet the flag must still drop.
                        StateVector v = normalized(StateVector(bs("|1,0>")));
                        return v += bs("|0,1>") * cd(1e-7);
                    },
                    {{"|1,0>", 1}},
                    2,
                    false},
        AlgebraCase{"EmptyVectorAdoptsTheModeCount",
                    [] { return StateVector() += StateVector(bs("|1,0>")); },
                    {{"|1,0>", 1}},
                    2,
                    false},
        AlgebraCase{"StateMinusVectorNegatesTheVector",
                    [] {
                        // Each amplitude of the subtracted vector is negated: (2,-1) becomes
                        // (-2,1).
                        return bs("|1,0>") - sv({{"|0,1>", cd(2, -1)}});
                    },
                    {{"|1,0>", 1}, {"|0,1>", cd(-2, 1)}},
                    2,
                    false},
        AlgebraCase{"StatePlusEmptyVector",
                    [] { return bs("|1,0>") + StateVector(); },
                    {{"|1,0>", 1}},
                    2,
                    false},
        AlgebraCase{"NegatedState",
                    [] { return StateVector(bs("|0,1>")) + (-bs("|1,0>")); },
                    {{"|0,1>", 1}, {"|1,0>", -1}},
                    2,
                    false},
        AlgebraCase{
            "FockStateDifference",
            [] {
                return FockState(std::vector<int>{0, 1}) - FockState(std::vector<int>{1, 0});
            },
            {{"|0,1>", 1}, {"|1,0>", -1}},
            2,
            false},
        AlgebraCase{"ProductByOneKeepsTheFlag",
                    [] {
                        // Multiplying by exactly 1 keeps the flag. Multiplying by zero, in the
                        // next case, keeps the states at amplitude 0 instead of erasing them.
                        return normalized(sv({{"|1,0>", 2}})) * cd(1, 0);
                    },
                    {{"|1,0>", 1}},
                    2,
                    true},
        AlgebraCase{"ProductByZeroKeepsTheComponents",
                    [] {
                        return cd(0) * sv({{"|1,0>", 2}, {"|0,1>", cd(0, 1)}});
                    },
                    {{"|1,0>", 0}, {"|0,1>", 0}},
                    2,
                    false},
        AlgebraCase{"TensorProductStateFirst",
                    [] {
                        // The tensor product appends the right-hand modes to the left-hand ones.
                        // Against a noisy state the plain photon of |1> becomes tag {0}, giving
                        // |{0},{1},0> with amplitude 3.
                        return bs("|1>") * sv({{"|0,1>", 2}, {"|{1},0>", 3}});
                    },
                    {{"|1,0,1>", 2}, {"|{0},{1},0>", 3}},
                    3,
                    false},
        AlgebraCase{"TensorProductAccumulatesPromotedKeys",
                    [] {
                        // Both products land on one key: |1>·|{0}> is promoted to |{0},{0}> with
                        // 2, and |{0}>·|{0}> gives it 3, summing to 5.
                        return sv({{"|1>", 2}, {"|{0}>", 3}}) * bs("|{0}>");
                    },
                    {{"|{0},{0}>", 5}},
                    2,
                    false},
        AlgebraCase{"EmptyTimesVectorCopiesIt",
                    [] {
                        // An empty left operand copies the right one, flag included. An empty
                        // right operand, in the next case, gives an empty vector that still keeps
                        // the left's two modes.
                        return StateVector() * normalized(sv({{"|1,0>", 2}}));
                    },
                    {{"|1,0>", 1}},
                    2,
                    true},
        AlgebraCase{"VectorTimesEmptyIsEmpty",
                    [] {
                        return sv({{"|1,0>", 2}}) * StateVector();
                    },
                    {},
                    2,
                    false},
        AlgebraCase{"TensorProductOfNormalisedVectorsStaysNormalised",
                    [] {
                        // Normalised (1) times normalised (i) is |1,0,2> with amplitude i, and the
                        // product keeps the flag.
                        return normalized(sv({{"|1>", 2}})) * normalized(sv({{"|0,2>", cd(0, 3)}}));
                    },
                    {{"|1,0,2>", cd(0, 1)}},
                    3,
                    true},
        AlgebraCase{
            "MergeAccumulates",
            [] {
                // Merge multiplies each pair and adds the counts mode by mode. |2,0> gets 1·3 = 3,
                // |1,1> gets 1·5 + 2·3 = 11, and |0,2> gets 2·5 = 10.
                return sv({{"|1,0>", 1}, {"|0,1>", 2}}).merge(sv({{"|1,0>", 3}, {"|0,1>", 5}}));
            },
            {{"|2,0>", 3}, {"|1,1>", 11}, {"|0,2>", 10}},
            2,
            false},
        AlgebraCase{"MergePromotes",
                    [] { return StateVector(bs("|1,0>")).merge(StateVector(bs("|{2},{2}>"))); },
                    {{"|{0}{2},{2}>", 1}},
                    2,
                    false},
        AlgebraCase{"MergeWithThreshold",
                    [] {
                        // With threshold 0.2, the |0,2> product 0.25·0.5 = 0.125 is dropped. |1,1>
                        // keeps 1·0.5 + 0.25·1 = 0.75.
                        return merge(sv({{"|1,0>", 1}, {"|0,1>", 0.25}}),
                                     sv({{"|1,0>", 1}, {"|0,1>", 0.5}}), 0.2);
                    },
                    {{"|2,0>", 1}, {"|1,1>", 0.75}},
                    2,
                    false}),
    [](const testing::TestParamInfo<AlgebraCase>& info) { return info.param.name; });

TEST(StateVector, AlgebraErrorsLeaveTheVector) {
    StateVector v(bs("|1,0>"));
    // An empty vector has mode count 0, so adding it to a two-mode vector throws, unlike the empty
    // += non-empty case that adopts the count.
    expect_throw_message<std::runtime_error>([&] { v += StateVector(); },
                                             "The mode count in both StateVectors is different");
    expect_throw_message<std::runtime_error>([&] { v -= bs("|1,0,0>"); },
                                             "The mode count in both StateVectors is different");
    expect_throw_message<std::invalid_argument>(
        [&] { v.merge(StateVector(bs("|1>"))); },
        "State vectors with different numbers of modes can't be merged");
    expect_throw_message<std::invalid_argument>([&] { v.pow(0); }, "Power must be at least 1");
    // A power of 2^32 must be refused too.
    EXPECT_THROW(v.pow(std::size_t(1) << 32), std::invalid_argument);

    // A failing basic-state product (more than 8191 photons) leaves the vector as it was.
    StateVector heavy = sv({{"|1,0>", 1}, {"|0,200>", 2}});
    heavy.normalize();
    const StateVector before = heavy;
    // 8000 photons; squaring the base once more than needed would exceed the limit.
    const StateVector many = StateVector(bs("|200>")).pow(40);
    EXPECT_ANY_THROW(heavy *= many);
    EXPECT_TRUE(heavy.isNormalized());
    EXPECT_EQ(heavy.modeCount(), 2);
    EXPECT_TRUE(heavy == before);
}

// Products and powers against a reference that sums one product term at a time.
TEST(StateVector, TensorProductsAndPowersMatchTermByTermSums) {
    const StateVector a = sv({{"|1,0>", cd(1, 1)}, {"|{1},1>", 2}, {"|0,{a:0}>", cd(0, -0.5)}});
    const StateVector b = sv({{"|2>", 3}, {"|{0}>", cd(0.25, 1)}});
    // Builds the product one pair at a time with +=, so negligible terms are skipped just as the
    // sum skips them.
    const auto reference = [](const StateVector& x, const StateVector& y) {
        StateVector r;
        for (auto i = x.begin_unnormalized(); i != x.end(); ++i)
            for (auto j = y.begin_unnormalized(); j != y.end(); ++j)
                r += (i->first * j->first) * (i->second * j->second);
        return r;
    };
    const StateVector ab = a * b;
    EXPECT_EQ(ab.modeCount(), 3);
    const StateVector ref = reference(a, b);
    EXPECT_EQ(ab.size(), ref.size());
    for (auto it = ref.begin_unnormalized(); it != ref.end(); ++it)
        EXPECT_EQ(ab.at(it->first), it->second) << fmt::format("{}", it->first);

    // pow may group the factors differently from repeated products, so amplitudes are compared
    // within a relative 1e-12 instead of exactly.
    for (std::size_t n = 1; n <= 5; ++n) {
        StateVector expected = b;
        for (std::size_t k = 1; k < n; ++k) expected = reference(expected, b);
        const StateVector power = b.pow(n);
        EXPECT_EQ(power.modeCount(), static_cast<int>(n));
        ASSERT_EQ(power.size(), expected.size()) << n;
        for (auto it = expected.begin_unnormalized(); it != expected.end(); ++it) {
            EXPECT_NEAR(std::abs(power.at(it->first) - it->second), 0,
                        1e-12 * std::abs(it->second));
        }
    }
    StateVector flagged = a;
    flagged.normalize();
    // pow(1) of a flagged vector keeps the flag and equals its input. pow(3) of the two-mode,
    // three-component a has 6 modes and at most 3^3 = 27 components.
    EXPECT_TRUE(flagged.pow(1).isNormalized());
    EXPECT_TRUE(flagged.pow(1) == flagged);
    EXPECT_EQ(flagged.pow(3).modeCount(), 6);
    EXPECT_LE(flagged.pow(3).size(), 27u);
    const StateVector empty_power = (StateVector() * StateVector()).pow(3);
    EXPECT_TRUE(empty_power.empty());
}

// A flagged product holding |0,0> with a squared modulus near 1e-16, below the tolerance.
StateVector tiny_product() {
    // Normalising scales 1e-4 to about 1e-4, so |0,0> in x*x gets about 1e-8, whose square is near
    // 1e-16. The product of flagged vectors keeps the flag and all four components.
    const StateVector x = normalized(sv({{"|1>", 1}, {"|0>", 1e-4}}));
    StateVector p = x * x;
    EXPECT_TRUE(p.isNormalized());
    EXPECT_EQ(p.size(), 4u);
    return p;
}

using StateVectorEqualityCase = test_support::EqualityCase<StateVector>;

class StateVectorEquality : public testing::TestWithParam<StateVectorEqualityCase> {};

// Equal vectors must also hash equal, which the map of a distribution relies on.
TEST_P(StateVectorEquality, AgreesWithTheHash) {
    // equal says whether a() and b() should compare equal, with the hashes checked alongside.
    test_support::expect_equality(GetParam().a(), GetParam().b(), GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateVectorEquality,
    testing::Values(
        StateVectorEqualityCase{"PositiveMultiple",
                                [] {
                                    // Scaling every amplitude by 2 keeps the vectors equal.
                                    // Scaling by -1, two cases below, does not.
                                    return sv({{"|1,0>", 1}, {"|0,1>", cd(0, 1)}});
                                },
                                [] {
                                    return sv({{"|1,0>", 2}, {"|0,1>", cd(0, 2)}});
                                },
                                true},
        StateVectorEqualityCase{"NormalisedAgainstUnnormalised",
                                [] {
                                    return normalized(sv({{"|1,0>", 4}}));
                                },
                                [] {
                                    return sv({{"|1,0>", 0.5}});
                                },
                                true},
        StateVectorEqualityCase{"NegativeMultiple",
                                [] {
                                    return sv({{"|1,0>", 1}});
                                },
                                [] {
                                    return sv({{"|1,0>", -1}});
                                },
                                false},
        StateVectorEqualityCase{"BothNormalisedCompareExactly",
                                [] {
                                    return normalized(sv({{"|1,0>", 2}}));
                                },
                                [] {
                                    return normalized(sv({{"|1,0>", 1}}));
                                },
                                true},
        StateVectorEqualityCase{"BothNormalisedDifferentPhase",
                                [] {
                                    return normalized(sv({{"|1,0>", 1}}));
                                },
                                [] {
                                    // Both are flagged, so the global phase i is not factored out
                                    // and they differ.
                                    return normalized(sv({{"|1,0>", cd(0, 1)}}));
                                },
                                false},
        StateVectorEqualityCase{"BothNormalisedNegligibleComponentCounts",
                                [] { return tiny_product(); },
                                [] {
                                    StateVector v = tiny_product();
                                    // Erasing the negligible component makes the flagged vectors
                                    // differ, since flagged vectors compare their components as
                                    // stored.
                                    v._eraseNullAmplitudeComponents();
                                    return v;
                                },
                                false},
        StateVectorEqualityCase{"NegligibleComponentIgnoredOtherwise",
                                [] {
                                    StateVector v = tiny_product();
                                    // operator[] clears the flag on this side, and the negligible
                                    // |0,0> is then ignored in the comparison.
                                    v[bs("|0,0>")];
                                    return v;
                                },
                                [] {
                                    StateVector v = tiny_product();
                                    v._eraseNullAmplitudeComponents();
                                    return v;
                                },
                                true},
        StateVectorEqualityCase{"NullComponentIgnored",
                                [] {
                                    StateVector v = sv({{"|1,0>", 1}});
                                    // operator[] inserts |0,1> at zero amplitude, and the
                                    // comparison must ignore it.
                                    v[bs("|0,1>")];
                                    return v;
                                },
                                [] {
                                    return sv({{"|1,0>", 1}});
                                },
                                true},
        StateVectorEqualityCase{"EmptyVectors", [] { return StateVector(); },
                                [] { return StateVector(); }, true},
        StateVectorEqualityCase{"EmptyAndNegligible",
                                [] { return StateVector(bs("|1,0>")) * cd(1e-7); },
                                [] { return StateVector(bs("|1,0>")) - bs("|1,0>"); }, true},
        StateVectorEqualityCase{"DifferentModeCounts", [] { return StateVector() * cd(2); },
                                [] { return StateVector(bs("|1,0>")) - bs("|1,0>"); }, false},
        StateVectorEqualityCase{"KindsAreDifferentKeys", [] { return StateVector(bs("|1,0>")); },
                                [] { return StateVector(bs("|{0},0>")); }, false},
        StateVectorEqualityCase{"SameStatesOtherDirection",
                                [] {
                                    return sv({{"|1,0>", 1}, {"|0,1>", 1}});
                                },
                                [] {
                                    // The same states with amplitudes 1:1 and 1:2 are not
                                    // multiples of each other.
                                    return sv({{"|1,0>", 1}, {"|0,1>", 2}});
                                },
                                false}),
    [](const testing::TestParamInfo<StateVectorEqualityCase>& info) { return info.param.name; });

TEST(StateVector, HashIgnoresOrderAndScale) {
    // Inserting in opposite orders into maps of different histories changes the iteration order.
    StateVector forward, backward;
    std::vector<BasicState> states;
    // 40 distinct states |i mod 7, i/7> with amplitudes 1 to 40, filled forwards in one vector and
    // backwards in the other.
    for (int i = 0; i < 40; ++i) states.push_back(FockState(std::vector<int>{i % 7, i / 7}));
    for (std::size_t i = 0; i < states.size(); ++i) forward[states[i]] = cd(1.0 + i, 0);
    for (std::size_t i = states.size(); i-- > 0;) backward[states[i]] = cd(1.0 + i, 0);
    backward += StateVector(FockState(2)) * cd(0);  // adopts the mode count, adds nothing
    forward += StateVector(FockState(2)) * cd(0);
    // Checks that the two iteration orders really differ, otherwise the order-independence below
    // would be tested on nothing.
    ASSERT_FALSE(forward.componentAt(0) == backward.componentAt(0));
    EXPECT_TRUE(forward == backward);
    EXPECT_EQ(forward.hash(), backward.hash());
    const std::size_t h = forward.hash();
    EXPECT_EQ(forward.hash(), h);
    // Normalising, scaling by 3 or recomputing leaves the hash unchanged. A new state or a noisy
    // kind of the same counts changes it.
    forward.normalize();
    EXPECT_EQ(forward.hash(), h);
    EXPECT_EQ((backward * cd(3)).hash(), h);
    EXPECT_NE((backward + StateVector(FockState(std::vector<int>{9, 9}))).hash(), h);
    EXPECT_NE(StateVector(bs("|1,0>")).hash(), StateVector(bs("|{0},0>")).hash());
}

TEST(StateVector, NormalisationErasesNullComponents) {
    UserLog log;
    // 3|1,0> normalises to 1·|1,0>, and a second normalize leaves it as it is.
    StateVector v = StateVector(bs("|1,0>")) * cd(3);
    v.normalize();
    expect_components(v, {{"|1,0>", 1}});
    EXPECT_TRUE(v.isNormalized());
    v.normalize();
    expect_components(v, {{"|1,0>", 1}});

    // The tolerance bound: the largest modulus whose square is below 1e-12 goes, the next stays.
    double below = 1e-6;
    while (below * below >= 1e-12) below = std::nextafter(below, 0.0);
    while (std::nextafter(below, 1.0) * std::nextafter(below, 1.0) < 1e-12)
        below = std::nextafter(below, 1.0);
    const double above = std::nextafter(below, 1.0);
    StateVector edge;
    edge[bs("|1,0>")] = 1;
    edge[bs("|0,1>")] = below;
    edge[bs("|2,0>")] = cd(0, above);
    // Only below is removed, so a squared modulus of exactly the bound or more is kept. The erase
    // itself logs nothing.
    edge._eraseNullAmplitudeComponents();
    expect_components(edge, {{"|1,0>", 1}, {"|2,0>", cd(0, above)}});
    EXPECT_EQ(log.text(), "");

    StateVector zeros = sv({{"|1,0>", 1}, {"|0,1>", 1}}) * cd(0);
    // The first normalize erases both zero components and warns. The second, on the now flagged
    // empty vector, adds no warning.
    zeros.normalize();
    zeros.normalize();
    EXPECT_TRUE(zeros.empty());
    EXPECT_TRUE(zeros.isNormalized());
    EXPECT_EQ(log.text(), null_warning);
    StateVector empty;
    // A fresh empty vector warns on its first normalize.
    empty.normalize();
    EXPECT_TRUE(empty.isNormalized());
    EXPECT_EQ(log.text(), null_warning + null_warning);
}

TEST(StateVector, NormalisedIteration) {
    // Raw amplitudes sum to 0.3. The norm is √0.05 ≈ 0.2236, so the normalised iteration gives
    // 0.447 and 0.894 and leaves the vector flagged.
    StateVector v = cd(0.1) * StateVector(bs("|0,1>")) + cd(0.2) * StateVector(bs("|1,0>"));
    double sum = 0;
    for (auto it = v.begin_unnormalized(); it != v.end(); ++it) sum += it->second.real();
    EXPECT_DOUBLE_EQ(sum, 0.3);
    for (auto it = v.begin_normalized(); it != v.end(); ++it)
        EXPECT_EQ(it->second.real(),
                  it->first == bs("|0,1>") ? 0.4472135954999579 : 0.8944271909999159);
    EXPECT_TRUE(v.isNormalized());
}

// For each outcome over the measured modes: its probability and the rest of the state, left
// unnormalised.
struct MeasureCase {
    std::string name;
    Terms vector;
    std::vector<int> modes;
    // outcome, probability, unnormalised rest
    std::vector<std::tuple<std::string, double, Terms>> outcomes;
};

class StateVectorMeasure : public testing::TestWithParam<MeasureCase> {};

TEST_P(StateVectorMeasure, GivesOutcomesAndRests) {
    StateVector v = sv(GetParam().vector);
    const auto result = v.measure(GetParam().modes);
    // measure normalises v itself before splitting it.
    EXPECT_TRUE(v.isNormalized());
    ASSERT_EQ(result.size(), GetParam().outcomes.size());
    for (const auto& [outcome, p, rest] : GetParam().outcomes) {
        const auto it = result.find(FockState(outcome));
        ASSERT_NE(it, result.end()) << outcome;
        EXPECT_NEAR(it->second.first, p, 1e-15) << outcome;
        const StateVector& got = it->second.second;
        EXPECT_FALSE(got.isNormalized());
        ASSERT_EQ(got.size(), rest.size()) << outcome;
        for (const auto& [text, a] : rest) {
            ASSERT_TRUE(got.hasComponent(bs(text))) << text;
            EXPECT_NEAR(std::abs(got.at(bs(text)) - a), 0, 1e-15) << text;
        }
        // The rest keeps only the unmeasured modes, as many as its expected text has.
        EXPECT_EQ(got.modeCount(), FockState(rest[0].first).m());
    }
}

const double r2 = 1 / std::sqrt(2.0);

// In SameOutcomeAccumulates the norm is √4, so the amplitudes become 1/2, 1/2 and i/√2. Outcome
// |1> gets 1/4 + 1/4, and mode lists are sorted, deduplicated and stripped of 7 and -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateVectorMeasure,
    testing::Values(
        MeasureCase{"FirstMode",
                    {{"|0,1,1>", 1}, {"|1,1,0>", 1}},
                    {0},
                    {{"|0>", 0.5, {{"|1,1>", r2}}}, {"|1>", 0.5, {{"|1,0>", r2}}}}},
        MeasureCase{"ModesInAscendingOrderOnce",
                    {{"|1,0,2>", 1}, {"|2,1,0>", cd(0, 1)}},
                    {2, 0, 2, 7, -1},
                    {{"|1,2>", 0.5, {{"|0>", r2}}}, {"|2,0>", 0.5, {{"|1>", cd(0, r2)}}}}},
        MeasureCase{
            "SameOutcomeAccumulates",
            {{"|1,0,1>", 1}, {"|1,1,0>", 1}, {"|0,1,1>", cd(0, std::sqrt(2.0))}},
            {0},
            {{"|1>", 0.5, {{"|0,1>", 0.5}, {"|1,0>", 0.5}}}, {"|0>", 0.5, {{"|1,1>", cd(0, r2)}}}}},
        MeasureCase{"NoModesKeepsEverything",
                    {{"|1,0>", 3}, {"|0,1>", 4}},
                    {},
                    {{"|>", 1, {{"|1,0>", 0.6}, {"|0,1>", 0.8}}}}},
        MeasureCase{"NoisyAndAnnotatedGivePerfectStates",
                    {{"|{0},{1}>", 1}, {"|{a:0},1>", 1}},
                    {1},
                    {{"|1>", 1, {{"|1>", cd(2 * r2, 0)}}}}}),
    [](const testing::TestParamInfo<MeasureCase>& info) { return info.param.name; });

// Components with different mode counts make measure throw invalid_argument with the flag still
// clear. An empty vector yields no outcomes but warns, as its normalisation does.
TEST(StateVector, MeasureRefusesMixedModeCountsAndHandlesEmpty) {
    StateVector v(bs("|1,0>"));
    v[bs("|1,0,0>")] = 1;
    EXPECT_THROW(v.measure({0}), std::invalid_argument);
    EXPECT_FALSE(v.isNormalized());

    UserLog log;
    StateVector empty;
    EXPECT_TRUE(empty.measure({0}).empty());
    EXPECT_EQ(log.text(), null_warning);
}

// Two texts are needed because the print order follows the unordered iteration.
struct StateVectorTextCase {
    std::string name;
    Terms terms;
    std::string text;          // when the first listed term comes first
    std::string text_swapped;  // otherwise
};

class StateVectorText : public testing::TestWithParam<StateVectorTextCase> {};

TEST_P(StateVectorText, Prints) {
    StateVector v;
    for (const auto& [text, a] : GetParam().terms) v[bs(text)] = a;
    const bool in_order =
        GetParam().terms.empty() || v.componentAt(0) == bs(GetParam().terms[0].first);
    EXPECT_EQ(fmt::format("{}", v), in_order ? GetParam().text : GetParam().text_swapped);
    EXPECT_FALSE(v.isNormalized());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateVectorText,
    testing::Values(
        StateVectorTextCase{"Empty", {}, "|>", "|>"},
        StateVectorTextCase{
            "AllNegligible", {{"|1,0>", 9e-13}, {"|0,1>", cd(0, -9e-13)}}, "|>", "|>"},
        StateVectorTextCase{"One", {{"|1,0>", 1}}, "|1,0>", "|1,0>"},
        StateVectorTextCase{"Unnormalised",
                            {{"|0,1>", 0.1}, {"|1,0>", 0.2}},
                            "0.447*|0,1>+0.894*|1,0>",
                            "0.894*|1,0>+0.447*|0,1>"},
        StateVectorTextCase{"Negative",
                            {{"|1,0>", 1}, {"|0,1>", -1}},
                            "0.707*|1,0>-0.707*|0,1>",
                            "-0.707*|0,1>+0.707*|1,0>"},
        StateVectorTextCase{"Imaginary", {{"|1,0>", cd(0, 1)}}, "I*|1,0>", "I*|1,0>"},
        StateVectorTextCase{"NegativeImaginary", {{"|1,0>", cd(0, -1)}}, "-1I*|1,0>", "-1I*|1,0>"},
        StateVectorTextCase{
            "Complex", {{"|1,0>", cd(1, 1)}}, "(0.707+0.707I)*|1,0>", "(0.707+0.707I)*|1,0>"},
        StateVectorTextCase{"ImaginaryPair",
                            {{"|1,0>", cd(0, 1)}, {"|0,1>", cd(0, -1)}},
                            "0.707I*|1,0>-0.707I*|0,1>",
                            "-0.707I*|0,1>+0.707I*|1,0>"},
        StateVectorTextCase{"RoundsToZero",
                            {{"|1,0>", 1}, {"|{0},{1}>", 1e-4}},
                            "|1,0>+(0+0I)*|{0},{1}>",
                            "(0+0I)*|{0},{1}>+|1,0>"},
        StateVectorTextCase{"Kinds",
                            {{"|{a:1},0>", 2}, {"|{1},{0}>", cd(0, 2)}},
                            "0.707*|{a:1},0>+0.707I*|{1},{0}>",
                            "0.707I*|{1},{0}>+0.707*|{a:1},0>"}),
    [](const testing::TestParamInfo<StateVectorTextCase>& info) { return info.param.name; });

// Seeded draws against the standard library's own generate_canonical and discrete_distribution,
// fed the same engine state and the weights in iteration order.
TEST(StateVector, DrawsMatchTheStandardDistributions) {
    StateVector v =
        sv({{"|1,0,0>", 1}, {"|0,1,0>", cd(0, 2)}, {"|0,0,1>", -3}, {"|{1},0,0>", cd(1, 1)}});
    // Weights are the squared moduli in iteration order, the order sample and samples are expected
    // to walk.
    v.normalize();
    std::vector<double> weights;
    std::vector<BasicState> states;
    for (auto it = v.begin_unnormalized(); it != v.end(); ++it) {
        states.push_back(it->first);
        const cd a = it->second;
        weights.push_back(a.real() * a.real() + a.imag() * a.imag());
    }

    RNG::rng.seed(2024);
    std::mt19937 reference(2024);
    for (int i = 0; i < 2000; ++i) {
        // One generate_canonical draw per sample. u is reduced by each weight until it goes
        // negative, and if rounding exhausts the weights, the first state is taken.
        double u = std::generate_canonical<double, 53>(reference);
        std::size_t k = 0;
        for (; k < states.size(); ++k)
            if ((u -= weights[k]) < 0) break;
        if (k == states.size()) k = 0;
        ASSERT_EQ(v.sample(), states[k]) << i;
    }
    // The engines match only if each sample consumed exactly one generate_canonical draw.
    EXPECT_EQ(RNG::rng, reference);

    // samples continues from the engine state where the single draws stopped, drawing as
    // std::discrete_distribution over the same weights.
    std::discrete_distribution<int> discrete(weights.begin(), weights.end());
    const std::vector<BasicState> drawn = v.samples(2000);
    ASSERT_EQ(drawn.size(), 2000u);
    for (std::size_t i = 0; i < drawn.size(); ++i) ASSERT_EQ(drawn[i], states[discrete(reference)]);
    EXPECT_EQ(RNG::rng, reference);

    RNG::rng.seed(7);
    const std::vector<BasicState> first = v.samples(50);
    RNG::rng.seed(7);
    EXPECT_EQ(v.samples(50), first);
}

TEST(StateVector, SingleComponentDraws) {
    StateVector v = StateVector(bs("|{1},1>")) * cd(0, 5);
    RNG::rng.seed(11);
    std::mt19937 reference(11);
    // A single component is returned without touching the engine by samples, while sample still
    // uses two raw outputs, one 53-bit canonical draw.
    EXPECT_EQ(v.samples(5), std::vector<BasicState>(5, bs("|{1},1>")));
    EXPECT_EQ(RNG::rng, reference);
    EXPECT_EQ(v.sample(), bs("|{1},1>"));
    reference.discard(2);
    EXPECT_EQ(RNG::rng, reference);
    EXPECT_TRUE(v.samples(0).empty());
    // A count too large to reserve throws the vector's own length_error.
    expect_throw_message<std::length_error>(
        [&] { v.samples(std::numeric_limits<std::size_t>::max()); }, "vector::reserve");
}

TEST(StateVector, DrawingFromNothingThrows) {
    UserLog log;
    // Normalising during the first sample erases the null component and warns once. The draw
    // consumes two outputs and then throws, since nothing remains.
    StateVector zero = StateVector(bs("|1,0>")) * cd(0);
    RNG::rng.seed(3);
    std::mt19937 reference(3);
    EXPECT_THROW(zero.sample(), std::runtime_error);
    reference.discard(2);
    EXPECT_EQ(RNG::rng, reference);
    EXPECT_TRUE(zero.empty());
    EXPECT_TRUE(zero.samples(0).empty());
    EXPECT_THROW(zero.samples(1), std::runtime_error);
    StateVector empty;
    EXPECT_THROW(empty.samples(3), std::runtime_error);
    // One warning from zero despite its several calls, and one from empty.
    EXPECT_EQ(log.text(), null_warning + null_warning);
}

// Frequencies over 1e5 draws within five standard deviations of |amplitude|².
TEST(StateVector, DrawFrequenciesFollowTheAmplitudes) {
    const Terms terms = {{"|2,0>", std::sqrt(0.1)},
                         {"|1,1>", cd(0, std::sqrt(0.2))},
                         {"|0,2>", -std::sqrt(0.3)},
                         {"|{0}{1},0>", std::polar(std::sqrt(0.4), 1.0)}};
    StateVector v = sv(terms);
    constexpr int draws = 100000;
    RNG::rng.seed(99);
    std::vector<BasicState> one_by_one;
    for (int i = 0; i < draws; ++i) one_by_one.push_back(v.sample());
    const std::vector<BasicState> at_once = v.samples(draws);
    for (const std::vector<BasicState>* drawn : {&std::as_const(one_by_one), &at_once}) {
        for (std::size_t k = 0; k < terms.size(); ++k) {
            // The k-th term has squared modulus 0.1·(k+1), whatever its phase.
            const double p = 0.1 * (k + 1);
            const double count =
                static_cast<double>(std::count(drawn->begin(), drawn->end(), bs(terms[k].first)));
            // For p = 0.4 the standard deviation is √(0.24/1e5) ≈ 0.00155, so the tolerance is
            // about 0.0077.
            EXPECT_NEAR(count / draws, p, 5 * std::sqrt(p * (1 - p) / draws)) << terms[k].first;
        }
    }
}

}  // namespace

namespace {

// Bit for bit: the same components with the same amplitudes, and the same flag.
void expect_identical(const StateVector& v, const StateVector& expected) {
    // Unlike expect_components, this also requires the same normalised flag.
    ASSERT_EQ(v.size(), expected.size());
    EXPECT_EQ(v.isNormalized(), expected.isNormalized());
    for (auto it = expected.begin_unnormalized(); it != expected.end(); ++it) {
        ASSERT_TRUE(v.hasComponent(it->first));
        EXPECT_EQ(v.at(it->first), it->second);
    }
}

}  // namespace

// A Ctrl-C at any poll of a normalisation or a scaling leaves the vector as it was, bit for bit;
// one that comes after the last poll leaves the whole result. A few components are negligible
// once normalised, so the interrupted normalisations keep them and the whole ones erase them.
TEST(StateVector, InterruptedRewritesLeaveTheVectorAsItWas) {
    StateVector original;
    // Sized to cover several slices past polled_from. The five 4-bit fields of i give each
    // component a distinct state.
    const int count = static_cast<int>(Calls::polled_from + 3 * Calls::slice_items + 100);
    for (int i = 0; i < count; ++i)
        original[BasicState(FockState(
            std::vector<int>{i & 15, (i >> 4) & 15, (i >> 8) & 15, (i >> 12) & 15, i >> 16}))] =
            i % 1000 == 0 ? cd(1e-9, 0) : cd(1 + i % 7, -(i % 5));

    // The reference normalisation: the sum in iteration order, each part divided by the norm,
    // the negligible ones left out.
    std::vector<std::pair<BasicState, cd>> normalised;
    {
        double sum = 0;
        for (auto it = original.begin_unnormalized(); it != original.end(); ++it)
            sum += std::norm(it->second);
        const double norm = std::sqrt(sum);
        for (auto it = original.begin_unnormalized(); it != original.end(); ++it) {
            const cd b(it->second.real() / norm, it->second.imag() / norm);
            if (std::norm(b) >= 1e-12) normalised.emplace_back(it->first, b);
        }
    }
    // Every i divisible by 1000 has amplitude 1e-9 and is dropped, (count+999)/1000 of them from 0
    // up.
    ASSERT_EQ(normalised.size(), static_cast<std::size_t>(count - (count + 999) / 1000));

    // One poll per full slice of components in each rewrite.
    const int rewrite_polls = count / static_cast<int>(Calls::slice_items);
    const std::vector<std::tuple<std::string, std::function<void(StateVector&)>, int>> operations =
        {
            // The walk that sums the squared moduli polls every 4096 components.
            {"normalize", [](StateVector& v) { v.normalize(); }, count / 4096 + rewrite_polls},
            {"scale by a real", [](StateVector& v) { v.scale(3.0); }, rewrite_polls},
            {"scale by a complex", [](StateVector& v) { v.scale(cd(0.5, 2)); }, rewrite_polls},
            // A scaled copy: the copy is made at once at this size, then walked as scale walks.
            {"scaled copy by a real", [](StateVector& v) { v = v.scaled(3.0); }, rewrite_polls},
            {"scaled copy by a complex", [](StateVector& v) { v = v.scaled(cd(0.5, 2)); },
             rewrite_polls},
        };
    for (const auto& [name, operation, polls] : operations) {
        StateVector whole = original;
        operation(whole);
        if (name == "normalize") {
            EXPECT_TRUE(whole.isNormalized());
            ASSERT_EQ(whole.size(), normalised.size());
            // Exact equality holds because the reference sums in the same iteration order and
            // divides each part the same way.
            for (const auto& [state, b] : normalised) EXPECT_EQ(std::as_const(whole).at(state), b);
        }
        const auto [v, interrupted] = test_support::interrupt_at_each_poll(
            original, operation, [&](StateVector const& v, int k) {
                SCOPED_TRACE(name + ", interrupted at check " + std::to_string(k));
                expect_identical(v, original);
            });
        SCOPED_TRACE(name + ", not interrupted at check " + std::to_string(interrupted + 1));
        expect_identical(v, whole);
        // The number of interruptible polls before the run completes must match the expected count
        // for each operation.
        EXPECT_EQ(interrupted, polls) << name;
    }
    StateVector scaled = original;
    scaled.scale(cd(0.5, 2));
    // scaled must give bit for bit what scale does in place, for both kinds of factor.
    expect_identical(original.scaled(cd(0.5, 2)), scaled);
    scaled = original;
    scaled.scale(3.0);
    expect_identical(original.scaled(3.0), scaled);
}

// add(state, a) is += of the one-component vector {state: 1} scaled by a: the same amplitudes
// bit for bit, a negligible term left out, the mode count taken or checked.
TEST(StateVector, AddIsTheSumOfAScaledOneComponentVector) {
    // |1,0> and |{0},{1}> recur, so add must accumulate. 1e-7 and (5e-7, 5e-7) have squared moduli
    // 1e-14 and 5e-13, under the bound, so |0,1> never appears.
    const std::vector<std::pair<std::string, cd>> terms = {
        {"|1,0>", cd(0.5, -0.25)}, {"|{0},{1}>", cd(0, 3)},      {"|1,0>", cd(1e-7, 0)},
        {"|0,1>", cd(5e-7, 5e-7)}, {"|{0},{1}>", cd(-0.125, 2)}, {"|0,2>", cd(1, 0)}};
    StateVector added;
    StateVector summed;
    for (const auto& [text, a] : terms) {
        added.add(bs(text), a);
        summed += StateVector(bs(text)) * a;
        expect_identical(added, summed);
    }
    EXPECT_EQ(added.modeCount(), 2);
    EXPECT_FALSE(added.hasComponent(bs("|0,1>")));
    // A three-vs-two mode mismatch throws, and the check after it shows added unchanged.
    expect_throw_message<std::runtime_error>([&] { added.add(bs("|1>"), 1.0); },
                                             "The mode count in both StateVectors is different");
    expect_identical(added, summed);
}

// A merge walks every pair of components, polled by row: a Ctrl-C at any poll leaves the vector
// merged into as it was, and the whole merge adds each pair's product on its merged state.
TEST(StateVector, MergesPolled) {
    StateVector a;
    StateVector b;
    for (int i = 0; i < 300; ++i) {
        // a uses modes 0 and 1 and b modes 1 and 2, so merged states add counts in mode 1.
        a += StateVector(BasicState(FockState(std::vector<int>{i % 17, i / 17, 0}))) *
             cd(1 + i % 3, 1);
        b += StateVector(BasicState(FockState(std::vector<int>{0, i % 13, i / 13}))) *
             cd(2, -(i % 5));
    }
    StateVector reference;
    for (auto x = a.begin_unnormalized(); x != a.end(); ++x)
        for (auto y = b.begin_unnormalized(); y != b.end(); ++y)
            reference +=
                StateVector(x->first).merge(StateVector(y->first)) * (x->second * y->second);
    const auto [merged, interrupted] = test_support::interrupt_at_each_poll(
        a, [&](StateVector& v) { v = merge(v, b, 0.0); },
        [&](StateVector const& v, int k) {
            SCOPED_TRACE("interrupted at check " + std::to_string(k));
            expect_identical(v, a);
        });
    // 300·300 pairs polled every 4096 give 90000/4096 = 21 in integer division.
    EXPECT_EQ(interrupted, 300 * 300 / 4096);
    ASSERT_EQ(merged.size(), reference.size());
    for (auto it = reference.begin_unnormalized(); it != reference.end(); ++it)
        EXPECT_NEAR(std::abs(merged.at(it->first) - it->second), 0.0, 1e-12 * std::abs(it->second));
}

// A copy is made in one step only when the probed components are plain states: one that holds
// noisy states polls from Calls::polled_from components on, and leaves nothing behind when it is
// interrupted.
TEST(StateVector, CopiesRichComponentsPolled) {
    const int count = static_cast<int>(Calls::polled_from + 100);
    StateVector plain, noisy;
    for (int i = 0; i < count; ++i) {
        const FockState state(
            std::vector<int>{i & 15, (i >> 4) & 15, (i >> 8) & 15, (i >> 12) & 15, i >> 16});
        plain[BasicState(state)] = cd(1 + i % 7, 0);
        noisy[BasicState(NoisyFockState(state))] = cd(1 + i % 7, 0);
    }
    const auto copy = [](StateVector& v) { v = StateVector(std::as_const(v)); };
    const auto [plain_copy, plain_polls] =
        test_support::interrupt_at_each_poll(plain, copy, [](StateVector const&, int) {});
    // A plain-state copy is made in one step and never polls. A noisy one must poll and, when
    // interrupted, leave v equal to noisy.
    EXPECT_EQ(plain_polls, 0);
    expect_identical(plain_copy, plain);
    const auto [noisy_copy, noisy_polls] = test_support::interrupt_at_each_poll(
        noisy, copy, [&](StateVector const& v, int) { expect_identical(v, noisy); });
    EXPECT_GT(noisy_polls, 0);
    expect_identical(noisy_copy, noisy);
}
