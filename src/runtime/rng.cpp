#include "runtime/rng.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>

namespace RNG {

namespace {

// Constant-initialised, so reading them needs no initialisation of their own: a seed given before
// the thread's engine exists is the one the engine starts from.
thread_local bool seed_given = false;
thread_local std::uint32_t given_seed = 0;

// Eight words rather than one: with 32-bit seeds, two threads of a long-running program would
// share a stream after about 77,000 threads, even odds.
std::mt19937 first_engine() {
    if (seed_given) return std::mt19937(given_seed);
    std::array<std::uint32_t, 8> words{};
    if (getrandom(words.data(), sizeof words, GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof words)) {
        std::random_device device("default");
        for (auto& word : words) word = device();
    }
    std::seed_seq sequence(words.begin(), words.end());
    return std::mt19937(sequence);
}

}  // namespace

thread_local std::mt19937 rng = first_engine();

void seed(std::uint32_t value) {
    given_seed = value;
    seed_given = true;
    rng.seed(value);
}

std::vector<std::uint32_t> draw_task_seeds(std::size_t count) {
    std::vector<std::uint32_t> seeds(count);
    for (auto& seed : seeds) seed = static_cast<std::uint32_t>(rng());
    return seeds;
}

namespace {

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
