#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_slices.h"

namespace Calls {

// What a Ctrl-C in the middle of a rewrite leaves: every value as it was (`undone`, for an object
// Python sees), or the values rewritten so far (`left`, for a call's own result, which the Ctrl-C
// discards: nothing is saved, and nothing is put back before the call answers).
enum class Midway { undone, left };

// Every value v of a map becomes rewrite(v), in one polled walk. Undone midway, the walk saves
// each value before it rewrites it, and a Ctrl-C puts back the saved ones (a walk over those
// alone) before the call ends, so the map is never left partly changed; a short map, or one
// without memory for the saved values, is then rewritten unpolled.
template <typename Map, typename Rewrite>
void rewrite_values(Map& map, Rewrite rewrite, Midway midway = Midway::undone) {
    const bool undone = midway == Midway::undone;
    std::vector<typename Map::mapped_type> saved;
    if (undone && map.size() >= polled_from) {
        try {
            saved.reserve(map.size());
        } catch (std::bad_alloc const&) {
        }
    }
    if (undone && saved.capacity() == 0) {
        for (auto& entry : map) entry.second = rewrite(std::as_const(entry.second));
        return;
    }
    Poll poll(static_cast<std::uint32_t>(slice_items));
    try {
        for (auto& entry : map) {
            poll();
            if (undone) saved.push_back(entry.second);
            entry.second = rewrite(std::as_const(entry.second));
        }
    } catch (...) {
        auto entry = map.begin();
        for (auto const& value : saved) (entry++)->second = value;
        throw;
    }
}

}  // namespace Calls
