/*
 * Computes every output amplitude of a unitary on one Fock input, layer by layer, adding one input
 * photon per step. SLOS::compilation builds the state arrays of 0 to n photons and the links
 * between consecutive ones. SLOS::compile then runs a chain of SLOSPathComputer nodes, one per
 * photon count: each fills its layer from the previous one through the link of its level, and the
 * last stores the output layer in amplitude_cache_ under the input state. A new unitary or input
 * clears all of this, and a mask clears it only when it differs. Probabilities and single
 * amplitudes are read back from that cache, so compile must run before them.
 */
#include "backends/slos.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "fockspace/fock_state_map.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"

namespace Backend {

// A node of level k holds the amplitudes of the k-photon layer. A node with no input, or whose
// remaining counts are all zero, is complete and ends the chain.
SLOSPathComputer::SLOSPathComputer(
    int level, std::optional<FockState> const& input, std::vector<unsigned long> const& layer_sizes,
    unsigned int m, std::optional<std::vector<int>> const& remaining_counts,
    std::unordered_map<FockState, std::vector<std::complex<double>>>& cache)
    : level_(level),
      layer_sizes_(&layer_sizes),
      m_(m),
      input_state_(input),
      amplitude_cache_(&cache) {
    // The other layers are sized as they are computed, polled: the last one alone can take
    // hundreds of megabytes.
    if (level == 0) amplitudes_.assign(layer_sizes.at(0), std::complex<double>(1.0));
    // remaining_counts, when given, are the photons still to add; the root, given none, takes them
    // all from the input.
    std::optional<std::vector<int>> counts = remaining_counts;
    if (!counts && input) counts = input->to_vect();
    if (!counts || std::all_of(counts->begin(), counts->end(), [](int c) { return c == 0; })) {
        complete_ = true;
        return;
    }
    remaining_counts_ = std::move(counts);
    child_input_ = input;
    decompose();
}

// Takes one photon from the mode with the most left, the first such mode on a tie, and makes the
// single child that adds it. Example: counts (1,3,0) give modes 1, 1, 0, 1 down the chain, ending
// at (0,0,0).
void SLOSPathComputer::decompose() {
    if (!remaining_counts_) return;
    std::vector<int> counts = *remaining_counts_;
    const auto largest = std::max_element(counts.begin(), counts.end());
    const auto mode = static_cast<unsigned int>(largest - counts.begin());
    --*largest;
    auto child = std::make_unique<SLOSPathComputer>(level_ + 1, child_input_, *layer_sizes_, m_,
                                                    std::move(counts), *amplitude_cache_);
    children_.try_emplace(mode, std::move(child));
}

void SLOSPathComputer::compute(Matrix const& unitary, std::vector<FsMap> const& links,
                               std::optional<std::vector<std::complex<double>>> const& previous,
                               std::optional<unsigned int> mode) {
    if (previous) {
        // The link of level k - 1 writes layer k's amplitudes from layer k - 1's and the mode of
        // the photon this node adds, into a buffer sized to layer k first.
        Calls::polled_resize(amplitudes_, layer_sizes_->at(static_cast<std::size_t>(level_)));
        links.at(static_cast<std::size_t>(level_ - 1))
            .compute_slos_layer(unitary.data(), static_cast<int>(m_), mode.value(),
                                amplitudes_.data(), amplitudes_.size(), previous->data(),
                                previous->size());
    }
    // The chain has at most one child and a complete node none, so each layer's values can be
    // handed on rather than copied.
    if (complete_) {
        // try_emplace leaves an entry already cached for this input as it was.
        amplitude_cache_->try_emplace(*input_state_, std::move(amplitudes_));
        return;
    }
    for (auto& [child_mode, child] : children_) {
        const std::optional<std::vector<std::complex<double>>> values(std::move(amplitudes_));
        child->compute(unitary, links, values, child_mode);
    }
}

// layer_sizes_ starts as the single size 1: level 0 is the vacuum, one state.
SLOS::SLOS() : layer_sizes_{1} {}

SLOS::SLOS(std::vector<std::complex<double>> const& unitary, unsigned int m)
    : layer_sizes_{1}, m_(m) {
    // Values that do not fill m x m are kept as one row, which the size check refuses.
    const bool fits = unitary.size() == static_cast<std::size_t>(m) * m;
    const auto size = static_cast<Eigen::Index>(unitary.size());
    unitary_ = Eigen::Map<const Matrix>(unitary.data(), fits ? m : 1, fits ? m : size);
}

// Copies the unitary, input, mode count and mask but no compiled layer, link or cached amplitude,
// so a clone compiles and computes again on first use.
SLOS::SLOS(SLOS const& other)
    : unitary_(other.unitary_),
      input_state_(other.input_state_),
      layer_sizes_{1},
      m_(other.m_),
      mask_(other.mask_) {}

std::shared_ptr<IProbBackend> SLOS::clone() const {
    return std::make_shared<SLOS>(*this);
}

// Back to the uncompiled state, with only the one-state vacuum level sized.
void SLOS::reset() {
    layers_.clear();
    layer_links_.clear();
    link_arrays_.clear();
    amplitude_cache_.clear();
    layer_sizes_.assign(1, 1);
}

// Only finiteness is checked here; the shape is checked against the input by check_sizes when
// compiling.
void SLOS::setUnitary(Matrix u) {
    check_finite(u);
    m_ = static_cast<unsigned int>(u.cols());
    unitary_ = std::move(u);
    reset();
}

// Any input, even an equal one, drops the compiled layers and the cached amplitudes.
void SLOS::setInputState(FockState const& state) {
    input_state_ = state;
    reset();
}

void SLOS::setMask(std::optional<FsMask> new_mask) {
    if (new_mask != mask_) reset();
    mask_ = std::move(new_mask);
}

void SLOS::check_sizes() const {
    // The layer step reads U(j, k) for every output mode j and input mode k holding a photon; the
    // input's modes are the unitary's, the vacuum's too, as for every back-end.
    const auto modes = static_cast<Eigen::Index>(m_);
    const bool square = unitary_.rows() == modes && unitary_.cols() == modes;
    if (!square || static_cast<unsigned>(input_state_.m()) != m_)
        throw std::runtime_error("Matrix/input state sizes mismatch");
}

void SLOS::check_fits(std::vector<FsArray const*> const& arrays) const {
    // The arrays count their states when made: the codes, the links between consecutive layers
    // and the amplitudes of the output layer are weighed before any of them is built.
    double bytes = 0;
    // Layer k holds k photons, hence the k passed with its count; the link from layer k to k - 1
    // is built here with false, unlike the kept links built with true, only to read its size.
    for (std::size_t k = 1; k < arrays.size(); ++k) {
        bytes +=
            FsArray::buffer_bytes(static_cast<double>(arrays[k]->count()), static_cast<int>(k));
        bytes += static_cast<double>(FsMap(*arrays[k], *arrays[k - 1], false).size());
    }
    const auto output = static_cast<double>(arrays.back()->count());
    bytes += MemoryLimit::vector_bytes<std::complex<double>>(output);
    // arrays.size() - 1 is the photon count n.
    check_output_fits(output, bytes, arrays.size() - 1);
}

void SLOS::check_output_fits(double output, double bytes, std::size_t photons) const {
    // kept_per_state_ adds, for each output state, what is held beyond these bytes.
    MemoryLimit::check_fits(bytes + kept_per_state_ * output,
                            "The {:.3g} output states of {} photons in {} modes", output, photons,
                            m_);
}

void SLOS::compilation() {
    const int n = input_state_.n();
    // Layers already present are for this photon count and, since every change of unitary, input
    // or differing mask resets, for the current unitary and mask too.
    if (layers_.contains(n)) return;
    const int modes = static_cast<int>(m_);
    try {
        if (n == 0) {
            const FsArray& vacuum = layers_.try_emplace(0, modes, 0, mask_).first->second;
            // A mask that rejects the vacuum leaves an empty output space.
            layer_sizes_.assign(1, vacuum.count());
            return;
        }
        // Level 0 is the unmasked vacuum and levels 1 to n - 1 live only in link_arrays_; the
        // n-photon layer alone goes into layers_, where output_layer and probampli_be find it.
        link_arrays_.push_back(std::make_unique<FsArray>(modes, 0, std::nullopt));
        std::vector<FsArray const*> arrays{link_arrays_.back().get()};
        for (int k = 1; k <= n; ++k) {
            if (k < n) {
                link_arrays_.push_back(std::make_unique<FsArray>(modes, k, mask_));
                arrays.push_back(link_arrays_.back().get());
            } else {
                arrays.push_back(&layers_.try_emplace(n, modes, n, mask_).first->second);
            }
            layer_sizes_.push_back(arrays.back()->count());
        }
        // Weighed once every array has counted its states and before any kept link is built.
        check_fits(arrays);
        layer_links_.reserve(static_cast<std::size_t>(n));
        for (std::size_t k = 1; k < arrays.size(); ++k)
            layer_links_.emplace_back(*arrays[k], *arrays[k - 1], true);
    } catch (...) {
        // A later compilation must not chain onto the links of this one.
        reset();
        throw;
    }
}

bool SLOS::compile() {
    check_sizes();
    compilation();
    const auto output = static_cast<double>(output_layer().count());
    const auto photons = static_cast<std::size_t>(input_state_.n());
    // An input already computed needs only the space its queries keep; compile returns false then,
    // and true after computing.
    if (amplitude_cache_.contains(input_state_)) {
        check_output_fits(output, 0.0, photons);
        return false;
    }
    // Layers compiled for an earlier input were weighed without this input's amplitudes.
    check_output_fits(output, MemoryLimit::vector_bytes<std::complex<double>>(output), photons);
    // A root with no remaining counts takes them from input_state_.
    SLOSPathComputer root(0, input_state_, layer_sizes_, m_, std::nullopt, amplitude_cache_);
    root.compute(unitary_, layer_links_, std::nullopt, std::nullopt);
    return true;
}

std::vector<FockState> SLOS::getFockSpace() {
    compilation();
    FsArray const& layer = output_layer();
    std::vector<FockState> states;
    states.reserve(layer.count());
    const Calls::ReleaseOnInterrupt release(states);
    Calls::Poll poll;
    for (auto it = layer.begin(); it != layer.end(); ++it) {
        poll();
        states.push_back(*it);
    }
    return states;
}

std::vector<std::complex<double>> const& SLOS::getAmplitudes() {
    compile();
    return amplitude_cache_.at(input_state_);
}

std::vector<double> SLOS::computeProbabilities() {
    // The amplitudes' copy below is gone before a caller makes anything of the probabilities.
    const Keeping kept(
        *this, sizeof(double) + std::max(0.0, sizeof(std::complex<double>) - kept_per_state_));
    compile();
    std::vector<std::complex<double>> values =
        Calls::polled_copy(amplitude_cache_.at(input_state_));
    output_layer().norm_coefs(values.data());
    // Example: input |2,1> has prodnfact 2, so each squared amplitude is halved.
    const double input_factor = input_state_.prodnfact();
    std::vector<double> probabilities;
    Calls::polled_resize(probabilities, values.size());
    constexpr std::size_t block = std::size_t{1} << 16;
    Calls::Poll poll(1);
    // One poll per 65536 values.
    for (std::size_t start = 0; start < values.size(); start += block) {
        poll();
        const std::size_t end = std::min(values.size(), start + block);
        for (std::size_t i = start; i < end; ++i)
            probabilities[i] = std::norm(values[i]) / input_factor;
    }
    return probabilities;
}

FockSpaceFunction SLOS::computeProbabilityDistribution() {
    const Keeping entries(*this, FockStateMap::bytes(1, input_state_.n()));
    std::vector<double> probabilities = computeProbabilities();
    return FockSpaceFunction(output_layer(), probabilities, -1.0);
}

std::complex<double> SLOS::probampli_be(FockState const& input, FockState const& output,
                                        std::optional<unsigned long long> index, bool normalize) {
    if (output.n() != input.n()) return 0.0;
    // Without an index the output is looked up in the compiled layer of its photon count; both at
    // calls throw when that layer or this input's amplitudes were never built.
    const unsigned long long i = index ? *index : layers_.at(output.n()).find_idx(output);
    std::complex<double> value = amplitude_cache_.at(input).at(i);
    // Example: input |1,1> and output |2,0> scale by sqrt(2 / 1).
    if (normalize) value *= std::sqrt(output.prodnfact() / input.prodnfact());
    return value;
}

double SLOS::prob_be(FockState const& input, FockState const& output,
                     std::optional<unsigned long long> index) {
    // The same factorial ratio as normalize, squared: |1,1> to |2,0> doubles the squared
    // amplitude.
    return std::norm(probampli_be(input, output, index, false)) * output.prodnfact() /
           input.prodnfact();
}

void allProbabilitiesNormalizeOutput(Eigen::Ref<Eigen::VectorXd> c, FsArray const& fsa) {
    const auto size = static_cast<unsigned long long>(c.size());
    // Only the first c.size() states of the layer, in its order, are scaled; a vector longer than
    // the layer is refused unchanged.
    if (size > fsa.count()) throw std::out_of_range("index too large");
    // Every factor first, so that an overflow leaves the vector as it was.
    std::vector<double> factors;
    factors.reserve(size);
    for (auto it = fsa.begin(); factors.size() < size; ++it) factors.push_back((*it).prodnfact());
    for (Eigen::Index i = 0; i < c.size(); ++i) c[i] *= factors[static_cast<std::size_t>(i)];
}

}  // namespace Backend
