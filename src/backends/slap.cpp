/*
 * Strong simulation by a walk over a tree of output states. At each node the walker names a mode,
 * and a computer is updated from that mode's row of the current unitary, the mode's count and the
 * node's degree. At a leaf the amplitude is stored at the walker's result index. Setters validate
 * and clear amplitudes_, whose emptiness marks the cache as stale for getAmplitudes and the
 * probability queries. Feed-forward entries are checked against the main unitary and against
 * earlier entries when added, and a UnitaryProvider applies them during the walk.
 */
#include "backends/slap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backends/slap_computer.h"
#include "backends/slap_computer_unrolled.h"
#include "backends/slap_steiner_walker.h"
#include "backends/slap_walker.h"
#include "backends/slap_walker_filtered.h"
#include "backends/steiner_tables.h"
#include "fockspace/fs_array.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/combinatorics.h"
#include "runtime/config.h"
#include "runtime/memory_limit.h"

namespace Backend {

namespace {

void check_unitary(Matrix const& u) {
    // The square test comes first, so is_unitary is only asked about square matrices.
    if (u.rows() != u.cols() || !is_unitary(u, config.snapshot().unitary_check_precision))
        throw std::runtime_error("Matrix is not unitary");
}

void check_main_unitary(int m) {
    // m_ is 0 until setUnitary has run; feed-forward needs the circuit's size.
    if (m == 0)
        throw std::runtime_error("The main unitary must be set before setting feed-forward");
}

// In 64 bits: a mode near the int limit plus a size must not wrap into the circuit.
void check_mode_range(long long first, long long size, int m) {
    if (first < 0)
        throw std::runtime_error(
            fmt::format("Feed-forward mode {} is outside the circuit of {} modes", first, m));
    // A block of size 2 starting at mode 3 covers modes 3 and 4, so a circuit of 4 modes refuses
    // it.
    if (first + size > m) throw std::runtime_error("Matrix is too big for the given circuit");
}

// Every block square and within a circuit of m modes, and the measured modes too: the walk reads
// their counts.
void check_configurator_modes(ConfiguratorMap const& cfg_map, int m) {
    // Every block sits at first_configured_mode, whichever measure selects it.
    auto check_block = [&](Matrix const& block) {
        if (block.rows() != block.cols())
            throw std::runtime_error("Matrix is too big for the given circuit");
        check_mode_range(cfg_map.first_configured_mode(), block.cols(), m);
    };
    check_block(cfg_map.default_unitary());
    for (auto const& [key, block] : cfg_map.cfg_map()) check_block(block);
    // The measured range is inclusive: modes 2 to 4 give a size of 3.
    check_mode_range(
        cfg_map.first_measured_mode(),
        static_cast<long long>(cfg_map.last_measured_mode()) - cfg_map.first_measured_mode() + 1,
        m);
}

void check_entry_modes(FeedForwardEntry const& entry, int m) {
    // A FixedComponent pairs a matrix (first) with its first mode (second).
    if (auto const* fixed = std::get_if<FixedComponent>(&entry))
        check_mode_range(fixed->second, fixed->first.cols(), m);
    else
        check_configurator_modes(std::get<ConfiguratorMap>(entry), m);
}

// A block is chosen once the walk has placed every photon of the measured modes, and the rows
// the walk has used by then cannot change: the block must come after the measured modes.
void check_configurator_order(ConfiguratorMap const& cfg_map) {
    // Equality is refused too, because a block starting on the last measured mode would overlap
    // it.
    if (cfg_map.first_configured_mode() <= cfg_map.last_measured_mode())
        throw std::runtime_error(
            fmt::format("The first configured mode {} must come after the last measured mode {}",
                        cfg_map.first_configured_mode(), cfg_map.last_measured_mode()));
}

// The photons of measured modes are counted, gone: a later block acting on those modes would
// make rows the walk has already used depend on a block chosen after them.
void check_measured_modes_untouched(std::vector<FeedForwardEntry> const& entries, int first,
                                    Eigen::Index size) {
    // An empty block touches no mode. Otherwise first..last overlaps an earlier measured range
    // when each interval starts no later than the other ends.
    if (size == 0) return;
    const long long last = first + static_cast<long long>(size) - 1;
    for (auto const& entry : entries)
        if (auto const* earlier = std::get_if<ConfiguratorMap>(&entry))
            if (first <= earlier->last_measured_mode() && last >= earlier->first_measured_mode())
                throw std::runtime_error(fmt::format(
                    "The block on modes {} to {} acts on modes {} to {}, measured by an earlier "
                    "configurator",
                    first, last, earlier->first_measured_mode(), earlier->last_measured_mode()));
}

// The widest block bounds the modes that any measure's choice can touch.
Eigen::Index widest_block(ConfiguratorMap const& cfg_map) {
    Eigen::Index size = cfg_map.default_unitary().cols();
    for (auto const& [key, block] : cfg_map.cfg_map()) size = std::max(size, block.cols());
    return size;
}

// Blocks that are not unitary would make the walk's squared amplitudes no probabilities.
void check_configurator_unitaries(ConfiguratorMap const& cfg_map) {
    // The key of a block is the measure that selects it, printed in the message.
    const double precision = config.snapshot().unitary_check_precision;
    if (!is_unitary(cfg_map.default_unitary(), precision))
        throw std::runtime_error("Matrix is not unitary: the configurator's default unitary");
    for (auto const& [key, block] : cfg_map.cfg_map())
        if (!is_unitary(block, precision))
            throw std::runtime_error(fmt::format(
                "Matrix is not unitary: the configurator's unitary for the measure ({})",
                fmt::join(key, ", ")));
}

}  // namespace

// One column per photon, in increasing mode order: input (2,0,1) gives columns u0, u0 and u2.
Matrix repeatColumns(Matrix const& u, FockState const& input_state) {
    Matrix r(u.rows(), input_state.n());
    Eigen::Index j = 0;
    for (int mode = 0; mode < u.cols(); ++mode)
        for (int k = input_state[mode]; k > 0; --k) r.col(j++) = u.col(mode);
    return r;
}

std::shared_ptr<IProbBackend> SLAP::clone() const {
    return std::make_shared<SLAP>(*this);
}

// Everything is validated, including each feed-forward entry against the new size, before anything
// is stored, so a refused matrix leaves the old one in place.
void SLAP::setUnitary(Matrix unitary) {
    check_finite(unitary);
    check_unitary(unitary);
    for (auto const& entry : ff_entries_)
        check_entry_modes(entry, static_cast<int>(unitary.cols()));
    unitary_ = std::move(unitary);
    m_ = static_cast<int>(unitary_.cols());
    amplitudes_.clear();
}

void SLAP::setInputState(FockState const& input_state) {
    // An equal input keeps the cached amplitudes.
    if (input_state == input_state_) return;
    input_state_ = input_state;
    n_ = input_state_.n();
    amplitudes_.clear();
}

void SLAP::setMask(std::optional<FsMask> mask) {
    if (mask == mask_) return;
    mask_ = std::move(mask);
    amplitudes_.clear();
}

void SLAP::setSteiner(bool steiner) {
    // Read only when compute chooses a walker; the cached amplitudes stay.
    steiner_ = steiner;
}

void SLAP::resetFfMap() {
    ff_entries_.clear();
    amplitudes_.clear();
}

// All checks run before the entry is stored, so a refused configurator leaves the list as it was.
void SLAP::addFfMap(ConfiguratorMap const& cfg_map) {
    check_main_unitary(m_);
    check_configurator_modes(cfg_map, m_);
    check_configurator_order(cfg_map);
    // Only entries already added are checked: this block must not act on modes that an earlier
    // configurator measures.
    check_measured_modes_untouched(ff_entries_, cfg_map.first_configured_mode(),
                                   widest_block(cfg_map));
    check_configurator_unitaries(cfg_map);
    ff_entries_.emplace_back(cfg_map);
    amplitudes_.clear();
}

void SLAP::addFfUnitary(FixedComponent const& component) {
    check_main_unitary(m_);
    check_unitary(component.first);
    check_mode_range(component.second, component.first.cols(), m_);
    check_measured_modes_untouched(ff_entries_, component.second, component.first.cols());
    ff_entries_.emplace_back(component);
    amplitudes_.clear();
}

std::vector<FockState> SLAP::getFockSpace() {
    // Zero photons: the single vacuum state, matching the single amplitude that compute gives.
    if (n_ == 0) return {FockState(m_)};
    const FsArray states(m_, n_, mask_);
    std::vector<FockState> space;
    space.reserve(states.count());
    // Polled for each state, so copying a large space can be cancelled.
    Calls::Poll poll;
    for (auto it = states.begin(); it != states.end(); ++it) {
        poll();
        space.push_back(*it);
    }
    return space;
}

std::vector<std::complex<double>> const& SLAP::getAmplitudes() {
    if (amplitudes_.empty()) compute();
    return amplitudes_;
}

std::vector<double> SLAP::computeProbabilities() {
    // Adds one double per state to the memory check while this call runs. check_kept_fits runs
    // after compute, on the real state count, which a masked walk only knows at its end.
    const Keeping kept(*this, sizeof(double));
    if (amplitudes_.empty()) compute();
    check_kept_fits();
    std::vector<double> probabilities;
    probabilities.reserve(amplitudes_.size());
    Calls::Poll poll;
    for (auto const& a : amplitudes_) {
        poll();
        probabilities.push_back(std::norm(a));
    }
    return probabilities;
}

FockSpaceFunction SLAP::computeProbabilityDistribution() {
    // The Keepings nest: while computeProbabilities runs, each state counts a map entry plus a
    // double.
    const Keeping entries(*this, FockStateMap::bytes(1, n_));
    const std::vector<double> probabilities = computeProbabilities();
    // The vacuum's single amplitude 1 gives probability 1.
    if (n_ == 0) return FockSpaceFunction(FockState(m_), probabilities[0]);
    // The threshold below 0 keeps the states of probability 0.
    return FockSpaceFunction(FsArray(m_, n_, mask_), probabilities, -1.0);
}

void SLAP::check_fits(double states) const {
    // Counts the amplitude vector, what the live Keepings ask per state, and the 2^n coefficients;
    // 10 photons add 1024 complex doubles.
    const double bytes = MemoryLimit::vector_bytes<std::complex<double>>(states) +
                         kept_per_state_ * states +
                         MemoryLimit::vector_bytes<std::complex<double>>(std::ldexp(1.0, n_));
    MemoryLimit::check_fits(bytes, "The {:.3g} output states of {} photons in {} modes", states, n_,
                            m_);
}

// Only the Keepings' share is checked here, since the amplitudes already exist.
void SLAP::check_kept_fits() const {
    const auto states = static_cast<double>(amplitudes_.size());
    MemoryLimit::check_fits(kept_per_state_ * states,
                            "The {:.3g} output states of {} photons in {} modes", states, n_, m_);
}

void SLAP::compute() {
    // Cleared first, so that after any throw below the cache is empty and the next query
    // recomputes.
    amplitudes_.clear();
    // The input's modes are the unitary's columns, the vacuum's too, as for every back-end.
    if (input_state_.m() != m_)
        throw std::runtime_error(fmt::format(
            "Matrix/input state sizes mismatch: {} input modes for a unitary of {} modes",
            input_state_.m(), m_));
    // No photon: the vacuum's amplitude is 1.
    if (n_ == 0) {
        amplitudes_.assign(1, 1.0);
        return;
    }
    // The table of 2^n coefficients must be addressable.
    if (n_ > max_photons)
        throw std::runtime_error(
            fmt::format("SLAP computes up to {} photons, not {}", max_photons, n_));
    try {
        if (mask_) {
            // The masked space may be a small part of the full one: grown as leaves come.
            walk<SLAPWalkerFiltered>();
        } else {
            // Without a mask the space holds C(n+m-1, n) states: 2 photons in 3 modes give C(4,2)
            // = 6.
            const auto size =
                MathUtils::comb(static_cast<unsigned>(n_ + m_ - 1), static_cast<unsigned>(n_));
            // Checked before the cast to size_t, which could truncate a count that is too large.
            if (static_cast<unsigned long long>(size) > amplitudes_.max_size())
                throw std::length_error(fmt::format("{} output states do not fit in memory", size));
            check_fits(static_cast<double>(size));
            Calls::polled_resize(amplitudes_, static_cast<std::size_t>(size));
            // The Steiner walker is used only without feed-forward and for photon counts that
            // isSteinerCompatible accepts; otherwise the naive walker is used.
            if (steiner_ && ff_entries_.empty() && isSteinerCompatible(n_))
                walk<SLAPSteinerWalker>();
            else
                walk<SLAPWalkerNaive>();
        }
    } catch (...) {
        // A partly filled vector would pass as a cached result, so any failure leaves it empty.
        amplitudes_.clear();
        throw;
    }
}

template <typename Walker>
void SLAP::walk() {
    // Up to 4 photons a node's update is a few straight-line terms.
    if (n_ <= unrolled_photons)
        walkTree<Walker, SLAPComputer_unrolled>();
    else
        walkTree<Walker, SLAPComputer>();
}

template <typename Walker, typename Computer>
void SLAP::walkTree() {
    static_assert(SLAPWalker<Walker>);
    // Rows are output modes and columns photons, as repeatColumns lays them out. With
    // configurators, update_unitary is given the walker's state and mode before each node.
    UnitaryProvider provider(repeatColumns(unitary_, input_state_), ff_entries_);
    const bool feed_forward = provider.has_configurators();
    Computer computer(n_);
    // The computer starts from the input's product of factorials.
    computer.start(input_state_.prodnfact());
    Walker walker(m_, n_, mask_);
    // An empty vector here means a masked walk, which grows the vector to each leaf's index
    // instead of presizing it.
    const bool grow = amplitudes_.empty();
    // A node near the root updates up to 2^n coefficients: polled every few hundred nodes.
    Calls::Poll poll(256);
    while (!walker.complete()) {
        poll();
        const int mode = walker.getMode();
        std::vector<int> const& state = walker.getState();
        if (feed_forward) provider.update_unitary(state, mode);
        computer.update(provider.current().row(mode).data(), state[static_cast<std::size_t>(mode)],
                        walker.getDegree());
        if (walker.isOnLeaf()) {
            const std::size_t index = walker.getResultIndex();
            // Growing by index rather than by push keeps each amplitude at its result index even
            // when leaves arrive out of order.
            if (grow && index >= amplitudes_.size()) amplitudes_.resize(index + 1);
            amplitudes_[index] = computer.amplitude();
        }
        walker.computeNextNode();
    }
    // The walker's final size trims both a presized and a grown vector to the real state count;
    // shrink_to_fit then releases the capacity left from growing.
    amplitudes_.resize(walker.getFinalSize());
    if (grow) amplitudes_.shrink_to_fit();
}

}  // namespace Backend
