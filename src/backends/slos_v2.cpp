/*
 * Computes every output amplitude of a unitary on one Fock input by adding the input's photons one
 * at a time over a FockSpace compiled for the mode count, the photon count and the predicate.
 * Layer k holds the amplitudes of the k-photon states at the space's indices. compute starts from
 * the vacuum amplitude 1/sqrt(prod n_i!), runs either neighbour direction, then scales each final
 * state by the root of its own factorial product. computeProbabilityDistribution walks the final
 * states in the order compute stored them, so amplitudes_ must come from the space currently
 * compiled.
 */
#include "backends/slos_v2.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "fockspace/fock_space_filling.h"
#include "fockspace/fock_state_map.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/release_worker.h"

namespace Backend {

// An empty space: a compile_for with any modes or photons rebuilds it.
SLOS_V2::SLOS_V2() : fock_space_(0, 0) {}

std::shared_ptr<IProbBackend> SLOS_V2::clone() const {
    return std::make_shared<SLOS_V2>(*this);
}

void SLOS_V2::discard_compiled() {
    // Resetting to the empty space makes the next compile_for rebuild for any configuration with
    // modes or photons.
    fock_space_ = FockSpace(0, 0);
}

void SLOS_V2::compile_for(int k, bool listing) {
    // Only the mode count and the photon count are compared, so a changed predicate alone does not
    // rebuild the space.
    if (fock_space_.m == m_ && fock_space_.max_n == k) return;
    // The space's lookups are a table of (k + 1) × m indices: the pass is what weighs.
    check_pass_fits(k, 0.0, listing);
    fock_space_ = FockSpace(m_, k, predicate_);
}

void SLOS_V2::compute() {
    if (input_state_.m() != unitary_.cols())
        throw std::runtime_error("Matrix/input state sizes mismatch");
    if (backward_)
        compute<true>();
    else
        compute<false>();
}

template <bool Backward>
void SLOS_V2::compute() {
    // Product of the input's occupation factorials, e.g. 2 for two photons in one mode and one in
    // another (2!·1!).
    const double input_factor = input_state_.prodnfact();
    compile(input_state_.n());
    // A structure compiled for an earlier pass was weighed without this one's results.
    check_pass_fits(input_state_.n(), 0.0);
    const int photons = input_state_.n();
    FockSpace const& space = fock_space_;
    const unsigned char* modes = input_state_.data();

    std::vector<std::complex<double>> current;
    std::vector<std::complex<double>> next;
    current.reserve(space.get_full_count(photons));
    next.reserve(space.get_full_count(photons));
    // Layer 0 is the vacuum alone, carrying the input's normalisation.
    current.assign(1, std::complex<double>(1.0 / std::sqrt(input_factor), 0.0));

    Calls::Poll poll;
    for (int k = 1; k <= photons; ++k) {
        // data() is read as one mode per photon, so photon k brings in column p of the unitary.
        const int p = modes[k - 1];
        next.clear();
        // Sized to the full count of layer k, pruned states included, so the space's indices
        // address it directly; cleared first, so nothing from the earlier layer enters the sums.
        Calls::polled_resize(next, space.get_full_count(k));
        if constexpr (Backward) {
            // Pull: each state of layer k sums its one-photon-removed predecessors, weighted by
            // the unitary entry of the removed mode and column p.
            for (auto const& t : space.FockStates(k)) {
                poll();
                std::complex<double> sum = next[t.index];
                for (auto const& previous : space.RemoveOnePhoton(t))
                    sum += current[previous.index] * unitary_(previous.mode, p);
                next[t.index] = sum;
            }
        } else {
            // Push: each state of layer k-1 adds its value times U(successor mode, p) into every
            // state one photon above it.
            for (auto const& s : space.FockStates(k - 1)) {
                poll();
                const std::complex<double> value = current[s.index];
                for (auto const& successor : space.AddOnePhoton(s))
                    next[successor.index] += value * unitary_(successor.mode, p);
            }
        }
        // The swap keeps both buffers' capacity for the next layer.
        current.swap(next);
    }

    // Scaled before it becomes the result, so an overflow leaves no partly scaled amplitudes.
    if (space.get_count(photons) == space.get_full_count(photons)) {
        std::size_t i = 0;
        for (auto const& s : space.FockStates(photons)) {
            poll();
            // The output's own factor, e.g. sqrt(2) for a state with two photons in one mode.
            current[i++] *= std::sqrt(s.prodnfact());
        }
        amplitudes_ = std::move(current);
        return;
    }
    std::vector<std::complex<double>> kept;
    kept.reserve(space.get_count(photons));
    for (auto const& s : space.FockStates(photons)) {
        poll();
        // Pruned entries are dropped, so amplitudes_ holds get_count entries in visiting order,
        // not at the space's indices.
        kept.push_back(current[s.index] * std::sqrt(s.prodnfact()));
    }
    amplitudes_ = std::move(kept);
}

FockSpaceFunction SLOS_V2::computeProbabilityDistribution() {
    const Keeping entries(*this, FockStateMap::bytes(1, input_state_.n()));
    // Computes only when no amplitudes are held.
    if (amplitudes_.empty()) compute();
    check_kept_fits();
    FockSpaceFunction distribution;
    distribution.reserve(amplitudes_.size());
    const Calls::ReleaseOnInterrupt release(distribution);
    std::size_t i = 0;
    Calls::Poll poll;
    // Same visiting order as compute's final pass, so the i-th amplitude belongs to the i-th
    // state.
    for (auto const& s : fock_space_.FockStates(input_state_.n())) {
        poll();
        distribution[s.getFS()] = probability(amplitudes_[i++]);
    }
    return distribution;
}

std::vector<FockState> SLOS_V2::getFockSpace() {
    // Listing a space compiled for another configuration would disagree with the results.
    compile(input_state_.n(), true);
    const unsigned long count = fock_space_.get_count(n_);
    check_listing_fits(static_cast<double>(count));
    std::vector<FockState> states;
    states.reserve(count);
    const Calls::ReleaseOnInterrupt release(states);
    Calls::Poll poll;
    for (auto const& s : fock_space_.FockStates(n_)) {
        poll();
        states.push_back(s.getFS());
    }
    return states;
}

std::optional<unsigned long> SLOS_V2::get_index(FockState const& state) const {
    // A state with another mode count or photon count than the compiled space has no index.
    if (state.m() != fock_space_.m || state.n() != fock_space_.max_n) return std::nullopt;
    return fock_space_.get_index(state);
}

}  // namespace Backend
