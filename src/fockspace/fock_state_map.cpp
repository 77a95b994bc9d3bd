/*
 * Implements the base shared by the Fock-space maps: equality that ignores zero entries,
 * construction with an optional mode-count check, lookups and a memory estimate. The unchecked
 * constructor runs check_modes while a Calls::ReleaseOnInterrupt guards the map, and check_m
 * compares a state against the mode count from get_m.
 */
#include "fockspace/fock_state_map.h"

#include "runtime/calls/cancel.h"
#include "runtime/memory_limit.h"

namespace detail {

namespace {

// False as soon as a non-zero entry of `from` is absent from `in` or differs there; the negated
// comparison makes a NaN never match.
bool non_zero_entries_found(std::unordered_map<FockState, double> const& from,
                            std::unordered_map<FockState, double> const& in) {
    Calls::Poll poll;
    for (auto const& [state, value] : from) {
        poll();
        if (value == 0.0) continue;
        const auto found = in.find(state);
        if (found == in.end() || !(found->second == value)) return false;
    }
    return true;
}

}  // namespace

bool fock_space_maps_equal(std::unordered_map<FockState, double> const& a,
                           std::unordered_map<FockState, double> const& b) {
    // Each direction catches a non-zero entry missing from the other map, e.g. {s: 1} against {}
    // passes only the second check.
    return non_zero_entries_found(a, b) && non_zero_entries_found(b, a);
}

}  // namespace detail

FockStateMap::FockStateMap(map_type map, bool trusted) : map_(std::move(map)) {
    map_.max_load_factor(1.0);
    if (trusted) return;
    // An interrupted check would free the map before the call answers.
    const Calls::ReleaseOnInterrupt release(map_);
    check_modes(map_);
}

void FockStateMap::check_modes(map_type const& map) {
    if (map.empty()) return;
    // The first key in iteration order sets the mode count that every other key must share.
    const int m = map.begin()->first.m();
    Calls::Poll poll;
    for (auto const& entry : map) {
        poll();
        if (entry.first.m() != m) throw std::invalid_argument("Number of modes is not consistent");
    }
}

double FockStateMap::get(FockState const& fs) const {
    const auto found = map_.find(fs);
    return found == map_.end() ? 0.0 : found->second;
}

std::optional<int> FockStateMap::get_m() const {
    if (map_.empty()) return std::nullopt;
    return map_.begin()->first.m();
}

void FockStateMap::check_m(FockState const& fs) const {
    const auto m = get_m();
    // An empty map accepts a state of any mode count, because get_m gives none.
    if (m && *m != fs.m()) throw std::invalid_argument("Number of modes is not consistent");
}

double FockStateMap::bytes(double count, int photons) {
    return MemoryLimit::hash_map_bytes<map_type::value_type>(count, FockState::heap_bytes(photons));
}
