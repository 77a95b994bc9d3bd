#include "runtime/calls/polled_rehash.h"

#include <cstddef>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "runtime/calls/keyboard_interrupt_exception.h"
#include "test_support.h"

namespace {

using Map = std::unordered_map<std::string, std::size_t>;
using Calls::make_room;
using Calls::polled_from;
using Calls::slice_items;

Map keyed(std::size_t count) {
    Map map;
    for (std::size_t i = 0; i < count; ++i) map.emplace("key-" + std::to_string(i), i);
    return map;
}

// After make_room(more), `more` insertions leave the buckets as they are: no insertion rehashes.
// A map below polled_from is sized at once, a larger one moved into a larger one; either keeps
// every entry.
TEST(PolledRehash, MakesRoomSoThatTheInsertionsDoNotRehash) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, polled_from + slice_items + 7}) {
        for (std::size_t more : {std::size_t{1}, std::size_t{5000}, 2 * polled_from}) {
            Map map = keyed(size);
            map.max_load_factor(1.0);
            make_room(map, more);
            const std::size_t buckets = map.bucket_count();
            for (std::size_t i = size; i < size + more; ++i)
                map.emplace("key-" + std::to_string(i), i);
            EXPECT_EQ(map.bucket_count(), buckets) << size << " + " << more;
            EXPECT_EQ(map, keyed(size + more)) << size << " + " << more;
        }
    }
}

TEST(PolledRehash, LeavesAMapWithRoomEnoughAsItIs) {
    Map map = keyed(polled_from + 10);
    map.reserve(2 * polled_from);
    const std::size_t buckets = map.bucket_count();
    auto const* first = &*map.begin();
    make_room(map, polled_from - 100);
    EXPECT_EQ(map.bucket_count(), buckets);
    EXPECT_EQ(&*map.begin(), first);
}

// A Ctrl-C at any poll of a large map's move ends the call, the map left holding the entries not
// yet moved, untouched (the others are freed on the release worker); one after the last poll
// leaves the whole map with its room.
TEST(PolledRehash, ACtrlCAtAnyPollEndsTheMoveWithTheEntriesLeftIntact) {
    const Map original = keyed(polled_from + 2 * slice_items + 3);
    const auto [whole, interrupted] = test_support::interrupt_at_each_poll(
        original, [&](Map& map) { make_room(map, original.size()); },
        [&](Map const& map, int k) {
            EXPECT_EQ(map.size(), original.size() - (static_cast<std::size_t>(k) - 1) * slice_items)
                << "interrupted at check " << k;
            for (auto const& [key, value] : map) ASSERT_EQ(original.at(key), value) << key;
        });
    // A poll before each slice: six whole ones and the last three entries.
    EXPECT_EQ(interrupted, 7);
    EXPECT_EQ(whole, original);
    EXPECT_GE(static_cast<double>(whole.bucket_count()) * whole.max_load_factor(),
              2.0 * static_cast<double>(original.size()));
}

}  // namespace
