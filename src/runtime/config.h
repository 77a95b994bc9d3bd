#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// Library-wide settings as one call works with them: a copy taken once when the call starts
// (SharedConfig::snapshot) and handed down, so that Python writing the record meanwhile neither
// races with the call's threads nor changes a setting in the middle of it.
struct Config {
    bool use_single_precision = false;
    // 0 means every hardware thread.
    std::uint32_t compute_max_thread_count = 0;
    double unitary_check_precision = 1e-6;
};

// The one live record, `config`, written through the Python class Config (and by tests), read by
// calls on any thread, some of them running without the interpreter lock.
class SharedConfig {
  public:
    SharedConfig();
    SharedConfig(SharedConfig const&) = delete;
    SharedConfig& operator=(SharedConfig const&) = delete;

    Config snapshot() const {
        const std::lock_guard lock(mutex_);
        return record_;
    }

    // `change` edits the record under the lock; no reader sees a half-made change.
    template <typename Change_t>
    void update(Change_t&& change) {
        const std::lock_guard lock(mutex_);
        change(record_);
    }

  private:
    friend struct SharedConfigFork;
    mutable std::mutex mutex_;
    Config record_;
};

extern SharedConfig config;

// Number of tasks a parallel algorithm may start now: the configured count, never more than the
// hardware concurrency (Parallel::hardware_threads), which is also the count when the configured
// one is 0 or reads as negative (-1 stored from Python). The drivers start no more tasks than
// they have work for.
std::size_t max_thread_count(Config const& cfg);
// The same from a snapshot taken now.
std::size_t max_thread_count();
