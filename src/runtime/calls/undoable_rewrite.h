#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "runtime/calls/cancel.h"

namespace Calls {

// Rewrites every value of a map in place, all or none: a Ctrl-C midway puts back the values
// already rewritten before the call ends, so the map is never left partly changed, and the pass
// still answers at once. It goes through an array of the values' addresses: a walk of a map's
// nodes waits for each node before it can load the next, while loads from the array are issued
// ahead, so the rewrite and its undo run several times faster than such a walk.
template <typename Map>
class UndoableRewrite {
  public:
    using Value = typename Map::mapped_type;

    // Gathers the values' addresses in one polled walk of `map`, showing each value to `see` on
    // the way (for a sum the rewrite needs, say).
    template <typename See>
    UndoableRewrite(Map& map, See see) : map_(map), gathered_(map.size() >= period) {
        // A map shorter than the poll period is rewritten in one step, with nothing allocated.
        if (gathered_) {
            try {
                addresses_.reserve(map.size());
                saved_.reserve(map.size());
            } catch (std::bad_alloc const&) {
                addresses_ = {};
                saved_ = {};
                gathered_ = false;
            }
        }
        Poll poll;
        for (auto& entry : map) {
            poll();
            see(std::as_const(entry.second));
            if (gathered_) addresses_.push_back(&entry.second);
        }
    }

    // Every value v becomes rewrite(v), polled. A short map, or one without memory for the
    // addresses, is rewritten by a walk of its own, unpolled.
    template <typename Rewrite>
    void apply(Rewrite rewrite) {
        if (!gathered_) {
            for (auto& entry : map_) entry.second = rewrite(std::as_const(entry.second));
            return;
        }
        const std::size_t count = addresses_.size();
        for (std::size_t start = 0; start < count; start += period) {
            if (Poll::requested()) undo_and_interrupt();
            const std::size_t end = start + period < count ? start + period : count;
            for (std::size_t i = start; i < end; ++i) {
                if (i + ahead < count) __builtin_prefetch(addresses_[i + ahead], 1);
                Value& value = *addresses_[i];
                saved_.push_back(value);
                value = rewrite(std::as_const(value));
            }
        }
    }

  private:
    static constexpr std::size_t ahead = 16;
    static constexpr std::size_t period = 4096;

    [[noreturn]] void undo_and_interrupt() {
        const std::size_t done = saved_.size();
        for (std::size_t i = 0; i < done; ++i) {
            if (i + ahead < done) __builtin_prefetch(addresses_[i + ahead], 1);
            *addresses_[i] = saved_[i];
        }
        Poll::interrupt();
    }

    Map& map_;
    std::vector<Value*> addresses_;
    std::vector<Value> saved_;
    bool gathered_;
};

}  // namespace Calls
