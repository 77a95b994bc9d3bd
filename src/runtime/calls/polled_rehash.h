#pragma once

#include <algorithm>
#include <cstddef>

#include "runtime/calls/polled_slices.h"
#include "runtime/calls/release_worker.h"

namespace Calls {

// Room in a hash map for `more` insertions, made before they need it: the rehash an insertion
// makes walks every entry without a poll, half a second for a few million. A map of fewer than
// polled_from entries is rehashed at once (an empty one only sized); a larger one has its entries
// moved, a slice at a time and polled, into one with twice the room, which costs a few rehashes:
// what a call can bound beforehand, it reserves. For a map a Ctrl-C discards (a call's own
// result): one midway leaves part of the entries in `map`, the others freed on the release worker.
// The most entries a call reserves room for while it knows only a bound on what it will keep:
// 32 MB of buckets. Past them, make_room grows the map.
inline constexpr std::size_t reserved_ahead = std::size_t{1} << 22;

template <typename Map>
void make_room(Map& map, std::size_t more) {
    const std::size_t wanted = map.size() + more;
    // A map's single first bucket holds nothing: its first insertion sizes it.
    if (map.bucket_count() > 1 &&
        static_cast<double>(wanted) <=
            static_cast<double>(map.max_load_factor()) * static_cast<double>(map.bucket_count()))
        return;
    const std::size_t room = std::max(wanted, 2 * map.size());
    if (map.size() < polled_from) {
        map.reserve(room);
        return;
    }
    Map larger(0, map.hash_function(), map.key_eq(), map.get_allocator());
    larger.max_load_factor(map.max_load_factor());
    larger.reserve(room);
    try {
        polled_slices(0, map.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) larger.insert(map.extract(map.begin()));
        });
    } catch (...) {
        release_if_large(larger);
        throw;
    }
    map.swap(larger);
}

}  // namespace Calls
