// The estimates each result type gives of its own size, against what malloc hands out to build
// one: an estimate far below it lets a call run out of memory instead of being refused.
#include <malloc.h>

#include <any>
#include <functional>
#include <string>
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

double heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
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

TEST_P(ResultFootprint, EstimateIsWhatMallocHandsOut) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator adds its own redzones";
#endif
    FootprintCase const& c = GetParam();
    const double before = heap_in_use();
    const std::any built = c.build();
    const double used = heap_in_use() - before;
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
