/*
 * Builds, checks, trims and samples probability distributions over Fock states held in a hash map.
 * Constructors and trims share erase_and_renormalise, which drops entries at or below a cut and
 * divides the rest by their sum. That division goes through divide_by_sum, which rescales first
 * when the sum has overflowed. Checks run before entries are erased or moved out, and passes over
 * the map poll for cancellation.
 */
#include "fockspace/fock_space_distribution.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "fockspace/weighted_samples.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"

// Holds the single state with probability 1, unchecked.
FockSpaceDistribution::FockSpaceDistribution(FockState const& fs) : FockSpaceDistribution() {
    map_.emplace(fs, 1.0);
}

namespace {

[[noreturn]] void throw_not_finite(FockState const& fs, double probability) {
    throw std::invalid_argument(
        fmt::format("Probabilities must be finite, got {} for {}", probability, fs));
}

}  // namespace

FockSpaceDistribution::FockSpaceDistribution(map_type map, bool trusted, double threshold)
    : FockStateMap(std::move(map), true) {
    // A trusted map is taken as it is: no mode, finiteness or threshold check and no
    // renormalisation.
    if (trusted) return;
    // An interrupted pass would free the map before the call answers.
    const Calls::ReleaseOnInterrupt release(map_);
    check(map_, threshold);
    erase_and_renormalise(threshold);
}

FockSpaceDistribution::FockSpaceDistribution(FsArray const& fsa,
                                             std::vector<double> const& probabilities,
                                             double threshold) {
    const auto not_finite = std::find_if(probabilities.begin(), probabilities.end(),
                                         [](double p) { return !std::isfinite(p); });
    // A length mismatch is reported first, by insert_kept.
    if (not_finite != probabilities.end() && probabilities.size() == fsa.count()) {
        // The array is walked to the same position to name the state with the bad value.
        auto state = fsa.begin();
        for (auto p = probabilities.begin(); p != not_finite; ++p) ++state;
        throw_not_finite(*state, *not_finite);
    }
    const double sum = insert_kept(
        fsa, probabilities, [threshold](double probability) { return probability > threshold; });
    if (sum == 0.0)
        throw std::runtime_error("Unable to normalize an object with only null components");
    divide_by_sum(sum);
}

void FockSpaceDistribution::check(map_type const& map, double threshold) {
    check_modes(map);
    bool kept = false;
    Calls::Poll poll;
    for (auto const& [state, probability] : map) {
        poll();
        if (!std::isfinite(probability)) throw_not_finite(state, probability);
        kept = kept || probability > threshold;
    }
    if (!kept) throw std::runtime_error("Unable to normalize an empty distribution");
}

void FockSpaceDistribution::trim(double threshold) {
    bool kept = false;
    Calls::Poll poll;
    for (auto const& entry : map_) {
        poll();
        // Stops at the first entry above the threshold; checking before erasing keeps a throw from
        // changing the map.
        if (entry.second > threshold) {
            kept = true;
            break;
        }
    }
    if (!kept) throw std::runtime_error("Unable to normalize an empty distribution");
    erase_and_renormalise(threshold);
}

void FockSpaceDistribution::trim_relative(double relative_threshold) {
    double max = 0.0;
    Calls::Poll poll;
    for (auto const& entry : map_) {
        poll();
        max = std::max(max, entry.second);
    }
    // relative_threshold 0.01 with a largest value of 0.5 cuts at 0.005; cut >= max, as with
    // relative_threshold >= 1 or an empty map (max stays 0), would erase every entry.
    const double cut = relative_threshold * max;
    if (cut >= max) throw std::runtime_error("Unable to normalize an empty distribution");
    erase_and_renormalise(cut);
}

void FockSpaceDistribution::erase_and_renormalise(double cut) {
    double sum = 0.0;
    Calls::Poll poll;
    for (auto it = map_.begin(); it != map_.end();) {
        poll();
        if (it->second <= cut) {
            it = map_.erase(it);
        } else {
            sum += it->second;
            ++it;
        }
    }
    divide_by_sum(sum);
}

void FockSpaceDistribution::divide_by_sum(double sum) {
    Calls::Poll poll;
    if (std::isinf(sum)) {
        // Finite values whose sum overflows: bring them to at most 1 first, so the sum is finite.
        double max = 0.0;
        // Two values of 1e308 sum to infinity; divided by their largest they become 1 and 1 with
        // sum 2, and end as 0.5 each.
        for (auto const& entry : map_) {
            poll();
            max = std::max(max, std::abs(entry.second));
        }
        sum = 0.0;
        for (auto& entry : map_) {
            poll();
            entry.second /= max;
            sum += entry.second;
        }
    }
    // Dividing by 1 would change nothing.
    if (sum != 1.0)
        for (auto& entry : map_) {
            poll();
            entry.second /= sum;
        }
}

FockSpaceFunction FockSpaceDistribution::toFockSpaceFunction() && {
    // Checked before the move so a mode mismatch leaves the distribution whole; clear() makes the
    // moved-from map empty.
    check_modes(map_);
    map_type map(std::move(map_));
    map_.clear();
    return FockSpaceFunction(std::move(map), true);
}

FockSpaceFunction FockSpaceDistribution::toFockSpaceFunction() const& {
    return FockSpaceFunction(Calls::polled_copy(map_), false);
}

double FockSpaceDistribution::samples_bytes(double count) const {
    int photons = 0;
    Calls::Poll poll;
    for (auto const& entry : map_) {
        poll();
        // Sized by the largest photon count held, as no sample can exceed it.
        photons = std::max(photons, entry.first.n());
    }
    return FockState::vector_bytes(count, photons);
}

std::vector<FockState> FockSpaceDistribution::sample(std::size_t count, bool allow_void) const {
    std::vector<FockState> candidates;
    std::vector<double> weights;
    candidates.reserve(map_.size());
    weights.reserve(map_.size());
    const Calls::ReleaseOnInterrupt release(candidates);
    Calls::Poll poll;
    for (auto const& [state, probability] : map_) {
        poll();
        // Skipping the 0-photon state drops its weight; the other weights are passed on unchanged,
        // not renormalised.
        if (!allow_void && state.n() == 0) continue;
        candidates.push_back(state);
        weights.push_back(probability);
    }
    if (candidates.empty()) throw std::runtime_error("Unable to sample from empty distribution");
    // The memory check runs before any sample is drawn.
    MemoryLimit::check_fits(samples_bytes(count), "{} samples", count);
    return MathUtils::samples(count, candidates, weights);
}
