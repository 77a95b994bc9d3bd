#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_slices.h"
#include "runtime/calls/release_worker.h"

namespace Calls {

// A copy of a hash map with unique keys, iterated in the same order as its source. A large one is
// made an entry at a time, polled, instead of in the one step of the copy constructor (a second
// for a few million entries). Inserted last entry first into as many buckets, each entry lands
// before those that follow it, as the copy constructor leaves them. The polled copy walks the
// map twice and hashes every key again: a map whose entries are known to be cheap passes the
// larger size below which its copy constructor's one step is still short.
template <typename Map>
Map polled_copy(Map const& source, std::size_t at_once_below = polled_from) {
    if (source.size() < at_once_below) return source;
    Poll poll;
    std::vector<typename Map::value_type const*> entries;
    entries.reserve(source.size());
    for (auto const& entry : source) {
        poll();
        entries.push_back(&entry);
    }
    Map copy;
    copy.max_load_factor(source.max_load_factor());
    copy.rehash(source.bucket_count());
    const ReleaseOnInterrupt release(copy);
    // The entries lie about the heap in their map's order: each one read is loaded a few
    // insertions ahead, as the copy constructor's walk overlaps its loads with its work.
    constexpr std::size_t ahead = 8;
    for (std::size_t k = entries.size(); k-- > 0;) {
        if (k >= ahead) __builtin_prefetch(entries[k - ahead]);
        poll();
        copy.insert(*entries[k]);
    }
    return copy;
}

// Sizes a vector, a bulk slice at a time, polled: zeroing hundreds of megabytes of fresh pages
// takes a large part of a second. Grown from empty, so nothing is moved. New items are
// value-initialised (zeroed as memset zeroes), or copies of `value`.
template <typename T, typename... Value>
void polled_resize(std::vector<T>& buffer, std::size_t size, Value const&... value) {
    if (buffer.size() >= size) {
        buffer.resize(size, value...);
        return;
    }
    if (buffer.capacity() < size) {
        std::vector<T>().swap(buffer);
        buffer.reserve(size);
    }
    polled_slices(
        buffer.size(), size, [&](std::size_t, std::size_t end) { buffer.resize(end, value...); },
        bulk_slice<T>);
}

// A copy of a vector, made the same way; a small one at once, without a look at the poll.
template <typename T>
std::vector<T> polled_copy(std::vector<T> const& source) {
    if (source.size() < polled_from) return source;
    std::vector<T> copy;
    copy.reserve(source.size());
    const ReleaseOnInterrupt release(copy);
    polled_slices(
        0, source.size(),
        [&](std::size_t start, std::size_t end) {
            copy.insert(copy.end(), source.begin() + static_cast<std::ptrdiff_t>(start),
                        source.begin() + static_cast<std::ptrdiff_t>(end));
        },
        bulk_slice<T>);
    return copy;
}

}  // namespace Calls
