/*
 * Exercises FockSpaceFunction, a map from Fock states to signed values. It covers construction,
 * set and subscript insertion, exact equality that ignores zero entries, normalising, magnitude
 * trimming, arithmetic, text form and conversion to a FockSpaceDistribution. Two tests interrupt
 * in-place scalings and normalisations at each poll through test_support::interrupt_at_each_poll.
 * Scalings that save what they change must come back untouched. Rewrites of a call's own result
 * must leave exactly the values the walk had reached.
 */
#include "fockspace/fock_space_function.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fockspace/fock_space_distribution.h"
#include "fockspace/fock_space_test_support.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/polled_slices.h"
#include "state_builders.h"
#include "test_support.h"

namespace {

using fock_space_test::function;
using test_support::expect_throw_message;
using test_support::fs;

// An empty function has no mode count, so check_m accepts a state of any size.
TEST(FockSpaceFunctionTest, EmptyFunctionHasNoModeCountAndAcceptsAnyState) {
    FockSpaceFunction f;
    EXPECT_EQ(f.size(), 0u);
    EXPECT_FALSE(f.get_m());
    EXPECT_EQ(f.weight(), 0.0);
    EXPECT_EQ(f.get(fs({1, 0})), 0.0);
    EXPECT_NO_THROW(f.check_m(fs({1, 0, 0})));
    EXPECT_EQ(fmt::format("{}", f), "{\n}");
}

TEST(FockSpaceFunctionTest, SetIgnoresZeroWhileSubscriptInsertsZero) {
    FockSpaceFunction f;
    // set with 0.0 neither inserts a missing state nor overwrites an existing value; negative
    // values are stored as given.
    f.set(fs({1, 0}), 0.0);
    EXPECT_FALSE(f.contains(fs({1, 0})));
    f.set(fs({1, 0}), 0.25);
    f.set(fs({1, 0}), 0.0);
    EXPECT_EQ(f.get(fs({1, 0})), 0.25);
    f.set(fs({1, 0}), -0.5);
    EXPECT_EQ(f.get(fs({1, 0})), -0.5);

    // Subscripting inserts a zero entry, which contains and size then count.
    EXPECT_EQ(f[fs({0, 1})], 0.0);
    EXPECT_TRUE(f.contains(fs({0, 1})));
    EXPECT_EQ(f.size(), 2u);
    // A newly subscripted entry starts at 0, so += 3.0 leaves exactly 3.
    f[FockState(std::vector<int>{2, 0})] += 3.0;
    EXPECT_EQ(f.get(fs({2, 0})), 3.0);

    // erase reports whether an entry was removed, so a second erase of the same state returns
    // false.
    EXPECT_TRUE(f.erase(fs({0, 1})));
    EXPECT_FALSE(f.erase(fs({0, 1})));
    f.clear();
    EXPECT_EQ(f.size(), 0u);
}

TEST(FockSpaceFunctionTest, ConstructorsFromOneEntryAndFromAMap) {
    // The single-entry constructor keeps even a zero value and takes its mode count from the
    // state.
    const FockSpaceFunction zero(fs({1, 0}), 0.0);
    EXPECT_TRUE(zero.contains(fs({1, 0})));
    EXPECT_EQ(zero.get_m(), 2);

    std::unordered_map<FockState, double> mixed{{fs({1, 0}), 0.5}, {fs({1, 0, 0}), 0.5}};
    // Passing false checks mode counts and refuses the mix; passing true keeps both entries.
    expect_throw_message<std::invalid_argument>([&] { FockSpaceFunction f(mixed, false); },
                                                "Number of modes is not consistent");
    const FockSpaceFunction trusted(mixed, true);
    EXPECT_EQ(trusted.size(), 2u);

    const FockSpaceFunction checked({{fs({1, 0}), 0.5}, {fs({0, 1}), 0.5}}, false);
    EXPECT_EQ(checked.weight(), 1.0);
    expect_throw_message<std::invalid_argument>([&] { checked.check_m(fs({1})); },
                                                "Number of modes is not consistent");
}

TEST(FockSpaceFunctionTest, ConstructorFromAnArrayKeepsValuesAboveTheThreshold) {
    const FsArray array(3, 1);  // |1,0,0>, |0,1,0>, |0,0,1>
    // The cut compares magnitudes: 0.0 is dropped, while -0.2 and 0.3 are kept.
    const FockSpaceFunction f(array, {0.0, -0.2, 0.3}, 0.0);
    EXPECT_EQ(f, function({{{0, 1, 0}, -0.2}, {{0, 0, 1}, 0.3}}));
    EXPECT_EQ(f.size(), 2u);
    // At 0.2 the magnitude of -0.2 is at or below the cut and goes; at -1 even the zero stays.
    EXPECT_EQ(FockSpaceFunction(array, {0.0, -0.2, 0.3}, 0.2).size(), 1u);
    EXPECT_EQ(FockSpaceFunction(array, {0.0, -0.2, 0.3}, -1.0).size(), 3u);

    // Values follow the masked states only: |2,0,0>, |0,2,0>, |0,0,2>.
    const FsArray masked(3, 2, FsMask(3, 2, {"2  ", " 2 ", "  2"}));
    const FockSpaceFunction g(masked, {1.0, 2.0, 3.0}, 0.0);
    EXPECT_EQ(g, function({{{2, 0, 0}, 1.0}, {{0, 2, 0}, 2.0}, {{0, 0, 2}, 3.0}}));

    // Both too few and too many values are refused with the same message.
    for (std::vector<double> const& values :
         {std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, 2.0, 3.0, 4.0}})
        expect_throw_message<std::invalid_argument>(
            [&] { FockSpaceFunction f(array, values, 0.0); },
            "Number of states is not consistent with number of probabilities");
}

TEST(FockSpaceFunctionTest, EqualityIgnoresZeroEntriesAndHasNoTolerance) {
    const auto half = function({{{1, 0}, 0.5}});
    // Zero entries are ignored on either side of the comparison.
    EXPECT_EQ(function({{{1, 0}, 0.5}, {{0, 1}, 0.0}}), half);
    EXPECT_EQ(half, function({{{1, 0}, 0.5}, {{0, 1}, 0.0}}));
    const auto more = function({{{1, 0}, 0.5}, {{0, 1}, 0.25}});
    EXPECT_NE(half, more);
    EXPECT_NE(more, half);
    EXPECT_FALSE(half == more);
    // 0.1 + 0.2 differs from 0.3 in its last bit, and equality has no tolerance.
    EXPECT_NE(function({{{1, 0}, 0.1 + 0.2}}), function({{{1, 0}, 0.3}}));
    EXPECT_EQ(FockSpaceFunction(), function({{{1, 0}, 0.0}}));

    // NaN is unequal to itself, so the function is unequal to itself and to the empty function.
    const auto nan = function({{{1, 0}, std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_NE(nan, nan);
    EXPECT_NE(nan, FockSpaceFunction());
}

TEST(FockSpaceFunctionTest, NormalizeOnlyAboveTheFloor) {
    auto tiny = function({{{1}, 1e-17}});
    // A total of 1e-17 is below the floor, so normalize leaves the value alone.
    tiny.normalize();
    EXPECT_EQ(tiny.get(fs({1})), 1e-17);

    auto twos = function({{{1, 0}, 2.0}, {{0, 1}, 2.0}});
    twos.normalize();
    EXPECT_EQ(twos, function({{{1, 0}, 0.5}, {{0, 1}, 0.5}}));

    auto cancelling = function({{{1, 0}, 1.0}, {{0, 1}, -1.0}});
    // The values sum to 0, so normalize leaves them unchanged instead of dividing by zero.
    cancelling.normalize();
    EXPECT_EQ(cancelling, function({{{1, 0}, 1.0}, {{0, 1}, -1.0}}));
}

TEST(FockSpaceFunctionTest, TrimErasesMagnitudesAtOrBelowTheThreshold) {
    auto f = function({{{2, 0}, 0.0}, {{1, 1}, -0.25}, {{0, 2}, -0.5}, {{1, 0}, 0.75}});
    // A cut of 0 removes only the zero entry.
    f.trim(0.0);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_FALSE(f.contains(fs({2, 0})));
    // A cut of 0.5 removes -0.25 and -0.5, whose magnitudes are at or below it, and keeps 0.75.
    f.trim(0.5);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.get(fs({1, 0})), 0.75);
}

TEST(FockSpaceFunctionTest, ScalarArithmeticAndNegation) {
    const auto f = function({{{1, 0}, 1.0}, {{0, 1}, -2.0}});
    EXPECT_EQ(f * 2.0, function({{{1, 0}, 2.0}, {{0, 1}, -4.0}}));
    EXPECT_EQ(3.0 * f, function({{{1, 0}, 3.0}, {{0, 1}, -6.0}}));
    EXPECT_EQ(f / 4.0, function({{{1, 0}, 0.25}, {{0, 1}, -0.5}}));
    EXPECT_EQ(-f, function({{{1, 0}, -1.0}, {{0, 1}, 2.0}}));
    // The binary operators leave f unchanged.
    EXPECT_EQ(f, function({{{1, 0}, 1.0}, {{0, 1}, -2.0}}));

    auto moved = f;
    // Negating an rvalue empties the moved-from function.
    const auto negated = -std::move(moved);
    EXPECT_EQ(negated, -f);
    EXPECT_EQ(moved.size(), 0u);

    auto g = f;
    g *= 2.0;
    g /= 8.0;
    EXPECT_EQ(g, f / 4.0);
}

TEST(FockSpaceFunctionTest, AdditionInsertsMissingStatesAndKeepsZeroResults) {
    const auto a = function({{{1, 0}, 0.5}, {{0, 1}, 0.25}});
    const auto b = function({{{0, 1}, 0.25}, {{2, 0}, 1.0}});
    const auto sum = a + b;
    // The entries at |0,1> are added; states present on only one side are inserted with their
    // value.
    EXPECT_EQ(sum, function({{{1, 0}, 0.5}, {{0, 1}, 0.5}, {{2, 0}, 1.0}}));
    const auto difference = a - b;
    // The difference keeps |0,1> as an explicit zero entry.
    EXPECT_EQ(difference.size(), 3u);
    EXPECT_TRUE(difference.contains(fs({0, 1})));
    EXPECT_EQ(difference.get(fs({0, 1})), 0.0);
    EXPECT_EQ(difference.get(fs({2, 0})), -1.0);

    auto self = a;
    // Adding a function to itself doubles it, and subtracting it from itself zeroes both entries
    // without erasing them; equality ignores those zeros, so the result equals the empty function.
    self += self;
    EXPECT_EQ(self, a * 2.0);
    self -= self;
    EXPECT_EQ(self.size(), 2u);
    EXPECT_EQ(self, FockSpaceFunction());

    // No mode check: the sum mixes mode counts.
    auto mixed = a;
    // Addition does not check mode counts, so a one-mode entry joins two-mode entries.
    mixed += function({{{1}, 1.0}});
    EXPECT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed.get(fs({1})), 1.0);
}

TEST(FockSpaceFunctionTest, MoveLeavesTheSourceEmpty) {
    auto f = function({{{1, 0}, 0.5}});
    FockSpaceFunction g(std::move(f));
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(g.size(), 1u);
    f = std::move(g);
    EXPECT_EQ(g.size(), 0u);
    EXPECT_EQ(f.get(fs({1, 0})), 0.5);
}

TEST(FockSpaceFunctionTest, TextFormListsEntriesInIterationOrder) {
    EXPECT_EQ(fmt::format("{}", FockSpaceFunction(fs({1, 0}), 1.0)), "{\n\t|1,0>: 1\n}");
    EXPECT_EQ(fmt::format("{}", FockSpaceFunction(fs({1, 0, 2}), -0.1)), "{\n\t|1,0,2>: -0.1\n}");

    const auto f = function({{{2, 0}, 0.5}, {{1, 1}, 0.25}, {{0, 2}, 1.0 / 3}});
    std::string expected = "{";
    // The text form lists entries in the map's own iteration order, each as a tab, the state, a
    // colon and the value.
    for (auto const& [state, value] : f) expected += fmt::format("\n\t{}: {}", state, value);
    EXPECT_EQ(fmt::format("{}", f), expected + "\n}");
    // Values print in the shortest form that reads back exactly, here 16 threes.
    EXPECT_NE(expected.find("|0,2>: 0.3333333333333333"), std::string::npos);
}

}  // namespace

TEST(FockSpaceFunctionTest, ToDistributionDropsNonPositiveValuesAndRenormalises) {
    const auto f = function({{{1, 0}, 3.0}, {{0, 1}, -1.0}});
    // The -1.0 entry is dropped and 3.0 renormalises to 1; the const form leaves f with both
    // entries.
    const FockSpaceDistribution d = f.toFSD(0.0);
    EXPECT_EQ(d, FockSpaceDistribution(fs({1, 0})));
    EXPECT_EQ(f.size(), 2u);

    auto moved = f;
    // The moving form on success leaves the source empty.
    EXPECT_EQ(std::move(moved).toFSD(0.0).size(), 1u);
    EXPECT_EQ(moved.size(), 0u);

    // The moving form empties the function only when the conversion succeeds.
    for (auto failing : {function({{{1, 0}, -1.0}}), FockSpaceFunction()}) {
        const auto before = failing;
        expect_throw_message<std::runtime_error>([&] { (void)std::as_const(failing).toFSD(0.0); },
                                                 "Unable to normalize an empty distribution");
        expect_throw_message<std::runtime_error>([&] { (void)std::move(failing).toFSD(0.0); },
                                                 "Unable to normalize an empty distribution");
        EXPECT_EQ(failing.size(), before.size());
        EXPECT_EQ(failing, before);
    }
    auto mixed = function({{{1, 0}, 1.0}});
    // += skips the mode check, so the moving conversion is what refuses the mix, and it keeps both
    // entries.
    mixed += function({{{1}, 1.0}});
    expect_throw_message<std::invalid_argument>([&] { (void)std::move(mixed).toFSD(0.0); },
                                                "Number of modes is not consistent");
    EXPECT_EQ(mixed.size(), 2u);
}

// The state numbered i of a set of distinct states of 5 modes, a few tens of photons at most.
FockState numbered_state(int i) {
    // Four 4-bit fields and the remaining high bits give distinct counts; for example, 300 = 0x12C
    // gives |12,2,1,0,0>.
    return fs({i & 15, (i >> 4) & 15, (i >> 8) & 15, (i >> 12) & 15, i >> 16});
}

// A Ctrl-C at any poll of a scaling or a normalisation leaves every value as it was; one after
// the last poll leaves the whole result.
TEST(FockSpaceFunctionTest, InterruptedScalingsLeaveTheValuesAsTheyWere) {
    FockSpaceFunction original;
    // Enough states to pass the size from which calls poll and to span three full slices and part
    // of a fourth.
    const int count = static_cast<int>(Calls::polled_from + 3 * Calls::slice_items + 100);
    // Values cycle through 1 to 7, so every scaling changes each of them.
    for (int i = 0; i < count; ++i) original[numbered_state(i)] = 1.0 + i % 7;
    // An in-place rewrite polls once per slice_items values.
    const int rewrite_polls = count / static_cast<int>(Calls::slice_items);
    const std::vector<std::tuple<std::string, std::function<void(FockSpaceFunction&)>, int>>
        operations = {
            {"*=", [](FockSpaceFunction& f) { f *= 3.0; }, rewrite_polls},
            {"/=", [](FockSpaceFunction& f) { f /= 7.0; }, rewrite_polls},
            // The walk that sums the values polls every 4096 of them.
            {"normalize", [](FockSpaceFunction& f) { f.normalize(); },
             count / 4096 + rewrite_polls},
        };
    for (auto const& [name, operation, polls] : operations) {
        FockSpaceFunction whole = original;
        // whole is the uninterrupted result that the run without a Ctrl-C must reproduce.
        operation(whole);
        // If the operation left the values unchanged, the equality checks at each interruption
        // would prove nothing.
        ASSERT_NE(whole, original) << name;
        // The callback sees the function after an interruption at check k and must find every
        // value restored; the returned pair gives the final function and the number of checks
        // counted.
        const auto [f, interrupted] = test_support::interrupt_at_each_poll(
            original, operation, [&](FockSpaceFunction const& f, int k) {
                EXPECT_EQ(f, original) << name << ", interrupted at check " << k;
            });
        EXPECT_EQ(f, whole) << name << ", not interrupted at check " << interrupted + 1;
        EXPECT_EQ(interrupted, polls) << name;
    }
}

// A call's own result, which a Ctrl-C discards, is rewritten in the same polled walk with nothing
// saved: a Ctrl-C at a check of the walk leaves the values before it rewritten, in the map's
// order, and puts none back.
TEST(FockSpaceFunctionTest, InterruptedRewritesOfACallsOwnResultPutNothingBack) {
    FockSpaceFunction original;
    const int count = static_cast<int>(Calls::polled_from + 3 * Calls::slice_items + 100);
    for (int i = 0; i < count; ++i) original[numbered_state(i)] = 1.0 + i % 7;
    const int slice = static_cast<int>(Calls::slice_items);
    // normalize divides by this total, so the expected result is original / w.
    const double w = original.weight();
    // The walk that sums the values polls every 4096 of them first.
    for (auto const& [name, operation, divisor, sum_polls] :
         std::vector<std::tuple<std::string, std::function<void(FockSpaceFunction&)>, double, int>>{
             {"divide", [](FockSpaceFunction& f) { f.divide(7.0, Calls::Midway::left); }, 7.0, 0},
             {"normalize", [](FockSpaceFunction& f) { f.normalize(Calls::Midway::left); }, w,
              count / 4096}}) {
        FockSpaceFunction whole = original;
        whole /= divisor;
        const auto [f, interrupted] = test_support::interrupt_at_each_poll(
            original, operation, [&](FockSpaceFunction const& f, int k) {
                // A check comes before the value it counts.
                const int rewritten = k > sum_polls ? (k - sum_polls) * slice - 1 : 0;
                int i = 0;
                for (auto const& [state, value] : f) {
                    const double before = original.get(state);
                    // Values are compared in iteration order, which must be the order the walk
                    // rewrote them in; ASSERT stops at the first mismatch so one failure is not
                    // reported thousands of times.
                    ASSERT_EQ(value, i++ < rewritten ? before / divisor : before)
                        << name << ", interrupted at check " << k << ", value " << i;
                }
            });
        EXPECT_EQ(f, whole) << name;
        // The total is the summing walk's checks plus one check per slice of the rewrite.
        EXPECT_EQ(interrupted, sum_polls + count / slice) << name;
    }
}
