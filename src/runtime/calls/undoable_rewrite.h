#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_slices.h"

namespace Calls {

// Every value v of a map becomes rewrite(v), in one polled walk, all or none: the walk saves each
// value before it rewrites it, and a Ctrl-C puts back the saved ones (a walk over those alone)
// before the call ends, so the map is never left partly changed. A short map, or one without
// memory for the saved values, is rewritten unpolled.
template <typename Map, typename Rewrite>
void rewrite_values(Map& map, Rewrite rewrite) {
    std::vector<typename Map::mapped_type> saved;
    if (map.size() >= polled_from) {
        try {
            saved.reserve(map.size());
        } catch (std::bad_alloc const&) {
        }
    }
    if (saved.capacity() == 0) {
        for (auto& entry : map) entry.second = rewrite(std::as_const(entry.second));
        return;
    }
    Poll poll(static_cast<std::uint32_t>(slice_items));
    try {
        for (auto& entry : map) {
            poll();
            saved.push_back(entry.second);
            entry.second = rewrite(std::as_const(entry.second));
        }
    } catch (...) {
        auto entry = map.begin();
        for (auto const& value : saved) (entry++)->second = value;
        throw;
    }
}

}  // namespace Calls
