/*
 * Runs the strong simulation of a state-vector distribution, or of the noisy inputs a source
 * yields for an expected state, and turns the result into an output distribution. Each public
 * compute call works on a copy of the simulator and copies back only its performance figures,
 * precision and mask settings, whether the run returns or throws. compute_now prepares the input,
 * checks modes, decides on the herald mask before any back-end run, and then picks the generic or
 * the no-superposition path. finish applies the detectors and post-selection, throws an error
 * naming the stage that emptied the result, and converts what remains.
 */
#include "simulators/strong_simulator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "detectors/a_detector.h"
#include "fockspace/fs_array.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"
#include "simulators/result_caches.h"
#include "simulators/simple_source_iterator.h"
#include "simulators/simulator_input.h"
#include "simulators/source.h"

namespace {

int max_photon_count(StateVector const& sv) {
    int n = 0;
    // The largest photon count among the vector's components.
    for (int k : sv.n()) n = std::max(n, k);
    return n;
}

// Whether the final conversion keeps anything.
bool has_output(FockSpaceFunction const& f) {
    Calls::Poll poll;
    return std::any_of(f.begin(), f.end(), [&](auto const& entry) {
        poll();
        return entry.second > StrongSimulator::negligible;
    });
}

int svd_mode_count(StateVectorDistribution const& svd) {
    return svd.empty() ? -1 : svd.begin()->first.modeCount();
}

// Every back-end holds an amplitude for each output state of the photons it is given, all of
// them without a mask: a part beyond memory is refused as soon as it is listed, not after the
// millions of inputs a large source gives are.
void check_part_fits(int m, int photons) {
    const double states = FsArray::full_count(m, photons);
    MemoryLimit::check_fits(MemoryLimit::vector_bytes<std::complex<double>>(states),
                            "The {:.3g} output states of {} photons in {} modes", states, photons,
                            m);
}

}  // namespace

StrongSimulator::StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend)
    : progress(ProgressCallback::Function{}), backend_(std::move(backend)) {
    // A null back-end is refused at once, because every later computation calls backend_.
    if (!backend_) throw std::invalid_argument("A StrongSimulator needs a back-end");
}

StrongSimulator::StrongSimulator(StrongSimulator const& other) = default;
StrongSimulator::StrongSimulator(StrongSimulator&& other) noexcept = default;
StrongSimulator::~StrongSimulator() = default;

// The defaulted copy shares the back-end and the detectors through their shared_ptrs; clone then
// gives the copy its own clones of each.
StrongSimulator StrongSimulator::clone() const {
    StrongSimulator copy(*this);
    copy.backend_ = backend_->clone();
    for (auto& detector : copy.detectors_) detector = detector->clone();
    return copy;
}

void StrongSimulator::set_heralds(std::map<unsigned char, unsigned char> const& heralds) {
    int total = 0;
    // herald_photons_ is the sum of the expected counts, e.g. {2: 1, 5: 2} gives 3.
    for (auto const& [mode, count] : heralds) total += count;
    heralds_ = heralds;
    herald_photons_ = total;
}

void StrongSimulator::set_detectors(std::vector<std::shared_ptr<Detector::ADetector>> detectors) {
    // Every pointer is checked before any member changes, so a null detector leaves the previous
    // detectors and behaviour summary in place.
    for (auto const& detector : detectors)
        if (!detector) throw std::invalid_argument("A detector cannot be null");
    const int summary = Detector::behaviour_summary(detectors);
    detectors_ = std::move(detectors);
    detectors_behaviour_ = summary;
}

void StrongSimulator::check_modes(int m) const {
    if (!detectors_.empty() && static_cast<std::size_t>(m) != detectors_.size())
        throw std::invalid_argument(fmt::format(
            "State length ({}) and detector count ({}) do not match", m, detectors_.size()));
    // An empty input (m = -1) reaches no mode.
    if (m >= 0 && !heralds_.empty() && heralds_.rbegin()->first >= m)
        throw std::invalid_argument(fmt::format("Herald on mode {} is out of the input's {} modes",
                                                heralds_.rbegin()->first, m));
}

void StrongSimulator::check_output_modes(int output_modes, int input_modes) {
    if (output_modes != input_modes)
        throw std::invalid_argument(
            fmt::format("The back-end gives outputs of {} modes for an input of {} modes; the "
                        "simulator needs a square unitary",
                        output_modes, input_modes));
}

// Resets physical_perf_ to 1 and removes from it the weight of every vector, or split part, whose
// largest component has fewer than herald_photons_ + min_photons_filter photons. The kept vectors
// are then cut at rel_precision times the largest kept weight, never below negligible: with
// rel_precision 1e-6 and a largest weight of 0.5, anything at or below 5e-7 goes.
StateVectorDistribution StrongSimulator::preprocessSvd(StateVectorDistribution const& svd) {
    for (auto const& [sv, p] : svd)
        if (sv.empty()) throw std::invalid_argument("Received empty state vector");
    const int min_photons = min_photons_filter + herald_photons_;
    physical_perf_ = 1.0;

    std::vector<std::pair<StateVector const*, double>> kept;
    double pmax = 0.0;
    for (auto const& [sv, p] : svd) {
        if (max_photon_count(sv) < min_photons) {
            physical_perf_ -= p;
            continue;
        }
        kept.emplace_back(&sv, p);
        pmax = std::max(pmax, p);
    }
    abs_precision_ = std::max(rel_precision * pmax, negligible);
    std::erase_if(kept, [&](auto const& entry) { return entry.second <= abs_precision_; });

    StateVectorDistribution w;
    // With nothing left, the precision falls back to negligible and an empty distribution is
    // returned.
    if (kept.empty()) {
        abs_precision_ = negligible;
        return w;
    }
    double qmax = 0.0;
    for (auto const& [sv, p] : kept) {
        // A one-component vector is added as it is; any other is normalised and split by photon
        // and tag count, each part weighted by p times its share.
        if (sv->size() == 1) {
            w.map()[*sv] += p;
            continue;
        }
        StateVector normalised = *sv;
        normalised.normalize();
        for (auto const& [part, weight] : normalised.split_by_photon_and_tag_count()) {
            const double q = p * weight;
            if (max_photon_count(part) < min_photons) {
                physical_perf_ -= q;
                continue;
            }
            w.map()[part] += q;
            qmax = std::max(qmax, q);
        }
    }
    // The threshold is formed again from the largest split part and applied to the merged map.
    abs_precision_ = std::max(rel_precision * qmax, negligible);
    std::erase_if(w.map(), [&](auto const& entry) { return entry.second <= abs_precision_; });
    // n_max, the largest photon count left, is what check_detectors_fit is given.
    for (auto const& [sv, p] : w) w.n_max() = std::max(w.n_max(), max_photon_count(sv));
    return w;
}

// The run works on a copy. The six fields in adopt are copied back on success and on a throw
// alike, and anything else the run changes on the copy is dropped with it.
template <typename Run>
FockSpaceDistribution StrongSimulator::run_on_snapshot(Run const& run) {
    StrongSimulator snapshot(*this);
    const auto adopt = [&] {
        physical_perf_ = snapshot.physical_perf_;
        logical_perf_ = snapshot.logical_perf_;
        abs_precision_ = snapshot.abs_precision_;
        free_herald_modes_ = std::move(snapshot.free_herald_modes_);
        lower_bound_herald_modes_ = std::move(snapshot.lower_bound_herald_modes_);
        use_mask_ = snapshot.use_mask_;
    };
    try {
        FockSpaceDistribution result = run(snapshot);
        adopt();
        return result;
    } catch (...) {
        adopt();
        throw;
    }
}

FockSpaceDistribution StrongSimulator::compute(StateVectorDistribution const& svd) {
    return run_on_snapshot([&](StrongSimulator& snapshot) { return snapshot.compute_now(svd); });
}

FockSpaceDistribution StrongSimulator::compute(Source const& source, FockState const& expected) {
    return run_on_snapshot(
        [&](StrongSimulator& snapshot) { return snapshot.compute_now(source, expected); });
}

void StrongSimulator::check_detectors_fit(int photons) const {
    // Any output state may bring every photon to one detector.
    if (detectors_behaviour_ == 0) return;
    for (auto const& detector : detectors_) detector->check_fits(photons);
}

// init_use_mask has to come before the computation, because compute_selection_n and make_mask read
// use_mask_. The mode check reads the distribution as given, which is -1 when it is empty.
FockSpaceDistribution StrongSimulator::compute_now(StateVectorDistribution const& svd) {
    StateVectorDistribution w = preprocessSvd(simulators::normalized_input(svd));
    check_modes(svd_mode_count(svd));
    init_use_mask(detectors_behaviour_ == 0);
    check_detectors_fit(w.n_max());

    FockSpaceFunction f;
    {
        // When detectors will run, the back-end pass takes 0 to 0.9 of the progress and finish
        // uses the rest.
        auto guard = progress.sub_task(0, detectors_behaviour_ != 0 ? 0.9 : 1.0);
        const bool superposed = std::any_of(
            w.begin(), w.end(), [](auto const& entry) { return entry.first.size() > 1; });
        // A single multi-component vector is enough to send the whole distribution to the generic
        // path.
        f = superposed ? computeGeneric(w) : computeNoSuperposition(w);
    }
    return finish(std::move(f), !w.empty());
}

// The iterator is given herald_photons_ + min_photons_filter and then the probability threshold
// formed from its largest probability. Its physical_perf() becomes physical_perf_.
FockSpaceDistribution StrongSimulator::compute_now(Source const& source,
                                                   FockState const& expected) {
    check_modes(expected.m());
    init_use_mask(detectors_behaviour_ == 0);

    FockSpaceFunction f;
    bool any_input = false;
    {
        auto guard = progress.sub_task(0, detectors_behaviour_ != 0 ? 0.9 : 1.0);
        SimpleSourceIterator iterator =
            source.create_simple_iterator(expected, min_photons_filter + herald_photons_);
        abs_precision_ = std::max(rel_precision * iterator.max_p(), negligible);
        iterator.set_prob_threshold(abs_precision_);
        physical_perf_ = iterator.physical_perf();

        std::vector<DecomposedNoisyFockState> inputs;
        int checked = 0;
        for (auto const& [parts, p] : iterator) {
            int n = 0;
            for (auto const& part : parts) {
                n += part.n();
                // Without the mask the back-end covers every output state of a group, so a group
                // size is checked only when it exceeds every size checked so far: groups of 2, 3,
                // 2, 4 check 2, 3 and 4.
                if (!use_mask_ && part.n() > checked) {
                    check_part_fits(expected.m(), part.n());
                    checked = part.n();
                }
            }
            // n is the input's total photon count over all its groups, which compute_selection_n
            // caps the selection against.
            inputs.push_back({p, parts, n});
        }
        any_input = !inputs.empty();
        int photons = 0;
        for (auto const& input : inputs) photons = std::max(photons, input.n);
        check_detectors_fit(photons);
        f = use_vector_cache ? computeNoSuperposition<simulators::detail::VectorCache>(inputs)
                             : computeNoSuperposition<simulators::detail::MapCache>(inputs);
    }
    return finish(std::move(f), any_input);
}

FockSpaceDistribution StrongSimulator::finish(FockSpaceFunction f, bool any_input) {
    const Calls::ReleaseOnInterrupt release(f);
    // logical_perf_ is made relative to the physical weight that reached the computation, and is
    // left as it is when that weight is 0.
    if (physical_perf_ > 0) logical_perf_ /= physical_perf_;
    // Noted per stage, so that an empty result names the stage that emptied it.
    const bool computed = has_output(f);
    if (detectors_behaviour_ != 0) {
        auto guard = progress.sub_task(0.9, 1.0);
        Calls::replace(f, simulate_detectors(f));
    }
    const bool detected = has_output(f);
    if (postselect.hasCondition() || !heralds_.empty())
        Calls::replace(f, postselect_distribution(f));
    // The result can be empty only in these cases. When detection left outputs that post-selection
    // then removed, or when nothing was computed although inputs and heralds existed, the heralds
    // message is thrown. When detectors emptied a computed result, the photon message is thrown.
    // When nothing was computed and there was no input or no herald, the empty distribution is
    // returned.
    if (!has_output(f)) {
        // With inputs left, only the herald mask empties the back-end's outputs.
        if (detected || (!computed && any_input && !heralds_.empty()))
            throw std::runtime_error("No output passes the heralds and post-selection");
        if (computed)
            throw std::runtime_error(heralds_.empty() || differentiate_perf
                                         ? "No detected output holds enough photons"
                                         : "No detected output holds enough photons and matches "
                                           "the heralds");
    }
    return std::move(f).toFSD(negligible);
}
