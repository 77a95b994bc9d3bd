/*
 * Checks two reductions of a FockSpaceDistribution. Grouping sums the photon counts of each run of
 * consecutive modes and merges states that end up equal. The photon threshold caps every mode's
 * count at the given number of detections and merges the capped states. It also checks the exact
 * errors for bad sizes, empty input and mixed mode counts.
 */
#include "fockspace/distribution_simplification.h"

#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fockspace/fock_space_test_support.h"
#include "test_support.h"

namespace {

using fock_space_test::distribution;
using fock_space_test::Entries;
using test_support::expect_throw_message;

// One grouping case: the group size, the input entries and the distribution the grouping must
// produce.
struct GroupCase {
    int group_size;
    Entries input;
    Entries expected;
};

class GroupModesTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupModesTest, SumsConsecutiveModes) {
    const auto& c = GetParam();
    EXPECT_EQ(group_modes_simplification(distribution(c.input), c.group_size),
              distribution(c.expected));
}

// Traced cases: size 2 on |1,1,3,4> gives |1+1,3+4> = |2,7>. Size 2 merges |1,0,1> and |0,1,1>
// into |1,1> with weight 0.5 + 0.5. Size 3 on four modes leaves a last group of one mode, so
// |1,0,0,1> becomes |1,1>. Size 1 changes nothing. Size 5 on two modes folds everything into one
// mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupModesTest,
    ::testing::Values(GroupCase{2, {{{1, 1, 3, 4}, 1.0}}, {{{2, 7}, 1.0}}},
                      GroupCase{2, {{{1, 0, 1}, 0.5}, {{0, 1, 1}, 0.5}}, {{{1, 1}, 1.0}}},
                      GroupCase{3,
                                {{{1, 0, 0, 1}, 0.25}, {{0, 2, 0, 0}, 0.75}},
                                {{{1, 1}, 0.25}, {{2, 0}, 0.75}}},
                      GroupCase{1, {{{1, 0}, 0.5}, {{0, 1}, 0.5}}, {{{1, 0}, 0.5}, {{0, 1}, 0.5}}},
                      GroupCase{5, {{{1, 0}, 0.5}, {{0, 1}, 0.5}}, {{{1}, 1.0}}}));

TEST(DistributionSimplificationTest, GroupModesErrors) {
    const auto d = distribution({{{1, 0}, 1.0}});
    for (int size : {0, -1})
        expect_throw_message<std::invalid_argument>(
            [&] { (void)group_modes_simplification(d, size); }, "group_size must be positive");
    // An empty distribution has no mode count to group, so reading it throws bad_optional_access
    // instead of a message.
    EXPECT_THROW((void)group_modes_simplification(FockSpaceDistribution(), 2),
                 std::bad_optional_access);
    // An unchecked distribution mixing mode counts must not write past the grouped counts.
    const auto mixed = distribution({{{1, 0}, 0.5}, {{0, 0, 0, 1}, 0.5}});
    expect_throw_message<std::invalid_argument>([&] { (void)group_modes_simplification(mixed, 2); },
                                                "Number of modes is not consistent");
}

TEST(DistributionSimplificationTest, PhotonThresholdMergesCappedStates) {
    const auto d = distribution({{{2, 0}, 0.25}, {{1, 0}, 0.25}, {{0, 3}, 0.5}});
    // With a cap of 1, |2,0> and |1,0> both become |1,0> and their 0.25 + 0.25 merge to 0.5, while
    // |0,3> becomes |0,1>. With a cap of 2 only |0,3> changes.
    EXPECT_EQ(photon_threshold_simplification(d, 1), distribution({{{1, 0}, 0.5}, {{0, 1}, 0.5}}));
    EXPECT_EQ(photon_threshold_simplification(d, 2),
              distribution({{{2, 0}, 0.25}, {{1, 0}, 0.25}, {{0, 2}, 0.5}}));
    expect_throw_message<std::invalid_argument>(
        [&] { (void)photon_threshold_simplification(d, 0); }, "detections must be positive");
    expect_throw_message<std::runtime_error>(
        [] { (void)photon_threshold_simplification(FockSpaceDistribution(), 1); },
        "Unable to normalize an empty distribution");
}

}  // namespace
