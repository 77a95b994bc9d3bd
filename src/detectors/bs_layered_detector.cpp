/*
 * Computes the reading distribution of a detector in which n photons enter one mode and pass
 * through layers of beam splitters. Each layer splits every mode into two with binomial weights,
 * and the reading is the number of final modes holding at least one photon. Zero or one photon is
 * handled directly. For more photons the state count of the last layer is first checked against
 * the memory limit, and the loops poll for cancellation and release their maps on an interrupt.
 */
#include "detectors/bs_layered_detector.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "detectors/binomial.h"
#include "fockspace/distribution_products.h"
#include "fockspace/fs_array.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"
#include "states/fock_state.h"

namespace Detector {

BSLayeredDetector::BSLayeredDetector(int bs_layers, double reflectivity, std::string name)
    : ADetector(3, std::move(name)), bs_layers_(bs_layers), reflectivity_(reflectivity) {
    if (bs_layers < 0 || bs_layers > max_layers)
        throw std::invalid_argument(
            fmt::format("BSLayeredDetector needs 0 to {} layers, got {}", max_layers, bs_layers));
    // Written as a negated range test so that a NaN reflectivity fails too.
    if (!(reflectivity >= 0.0 && reflectivity <= 1.0))
        throw std::invalid_argument(
            fmt::format("BSLayeredDetector needs a reflectivity in [0, 1], got {}", reflectivity));
}

std::shared_ptr<ADetector> BSLayeredDetector::clone() const {
    return std::make_shared<BSLayeredDetector>(*this);
}

int BSLayeredDetector::sample(int n) const {
    check_photon_count(n);
    // Zero or one photon always gives the reading n, so no random draw is used.
    if (n < 2) return n;
    return ADetector::sample(n);
}

std::vector<double> BSLayeredDetector::_inner_detect(int n) const {
    check_photon_count(n);
    std::vector<double> p(static_cast<std::size_t>(n) + 1, 0.0);
    if (n < 2) {
        // Example: n = 1 gives p = {0, 1}.
        p[static_cast<std::size_t>(n)] = 1.0;
        return p;
    }
    // Built first: its photon cap is the limit a caller meets before the memory's.
    FockSpaceFunction f(FockState(1, n), 1.0);
    check_fits(n);
    const Calls::ReleaseOnInterrupt release(f);
    // After L layers, f holds states over 2^L modes.
    for (int layer = 0; layer < bs_layers_; ++layer) Calls::replace(f, _get_next_layer(f));
    std::vector<int> counts;
    Calls::Poll poll;
    for (const auto& [state, value] : f) {
        poll();
        state.to_vect(counts);
        int lit = 0;
        // Counts the modes holding at least one photon. Example: counts {2, 0, 1, 0} gives lit =
        // 2, so the state's weight is added to p[2].
        for (const int c : counts) lit += c > 0;
        p[static_cast<std::size_t>(lit)] += value;
    }
    Calls::release_if_large(f);
    return p;
}

void BSLayeredDetector::check_fits(int n) const {
    // Only a splitter that sends photons both ways reaches every state of the last layer.
    if (bs_layers_ == 0 || !(reflectivity_ > 0.0 && reflectivity_ < 1.0)) return;
    const double states = FsArray::full_count(1 << bs_layers_, n);
    MemoryLimit::check_fits(FockStateMap::bytes(states, n),
                            "The {:.3g} states of {} photons behind {} beam-splitter layers",
                            states, n, bs_layers_);
}

FockSpaceFunction BSLayeredDetector::_get_next_layer(const FockSpaceFunction& f) const {
    FockSpaceFunction g;
    // A splitter that sends photons both ways reaches every state of the next layer: reserved at
    // once rather than rehashed, which Ctrl-C cannot stop, as it fills.
    if (reflectivity_ > 0.0 && reflectivity_ < 1.0 && f.size() > 0) {
        const int n = f.begin()->first.n();
        const double modes = 2.0 * f.begin()->first.m();
        double states = 1.0;
        // Computes C(modes + n - 1, n), the number of states of n photons over the output modes.
        // Example: one input mode gives modes = 2, and n = 3 gives 2, then 3, then 4 states.
        for (int k = 1; k <= n; ++k) states = states * (modes - 1 + k) / k;
        g.reserve(static_cast<std::size_t>(states));
    }
    const Calls::ReleaseOnInterrupt release(g);
    std::vector<int> counts;
    std::vector<FockSpaceFunction> splits;
    Calls::Poll poll(256);
    for (const auto& [state, value] : f) {
        poll();
        state.to_vect(counts);
        // Holds one two-mode function per input mode, refilled for each state.
        splits.assign(counts.size(), FockSpaceFunction());
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const int n = counts[i];
            for (int a = 0; a <= n; ++a)
                splits[i].set(FockState(std::vector<int>{a, n - a}),
                              binomial_term(n, a, reflectivity_));
        }
        // Distinct inputs never give the same output state, so nothing is overwritten.
        for (const auto& [split, p] : tensor_product(splits, 0.0)) g[split] = value * p;
    }
    return g;
}

}  // namespace Detector
