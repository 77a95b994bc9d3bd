/*
 * Coarsens a distribution by mapping each state to a simpler one and summing the probabilities of
 * states that share an image: either the state's threshold-detection form, or per-group photon
 * totals over consecutive modes. Both fill a hash map, polling for cancellation at each entry, and
 * pass it to the checking FockSpaceDistribution constructor with threshold 0, which drops
 * non-positive sums and renormalises.
 */
#include "fockspace/distribution_simplification.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"

FockSpaceDistribution photon_threshold_simplification(FockSpaceDistribution const& d,
                                                      int photon_threshold) {
    std::unordered_map<FockState, double> map;
    map.max_load_factor(1.0);
    const Calls::ReleaseOnInterrupt release(map);
    Calls::Poll poll;
    for (auto const& [state, probability] : d) {
        poll();
        map[state.threshold_detection(photon_threshold)] += probability;
    }
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

FockSpaceDistribution group_modes_simplification(FockSpaceDistribution const& d, int group_size) {
    if (group_size <= 0) throw std::invalid_argument("group_size must be positive");
    const int m = d.get_m().value();
    // Rounds up so a short last group takes the leftover modes: m = 5, group_size = 2 gives 3
    // groups, with mode 4 alone in the last.
    const auto groups = static_cast<std::size_t>(
        std::ceil(static_cast<double>(m) / static_cast<double>(group_size)));

    std::unordered_map<FockState, double> map;
    map.max_load_factor(1.0);
    std::vector<int> counts;
    std::vector<int> grouped(groups);
    const Calls::ReleaseOnInterrupt release(map);
    Calls::Poll poll;
    for (auto const& [state, probability] : d) {
        poll();
        // A distribution built unchecked may mix mode counts; a longer state would overrun.
        d.check_m(state);
        state.to_vect(counts);
        std::fill(grouped.begin(), grouped.end(), 0);
        for (std::size_t i = 0; i < counts.size(); ++i)
            grouped[i / static_cast<std::size_t>(group_size)] += counts[i];
        map[FockState(grouped)] += probability;
    }
    return FockSpaceDistribution(std::move(map), false, 0.0);
}
