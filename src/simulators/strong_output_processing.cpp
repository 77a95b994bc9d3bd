// Heralds, detectors and post-selection: the mask handed to the back-end, the detected output
// derived from the perfect one, and the final selection with the heralded modes removed.
#include <algorithm>
#include <list>
#include <stdexcept>
#include <string>

#include "detectors/a_detector.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "simulators/result_caches.h"
#include "simulators/strong_simulator.h"

// A herald is free when it expects 0 photons on a detector of efficiency below 1, and make_mask
// leaves free heralds out. No mask is used when every herald is free, which includes having no
// heralds, or when all_detectors_perfect is false and differentiate_perf is set. With a mask, the
// heralds that expect photons on a detector of nonzero behaviour become lower-bound modes.
void StrongSimulator::init_use_mask(bool all_detectors_perfect) {
    free_herald_modes_.clear();
    lower_bound_herald_modes_.clear();
    for (std::size_t i = 0; i < detectors_.size(); ++i) {
        auto it = heralds_.find(static_cast<unsigned char>(i));
        // The i < 256 test stops a mode that wrapped when cast to the unsigned char key from
        // matching another mode's herald.
        if (i < 256 && it != heralds_.end() && it->second == 0 && detectors_[i]->efficiency() < 1.0)
            free_herald_modes_.push_back(static_cast<int>(i));
    }
    if (heralds_.size() == free_herald_modes_.size() ||
        (!all_detectors_perfect && differentiate_perf)) {
        use_mask_ = false;
        return;
    }
    use_mask_ = true;
    for (std::size_t i = 0; i < detectors_.size() && i < 256; ++i) {
        auto it = heralds_.find(static_cast<unsigned char>(i));
        if (it != heralds_.end() && it->second != 0 && detectors_[i]->behaviour() != 0)
            lower_bound_herald_modes_.push_back(static_cast<int>(i));
    }
}

// The selection count is the group's photons plus all herald photons, capped at the input's total
// when the mask is used. With heralds of 2 photons, a group of 3 and an input of 4, that gives 5
// without the mask and 4 with it.
int StrongSimulator::compute_selection_n(int input_photons, int part_photons) const {
    const int n = part_photons + herald_photons_;
    return use_mask_ && n > input_photons ? input_photons : n;
}

// Builds one pattern of m characters, blank on unmasked modes and '0' + count on each masked
// herald mode. An n of 0 falls back to the state's own photon count.
std::optional<FsMask> StrongSimulator::make_mask(int n, FockState const& state) const {
    if (!use_mask_) return std::nullopt;
    const int m = state.m();
    std::string text(static_cast<std::size_t>(m), ' ');
    for (auto const& [mode, count] : heralds_) {
        if (std::find(free_herald_modes_.begin(), free_herald_modes_.end(), mode) !=
            free_herald_modes_.end())
            continue;
        if (count > 32)
            throw std::invalid_argument(
                "Cannot simulate an herald expecting more than 32 detected photons");
        if (mode >= m)
            throw std::invalid_argument(
                fmt::format("Herald on mode {} is out of the input's {} modes", mode, m));
        text[mode] = static_cast<char>('0' + count);
    }
    return FsMask(m, n != 0 ? n : state.n(), std::list<std::string>{std::move(text)},
                  lower_bound_herald_modes_);
}

// Threshold detection only tells whether a mode is empty, so a state fits when each heralded mode
// is empty exactly when its herald expects 0. A herald expecting 2 on a mode holding 3 photons
// fits.
bool StrongSimulator::heralds_compatible_threshold(FockState const& state) const {
    for (auto const& [mode, count] : heralds_)
        if ((state[mode] > 0) != (count > 0)) return false;
    return true;
}

// Turns perfect-detection outcomes into detected ones and multiplies physical_perf_ by the weight
// that keeps at least herald_photons_ + min_photons_filter photons. Behaviour 1 maps each state
// through threshold_detection. Any other mix expands each state into per-mode outcome lists and
// merges them.
FockSpaceFunction StrongSimulator::simulate_detectors(FockSpaceFunction const& f) {
    if (f.size() == 0) return f;
    const int min_photons = herald_photons_ + min_photons_filter;
    const double size = static_cast<double>(f.size());
    FockSpaceFunction out;
    const Calls::ReleaseOnInterrupt release(out);
    // One output per state at most for threshold detectors; the others' are made room for as
    // they come, polled.
    out.make_room(f.size());
    double kept = 0.0;
    if (detectors_behaviour_ == 1) {
        std::size_t handled = 0;
        for (auto const& [s, p] : f) {
            // Without differentiate_perf, a state that misses a herald is dropped here and never
            // counts toward kept.
            if (!differentiate_perf && !heralds_compatible_threshold(s)) continue;
            FockState t = s.threshold_detection();
            if (t.n() >= min_photons) {
                out[std::move(t)] += p;
                kept += p;
            }
            progress(static_cast<double>(++handled) / size, "Simulating detectors...");
        }
    } else {
        // With differentiate_perf, an empty map is passed, so the heralds do not narrow the
        // detection outcomes.
        static const std::map<unsigned char, unsigned char> no_heralds;
        auto const& heralds = differentiate_perf ? no_heralds : heralds_;
        std::vector<simulators::detail::ListPair> pairs;
        std::size_t i = 0;
        for (auto const& [s, p] : f) {
            progress(static_cast<double>(i++) / size, "Simulating detectors...");
            const auto lists =
                simulators::detail::compute_detectors_heralds_distributions(s, detectors_, heralds);
            // An empty list set means this state cannot meet some herald, so its weight counts as
            // lost.
            if (lists.empty()) continue;
            // The merge tolerance is scaled by 1/p so that p·q is kept down to a tenth of
            // abs_precision_. With abs_precision_ 1e-6 and p 0.01, tau is 1e-5, and a p of 0 falls
            // back to abs_precision_.
            const double tau = p > 0 ? 0.1 * abs_precision_ / p : abs_precision_;
            pairs.clear();
            for (auto const& [states, probabilities] : lists)
                pairs.emplace_back(&states, &probabilities);
            const FockSpaceFunction detected = simulators::detail::listMerge(pairs, tau);
            out.make_room(detected.size());
            for (auto const& [t, q] : detected) {
                if (t.n() < min_photons) continue;
                const double v = p * q;
                // Values at or below negligible are not stored, but they still count toward kept.
                if (v > negligible) out[t] += v;
                kept += v;
            }
        }
    }
    out.normalize(Calls::Midway::left);
    physical_perf_ *= kept;
    return out;
}

// Every herald must see its exact count, and the post-selection condition must hold when there is
// one.
bool StrongSimulator::accept_state(std::vector<int> const& counts) const {
    for (auto const& [mode, count] : heralds_)
        if (counts[mode] != count) return false;
    return !postselect.hasCondition() || postselect(counts);
}

// Copies the counts of the non-heralded modes in order. reduced must already hold counts.size() -
// heralds_.size() entries.
void StrongSimulator::remove_heralds(std::vector<int> const& counts,
                                     std::vector<int>& reduced) const {
    std::size_t j = 0;
    for (std::size_t k = 0; k < counts.size(); ++k)
        if (!heralds_.contains(static_cast<unsigned char>(k))) reduced[j++] = counts[k];
}

FockSpaceFunction StrongSimulator::postselect_distribution(FockSpaceFunction const& f) {
    if (f.size() == 0) return f;
    const bool remove = !keep_heralds && !heralds_.empty();
    FockSpaceFunction out;
    const Calls::ReleaseOnInterrupt release(out);
    // At most one output per state.
    out.make_room(f.size());
    // accepted starts at 1 and loses each rejected weight, which relies on f summing to one.
    double accepted = 1.0;
    std::vector<int> counts;
    std::vector<int> reduced;
    Calls::Poll poll;
    for (auto const& [s, p] : f) {
        poll();
        s.to_vect(counts);
        if (!accept_state(counts)) {
            accepted -= p;
            continue;
        }
        if (!remove) {
            out[s] += p;
            continue;
        }
        // reduced is resized and zeroed for each state before remove_heralds fills it.
        reduced.assign(counts.size() - heralds_.size(), 0);
        remove_heralds(counts, reduced);
        out[FockState(reduced)] += p;
    }
    out.normalize(Calls::Midway::left);
    logical_perf_ *= accepted;
    return out;
}

namespace simulators::detail {

// For each mode, lists the detection outcomes of that mode's photons with their probabilities,
// each as a full-length count vector with only that mode set, for listMerge to combine. A herald
// narrows its mode to the one count it expects, and an empty result is returned as soon as any
// herald cannot be met.
std::vector<DetectionOutcomes> compute_detectors_heralds_distributions(
    FockState const& state, std::vector<std::shared_ptr<Detector::ADetector>> const& detectors,
    std::map<unsigned char, unsigned char> const& heralds) {
    const int m = state.m();
    if (m == 0) return {};
    if (detectors.size() != static_cast<std::size_t>(m))
        throw std::invalid_argument(fmt::format(
            "State length ({}) and detector count ({}) do not match", m, detectors.size()));
    const std::vector<int> counts = state.to_vect();
    std::vector<int> current(static_cast<std::size_t>(m), 0);
    std::vector<DetectionOutcomes> lists(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) {
        const int n = counts[i];
        Detector::ADetector const& detector = *detectors[i];
        auto herald = i < 256 ? heralds.find(static_cast<unsigned char>(i)) : heralds.end();
        auto& [states, probabilities] = lists[i];
        // A deterministic detector gives a single outcome of probability 1.
        if (detector.is_deterministic(n)) {
            const int k = detector.sample(n);
            if (herald != heralds.end() && herald->second != k) return {};
            current[i] = k;
            states.emplace_back(current);
            probabilities.push_back(1.0);
        } else {
            std::vector<double> const& distribution = detector.detect(n);
            if (herald != heralds.end()) {
                const std::size_t e = herald->second;
                if (e >= distribution.size() || distribution[e] == 0) return {};
                current[i] = static_cast<int>(e);
                states.emplace_back(current);
                probabilities.push_back(distribution[e]);
            } else {
                for (std::size_t k = 0; k < distribution.size(); ++k) {
                    // Only outcomes of positive probability are listed; the negated test also
                    // skips NaN.
                    if (!(distribution[k] > 0)) continue;
                    current[i] = static_cast<int>(k);
                    states.emplace_back(current);
                    probabilities.push_back(distribution[k]);
                }
            }
        }
        // current is reset so that the next mode's vectors carry only that mode.
        current[i] = 0;
    }
    return lists;
}

}  // namespace simulators::detail
