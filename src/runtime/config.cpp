#include "runtime/config.h"

#include <algorithm>
#include <limits>

#include <pthread.h>

#include "runtime/parallel.h"

// A child forked while another thread held the lock would wait for it forever.
struct SharedConfigFork {
    static void before() { config.mutex_.lock(); }
    static void after() { config.mutex_.unlock(); }
};

SharedConfig::SharedConfig() {
    pthread_atfork(SharedConfigFork::before, SharedConfigFork::after, SharedConfigFork::after);
}

SharedConfig config;

std::size_t max_thread_count(Config const& cfg) {
    const std::uint32_t configured = cfg.compute_max_thread_count;
    const std::size_t hardware = Parallel::hardware_threads();
    // A maximum: threads beyond what the hardware runs only cost their creation, and by the
    // thousand the system refuses them.
    if (configured != 0 &&
        configured <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::min<std::size_t>(configured, hardware);
    return hardware;
}

std::size_t max_thread_count() {
    return max_thread_count(config.snapshot());
}
