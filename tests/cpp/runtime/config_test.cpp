#include "runtime/config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "forked_child.h"

TEST(Config, DefaultsAtLoad) {
    const Config now = config.snapshot();
    EXPECT_FALSE(now.use_single_precision);
    EXPECT_EQ(now.compute_max_thread_count, 0u);
    EXPECT_DOUBLE_EQ(now.unitary_check_precision, 1e-6);
}

TEST(Config, MaxThreadCount) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    Config cfg;
    EXPECT_EQ(max_thread_count(cfg), hardware);
    cfg.compute_max_thread_count = 3;
    EXPECT_EQ(max_thread_count(cfg), std::min<std::size_t>(3, hardware));
    // -1 stored from Python must not become zero or four billion threads.
    cfg.compute_max_thread_count = 4294967295u;
    EXPECT_EQ(max_thread_count(cfg), hardware);
}

// The setting is a maximum: asking for more threads than the hardware runs gives the hardware's
// count, never thousands of threads.
TEST(Config, MaxThreadCountNeverExceedsTheHardware) {
    const std::uint32_t hardware = std::max(1u, std::thread::hardware_concurrency());
    Config cfg;
    for (std::uint32_t configured : {1u, hardware, hardware + 1, 100000u, 2147483647u}) {
        cfg.compute_max_thread_count = configured;
        EXPECT_EQ(max_thread_count(cfg), std::min(configured, hardware)) << configured;
    }
}

// Python writes the record while calls on other threads take snapshots: every snapshot is a
// record written whole, never fields of two writes (the sanitized builds run this too).
TEST(Config, SnapshotsAreWholeRecordsWhileTheRecordIsWritten) {
    const Config saved = config.snapshot();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                const Config c = config.snapshot();
                const std::uint32_t i = c.compute_max_thread_count;
                if (i == 0) continue;
                seen.fetch_add(1);
                if (c.use_single_precision != (i % 2 == 1) || c.unitary_check_precision != i * 1e-9)
                    torn.fetch_add(1);
            }
        });
    // Until the readers, however slowly they start, have read many records amid the writes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::uint32_t i = 1;
         (i <= 20000 || seen.load() < 1000) && std::chrono::steady_clock::now() < until; ++i)
        config.update([&](Config& c) {
            c.use_single_precision = i % 2 == 1;
            c.compute_max_thread_count = i;
            c.unitary_check_precision = i * 1e-9;
        });
    done.store(true);
    for (auto& reader : readers) reader.join();
    config.update([&](Config& c) { c = saved; });
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(seen.load(), 0);
}

// A fork while another thread writes the record: the child reads it, never waits on a lock
// whose holder did not come along.
TEST(Config, AForkedChildReadsTheRecordWhileAnotherThreadWroteIt) {
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        config.update([&](Config&) {
            writing.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
    });
    while (!writing.load()) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        (void)config.snapshot();
        _exit(0);
    }
    writer.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(test_support::exit_status_of(child), 0);
}
