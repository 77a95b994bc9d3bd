#pragma once

#include <atomic>
#include <cstdint>

namespace Permanents {

// A range of work items [front, back) that one worker takes from the front, in order, while others
// take pieces off the back. Both ends live in one word, changed by compare-and-swap only, so no
// item is ever taken twice or lost, whichever end moves first.
class StealableRange {
  public:
    struct Piece {
        std::uint32_t begin = 0, end = 0;
        bool empty() const { return begin == end; }
    };

    StealableRange() = default;
    StealableRange(std::uint32_t front, std::uint32_t back) : ends_(pack(front, back)) {}

    // The next `count` items at most from the front; empty once nothing is left.
    Piece take_front(std::uint32_t count) {
        std::uint64_t ends = ends_.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint32_t front = front_of(ends), back = back_of(ends);
            if (front >= back) return {back, back};
            const std::uint32_t end = back - front > count ? front + count : back;
            if (ends_.compare_exchange_weak(ends, pack(end, back), std::memory_order_relaxed))
                return {front, end};
        }
    }

    // The back half of what is left (rounded down), where that half holds `least` items at least
    // and `most` at most (cut to `most` from its front end otherwise); empty else.
    Piece take_back(std::uint32_t least, std::uint32_t most) {
        std::uint64_t ends = ends_.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint32_t front = front_of(ends), back = back_of(ends);
            if (front >= back) return {back, back};
            std::uint32_t count = (back - front) / 2;
            if (count > most) count = most;
            if (count < least || count == 0) return {back, back};
            if (ends_.compare_exchange_weak(ends, pack(front, back - count),
                                            std::memory_order_relaxed))
                return {back - count, back};
        }
    }

    // Only while no other thread uses the range.
    void reset(std::uint32_t front, std::uint32_t back) {
        ends_.store(pack(front, back), std::memory_order_relaxed);
    }

    std::uint32_t left() const {
        const std::uint64_t ends = ends_.load(std::memory_order_relaxed);
        return front_of(ends) < back_of(ends) ? back_of(ends) - front_of(ends) : 0;
    }

  private:
    static std::uint64_t pack(std::uint32_t front, std::uint32_t back) {
        return std::uint64_t{back} << 32 | front;
    }
    static std::uint32_t front_of(std::uint64_t ends) { return static_cast<std::uint32_t>(ends); }
    static std::uint32_t back_of(std::uint64_t ends) {
        return static_cast<std::uint32_t>(ends >> 32);
    }

    std::atomic<std::uint64_t> ends_{0};
};

}  // namespace Permanents
