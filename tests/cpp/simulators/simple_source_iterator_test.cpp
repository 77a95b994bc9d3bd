/*
 * Checks SimpleSourceIterator, which enumerates group lists of a FockState with a weight for each,
 * against exact and hand-built expectations. Most tests build the iterator through
 * Source::create_simple_iterator from an expected state and a minimum photon count. Others build
 * it directly from an IteratorProbTable. The parametrised test compares every enumerated list with
 * the exact mixture that source_groups derives from generate_distribution. Further tests cover
 * ordering, the probability threshold, iterator arithmetic, refusal of oversized common groups,
 * and physical performance computed in logarithms.
 */
#include "simulators/simple_source_iterator.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "simulators/source.h"
#include "simulators/source_groups.h"
#include "state_builders.h"

namespace {

using Groups = std::vector<FockState>;
using GroupsWeight = std::pair<Groups, double>;

using test_support::fs;

// Steps from begin to end with prefix increment, keeping the iterator's order so tests can check
// positions and counts.
std::vector<GroupsWeight> walk(SimpleSourceIterator const& range) {
    std::vector<GroupsWeight> values;
    for (auto it = range.begin(); it != range.end(); ++it) values.push_back(*it);
    return values;
}

double total_weight(std::vector<GroupsWeight> const& values) {
    double sum = 0;
    for (const auto& v : values) sum += v.second;
    return sum;
}

// min_photons is applied both to the exact mixture and to the iterator, so the two sides filter
// the same way.
struct IteratorCase {
    std::string name;
    Source source;
    std::vector<int> expected;
    int min_photons;
};

// Lets gtest print only the case name instead of dumping the Source's bytes.
void PrintTo(IteratorCase const& c, std::ostream* os) {
    *os << c.name;
}

class SimpleSourceIteratorTest : public testing::TestWithParam<IteratorCase> {};

// The group lists enumerated, with their probabilities, are those of the exact mixture; over
// them the probabilities add up to the physical performance.
TEST_P(SimpleSourceIteratorTest, EnumeratesTheExactMixture) {
    const auto& c = GetParam();
    const FockState expected = fs(c.expected);
    // Distinct distribution entries can map to the same group list, so their probabilities are
    // accumulated into one key.
    source_groups::GroupDistribution exact;
    for (const auto& [groups, p] :
         source_groups::from_distribution(c.source.generate_distribution(expected, 0)))
        if (source_groups::photons(groups) >= c.min_photons) exact[groups] += p;

    const auto range = c.source.create_simple_iterator(expected, c.min_photons);
    const auto enumerated = source_groups::from_iterator(range);
    // Equal sizes plus every exact key being found together rule out extra enumerated lists.
    EXPECT_EQ(enumerated.size(), exact.size());
    for (const auto& [groups, p] : exact) {
        const auto it = enumerated.find(groups);
        ASSERT_NE(it, enumerated.end()) << fmt::format("{} missing", groups);
        EXPECT_NEAR(it->second, p, 1e-14) << fmt::format("{}", groups);
    }
    // Checks that the filtered weights add up exactly to physical_perf, not to 1.
    EXPECT_NEAR(total_weight(walk(range)), range.physical_perf(), 1e-14);
    // No event may hold exactly one single of each kind and no pairs, whatever the source.
    for (const auto& e : range.events())
        EXPECT_FALSE(e.single_indist == 1 && e.single_dist == 1 && e.pair_indist == 0 &&
                     e.pair_dist == 0);
}

// FilteredAboveEverything asks for 5 photons from two expected ones. Both sides are then empty, so
// physical_perf must be 0.
INSTANTIATE_TEST_SUITE_P(
    Sources, SimpleSourceIteratorTest,
    testing::Values(
        IteratorCase{"Partial", Source(0.9, 0.05, 0.7, 0.1, false), {1, 2, 0}, 0},
        IteratorCase{"PartialNoiseDistinguishable", Source(0.9, 0.2, 0.7, 0.1, true), {1, 1, 1}, 1},
        IteratorCase{"Distinguishable", Source(0.8, 0.1, 0, 0, false), {2, 1}, 0},
        IteratorCase{"DistinguishableNoise", Source(0.8, 0.1, 0, 0.2, true), {1, 1}, 2},
        IteratorCase{"Indistinguishable", Source(0.7, 0.1, 1, 0.3, false), {1, 1, 1}, 0},
        IteratorCase{"NoLosses", Source(1, 0.3, 0.6, 0, true), {1, 0, 2}, 0},
        IteratorCase{"FilteredAboveEverything", Source(0.7, 0.1, 0.5, 0.3, false), {1, 1}, 5}),
    [](const auto& info) { return info.param.name; });

// With nothing expected there is one empty event, yielding the vacuum with weight 1.
TEST(SimpleSourceIteratorTest, NoExpectedPhoton) {
    const auto range = Source(0.5, 0.1, 0.5).create_simple_iterator(fs({0, 0}), 0);
    EXPECT_EQ(range.events(), std::vector<IteratorEvent>{IteratorEvent{}});
    EXPECT_EQ(walk(range), (std::vector<GroupsWeight>{{{fs({0, 0})}, 1.0}}));
}

// The default Source yields a single outcome with weight 1.
TEST(SimpleSourceIteratorTest, PerfectSource) {
    EXPECT_EQ(walk(Source().create_simple_iterator(fs({1, 1}), 0)),
              (std::vector<GroupsWeight>{{{fs({1, 1})}, 1.0}}));
    // A lone photon is a group of its own, then comes the empty common group.
    EXPECT_EQ(walk(Source().create_simple_iterator(fs({1, 0}), 0)),
              (std::vector<GroupsWeight>{{{fs({1, 0}), fs({0, 0})}, 1.0}}));
}

// With m = 0.7, x ≈ 0.1633 and x² + 2x(1 − x) = 1 − (1 − x)² = 1 − m = 0.3. The
// one-distinguishable case is therefore merged into the all-distinguishable event, and the two
// probabilities add up to 1.
TEST(SimpleSourceIteratorTest, MergesEventsWithAtMostOneCommonPhoton) {
    const double m = 0.7, x = 1 - std::sqrt(m);
    const auto range = Source(1, 0, m, 0, false).create_simple_iterator(fs({1, 1}), 0);
    EXPECT_EQ(range.events(), (std::vector<IteratorEvent>{{2, 0, 0, 0}, {0, 2, 0, 0}}));
    ASSERT_EQ(range.probabilities().size(), 2u);
    EXPECT_NEAR(range.probabilities()[0], m, 1e-15);
    EXPECT_NEAR(range.probabilities()[1], x * x + 2 * x * (1 - x), 1e-15);
    EXPECT_NEAR(range.max_p(), m, 1e-15);
    const auto values = walk(range);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].first, Groups{fs({1, 1})});
    EXPECT_EQ(values[1].first, (Groups{fs({1, 0}), fs({0, 1}), fs({0, 0})}));
    EXPECT_NEAR(values[1].second, 1 - m, 1e-15);
}

TEST(SimpleSourceIteratorTest, EveryArrangementOnceWithTheEventProbability) {
    // One event has three photons of three kinds over three positions, giving 3! = 6 arrangements.
    // The other has two pairs, giving 3 arrangements.
    IteratorProbTable table{{{1, 1, 1, 0}, {0, 0, 0, 2}}, {0.25, 0.5}, 0.5, 1.0, 0};
    const SimpleSourceIterator range(table, fs({1, 1, 1}), false, true);
    const auto values = walk(range);
    ASSERT_EQ(values.size(), 9u);  // 3! arrangements, then 3
    std::vector<Groups> seen;
    // Each arrangement carries the full event probability rather than a share, and no group list
    // repeats.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(values[i].second, 0.25);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), values[i].first), 0);
        seen.push_back(values[i].first);
    }
    // First arrangement: a common photon, a distinguishable one, a pair with its signal photon
    // in the common group.
    EXPECT_EQ(values[0].first, (Groups{fs({0, 1, 0}), fs({1, 0, 2})}));
    // Two pairs with distinguishable signal photons, their additional photons in the common group.
    EXPECT_EQ(values[6].first, (Groups{fs({1, 0, 0}), fs({0, 1, 0}), fs({1, 1, 0})}));
    EXPECT_EQ(values[8].second, 0.5);
}

TEST(SimpleSourceIteratorTest, ThresholdSkipsWholeEventsWhereverTheyAre) {
    // On fs({1,1}) these events give 1 + 1 + 1 + 2 = 5 arrangements.
    IteratorProbTable table{{{0, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 2, 0}, {1, 0, 1, 0}},
                            {0.1, 0.4, 0.05, 0.3},
                            0.4,
                            1.0,
                            0};
    SimpleSourceIterator range(table, fs({1, 1}), false, false);
    EXPECT_EQ(walk(range).size(), 1u + 1 + 1 + 2);
    // Threshold 0.2 drops the 0.1 and 0.05 events wherever they sit. That keeps 1 arrangement at
    // 0.4 and 2 at 0.3.
    range.set_prob_threshold(0.2);
    const auto kept = walk(range);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].second, 0.4);
    EXPECT_EQ(kept[1].second, 0.3);
    // The threshold does not rescale physical_perf.
    EXPECT_EQ(range.physical_perf(), 1.0);
    // A threshold above every probability leaves the range empty.
    range.set_prob_threshold(0.5);
    EXPECT_TRUE(range.begin() == range.end());
}

// Post-increment returns the prior position, += 1 matches ++, and large or repeated steps saturate
// at end.
TEST(SimpleSourceIteratorTest, StepsAndComparisons) {
    const auto range = Source(0.9, 0.1, 0.5, 0.1, true).create_simple_iterator(fs({1, 2}), 0);
    auto a = range.begin();
    auto b = range.begin();
    EXPECT_TRUE(a == b);
    b += 0;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(*a, *b);
    const auto before = a++;
    EXPECT_TRUE(before == b);
    EXPECT_FALSE(a == b);
    b += 1;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(*a, *b);
    b += 1000000;
    EXPECT_TRUE(b == range.end());
    ++b;
    EXPECT_TRUE(b == range.end());
}

TEST(SimpleSourceIteratorTest, MoreThanTheCodeLimitInTheCommonGroupIsRefused) {
    // 4096 positions that all yield a pair of common-group photons.
    const auto range = Source(1, 0.5, 1, 0, false).create_simple_iterator(fs({256}).pow(16), 0);
    // Listing the events succeeds; only producing the first value throws.
    EXPECT_EQ(range.events(), (std::vector<IteratorEvent>{IteratorEvent{0, 0, 4096, 0}}));
    EXPECT_THROW(range.begin(), std::runtime_error);
}

// n! overflows a double from n = 171: the physical performance stays finite in logarithms.
TEST(SimpleSourceIteratorTest, PhysicalPerformanceStaysFiniteBeyond170Photons) {
    const Source source(0.9, 0, 0.5, 0.1, false);
    const double p = source.prob_signal_photon();
    constexpr int n = 200;
    // Computes the binomial pmf of k signal photons out of 200 by the ratio recurrence from (1 −
    // p)^200, avoiding factorials. The tail sums k ≥ 150.
    double pmf = std::pow(1 - p, n), tail = 0;
    for (int k = 0; k <= n; ++k) {
        if (k >= 150) tail += pmf;
        pmf *= (n - k) / (k + 1.0) * p / (1 - p);
    }
    EXPECT_NEAR(source.create_simple_iterator(fs({n}), 0).physical_perf(), 1.0, 1e-12);
    const auto filtered = source.create_simple_iterator(fs({n}), 150);
    // A relative comparison is used because the tail can be far below the absolute tolerance.
    EXPECT_NEAR(filtered.physical_perf() / tail, 1.0, 1e-9);
    // A positive max_p shows the event probabilities did not underflow to zero.
    EXPECT_GT(filtered.max_p(), 0.0);
}

}  // namespace
