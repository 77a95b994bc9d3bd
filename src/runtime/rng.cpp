#include "runtime/rng.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace RNG {

namespace {

// Constant-initialised, so reading them needs no initialisation of their own: a seed given before
// the thread's engine exists is the one the engine starts from.
thread_local bool seed_given = false;
thread_local std::uint32_t given_seed = 0;

void fill_from_device(std::uint32_t* words, std::size_t count) {
    auto* bytes = reinterpret_cast<char*>(words);
    const std::size_t wanted = count * sizeof *words;
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t read = getrandom(bytes + got, wanted - got, GRND_NONBLOCK);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) {
            // The kernel's source is not ready (early boot) or missing: the standard library's.
            std::random_device device("default");
            for (std::size_t i = got / sizeof *words; i < count; ++i) words[i] = device();
            return;
        }
        got += static_cast<std::size_t>(read);
    }
}

// The engine's whole state from the device, as Python's random takes its own: with one 32-bit
// seed, two threads of a long-running program would share a stream after some 77,000 threads.
struct DeviceWords {
    using result_type = std::uint32_t;
    template <typename Out>
    void generate(Out first, Out last) {
        std::array<std::uint32_t, std::mt19937::state_size> words;
        while (first != last) {
            const auto count = std::min(words.size(), static_cast<std::size_t>(last - first));
            fill_from_device(words.data(), count);
            first = std::copy_n(words.begin(), count, first);
        }
    }
};

std::mt19937 first_engine() {
    if (seed_given) return std::mt19937(given_seed);
    DeviceWords device;
    return std::mt19937(device);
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
