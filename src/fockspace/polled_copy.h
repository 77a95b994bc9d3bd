#pragma once

#include <cstddef>
#include <vector>

#include "runtime/background_release.h"
#include "runtime/interrupt_signal_handler.h"

namespace details {

// Entries from which a copy polls: a smaller one is over in a few milliseconds.
inline constexpr std::size_t polled_copy_from = std::size_t{1} << 16;

}  // namespace details

// A copy of a hash map with unique keys, iterated in the same order as its source. A large one is
// made an entry at a time, polled, instead of in the one step of the copy constructor (a second
// for a few million entries). Inserted last entry first into as many buckets, each entry lands
// before those that follow it, as the copy constructor leaves them.
template <typename Map>
Map polled_copy(Map const& source) {
    if (source.size() < details::polled_copy_from) return source;
    InterruptSignalHandler::Poll poll;
    std::vector<typename Map::value_type const*> entries;
    entries.reserve(source.size());
    for (auto const& entry : source) {
        poll();
        entries.push_back(&entry);
    }
    Map copy;
    copy.max_load_factor(source.max_load_factor());
    copy.rehash(source.bucket_count());
    const InterruptSignalHandler::ReleaseOnInterrupt release(copy);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        poll();
        copy.insert(**entry);
    }
    return copy;
}
