/*
 * Checks a range that one owner drains from the front in fixed batches while others steal from the
 * back: a fixed trace checks the exact bounds each take returns, and a threaded race checks that
 * every item is taken once and the owner's pieces are contiguous.
 */
#include "permanents/stealable_range.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Permanents::StealableRange;

TEST(StealableRange, FrontInBatchesBackInHalves) {
    StealableRange range(0, 10);
    auto front = range.take_front(3);
    EXPECT_EQ(front.begin, 0u);
    EXPECT_EQ(front.end, 3u);
    // 7 left: the back half rounded down, within the bounds asked.
    auto back = range.take_back(1, 100);
    EXPECT_EQ(back.begin, 7u);
    EXPECT_EQ(back.end, 10u);
    back = range.take_back(1, 1);
    EXPECT_EQ(back.begin, 6u);
    EXPECT_EQ(back.end, 7u);
    // With 3 left, half rounded down is 1, below the minimum of 2, so nothing is taken and all 3
    // stay.
    EXPECT_TRUE(range.take_back(2, 100).empty());
    EXPECT_EQ(range.left(), 3u);
    // Only 3 remain, so the batch of 5 is cut to 3 to 6.
    front = range.take_front(5);
    EXPECT_EQ(front.begin, 3u);
    EXPECT_EQ(front.end, 6u);
    EXPECT_TRUE(range.take_front(5).empty());
    EXPECT_TRUE(range.take_back(0, 100).empty());
    EXPECT_EQ(range.left(), 0u);
}

// One owner at the front and thieves at the back, all racing: every item is taken exactly once,
// the owner's in order.
TEST(StealableRange, EveryItemTakenOnceUnderContention) {
    for (int round = 0; round < 20; ++round) {
        const std::uint32_t size = 20000;
        StealableRange range(0, size);
        // Atomic counters, so that an item taken twice by two threads still shows as a count of 2.
        std::vector<std::atomic<int>> taken(size);
        std::atomic<bool> in_order{true};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            std::uint32_t next = 0;
            for (auto piece = range.take_front(3); !piece.empty(); piece = range.take_front(3)) {
                if (piece.begin != next) in_order = false;
                next = piece.end;
                for (auto k = piece.begin; k < piece.end; ++k) ++taken[k];
            }
        });
        for (int thief = 0; thief < 3; ++thief)
            threads.emplace_back([&] {
                // An empty steal ends a thief only once at most one item is left, where the back
                // half rounds down to nothing; the owner takes that last item.
                for (auto piece = range.take_back(1, 7); !piece.empty() || range.left() > 1;
                     piece = range.take_back(1, 7))
                    for (auto k = piece.begin; k < piece.end; ++k) ++taken[k];
            });
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(in_order);
        for (std::uint32_t k = 0; k < size; ++k) ASSERT_EQ(taken[k].load(), 1) << k;
    }
}

}  // namespace
