/*
 * Exercises FockSpaceDistribution: its checked and unchecked constructors from a map, an FsArray
 * or a single state, and its trimming and renormalising. It also covers conversion to and
 * comparison with FockSpaceFunction, sampling, and move semantics. The checked paths drop values
 * at or below a threshold, renormalise the rest, refuse non-finite values and mixed mode counts,
 * and throw on an empty result. Failing operations must leave their object as it was. One test
 * runs every pass over a large map under a Ctrl-C and expects each one to end with
 * KeyboardInterruptException.
 */
#include "fockspace/fock_space_distribution.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fockspace/fock_space_function.h"
#include "fockspace/fock_space_test_support.h"
#include "fockspace/fs_array.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/polled_slices.h"
#include "runtime/rng.h"
#include "state_builders.h"
#include "test_support.h"

namespace {

using fock_space_test::Entries;
using test_support::expect_throw_message;
using test_support::fs;

// Builds a state map from count lists; when two entries give the same counts, the later one
// overwrites the earlier.
std::unordered_map<FockState, double> map_of(Entries const& entries) {
    std::unordered_map<FockState, double> map;
    for (auto const& [counts, value] : entries) map[fs(counts)] = value;
    return map;
}

// Passing true keeps the entries as given, with no dropping, renormalising or mode check, as the
// negative and mixed-mode entries in the first test show.
FockSpaceDistribution trusted(Entries const& entries) {
    return FockSpaceDistribution(map_of(entries), true, 0.0);
}

using fock_space_test::expect_empty_distribution;

TEST(FockSpaceDistributionTest, CheckedMapConstructorDropsNonPositiveEntriesAndRenormalises) {
    // The 0.0 and -1.0 entries are dropped and the lone 3.0 is renormalised to 1.0.
    const FockSpaceDistribution d(map_of({{{1, 0}, 3.0}, {{0, 1}, 0.0}, {{2, 0}, -1.0}}), false,
                                  0.0);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.get(fs({1, 0})), 1.0);

    // With a threshold of 0.5 the 0.5 entry is dropped, since values at or below the cut go. The
    // survivors 2.0 and 1.0 sum to 3, giving 2/3 and 1/3.
    const FockSpaceDistribution thirds(map_of({{{1, 0}, 2.0}, {{0, 1}, 1.0}, {{2, 0}, 0.5}}), false,
                                       0.5);
    EXPECT_EQ(thirds.size(), 2u);
    EXPECT_DOUBLE_EQ(thirds.get(fs({1, 0})), 2.0 / 3);
    EXPECT_DOUBLE_EQ(thirds[fs({0, 1})], 1.0 / 3);
    // Subscripting a const distribution reads 0 for a missing state and does not insert it.
    EXPECT_EQ(thirds[fs({2, 0})], 0.0);
    EXPECT_FALSE(thirds.contains(fs({2, 0})));

    // Input whose only value is zero, and input with no entries at all, both leave nothing to
    // normalise and raise the empty-distribution error.
    for (Entries const& entries : {Entries{{{1, 0}, 0.0}}, Entries{}})
        expect_empty_distribution([&] { FockSpaceDistribution(map_of(entries), false, 0.0); });
    expect_throw_message<std::invalid_argument>(
        [] {
            FockSpaceDistribution(map_of({{{1, 0}, 2.0}, {{0, 1}, 2.0}, {{1, 1, 0}, 1.0}}), false,
                                  0.0);
        },
        "Number of modes is not consistent");

    // Trusted input is taken as it is.
    const auto raw = trusted({{{1, 0}, 3.0}, {{0, 1}, -1.0}, {{1}, 0.0}});
    EXPECT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw.get(fs({1, 0})), 3.0);
}

TEST(FockSpaceDistributionTest, SingleStateAndEmptyDistributions) {
    const FockSpaceDistribution one(fs({1, 0, 2}));
    EXPECT_EQ(one.get_m(), 3);
    EXPECT_EQ(one.get(fs({1, 0, 2})), 1.0);
    EXPECT_EQ(fmt::format("{}", one), "{\n\t|1,0,2>: 1\n}");
    expect_throw_message<std::invalid_argument>([&] { one.check_m(fs({1})); },
                                                "Number of modes is not consistent");

    const FockSpaceDistribution empty;
    EXPECT_FALSE(empty.get_m());
    EXPECT_NO_THROW(empty.check_m(fs({1})));
    EXPECT_EQ(fmt::format("{}", empty), "{\n}");
}

TEST(FockSpaceDistributionTest, ArrayConstructorKeepsProbabilitiesAboveTheThreshold) {
    // The two values 0.2 and 0.2 sum to 0.4, so each normalises to 0.5.
    const FsArray pair(2, 1);  // |1,0>, |0,1>
    const FockSpaceDistribution halves(pair, {0.2, 0.2}, 0.0);
    EXPECT_EQ(halves, trusted({{{1, 0}, 0.5}, {{0, 1}, 0.5}}));

    const FsArray triple(3, 1);
    // The threshold compares signed values here, so -0.5 is dropped while 0.25 + 0.75 already sum
    // to 1.
    const FockSpaceDistribution signed_threshold(triple, {-0.5, 0.25, 0.75}, 0.0);
    EXPECT_EQ(signed_threshold, trusted({{{0, 1, 0}, 0.25}, {{0, 0, 1}, 0.75}}));

    // Only |0,1> passes, so the result is that state with probability 1. Below, an all-zero
    // vector, or 0.3 at a threshold of 0.3, leaves nothing and gives the array path's own
    // null-components message.
    EXPECT_EQ(FockSpaceDistribution(pair, {0.0, 0.3}, 0.0), FockSpaceDistribution(fs({0, 1})));
    for (auto const& [probabilities, threshold] : {std::pair{std::vector<double>{0.0, 0.0}, 0.0},
                                                   std::pair{std::vector<double>{0.0, 0.3}, 0.3}})
        expect_throw_message<std::runtime_error>(
            [&] { FockSpaceDistribution(pair, probabilities, threshold); },
            "Unable to normalize an object with only null components");
    expect_throw_message<std::invalid_argument>(
        [&] { FockSpaceDistribution(pair, {1.0}, 0.0); },
        "Number of states is not consistent with number of probabilities");
}

class NonFiniteProbabilityTest : public ::testing::TestWithParam<double> {};

// Every path that takes outside values into a distribution refuses one that is not finite, even
// where the threshold would have dropped it, and a refusing conversion leaves its source whole.
TEST_P(NonFiniteProbabilityTest, IsRefusedWhereverValuesComeIn) {
    const double bad = GetParam();
    // The message names both the offending value and the state that carries it.
    const std::string message = fmt::format("Probabilities must be finite, got {} for |0,1>", bad);
    expect_throw_message<std::invalid_argument>(
        [&] {
            FockSpaceDistribution(map_of({{{1, 0}, 1.0}, {{0, 1}, bad}}), false, 0.0);
        },
        message);
    const FsArray pair(2, 1);  // |1,0>, |0,1>
    expect_throw_message<std::invalid_argument>(
        [&] {
            FockSpaceDistribution(pair, {1.0, bad}, 0.0);
        },
        message);
    expect_throw_message<std::invalid_argument>(
        [&] { FockSpaceDistribution(pair, {1.0}, 0.0); },
        "Number of states is not consistent with number of probabilities");

    // The same refusal holds when a FockSpaceFunction is converted, both through the copying form
    // and through the moving form.
    FockSpaceFunction f(map_of({{{1, 0}, 1.0}, {{0, 1}, bad}}), false);
    expect_throw_message<std::invalid_argument>([&] { (void)std::as_const(f).toFSD(0.0); },
                                                message);
    expect_throw_message<std::invalid_argument>([&] { (void)std::move(f).toFSD(0.0); }, message);
    // The refused moving conversion leaves both entries in the function.
    EXPECT_EQ(f.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Values, NonFiniteProbabilityTest,
                         ::testing::Values(HUGE_VAL, -HUGE_VAL, std::nan("")));

// Values whose sum overflows are still normalised, by their ratios.
TEST(FockSpaceDistributionTest, NormalisesValuesWhoseSumOverflows) {
    const auto expected = trusted({{{1, 0}, 0.25}, {{0, 1}, 0.75}});
    // 0.5e308 + 1.5e308 overflows a double to infinity, yet the result keeps the ratio 1:3, that
    // is 0.25 and 0.75.
    EXPECT_EQ(FockSpaceDistribution(map_of({{{1, 0}, 0.5e308}, {{0, 1}, 1.5e308}}), false, 0.0),
              expected);
    EXPECT_EQ(FockSpaceDistribution(FsArray(2, 1), {0.5e308, 1.5e308}, 0.0), expected);
    EXPECT_EQ(FockSpaceDistribution(map_of({{{1, 0}, 1e308}, {{0, 1}, 1e308}}), false, 0.0),
              trusted({{{1, 0}, 0.5}, {{0, 1}, 0.5}}));
    auto d = trusted({{{1, 0}, 1e308}, {{0, 1}, 1e308}, {{1, 1}, 1.0}});
    // The relative cut is half of the largest value, 0.5e308. The 1.0 entry is erased and the two
    // equal giants renormalise to 0.5 each, even though their sum overflows.
    d.trim_relative(0.5);
    EXPECT_EQ(d, trusted({{{1, 0}, 0.5}, {{0, 1}, 0.5}}));
}

TEST(FockSpaceDistributionTest, FailedMoveToAFunctionLeavesTheDistributionWhole) {
    auto mixed = trusted({{{1, 0}, 0.5}, {{1}, 0.5}});
    expect_throw_message<std::invalid_argument>(
        [&] { (void)std::move(mixed).toFockSpaceFunction(); }, "Number of modes is not consistent");
    EXPECT_EQ(mixed.size(), 2u);
}

// One trim case: the cut, whether it is relative to the largest value, and the entries expected
// after renormalising.
struct TrimCase {
    std::string name;
    double threshold;
    bool relative;
    Entries expected;  // empty: throws and changes nothing
};

class FockSpaceDistributionTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(FockSpaceDistributionTrimTest, ErasesAtOrBelowTheCutAndRenormalises) {
    const auto original = trusted({{{2, 0}, 0.6}, {{1, 1}, 0.3}, {{0, 2}, 0.1}});
    auto d = original;
    const auto& c = GetParam();
    // trim cuts at an absolute value; trim_relative cuts at the threshold times the largest value.
    auto trim = [&] { c.relative ? d.trim_relative(c.threshold) : d.trim(c.threshold); };
    // A cut that would erase every entry must throw the empty-distribution error and leave the
    // distribution equal to its copy taken before.
    if (c.expected.empty()) {
        expect_empty_distribution(trim);
        EXPECT_EQ(d, original);
        return;
    }
    trim();
    ASSERT_EQ(d.size(), c.expected.size());
    for (auto const& [counts, p] : c.expected) EXPECT_DOUBLE_EQ(d.get(fs(counts)), p);
}

// Traces on 0.6, 0.3, 0.1. An absolute cut of 0.3 keeps only 0.6, which renormalises to 1. A
// relative 0.5 cuts at 0.3 with the same result. A relative 0.25 cuts at 0.15 and keeps 0.6 and
// 0.3, giving 2/3 and 1/3. A relative 1 or an absolute 0.6 cuts at the largest value and empties
// everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, FockSpaceDistributionTrimTest,
    ::testing::Values(
        TrimCase{"AtTheMiddleValue", 0.3, false, {{{2, 0}, 1.0}}},
        TrimCase{"AtTheLargestValue", 0.6, false, {}},
        TrimCase{"BelowEveryValue", 0.05, false, {{{2, 0}, 0.6}, {{1, 1}, 0.3}, {{0, 2}, 0.1}}},
        TrimCase{"RelativeHalf", 0.5, true, {{{2, 0}, 1.0}}},
        TrimCase{"RelativeQuarter", 0.25, true, {{{2, 0}, 2.0 / 3}, {{1, 1}, 1.0 / 3}}},
        TrimCase{"RelativeZeroKeepsAll", 0.0, true, {{{2, 0}, 0.6}, {{1, 1}, 0.3}, {{0, 2}, 0.1}}},
        TrimCase{"RelativeOne", 1.0, true, {}}),
    [](auto const& info) { return info.param.name; });

TEST(FockSpaceDistributionTest, TrimDividesOnlyWhenTheSumIsNotOne) {
    // 0.1 + 0.2 + 0.7 is not exactly 1 in floating point, 0.25 + 0.75 is.
    auto exact = trusted({{{1, 0}, 0.25}, {{0, 1}, 0.75}});
    // The sum is exactly 1, so no division happens and 0.25 stays bit-identical.
    exact.trim(0.0);
    EXPECT_EQ(exact.get(fs({1, 0})), 0.25);

    auto unnormalised = trusted({{{1, 0}, 1.0}, {{0, 1}, 3.0}});
    // Unchecked values 1 and 3 sum to 4, and trim divides them to 0.25 and 0.75.
    unnormalised.trim(0.0);
    EXPECT_EQ(unnormalised, trusted({{{1, 0}, 0.25}, {{0, 1}, 0.75}}));

    FockSpaceDistribution empty;
    expect_empty_distribution([&] { empty.trim(0.0); });
    expect_empty_distribution([&] { empty.trim_relative(0.5); });
    auto negative = trusted({{{1, 0}, -1.0}});
    // The only value, -1, is at or below a relative cut of 0 times itself, so nothing survives.
    expect_empty_distribution([&] { negative.trim_relative(0.0); });
}

TEST(FockSpaceDistributionTest, ConversionToAFunctionAndComparisonWithFunctions) {
    const auto d = trusted({{{1, 0}, 0.75}, {{0, 1}, 0.25}});
    FockSpaceFunction f = d.toFockSpaceFunction();
    // Comparison works in both operand orders.
    EXPECT_TRUE(d == f && f == d);
    // A zero entry added to the function does not break equality with the distribution; a nonzero
    // 0.125 does.
    f[fs({2, 0})] = 0.0;
    EXPECT_TRUE(d == f && f == d);
    f[fs({0, 2})] = 0.125;
    EXPECT_TRUE(d != f && f != d);
    EXPECT_FALSE(d == f || f == d);

    auto moved = d;
    // The moving conversion empties the distribution and clears its mode count.
    const FockSpaceFunction g = std::move(moved).toFockSpaceFunction();
    EXPECT_EQ(g, d);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_FALSE(moved.get_m());

    // Unchecked mixed-mode entries are refused even by the copying conversion.
    auto mixed = trusted({{{1, 0}, 0.5}, {{1}, 0.5}});
    expect_throw_message<std::invalid_argument>([&] { (void)mixed.toFockSpaceFunction(); },
                                                "Number of modes is not consistent");
}

TEST(FockSpaceDistributionTest, SampleErrorsAndTheVacuum) {
    const auto half_vacuum = trusted({{{0, 0}, 0.5}, {{1, 0}, 0.5}});
    // With allow_void false the vacuum |0,0> is never drawn, so all five draws are |1,0>.
    const auto draws = half_vacuum.sample(5, false);
    EXPECT_EQ(draws, std::vector<FockState>(5, fs({1, 0})));
    // A count of zero on a distribution that has a non-vacuum state returns no draws.
    EXPECT_TRUE(half_vacuum.sample(0, true).empty());

    // A distribution holding only the vacuum with allow_void false, and an empty distribution,
    // both throw even when asked for zero draws.
    for (auto const& [d, allow_void] :
         {std::pair{trusted({{{0, 0}, 1.0}}), false}, std::pair{FockSpaceDistribution(), true}})
        for (std::size_t count : {0u, 3u})
            expect_throw_message<std::runtime_error>([&] { (void)d.sample(count, allow_void); },
                                                     "Unable to sample from empty distribution");
}

TEST(FockSpaceDistributionTest, SampleFrequenciesFollowTheProbabilities) {
    const auto d = trusted({{{0, 0}, 0.1}, {{1, 0}, 0.2}, {{0, 1}, 0.3}, {{1, 1}, 0.4}});
    constexpr std::size_t count = 200000;
    for (bool allow_void : {true, false}) {
        RNG::rng.seed(1234);
        const auto draws = d.sample(count, allow_void);
        ASSERT_EQ(draws.size(), count);
        std::map<std::vector<int>, std::size_t> seen;
        for (auto const& s : draws) ++seen[s.to_vect()];
        // Without the vacuum the remaining mass is 0.9, so for example |1,1> is expected at 0.4 /
        // 0.9 ≈ 0.444.
        const double total = allow_void ? 1.0 : 0.9;
        for (auto const& [state, p] : d) {
            const double expected = (!allow_void && state.n() == 0) ? 0.0 : p / total;
            // Binomial standard error of a frequency: for 0.444 over 200000 draws it is about
            // 0.0011, so the 5-sigma band is about 0.0056. The added 1e-12 lets the vacuum's
            // expected 0, with sigma 0, pass exactly.
            const double sigma = std::sqrt(expected * (1 - expected) / count);
            EXPECT_NEAR(static_cast<double>(seen[state.to_vect()]) / count, expected,
                        5 * sigma + 1e-12)
                << fmt::format("{}", state);
        }
    }

    // Reseeding reproduces the sequence.
    RNG::rng.seed(7);
    const auto first = d.sample(50, true);
    RNG::rng.seed(7);
    EXPECT_EQ(d.sample(50, true), first);
}

// Each pass over a map polls: the last conversions of a strong simulation, over millions of
// states, ran seconds past a Ctrl-C, and a large draw never looked at it.
TEST(FockSpaceDistributionTest, CtrlCEndsEveryPassOverALargeMap) {
    // With a threshold of -1 every value 1.0 is kept, so f holds all of the states.
    const FsArray states(40, 3);  // 11480 states, past several poll periods
    const FockSpaceFunction f(states, std::vector<double>(states.count(), 1.0), -1.0);
    const std::unordered_map<FockState, double> map(f.begin(), f.end());
    const FockSpaceDistribution d(map, true, 0.0);
    // The rewrites, which save each value they change, poll from more values on.
    const FsArray more(80, 3);
    const FockSpaceFunction g(more, std::vector<double>(more.count(), 1.0), -1.0);
    // g must be larger than the size from which rewrites poll plus one full slice, or the rewrites
    // might never reach a poll.
    ASSERT_GT(g.size(), Calls::polled_from + Calls::slice_items);
    const std::vector<std::pair<std::string, std::function<void()>>> passes{
        {"weight", [&] { (void)f.weight(); }},
        {"divide", [&] { FockSpaceFunction(g) /= 2.0; }},
        {"multiply", [&] { FockSpaceFunction(g) *= 2.0; }},
        {"check", [&] { FockSpaceDistribution::check(map, 0.0); }},
        {"checked constructor", [&] { FockSpaceDistribution(map, false, 0.0); }},
        {"conversion", [&] { (void)f.toFSD(0.0); }},
        {"moving conversion", [&] { (void)FockSpaceFunction(f).toFSD(0.0); }},
        {"trim", [&] { FockSpaceDistribution(d).trim(0.0); }},
        {"trim_relative", [&] { FockSpaceDistribution(d).trim_relative(0.0); }},
        {"sample", [&] { (void)d.sample(1 << 20, true); }},
    };
    // Each pass runs while ctrl_c is in scope and must end with the user-interrupt exception; the
    // trace names the pass that failed.
    test_support::CtrlC ctrl_c;
    for (auto const& [name, pass] : passes) {
        SCOPED_TRACE(name);
        expect_throw_message<KeyboardInterruptException>(pass, "Process interrupted by user.");
    }
}

TEST(FockSpaceDistributionTest, MoveLeavesTheSourceEmpty) {
    auto d = trusted({{{1, 0}, 1.0}});
    // Move construction and then move assignment each leave their source with no entries.
    FockSpaceDistribution e(std::move(d));
    EXPECT_EQ(d.size(), 0u);
    d = std::move(e);
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(d.size(), 1u);
}

}  // namespace
