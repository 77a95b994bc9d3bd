/*
 * Checks FockSpace against a brute-force reference built from test_support::all_counts, with and
 * without a predicate on top-layer states. For each layer it compares full and kept counts, the
 * cursor's states and indices, the neighbour lists reached by adding or removing one photon, and
 * get_index. With a predicate, the reference keeps only states from which some accepted top state
 * can still be reached by adding photons. Fixed cases cover a small space, degenerate sizes,
 * refused parameters, counter and factorial overflow, and the ownership of the predicate's filling
 * under copy and move.
 */
#include "fockspace/fock_space.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fockspace/fock_space_filling.h"
#include "test_support.h"

namespace {

using test_support::all_counts;
using test_support::Counts;
using test_support::expect_throw_message;

using StatePredicate = std::function<bool(FockState const&)>;
using Neighbour = std::pair<int, unsigned long>;

// Position of every state in its unrestricted layer, from the reference enumeration.
std::map<Counts, unsigned long> full_indices(int m, int n) {
    std::map<Counts, unsigned long> index;
    const auto layer = all_counts(m, n);
    // Maps each count vector to its position in the reference order of its layer.
    for (std::size_t i = 0; i < layer.size(); ++i) index[layer[i]] = i;
    return index;
}

// The states of every layer that can grow into an accepted top state, found by brute force.
std::vector<std::set<Counts>> reachable(int m, int max_n, StatePredicate const& accept) {
    // The top layer keeps the accepted states. Each lower state is kept when one extra photon in
    // some mode lands on a kept state of the next layer. For example, with two modes, one photon
    // and only |0,1> accepted, the vacuum is kept.
    std::vector<std::set<Counts>> kept(static_cast<std::size_t>(max_n) + 1);
    for (auto const& s : all_counts(m, max_n))
        if (accept(FockState(s))) kept[static_cast<std::size_t>(max_n)].insert(s);
    for (int k = max_n - 1; k >= 0; --k)
        for (auto const& s : all_counts(m, k))
            for (int j = 0; j < m; ++j) {
                Counts more = s;
                ++more[static_cast<std::size_t>(j)];
                if (kept[static_cast<std::size_t>(k) + 1].contains(more))
                    kept[static_cast<std::size_t>(k)].insert(s);
            }
    return kept;
}

std::vector<Neighbour> more(FockSpace const& space, NPhotonStates::State const& s) {
    std::vector<Neighbour> result;
    // Pairs of the mode gaining a photon and the neighbour's index, in the order AddOnePhoton
    // yields them.
    for (auto const& it : space.AddOnePhoton(s)) result.emplace_back(it.mode, it.index);
    return result;
}

std::vector<Neighbour> fewer(FockSpace const& space, NPhotonStates::State const& s) {
    std::vector<Neighbour> result;
    for (auto const& it : space.RemoveOnePhoton(s)) result.emplace_back(it.mode, it.index);
    return result;
}

// Every layer, cursor, neighbour range and index of a space, with or without a predicate,
// against the reference enumeration and a brute-force pruning.
class FockSpaceAgainstEnumerationTest
    : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(FockSpaceAgainstEnumerationTest, LayersNeighboursAndIndicesMatch) {
    const auto [m, max_n, filtered] = GetParam();
    // The seed depends on the parameters, so each case draws its own fixed 30% sample of accepted
    // top states.
    std::mt19937 engine(static_cast<unsigned>(100 * m + 10 * max_n + filtered));
    std::set<Counts> accepted_top;
    for (auto const& s : all_counts(m, max_n))
        if (std::bernoulli_distribution(0.3)(engine)) accepted_top.insert(s);
    const StatePredicate accept = [&](FockState const& fs) {
        return accepted_top.contains(fs.to_vect());
    };
    // An empty std::function means no predicate, and the reference then keeps every state.
    const FockSpace space(m, max_n, filtered ? accept : StatePredicate{});
    const auto kept = filtered ? reachable(m, max_n, accept)
                               : reachable(m, max_n, [](FockState const&) { return true; });

    unsigned long total = 0;
    for (int k = 0; k <= max_n; ++k) {
        SCOPED_TRACE(k);
        const auto layer = all_counts(m, k);
        const auto index = full_indices(m, k);
        auto const& kept_here = kept[static_cast<std::size_t>(k)];
        // get_full_count ignores the predicate, while get_count counts only the kept states.
        EXPECT_EQ(space.get_full_count(k), layer.size());
        EXPECT_EQ(space.get_count(k), kept_here.size());
        total += layer.size();

        unsigned long rank = 0;
        std::vector<Counts> visited;
        for (auto const& s : space.FockStates(k)) {
            const Counts counts = s.getFS().to_vect();
            visited.push_back(counts);
            // s.index is the position in the full layer even under a predicate, while get_index
            // gives the rank among kept states of the layer in cursor order.
            EXPECT_EQ(s.index, index.at(counts));
            EXPECT_EQ(s.prodnfact(), FockState(counts).prodnfact());
            EXPECT_EQ(space.get_index(FockState(counts)), rank++);

            std::vector<Neighbour> expected_more;
            // Only layers below the top have neighbours above, and only kept neighbours appear,
            // each with its full index in the next layer.
            if (k < max_n)
                for (int j = 0; j < m; ++j) {
                    Counts up = counts;
                    ++up[static_cast<std::size_t>(j)];
                    if (kept[static_cast<std::size_t>(k) + 1].contains(up))
                        expected_more.emplace_back(j, full_indices(m, k + 1).at(up));
                }
            EXPECT_EQ(more(space, s), expected_more);

            std::vector<Neighbour> expected_fewer;
            for (int j = 0; j < m; ++j) {
                // Modes with no photon have nothing to remove.
                if (counts[static_cast<std::size_t>(j)] == 0) continue;
                Counts down = counts;
                --down[static_cast<std::size_t>(j)];
                if (kept[static_cast<std::size_t>(k) - 1].contains(down))
                    expected_fewer.emplace_back(j, full_indices(m, k - 1).at(down));
            }
            EXPECT_EQ(fewer(space, s), expected_fewer);
        }
        // The cursor visits kept states in descending lexicographic order of their counts, the
        // reverse of std::set's order.
        EXPECT_EQ(visited, std::vector<Counts>(kept_here.rbegin(), kept_here.rend()));
        for (auto const& s : layer) {
            if (!kept_here.contains(s)) {
                // States pruned by the predicate have no index.
                EXPECT_EQ(space.get_index(FockState(s)), std::nullopt);
            }
        }
    }
    // highest_index is the full count of all layers minus 1; for three modes and two photons this
    // is 1 + 3 + 6 - 1 = 9.
    EXPECT_EQ(space.highest_index, total - 1);
}

// Every mode count from 1 to 6 with every top layer from 0 to 4, each with and without a
// predicate.
INSTANTIATE_TEST_SUITE_P(Sizes, FockSpaceAgainstEnumerationTest,
                         ::testing::Combine(::testing::Range(1, 7), ::testing::Range(0, 5),
                                            ::testing::Bool()));

TEST(FockSpaceTest, ThreeModesTwoPhotons) {
    const FockSpace space(3, 2);
    EXPECT_EQ(space.table, (std::vector<unsigned long>{1, 4, 1, 3, 1, 2}));
    EXPECT_EQ(space.highest_index, 9u);
    EXPECT_EQ(space.get_full_count(0), 1u);
    EXPECT_EQ(space.get_full_count(1), 3u);
    EXPECT_EQ(space.get_full_count(2), 6u);
    EXPECT_EQ(space.get_count(2), 6u);
    // |0,1,1> is the fifth state of the two-photon layer, so its index is 4.
    EXPECT_EQ(space.get_index(FockState(std::vector<int>{0, 1, 1})), 4u);

    std::vector<DecreasingValues> walk;
    for (auto const& s : space.FockStates(2)) walk.push_back(s.d);
    EXPECT_EQ(
        walk,
        (std::vector<DecreasingValues>{
            {2, 0, 0, 0}, {2, 1, 0, 0}, {2, 1, 1, 0}, {2, 2, 0, 0}, {2, 2, 1, 0}, {2, 2, 2, 0}}));

    auto layer = space.FockStates(1).begin();
    EXPECT_EQ(layer->getFS(), FockState(std::vector<int>{1, 0, 0}));
    // Adding a photon to mode j of |1,0,0> reaches full index j of the two-photon layer.
    EXPECT_EQ(more(space, *layer), (std::vector<Neighbour>{{0, 0}, {1, 1}, {2, 2}}));
    auto top = space.FockStates(2).begin();
    for (int i = 0; i < 4; ++i) ++top;
    EXPECT_EQ(top->getFS(), FockState(std::vector<int>{0, 1, 1}));
    // Removing from mode 1 of |0,1,1> gives |0,0,1> at index 2; removing from mode 2 gives |0,1,0>
    // at index 1.
    EXPECT_EQ(fewer(space, *top), (std::vector<Neighbour>{{1, 2}, {2, 1}}));
    // The top layer has no layer above it.
    EXPECT_TRUE(more(space, *top).empty());

    auto vacuum = space.FockStates(0).begin();
    EXPECT_TRUE(fewer(space, *vacuum).empty());
    // From the vacuum, a photon in mode j gives the one-photon state with index j.
    EXPECT_EQ(more(space, *vacuum), (std::vector<Neighbour>{{0, 0}, {1, 1}, {2, 2}}));
}

TEST(FockSpaceTest, DegenerateSizes) {
    // Zero modes with zero photons give one empty state with index 0 and no neighbours.
    const FockSpace none(0, 0);
    EXPECT_EQ(none.highest_index, 0u);
    EXPECT_EQ(none.get_full_count(0), 1u);
    std::vector<FockState> only;
    for (auto const& s : none.FockStates(0)) {
        only.push_back(s.getFS());
        EXPECT_TRUE(more(none, s).empty());
        EXPECT_TRUE(fewer(none, s).empty());
    }
    EXPECT_EQ(only, std::vector<FockState>{FockState()});
    EXPECT_EQ(none.get_index(FockState()), 0u);

    // One mode has exactly one state per layer, so six layers give highest_index 5.
    const FockSpace one_mode(1, 5);
    for (int k = 0; k <= 5; ++k) EXPECT_EQ(one_mode.get_full_count(k), 1u);
    EXPECT_EQ(one_mode.highest_index, 5u);
}

TEST(FockSpaceTest, InvalidParametersAreRefusedWithTheirValues) {
    // Zero modes, negative modes and a negative photon count are all refused, and the message
    // carries both values.
    for (auto [m, max_n] : {std::pair{0, 1}, {-1, 2}, {2, -1}})
        expect_throw_message<std::invalid_argument>(
            [&] { FockSpace(m, max_n); }, "Invalid FockSpace parameters (m=" + std::to_string(m) +
                                              " max_n=" + std::to_string(max_n) + ")");
}

TEST(FockSpaceTest, CountsBeyondSixtyFourBitsOverflow) {
    try {
        // 64 modes and 64 photons need a count past 64 bits; the message names the two addends
        // that overflowed.
        FockSpace(64, 64);
        FAIL() << "no overflow";
    } catch (std::overflow_error const& e) {
        const std::string prefix = "Type m (m=64 max_n=64): cannot compute ";
        const std::string what = e.what();
        ASSERT_EQ(what.substr(0, prefix.size()), prefix);
        std::size_t plus = what.find(" + ", prefix.size());
        ASSERT_NE(plus, std::string::npos);
        // Parsing both addends into 128-bit integers lets the test confirm that their sum exceeds
        // UINT64_MAX without overflowing itself.
        const unsigned __int128 a = std::stoull(what.substr(prefix.size(), plus - prefix.size()));
        const unsigned __int128 b = std::stoull(what.substr(plus + 3));
        EXPECT_GT(a + b, static_cast<unsigned __int128>(UINT64_MAX));
    }
    // C(67, 33) - 1 is the largest layer count below 2^64 for 34 modes.
    EXPECT_NO_THROW(FockSpace(34, 33));
}

TEST(FockSpaceTest, IndexQueriesCheckTheStateSize) {
    const FockSpace space(3, 1);
    expect_throw_message<std::invalid_argument>(
        [&] {
            // A state with the wrong number of modes is refused first, with the mode counts in the
            // message.
            space.get_index(FockState(std::vector<int>{1, 1}));
        },
        "Invalid FockSpace mode count (m=3 2)");
    expect_throw_message<std::invalid_argument>(
        [&] {
            // A state with more photons than max_n is refused with the photon counts in the
            // message.
            space.get_index(FockState(std::vector<int>{0, 1, 1}));
        },
        "Invalid FockSpace photon count (max_n=1 2)");
    // A layer above max_n has no cursor and throws out_of_range.
    EXPECT_THROW(space.FockStates(2), std::out_of_range);
}

TEST(FockSpaceTest, APredicateRejectingOneTopStateShiftsTheRanks) {
    const FockState rejected(std::vector<int>{0, 0, 2});
    const FockSpace space(3, 2, [&](FockState const& fs) { return fs != rejected; });
    EXPECT_EQ(space.get_index(rejected), std::nullopt);
    EXPECT_EQ(space.get_index(FockState(std::vector<int>{0, 1, 1})), 4u);
    // Only one top state is rejected, so the top layer keeps 5 of 6. Every one-photon state still
    // reaches an accepted state, so layer 1 keeps all 3.
    EXPECT_EQ(space.get_count(2), 5u);
    EXPECT_EQ(space.get_count(1), 3u);
}

TEST(FockSpaceTest, FactorialProductsOverflowPast170) {
    const FockSpace space(2, 171);
    auto s = space.FockStates(171).begin();
    EXPECT_EQ(s->getFS(), FockState(std::vector<int>{171, 0}));
    // 171! exceeds the largest finite double, about 1.8e308, so the product of factorials for
    // |171,0> overflows, while |170,1> stays finite.
    EXPECT_THROW(s->prodnfact(), std::overflow_error);
    ++s;
    EXPECT_TRUE(std::isfinite(s->prodnfact()));
    EXPECT_EQ(s->prodnfact(), FockState(std::vector<int>{170, 1}).prodnfact());
}

TEST(FockSpaceTest, CopiesOwnTheirFillingAndMovesEmptyTheSource) {
    FockSpace original(3, 2, [](FockState const& fs) { return fs[0] == 1; });
    const FockSpace copy(original);
    ASSERT_NE(copy.get_filling(), nullptr);
    // The copy holds its own filling object, not a pointer shared with the original.
    EXPECT_NE(copy.get_filling(), original.get_filling());
    EXPECT_EQ(copy.get_count(2), original.get_count(2));

    FockSpace assigned(1, 1);
    assigned = original;
    // The predicate keeps only top states with one photon in mode 0, |1,1,0> and |1,0,1>, so 2
    // survive the assignment.
    EXPECT_EQ(assigned.get_count(2), 2u);

    const FockSpace moved(std::move(original));
    EXPECT_EQ(moved.get_count(2), 2u);
    // The moved-from space is reset to zero modes and zero photons, with no filling and a single
    // vacuum state.
    EXPECT_EQ(original.m, 0);
    EXPECT_EQ(original.max_n, 0);
    EXPECT_EQ(original.get_filling(), nullptr);
    EXPECT_EQ(original.get_count(0), 1u);

    FockSpace plain(2, 1);
    plain = copy;
    EXPECT_NE(plain.get_filling(), nullptr);
    // Assigning a space without a predicate drops the filling copied in before.
    plain = FockSpace(2, 1);
    EXPECT_EQ(plain.get_filling(), nullptr);
}

}  // namespace
