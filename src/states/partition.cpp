#include "states/partition.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <ranges>
#include <unordered_set>
#include <utility>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "runtime/combinatorics.h"
#include "runtime/hash.h"

namespace Utils {

namespace {

struct StatesHash {
    std::size_t operator()(std::vector<FockState> const& states) const {
        std::uint64_t seed = 0;
        for (FockState const& s : states) seed = hash_combine(seed, s.hash());
        return seed;
    }
};

// The distinct splits, their nodes taken from one pool and given back with it in a few blocks:
// freed one by one, a million nodes leave the allocator a long tidying at the next large
// allocation, where nothing polls.
class DistinctSplits {
  public:
    std::size_t size() const { return pooled_->set.size(); }
    std::pmr::unordered_set<std::vector<FockState>, StatesHash>& set() { return pooled_->set; }

  private:
    struct Pooled {
        std::pmr::monotonic_buffer_resource pool;
        std::pmr::unordered_set<std::vector<FockState>, StatesHash> set{&pool};
    };
    std::unique_ptr<Pooled> pooled_ = std::make_unique<Pooled>();
};

}  // namespace

std::vector<std::vector<FockState>> partition(FockState const& state,
                                              std::vector<int> const& sizes) {
    Way prefix;
    std::vector<Way> ways = get_combinations(std::views::iota(0, state.n()), sizes, prefix);
    // Millions of ways and of distinct splits take a second to free: not before Ctrl-C's answer.
    const Calls::ReleaseOnInterrupt release_ways(ways);
    DistinctSplits splits;
    const Calls::ReleaseOnInterrupt release_distinct(splits);
    auto& distinct = splits.set();
    std::vector<int> counts;
    Calls::Poll poll;
    for (const Way& way : ways) {
        poll();
        std::vector<FockState> states;
        states.reserve(way.size());
        for (const Group& group : way) {
            counts.assign(static_cast<std::size_t>(state.m()), 0);
            for (int photon : group) ++counts[static_cast<std::size_t>(state.photon2mode(photon))];
            states.emplace_back(counts);
        }
        distinct.insert(std::move(states));
    }
    // Nor after the last poll, where a Ctrl-C would find a call that no longer looks.
    Calls::release_if_large(ways);

    std::vector<std::vector<FockState>> result;
    result.reserve(distinct.size());
    const Calls::ReleaseOnInterrupt release_result(result);
    while (!distinct.empty()) {
        poll();
        result.push_back(std::move(distinct.extract(distinct.begin()).value()));
    }
    return result;
}

}  // namespace Utils
