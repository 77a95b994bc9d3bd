/*
 * Tests PostSelect, a condition on per-mode photon counts that is parsed from text. The tests
 * cover judging states by their counts, a photon-budget overload that asks whether a partial state
 * can still pass, mode shifting and permutation with their range checks, and mode queries. They
 * also cover merging, equality that ignores operand order, printed text that parses back,
 * filtering of vectors and count maps, and concurrent const use. Helpers from test_support build
 * Fock states and check exception messages. Each test builds its own objects, and no test shares
 * state with another.
 */
#include "simulators/post_select.h"

#include <climits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "state_builders.h"
#include "test_support.h"

namespace {

using test_support::expect_throw_message;
using Counts = std::vector<int>;

using test_support::fs;

// Empty or blank text gives no condition. Every state then passes, even with a negative photon
// total. Shifting by -5, or permuting with a repeated index and a negative first mode, throws
// nothing and leaves it equal to the default. A real condition refuses those same arguments in the
// tests below.
TEST(PostSelectTest, WithoutConditionAcceptsEverything) {
    for (const PostSelect& none : {PostSelect(), PostSelect(""), PostSelect("   ")}) {
        EXPECT_FALSE(none.hasCondition());
        EXPECT_EQ(none, PostSelect());
        EXPECT_TRUE(none(fs({5, 0})));
        EXPECT_TRUE(none(fs({}), -3));
        EXPECT_TRUE(none.getModes().empty());
        EXPECT_EQ(none.toString(), "");
        EXPECT_EQ(fmt::format("<{}>", none), "<>");
        PostSelect changed = none;
        changed.shiftModes(-5);
        changed.applyPermutation({0, 0}, -1);
        EXPECT_EQ(changed, PostSelect());
    }
    EXPECT_FALSE(PostSelect() == PostSelect("[0] == 0"));
}

// Each kind of state is judged by its per-mode counts only.
template <typename State>
class PostSelectStateTest : public testing::Test {};

// Builds a state of the requested kind with the given per-mode counts, so that one typed test
// checks all three kinds alike.
template <typename State>
State make_state(Counts counts) {
    if constexpr (std::is_same_v<State, FockState>) {
        return FockState(counts);
    } else if constexpr (std::is_same_v<State, NoisyFockState>) {
        const FockState perfect(counts);
        std::vector<unsigned char> tags;
        // Tags cycle 0, 1, 2 by index, so the noisy state varies while its counts stay those of
        // perfect.
        for (int i = 0; i < perfect.n(); ++i) tags.push_back(static_cast<unsigned char>(i % 3));
        return NoisyFockState(perfect, tags, false);
    } else {
        // Each photon gets an annotation, alternating between two kinds, and an empty mode is
        // written as "0". For example, {0, 2} gives "|0,{a:1}{P:H}>".
        std::string text = "|";
        for (std::size_t mode = 0; mode < counts.size(); ++mode) {
            if (mode > 0) text += ",";
            for (int photon = 0; photon < counts[mode]; ++photon)
                text += photon % 2 ? "{P:H}" : "{a:1}";
            if (counts[mode] == 0) text += "0";
        }
        return AnnotatedFockState(text + ">");
    }
}

using StateKinds = testing::Types<FockState, NoisyFockState, AnnotatedFockState>;
// Every TYPED_TEST below runs once for each of the three state kinds.
TYPED_TEST_SUITE(PostSelectStateTest, StateKinds);

TYPED_TEST(PostSelectStateTest, JudgesByCountsPerMode) {
    // A mode list is judged by the photon total over its modes. {0, 1, 2} passes: modes 0 and 1
    // hold 0 + 1 = 1, and mode 2 holds 2 > 1. {1, 1, 2} fails because the total is 2.
    const PostSelect both("[0,1] == 1 & [2] > 1");
    EXPECT_TRUE(both(make_state<TypeParam>({0, 1, 2})));
    EXPECT_FALSE(both(make_state<TypeParam>({0, 1, 0})));
    EXPECT_FALSE(both(make_state<TypeParam>({1, 1, 2})));
    const PostSelect either("([0,1] == 1 & [2] > 1) | [2] == 0");
    // {0, 1, 1} fails both branches, since mode 2 holds 1, which is neither above 1 nor 0.
    EXPECT_FALSE(either(make_state<TypeParam>({0, 1, 1})));
    EXPECT_TRUE(either(make_state<TypeParam>({0, 1, 0})));
    // Modes beyond the state hold no photon.
    EXPECT_TRUE(PostSelect("[1] == 1 & [4, 9] == 0")(make_state<TypeParam>({0, 1})));
    // A two-mode state has 0 photons in mode 3, so a strict lower bound there cannot hold.
    EXPECT_FALSE(PostSelect("[3] > 0")(make_state<TypeParam>({2, 2})));
}

// The second argument is the total photon count the state will finally hold. A state passes when
// the photons still missing could make the condition true. {1, 0} with total 2 has one photon to
// add and can reach [0] == 2. With total 1 nothing is missing, so it fails.
TYPED_TEST(PostSelectStateTest, PhotonBudget) {
    const PostSelect two_in_first("[0] == 2");
    EXPECT_TRUE(two_in_first(make_state<TypeParam>({1, 0}), 2));
    EXPECT_FALSE(two_in_first(make_state<TypeParam>({1, 0}), 1));
    // Mode 0 already holds 3, and photons are only added, so no total brings it back to 2.
    for (int total : {0, 3, 10}) EXPECT_FALSE(two_in_first(make_state<TypeParam>({3, 0}), total));
    EXPECT_TRUE(two_in_first(make_state<TypeParam>({2, 0}), 2));
    // Two disjoint conditions need both their photons; an upper bound failed stays failed.
    const PostSelect pair("[0] == 1 & [1] == 1");
    // Each mode needs one more photon, so a total of 2 suffices and a total of 1 does not.
    EXPECT_TRUE(pair(make_state<TypeParam>({0, 0}), 2));
    EXPECT_FALSE(pair(make_state<TypeParam>({0, 0}), 1));
    EXPECT_FALSE(PostSelect("[0] < 1")(make_state<TypeParam>({1, 0}), 5));
    // Totals at the ends of the int range neither overflow nor pass by mistake.
    EXPECT_FALSE(two_in_first(make_state<TypeParam>({1, 0}), INT_MIN));
    EXPECT_TRUE(two_in_first(make_state<TypeParam>({1, 0}), INT_MAX));
    // No count can exceed INT_MAX, so this bound fails even with the largest total.
    EXPECT_FALSE(PostSelect("[0] > 2147483647")(make_state<TypeParam>({1}), INT_MAX));
}

// Brute-force check over 3 modes and up to 3 photons. reachable is true when adding the missing
// total - n photons in at least one way makes the full state pass.
TEST(PostSelectTest, PhotonBudgetAgreesWithCompletions) {
    // A partial state passes when some way of adding the missing photons makes it pass.
    const std::vector<std::string> expressions = {"[0] == 1 & [1, 2] >= 1", "[0] != 1 | [2] == 2",
                                                  "[0,1] == 1 ^ [2] < 2", "NOT ([0] > 0 & [1] > 0)",
                                                  "([0] == 1 | [1] == 2) & [2] <= 1"};
    const int m = 3;
    for (const std::string& expression : expressions) {
        const PostSelect post_select(expression);
        for (int n = 0; n <= 3; ++n)
            for (const Counts& partial : test_support::all_counts(m, n))
                for (int total = n; total <= 3; ++total) {
                    bool reachable = false;
                    for (const Counts& extra : test_support::all_counts(m, total - n)) {
                        Counts full = partial;
                        for (int k = 0; k < m; ++k) full[k] += extra[k];
                        reachable = reachable || post_select(full);
                    }
                    // The bound may let through a state that cannot pass, never the reverse.
                    if (reachable) {
                        // The budget form may be looser than the brute force, so only reachable
                        // cases must pass.
                        EXPECT_TRUE(post_select(fs(partial), total))
                            << expression << " " << testing::PrintToString(partial) << " " << total;
                    }
                    // With no photon missing the only completion is the state itself, so the
                    // answer must match exactly.
                    if (total == n) {
                        EXPECT_EQ(post_select(fs(partial), total), reachable);
                    }
                }
    }
}

// shiftModes adds the offset to every mode.
TEST(PostSelectTest, ShiftModes) {
    PostSelect post_select("[0, 3] == 1");
    post_select.shiftModes(2);
    EXPECT_EQ(post_select.toString(), "[2, 5] == 1");
    post_select.shiftModes(-2);
    // Each refused shift leaves the modes as they were, as the check after both failures shows.
    expect_throw_message<std::runtime_error>(
        [&] { post_select.shiftModes(-1); },
        "Cannot shift modes: min is 0, offset is -1 (would result in a negative value)");
    // 3 + 2147483645 would exceed INT_MAX, so the shift is refused before it can overflow.
    expect_throw_message<std::runtime_error>(
        [&] { post_select.shiftModes(INT_MAX - 2); },
        "Cannot shift modes: max is 3, offset is 2147483645 (would result in a value beyond "
        "2147483647)");
    EXPECT_EQ(post_select.toString(), "[0, 3] == 1");
    // The largest mode may land exactly on INT_MAX.
    post_select.shiftModes(INT_MAX - 3);
    EXPECT_EQ(post_select.toString(), "[2147483644, 2147483647] == 1");
}

// Mode first + i becomes first + perm[i], and modes outside that window stay put. In the second
// call, with first 1, mode 1 goes to 1 + 2 = 3 and mode 2 goes to 1 + 0 = 1.
TEST(PostSelectTest, ApplyPermutation) {
    PostSelect post_select("[0] == 1 & [2] == 0");
    post_select.applyPermutation({1, 0}, 0);
    EXPECT_EQ(post_select, PostSelect("[1] == 1 & [2] == 0"));
    post_select.applyPermutation({2, 0, 1}, 1);
    EXPECT_EQ(post_select.toString(), "([3] == 1 & [1] == 0)");
    const PostSelect before = post_select;
    expect_throw_message<std::runtime_error>(
        [&] {
            post_select.applyPermutation({0, 0}, 0);
        },
        "In applyPermutation: [0, 0] is not a permutation");
    expect_throw_message<std::runtime_error>(
        [&] {
            post_select.applyPermutation({2, 0, 0}, 0);
        },
        "In applyPermutation: [2, 0, 0] is not a permutation");
    expect_throw_message<std::runtime_error>(
        [&] {
            post_select.applyPermutation({0, -1}, 0);
        },
        "In applyPermutation: [0, -1] is not a permutation");
    expect_throw_message<std::runtime_error>(
        [&] {
            // Both arguments are invalid here, and the negative first mode is the one reported.
            post_select.applyPermutation({0, 0}, -1);
        },
        "In applyPermutation: first mode can't be negative (here is -1)");
    expect_throw_message<std::runtime_error>(
        [&] {
            // Two modes starting at INT_MAX would need mode INT_MAX + 1.
            post_select.applyPermutation({1, 0}, INT_MAX);
        },
        "In applyPermutation: 2 modes from mode 2147483647 would go beyond mode 2147483647");
    // An empty permutation is a no-op at any first mode.
    post_select.applyPermutation({}, 3);
    EXPECT_EQ(post_select, before);
    PostSelect top("[2147483647] == 1");
    // A one-mode permutation at INT_MAX fits exactly and changes nothing.
    top.applyPermutation({0}, INT_MAX);
    EXPECT_EQ(top.toString(), "[2147483647] == 1");
}

TEST(PostSelectTest, ModeQueries) {
    // getModes is the union of the modes of all leaves. Two conditions are independent when they
    // share no mode, and an empty condition is independent of any condition.
    EXPECT_EQ(PostSelect("[0, 1] == 1 | [1, 4] < 2").getModes(), (std::set<int>{0, 1, 4}));
    EXPECT_TRUE(PostSelect("[0] == 1").isIndependentWith(PostSelect("[1, 2] > 0")));
    EXPECT_FALSE(PostSelect("[0, 1] == 1").isIndependentWith(PostSelect("[1] == 0")));
    EXPECT_TRUE(PostSelect("[0, 1] == 1").isIndependentWith(PostSelect()));
    EXPECT_TRUE(PostSelect().isIndependentWith(PostSelect("[0] == 1")));
    const PostSelect pair("[0, 1] == 1");
    // A given set passes when it lies within the leaf's modes or shares none of them. {1, 2}
    // overlaps {0, 1} only partly, so it fails. An empty set always passes.
    EXPECT_TRUE(pair.isAllSubsetOrIndependent({0}));
    EXPECT_TRUE(pair.isAllSubsetOrIndependent({2, 3}));
    EXPECT_FALSE(pair.isAllSubsetOrIndependent({1, 2}));
    EXPECT_TRUE(pair.isAllSubsetOrIndependent({}));
    EXPECT_TRUE(PostSelect().isAllSubsetOrIndependent({1, 2}));
}

// merge joins the two conditions with And. Merging an empty condition changes nothing, and an
// empty condition that merges takes the other's condition.
TEST(PostSelectTest, Merge) {
    PostSelect post_select("[0] == 1");
    post_select.merge(PostSelect());
    EXPECT_EQ(post_select, PostSelect("[0] == 1"));
    PostSelect none;
    none.merge(post_select);
    EXPECT_TRUE(none.hasCondition());
    EXPECT_EQ(none, PostSelect("[0] == 1"));
    post_select.merge(PostSelect("[1] == 0"));
    EXPECT_EQ(post_select.toString(), "([0] == 1 & [1] == 0)");
    // Merging with itself leaves this And condition's text unchanged.
    post_select.merge(post_select);
    EXPECT_EQ(post_select.toString(), "([0] == 1 & [1] == 0)");
    // The merged object owns its copy.
    EXPECT_EQ(none.toString(), "[0] == 1");
}

TEST(PostSelectTest, EqualityIgnoresTheOrderOfOperands) {
    // Operand order and mode order inside a list do not matter, and AND is accepted as a synonym
    // for &.
    EXPECT_EQ(PostSelect("[0] == 1 & [1] > 0"), PostSelect("[1] > 0 AND [0] == 1"));
    EXPECT_EQ(PostSelect("[1, 0] == 1"), PostSelect("[0, 1] == 1"));
    EXPECT_FALSE(PostSelect("[0] == 1 & [1] > 0") == PostSelect("[0] == 1 | [1] > 0"));
    EXPECT_FALSE(PostSelect("[0] == 1") == PostSelect("[0] != 1"));
}

TEST(PostSelectTest, PrintedTextReadsBackEqual) {
    // Printing puts spaces after commas in mode lists and wraps an operator list in parentheses.
    EXPECT_EQ(PostSelect("[0,1] == 1 & [2] > 1").toString(), "([0, 1] == 1 & [2] > 1)");
    EXPECT_EQ(fmt::format("{}", PostSelect("[0,1] == 1 & [2] > 1")), "([0, 1] == 1 & [2] > 1)");
    for (const char* text :
         {"[0,1] == 1 & [2] > 1", "(NOT [0] == 1) & [1] == 0", "!([0]==1 ^ [1]==1) | ![2]<1",
          "NOT NOT [0] == 1", "(![0]==1) xor (![1]==1) xor ![2]==1"}) {
        const PostSelect post_select(text);
        // Reparsing the printed text gives an equal condition, and printing again gives the same
        // text.
        EXPECT_EQ(PostSelect(post_select.toString()), post_select) << text;
        EXPECT_EQ(PostSelect(post_select.toString()).toString(), post_select.toString());
    }
    PostSelect merged("![0] == 1");
    merged.merge(PostSelect("[1] == 0"));
    // The negation is not the last operand, so it is put in parentheses.
    EXPECT_EQ(merged.toString(), "((! [0] == 1) & [1] == 0)");
    EXPECT_EQ(PostSelect(merged.toString()), merged);
}

TEST(PostSelectTest, ClearAndCopies) {
    PostSelect post_select("[0] == 1");
    // The copy is unaffected by the later shift and clear of the original.
    PostSelect copy = post_select;
    post_select.shiftModes(1);
    EXPECT_EQ(copy.toString(), "[0] == 1");
    post_select.clear();
    EXPECT_FALSE(post_select.hasCondition());
    EXPECT_EQ(post_select, PostSelect());
    EXPECT_TRUE(post_select(fs({7})));
    copy = post_select;
    EXPECT_FALSE(copy.hasCondition());
}

TEST(PostSelectTest, ConstructionErrors) {
    // Lowercase "not" is refused, while NOT and ! are accepted above.
    expect_throw_message<std::runtime_error>(
        [] { PostSelect("not [0]==1"); }, "Couldn't parse post selection expression: not [0]==1");
    expect_throw_message<std::runtime_error>([] { PostSelect("[0,0] == 1"); },
                                             "[0, 0] should be a set.");
}

TEST(PostSelectTest, Filters) {
    const PostSelect post_select("[0] == 1");
    const std::vector<FockState> states = {fs({1, 0}), fs({0, 1}), fs({1, 1}), fs({2, 0})};
    // filter keeps the passing states in their order, and without a condition it keeps them all.
    EXPECT_EQ(post_select.filter(states), (std::vector<FockState>{fs({1, 0}), fs({1, 1})}));
    EXPECT_EQ(PostSelect().filter(states), states);
    const std::unordered_map<FockState, unsigned long> counts = {
        {fs({1, 0}), 3}, {fs({0, 1}), 4}, {fs({1, 1}), 5}};
    // The map form keeps each passing key with its count.
    EXPECT_EQ(post_select.filter(counts),
              (std::unordered_map<FockState, unsigned long>{{fs({1, 0}), 3}, {fs({1, 1}), 5}}));
    EXPECT_EQ(PostSelect().filter(counts), counts);
}

TEST(PostSelectTest, ConstQueriesFromSeveralThreads) {
    const PostSelect post_select("([0,1] == 1 & [2] > 1) | [2] == 0");
    std::vector<std::thread> threads;
    std::vector<int> passed(4, 0);
    // Each thread writes only its own slot of passed, and all threads read one const condition.
    // Mode 2 cycles through 0, 1 and 2, and only 1 fails, so about 667 of the 1000 pass, above
    // 600.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                passed[t] += post_select(fs({0, 1, (i + t) % 3})) ? 1 : 0;
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_GT(passed[t], 600);
}

}  // namespace
