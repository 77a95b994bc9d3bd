#include "runtime/rng.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace RNG {

thread_local std::mt19937 rng;

std::vector<std::uint32_t> draw_task_seeds(std::size_t count) {
    std::vector<std::uint32_t> seeds(count);
    for (auto& seed : seeds) seed = static_cast<std::uint32_t>(rng());
    return seeds;
}

namespace {

struct SeedLoadingThread {
    SeedLoadingThread() {
        std::random_device device("default");
        rng.seed(device());
    }
};

const SeedLoadingThread seed_loading_thread;

// A forked child draws its own numbers, as Python's random does: workers of a pool started by
// fork would otherwise all repeat their parent's sequence.
void reseed_in_child() {
    std::uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<std::uint32_t>(getpid()) ^ static_cast<std::uint32_t>(rng());
    rng.seed(seed);
}

const bool reseed_registered = pthread_atfork(nullptr, nullptr, reseed_in_child) == 0;

}  // namespace

}  // namespace RNG
