/*
 * Checks that RNG::rng is an engine of each thread's own. New threads start on streams that differ
 * from each other and from a default-built std::mt19937. Seeding one thread leaves another alone.
 * Both RNG::seed and rng.seed set where a fresh thread starts. draw_task_seeds takes its seeds in
 * order from the caller's engine. Thread bodies run through on_new_thread.
 */
#include "runtime/rng.h"

#include <cstdint>
#include <future>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::draws;

template <typename Body>
auto on_new_thread(Body body) {
    // std::launch::async forces a fresh thread, so the body meets that thread's engine and not the
    // caller's; get() waits for the body and hands back its result.
    return std::async(std::launch::async, body).get();
}

}  // namespace

TEST(Rng, NewThreadsDrawStreamsOfTheirOwn) {
    std::mt19937 standard_default;
    // The set starts with the default seed's first eight draws, so a thread whose stream matches
    // them also fails the insert.
    std::set<std::vector<std::uint32_t>> seen{draws(standard_default, 8)};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(seen.insert(on_new_thread([] { return draws(RNG::rng, 8); })).second)
            << "thread " << i << " repeats an earlier stream or the default seed's";
}

TEST(Rng, SeedingIsPerThread) {
    RNG::rng.seed(42);
    const auto other = on_new_thread([] {
        RNG::rng.seed(7);
        return draws(RNG::rng, 3);
    });
    std::mt19937 seeded42(42), seeded7(7);
    EXPECT_EQ(draws(RNG::rng, 3), draws(seeded42, 3));
    EXPECT_EQ(other, draws(seeded7, 3));
}

TEST(Rng, ASeedGivenOnANewThreadIsWhereItsEngineStarts) {
    std::mt19937 reference(2024);
    const auto expected = draws(reference, 4);
    EXPECT_EQ(on_new_thread([] {
                  RNG::seed(2024);
                  return draws(RNG::rng, 4);
              }),
              expected);
    EXPECT_EQ(on_new_thread([] {
                  RNG::rng.seed(2024);
                  return draws(RNG::rng, 4);
              }),
              expected);
    // Later seeds still take, whichever way the first one came.
    EXPECT_EQ(on_new_thread([] {
                  RNG::seed(1);
                  RNG::seed(2024);
                  return draws(RNG::rng, 4);
              }),
              expected);
}

TEST(Rng, TaskSeedsAreDrawnInOrderFromCaller) {
    RNG::rng.seed(123);
    const auto seeds = RNG::draw_task_seeds(4);
    std::mt19937 reference(123);
    EXPECT_EQ(seeds, draws(reference, 4));
    // The caller's next draw equals the reference's fifth, so the seeds took exactly four draws
    // from the caller's engine.
    EXPECT_EQ(RNG::rng(), reference());
}
