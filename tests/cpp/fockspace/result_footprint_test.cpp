// The estimates each result type gives of its own size, against the heap blocks building one
// leaves behind: an estimate far below them lets a call run out of memory instead of being refused.
#include <any>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "fockspace/fock_space_function.h"
#include "fockspace/fs_array.h"
#include "fockspace/state_vector_distribution.h"
#include "runtime/memory_limit.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"
#include "states/state_vector.h"

namespace {

// The blocks a thread allocated while it tracks them and has not freed since, with the sizes it
// asked for. The process's heap counters would also see other threads (the release worker
// freeing an earlier test's results), and blocks a fragmented heap hands out a little larger.
struct LiveBlocks {
    std::unordered_map<void*, std::size_t> sizes;
    bool inside = false;  // the map's own allocations are not the test's
};

thread_local LiveBlocks* tracking = nullptr;

// What the blocks take in malloc's own sizing (checked in memory_limit_test.cpp).
double live_bytes(LiveBlocks const& blocks) {
    double bytes = 0;
    for (auto const& [block, size] : blocks.sizes)
        bytes += MemoryLimit::heap_block_bytes(static_cast<double>(size));
    return bytes;
}

FockState state_of(int m, int n) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(i % m)];
    return FockState(counts);
}

struct FootprintCase {
    std::string name;
    std::function<std::any()> build;
    double estimate;
};

class ResultFootprint : public testing::TestWithParam<FootprintCase> {};

TEST_P(ResultFootprint, EstimateIsWhatBuildingOneLeavesOnTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the blocks are followed by operators the address sanitizer keeps its own";
#endif
    FootprintCase const& c = GetParam();
    LiveBlocks blocks;
    tracking = &blocks;
    std::any built;
    try {
        built = c.build();
    } catch (...) {
        tracking = nullptr;
        throw;
    }
    tracking = nullptr;
    const double used = live_bytes(blocks);
    EXPECT_GT(c.estimate, 0.9 * used) << used;
    EXPECT_LT(c.estimate, 1.1 * used) << used;
}

constexpr int count = 100000;

INSTANTIATE_TEST_SUITE_P(
    Estimates, ResultFootprint,
    testing::Values(
        FootprintCase{"FockStates_inline",
                      [] { return std::any(std::vector<FockState>(count, state_of(6, 3))); },
                      FockState::vector_bytes(count, 3)},
        FootprintCase{"FockStates_on_the_heap",
                      [] { return std::any(std::vector<FockState>(count, state_of(20, 12))); },
                      FockState::vector_bytes(count, 12)},
        FootprintCase{"NoisyFockStates",
                      [] {
                          return std::any(
                              std::vector<NoisyFockState>(count, NoisyFockState(state_of(20, 12))));
                      },
                      NoisyFockState::vector_bytes(count, 12)},
        FootprintCase{"FsArray_buffer",
                      [] {
                          auto array = std::make_shared<FsArray>(12, 6);
                          array->generate();
                          return std::any(array);
                      },
                      FsArray::buffer_bytes(FsArray::full_count(12, 6), 6)},
        FootprintCase{"FockSpaceFunction",
                      [] {
                          FockSpaceFunction f;
                          const FsArray states(12, 6);
                          f.reserve(states.count());
                          for (FockState const& s : states) f[s] = 1.0;
                          return std::any(std::move(f));
                      },
                      FockStateMap::bytes(FsArray::full_count(12, 6), 6)},
        FootprintCase{"StateVectorDistribution",
                      [] {
                          StateVectorDistribution d;
                          const FsArray states(12, 6);
                          d.map().reserve(states.count());
                          for (FockState const& s : states) d.map()[StateVector(s)] = 1.0;
                          return std::any(std::move(d));
                      },
                      StateVectorDistribution::bytes(FsArray::full_count(12, 6), 6, false)},
        // A product reserves its vectors' one term.
        FootprintCase{"StateVectorDistribution_of_products",
                      [] {
                          StateVectorDistribution d;
                          const FsArray states(12, 6);
                          const StateVector vacuum(BasicState(FockState(1)));
                          d.map().reserve(states.count());
                          for (FockState const& s : states) d.map()[vacuum * StateVector(s)] = 1.0;
                          return std::any(std::move(d));
                      },
                      StateVectorDistribution::bytes(FsArray::full_count(12, 6), 6, false, true)},
        // Copies of a superposition of noisy states owning their codes and tags.
        FootprintCase{"StateVector_copies",
                      [] {
                          StateVector sv(BasicState(NoisyFockState(state_of(20, 12))));
                          sv += StateVector(BasicState(NoisyFockState(state_of(20, 10))));
                          return std::any(std::vector<StateVector>(count, sv));
                      },
                      [] {
                          StateVector sv(BasicState(NoisyFockState(state_of(20, 12))));
                          sv += StateVector(BasicState(NoisyFockState(state_of(20, 10))));
                          return MemoryLimit::vector_bytes<StateVector>(count, sv.heap_bytes());
                      }()}),
    [](testing::TestParamInfo<FootprintCase> const& info) { return info.param.name; });

}  // namespace

// Every operator new and delete of the test binary comes through these (the array and nothrow
// forms call them), so that a test can follow its own blocks. Not under the address sanitizer,
// whose own operators check that each block is freed the way it was allocated.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

void note_new(void* block, std::size_t size) {
    if (tracking == nullptr || tracking->inside) return;
    tracking->inside = true;
    try {
        tracking->sizes.emplace(block, size);
    } catch (...) {
        tracking->inside = false;
        std::free(block);
        throw;
    }
    tracking->inside = false;
}

void note_delete(void* block) noexcept {
    if (tracking == nullptr || tracking->inside) return;
    tracking->inside = true;
    tracking->sizes.erase(block);
    tracking->inside = false;
}

}  // namespace

void* operator new(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) {
            note_new(block, size);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    note_delete(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}
#endif
