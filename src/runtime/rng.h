#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace RNG {

// One engine per thread, seeded from a random device when its thread first uses it, so that
// threads never share a stream and an unseeded program draws anew on every run. A child process
// reseeds its forking thread's engine anew.
extern thread_local std::mt19937 rng;

// Reseeds the calling thread's engine with `value`, as rng.seed(value) does, without reading the
// random device when this is the thread's first use of its engine (a parallel task's first thing).
void seed(std::uint32_t value);

// Seeds for `count` parallel tasks, drawn in task order from the calling thread's engine before
// any task starts, so that seeded runs do not depend on scheduling. Each task reseeds its own
// thread's engine with its seed first thing.
std::vector<std::uint32_t> draw_task_seeds(std::size_t count);

}  // namespace RNG
