#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_slices.h"

// Passes over a whole container that only read it, polled: over tens of millions of items, the
// standard algorithms run a tenth of a second or more where no Ctrl-C is looked at.

namespace Calls {

template <typename T>
bool polled_equal(std::vector<T> const& a, std::vector<T> const& b) {
    if (a.size() != b.size()) return false;
    const auto at = [](std::vector<T> const& v, std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(i);
    };
    return polled_slices(0, a.size(), [&](std::size_t start, std::size_t end) {
               return !std::equal(at(a, start), at(a, end), at(b, start));
           }) == a.size();
}

// The position of the first item equal to `x`, or v.size().
template <typename T>
std::size_t polled_find(std::vector<T> const& v, T const& x) {
    const auto at = [&v](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    std::size_t found = v.size();
    polled_slices(0, v.size(), [&](std::size_t start, std::size_t end) {
        const auto it = std::find(at(start), at(end), x);
        found = static_cast<std::size_t>(it - v.begin());
        return it != at(end);
    });
    return found;
}

template <typename T>
std::size_t polled_count(std::vector<T> const& v, T const& x) {
    const auto at = [&v](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    std::size_t count = 0;
    polled_slices(0, v.size(), [&](std::size_t start, std::size_t end) {
        count += static_cast<std::size_t>(std::count(at(start), at(end), x));
    });
    return count;
}

// As the == of a hash map with unique keys: the same keys, each with an equal value.
template <typename Map>
bool polled_map_equal(Map const& a, Map const& b) {
    if (a.size() != b.size()) return false;
    Poll poll;
    for (auto const& entry : a) {
        poll();
        const auto other = b.find(entry.first);
        if (other == b.end() || !(other->second == entry.second)) return false;
    }
    return true;
}

}  // namespace Calls
