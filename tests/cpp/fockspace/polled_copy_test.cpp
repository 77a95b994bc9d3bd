#include "runtime/calls/polled_copy.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "fockspace/fs_array.h"
#include "fockspace/state_vector_distribution.h"
#include "states/fock_state.h"
#include "states/state_vector.h"

namespace {

// The keys as the map iterates them.
template <typename Map>
std::vector<typename Map::key_type> keys_of(Map const& map) {
    std::vector<typename Map::key_type> keys;
    for (auto const& entry : map) keys.push_back(entry.first);
    return keys;
}

// Below and above the size from which the copy is made an entry at a time; a map filled in
// natural order, and one grown by erasures and re-insertions, whose order is its history's.
class PolledCopyTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PolledCopyTest, IteratesAsTheCopyConstructorDoes) {
    std::unordered_map<FockState, double> map;
    map.max_load_factor(1.0);
    const FsArray states(16, 7);
    std::size_t i = 0;
    for (auto it = states.begin(); it != states.end() && i < GetParam(); ++it, ++i)
        map.emplace(*it, static_cast<double>(i));
    for (auto it = map.begin(); it != map.end();) it = it->second < 100 ? map.erase(it) : ++it;
    for (int k = 0; k < 50; ++k) map.emplace(FockState(std::vector<int>{k, 1}), -1.0 * k);

    const auto copy = Calls::polled_copy(map);
    const auto reference = map;
    EXPECT_EQ(copy, map);
    EXPECT_EQ(copy.bucket_count(), reference.bucket_count());
    EXPECT_EQ(keys_of(copy), keys_of(reference));
}

TEST_P(PolledCopyTest, CopiesADistributionOfStateVectorsInItsOrder) {
    StateVectorDistribution d;
    const FsArray states(16, 7);
    std::size_t i = 0;
    for (auto it = states.begin(); it != states.end() && i < GetParam(); ++it, ++i)
        d.map()[StateVector(*it)] = 1.0;
    const StateVectorDistribution copy(d);
    EXPECT_EQ(copy, d);
    EXPECT_EQ(copy.n_max(), d.n_max());
    const auto reference = d.map();
    EXPECT_EQ(keys_of(copy.map()), keys_of(reference));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PolledCopyTest,
                         ::testing::Values(std::size_t{1000}, Calls::polled_from,
                                           std::size_t{1} << 17));

}  // namespace
