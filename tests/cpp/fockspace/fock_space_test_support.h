#pragma once

#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fockspace/fock_space_distribution.h"
#include "fockspace/fock_space_function.h"
#include "states/fock_state.h"
#include "test_support.h"

// Helpers shared by the tests of the functions and distributions over Fock states, which write
// them as tables of counts and values.
namespace fock_space_test {

using Entries = std::vector<std::pair<std::vector<int>, double>>;

inline FockSpaceFunction function(Entries const& entries) {
    FockSpaceFunction f;
    for (auto const& [counts, value] : entries) f[FockState(counts)] = value;
    return f;
}

// Taken as it is, without the check and the renormalisation.
inline FockSpaceDistribution distribution(Entries const& entries) {
    std::unordered_map<FockState, double> map;
    for (auto const& [counts, value] : entries) map[FockState(counts)] = value;
    return FockSpaceDistribution(std::move(map), true, 0.0);
}

inline void expect_empty_distribution(std::function<void()> const& f) {
    test_support::expect_throw_message<std::runtime_error>(
        f, "Unable to normalize an empty distribution");
}

}  // namespace fock_space_test
