#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

// What the module's allocator setting (no glibc fast bins) costs and saves native code: run once
// with GLIBC_TUNABLES=glibc.malloc.mxfast=0, the setting, and once without, glibc's default
// (bench/README.md has the figures). This binary does not load the module.

// Bursts of small blocks, more than a thread's cache holds, allocated and then freed.
static void BM_SmallBlockBursts(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<void*> blocks(count);
    for (auto _ : state) {
        for (auto& block : blocks) block = std::malloc(32);
        benchmark::DoNotOptimize(blocks.data());
        for (void* block : blocks) std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SmallBlockBursts)->Arg(1000)->Arg(100000);

// Node containers built and then dropped, as a distribution or a state vector is.
static void BM_UnorderedMapBuildAndDrop(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::uint64_t, double> map;
        for (std::uint64_t k = 0; k < count; ++k) map.emplace(k * 0x9E3779B97F4A7C15ull, 1.0);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMapBuildAndDrop)->Arg(100000)->Arg(1000000);

static void BM_MapBuildAndDrop(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        std::map<std::uint64_t, double> map;
        for (std::uint64_t k = 0; k < count; ++k) map.emplace(k * 0x9E3779B97F4A7C15ull, 1.0);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapBuildAndDrop)->Arg(100000)->Arg(1000000);
