// Inputs without superposition: each input split into groups of indistinguishable photons, the
// back-end run once per distinct (selection photon count, group), the groups' outputs multiplied
// back together per input.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "fockspace/fs_array.h"
#include "runtime/calls/polled_rehash.h"
#include "runtime/calls/release_worker.h"
#include "runtime/calls/undoable_rewrite.h"
#include "simulators/result_caches.h"
#include "simulators/strong_simulator.h"

namespace {

constexpr double negligible = 1e-16;

}  // namespace

// compute_now sends only distributions without superposed vectors here, so each entry's first
// component is its whole state. A noisy state becomes its groups of indistinguishable photons, and
// a plain Fock state becomes a single group. n keeps the input's total photon count for the
// selection counts.
FockSpaceFunction StrongSimulator::computeNoSuperposition(StateVectorDistribution const& w) {
    std::vector<DecomposedNoisyFockState> inputs;
    inputs.reserve(w.size());
    for (auto const& [sv, p] : w) {
        BasicState const& state = sv.begin_unnormalized()->first;
        if (auto const* noisy = std::get_if<NoisyFockState>(&state))
            inputs.push_back({p, noisy->separate_state(), noisy->n()});
        else if (auto const* fs = std::get_if<FockState>(&state))
            inputs.push_back({p, {*fs}, fs->n()});
        else
            throw std::invalid_argument("Got an annotated fock state, which can't be simulated");
    }
    if (use_vector_cache) return computeNoSuperposition<simulators::detail::VectorCache>(inputs);
    return computeNoSuperposition<simulators::detail::MapCache>(inputs);
}

// Works in two halves of the progress range. The back-end runs once per distinct (selection count,
// group) key and the cache stores the results. Then each input's groups' outcome lists are
// multiplied, weighted by the input's probability, and logical_perf_ sums the weight each merge
// keeps.
template <typename Cache>
FockSpaceFunction StrongSimulator::computeNoSuperposition(
    std::vector<DecomposedNoisyFockState> const& inputs) {
    logical_perf_ = 0.0;
    // One input of one group needs no recombination, so the back-end's normalised distribution is
    // the answer.
    if (inputs.size() == 1 && inputs.front().parts.size() == 1)
        return computeSingleFockState(inputs.front().parts.front(), inputs.front().n,
                                      inputs.front().probability);

    // Sorted by σ first so that the mask changes once per σ.
    std::map<std::pair<int, FockState>, double> keys;
    for (auto const& input : inputs)
        for (auto const& part : input.parts) {
            // operator[] starts a new key at 0.0, and max keeps the largest probability among the
            // inputs that share the group. A group found in inputs of 0.3 and 0.5 is stored with
            // 0.5, which add_result receives.
            double& p = keys[{compute_selection_n(input.n, part.n()), part}];
            p = std::max(p, input.probability);
        }

    Cache cache(0.1 * abs_precision_);
    // Every output of an input holds at most its photons: when the counts fit in a word, the
    // products add packed states.
    int max_photons = 0;
    for (auto const& input : inputs) max_photons = std::max(max_photons, input.n);
    const int m =
        inputs.empty() || inputs.front().parts.empty() ? 0 : inputs.front().parts.front().m();
    // This is empty when m modes holding up to max_photons photons cannot be packed, and the
    // recombination then takes the map path further down.
    const auto packing = simulators::detail::PackedModes::fit(m, max_photons);
    cache.set_packing(packing);
    {
        auto guard = progress.sub_task(0, 0.5);
        const double count = static_cast<double>(keys.size());
        // No selection count is -1, so the first key always sets a mask.
        int previous_sigma = -1;
        std::size_t i = 0;
        for (auto const& [key, max_probability] : keys) {
            progress(static_cast<double>(i++) / count, "Computing probability distributions...");
            auto const& [sigma, part] = key;
            // The mask follows only the selection count, so with the keys ordered by it the
            // back-end gets one setMask per distinct count.
            if (sigma != previous_sigma) backend_->setMask(make_mask(sigma, part));
            previous_sigma = sigma;
            backend_->setInputState(part);
            std::vector<double> probabilities = backend_->computeProbabilities();
            // The output list is handed over as a callable, so the back-end's Fock space is
            // fetched only when the cache calls it.
            cache.set_output_states(sigma, part.n(), [&] {
                std::vector<FockState> outputs = backend_->getFockSpace();
                if (!outputs.empty()) check_output_modes(outputs.front().m(), part.m());
                return outputs;
            });
            cache.add_result(sigma, part, max_probability, std::move(probabilities));
        }
        // Only cache types that have clear_internal_cache get the call; for the others the branch
        // is dropped at compile time.
        if constexpr (requires { cache.clear_internal_cache(); }) cache.clear_internal_cache();
    }

    FockSpaceFunction result;
    auto guard = progress.sub_task(0.5, 1.0);
    const double count = static_cast<double>(inputs.size());
    if (packing) {
        // A dense accumulator a few times the parts' outcomes at most.
        std::size_t outcomes = 0;
        for (auto const& [key, max_probability] : keys)
            outcomes += cache.outcomes(key.first, key.second)->probabilities.size();
        std::vector<simulators::detail::ProductInput> products(inputs.size());
        // The outcome lists are looked up with the same selection count used when they were
        // stored.
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            products[j].probability = inputs[j].probability;
            for (auto const& part : inputs[j].parts)
                products[j].parts.push_back(
                    cache.outcomes(compute_selection_n(inputs[j].n, part.n()), part));
        }
        simulators::detail::PackedAccumulator packed(
            *packing, std::clamp<std::size_t>(8 * outcomes, 4096, std::size_t{1} << 17));
        logical_perf_ += simulators::detail::packedMerge(
            products, cache.threshold(), packed, [&](std::size_t done) {
                progress(static_cast<double>(done) / count, "Recombining distributions...");
            });
        // Normalised here, before the states are built.
        const double sum = packed.sum();
        // A total at or below negligible is not divided by, so an accumulator that kept nothing is
        // left as it is.
        return packed.to_function(sum > negligible ? sum : 1.0);
    }
    const Calls::ReleaseOnInterrupt release(result);
    // Room for what the products can reach, as far as it is bounded: the product sizes, and the
    // states of the inputs' photon counts. Beyond it the merges grow the map, polled.
    double bound = 0;
    std::set<int> photon_counts;
    for (auto const& input : inputs) {
        // An input can reach the product of its groups' outcome counts, e.g. groups of 10 and 20
        // outcomes give 200. An input of zero probability adds none.
        double products = input.probability > 0 ? 1.0 : 0.0;
        for (auto const& part : input.parts)
            products *= static_cast<double>(
                cache.outcomes(compute_selection_n(input.n, part.n()), part)->probabilities.size());
        bound += products;
        photon_counts.insert(input.n);
    }
    double states = 0;
    // full_count(m, n) is the number of states of n photons in m modes, summed once per distinct
    // photon count.
    for (int n : photon_counts) states += FsArray::full_count(m, n);
    result.make_room(static_cast<std::size_t>(
        std::min({bound, states, static_cast<double>(Calls::reserved_ahead)})));
    std::vector<simulators::detail::SortedOutcomes const*> parts;
    std::size_t j = 0;
    for (auto const& input : inputs) {
        parts.clear();
        for (auto const& part : input.parts)
            parts.push_back(cache.outcomes(compute_selection_n(input.n, part.n()), part));
        // merge adds the input's weighted products to result and returns the weight it kept.
        logical_perf_ += cache.merge(parts, input.probability, result);
        progress(static_cast<double>(++j) / count, "Recombining distributions...");
    }
    result.normalize(Calls::Midway::left);
    return result;
}

template FockSpaceFunction StrongSimulator::computeNoSuperposition<simulators::detail::VectorCache>(
    std::vector<DecomposedNoisyFockState> const&);
template FockSpaceFunction StrongSimulator::computeNoSuperposition<simulators::detail::MapCache>(
    std::vector<DecomposedNoisyFockState> const&);

// Runs the back-end on a lone group without a cache. compute_selection_n(n, n) gives n plus the
// herald photons, or just n when the mask is on and heralds expect photons. logical_perf_ gains p
// times the distribution's weight w, and f is divided by w only when w exceeds negligible.
FockSpaceFunction StrongSimulator::computeSingleFockState(FockState const& state, int n, double p) {
    backend_->setMask(make_mask(compute_selection_n(n, n), state));
    backend_->setInputState(state);
    FockSpaceFunction f = backend_->computeProbabilityDistribution();
    const Calls::ReleaseOnInterrupt release(f);
    if (f.size() != 0) check_output_modes(f.begin()->first.m(), state.m());
    const double w = f.weight();
    logical_perf_ += p * w;
    // The call's own result, which a Ctrl-C discards: nothing saved to put back.
    if (w > negligible) f.divide(w, Calls::Midway::left);
    return f;
}
