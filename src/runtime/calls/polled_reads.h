#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "runtime/calls/cancel.h"

// Passes over a whole container that only read it, polled: over tens of millions of items, the
// standard algorithms run a tenth of a second or more where no Ctrl-C is looked at.

namespace detail {

// Items per step of a pass over a vector: tens of microseconds.
inline constexpr std::size_t polled_read_slice = std::size_t{1} << 14;

// Runs `step(first, last)` over [0, size) a slice at a time until it returns true; returns the
// start of the slice that stopped it, or `size`.
template <typename Step>
std::size_t polled_slices(std::size_t size, Step step) {
    Calls::Poll poll;
    for (std::size_t start = 0; start < size; start += polled_read_slice) {
        const std::size_t end = std::min(size, start + polled_read_slice);
        poll(end - start);
        if (step(start, end)) return start;
    }
    return size;
}

}  // namespace detail

template <typename T>
bool polled_equal(std::vector<T> const& a, std::vector<T> const& b) {
    if (a.size() != b.size()) return false;
    const auto at = [](std::vector<T> const& v, std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(i);
    };
    return detail::polled_slices(a.size(), [&](std::size_t start, std::size_t end) {
               return !std::equal(at(a, start), at(a, end), at(b, start));
           }) == a.size();
}

// The position of the first item equal to `x`, or v.size().
template <typename T>
std::size_t polled_find(std::vector<T> const& v, T const& x) {
    const auto at = [&v](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    std::size_t found = v.size();
    detail::polled_slices(v.size(), [&](std::size_t start, std::size_t end) {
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
    detail::polled_slices(v.size(), [&](std::size_t start, std::size_t end) {
        count += static_cast<std::size_t>(std::count(at(start), at(end), x));
        return false;
    });
    return count;
}

// As the == of a hash map with unique keys: the same keys, each with an equal value.
template <typename Map>
bool polled_map_equal(Map const& a, Map const& b) {
    if (a.size() != b.size()) return false;
    Calls::Poll poll;
    for (auto const& entry : a) {
        poll();
        const auto other = b.find(entry.first);
        if (other == b.end() || !(other->second == entry.second)) return false;
    }
    return true;
}
