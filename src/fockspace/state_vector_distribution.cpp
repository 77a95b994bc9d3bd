/*
 * Implements the mixed state: a map from state vectors to finite probabilities, plus `n_max`, a
 * photon-count high-water mark. Constructors, `set` and `add` check mode counts and finiteness
 * before they write. Products reserve the result map, fill it through the kernels of
 * product_kernels.h inside a `Calls::ReleaseOnInterrupt` on that map, and are then rescanned by
 * `checked`. Long loops call a `Calls::Poll` on each step so that they can be interrupted.
 */
#include "fockspace/state_vector_distribution.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "fockspace/fock_space_distribution.h"
#include "fockspace/product_kernels.h"
#include "fockspace/weighted_samples.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/release_worker.h"
#include "runtime/logging.h"
#include "runtime/memory_limit.h"

namespace {

using MathUtils::detail::factor_of;

using MathUtils::detail::pair_reserve;
using MathUtils::detail::reserved_size;
using MathUtils::detail::unpruned_size;

// Throws std::invalid_argument, naming the vector, for a NaN or an infinite probability.
void check_finite(const StateVector& sv, double p) {
    if (!std::isfinite(p))
        throw std::invalid_argument(
            fmt::format("Probabilities must be finite, got {} for {}", p, sv));
}

// Products of finite probabilities may still overflow.
StateVectorDistribution checked(StateVectorDistribution d) {
    // Takes the distribution by value so that a product's result is moved in and back out. Finite
    // factors can still give an infinite product: 1e200 * 1e200 is inf.
    Calls::Poll poll;
    for (const auto& [sv, p] : d) {
        poll();
        check_finite(sv, p);
    }
    return d;
}

// Combines every key of d with sv: `sv_first` chooses sv * key over key * sv. The result's n_max
// is d's plus sv's largest photon count. An empty d gives an empty result whose n_max is 0.
StateVectorDistribution with_state_vector(const StateVectorDistribution& d, const StateVector& sv,
                                          bool sv_first) {
    StateVectorDistribution result;
    if (d.empty()) return result;
    result.n_max() = d.n_max() + largest_photon_count(sv);
    // Reserves one slot per entry of d, since each key of d gives one product key.
    result.map().reserve(d.size());
    {
        const Calls::ReleaseOnInterrupt release(result.map());
        // Each entry's product is polled on its own only once it is large: counted here, many
        // small ones add up to a long walk.
        Calls::Poll poll;
        for (const auto& [key, p] : d) {
            // Polls by the work of the vector product, the number of component pairs: a key of 3
            // components times an sv of 4 counts as 12.
            poll(key.size() * sv.size());
            result.map()[sv_first ? sv * key : key * sv] = p;
        }
    }
    return result;
}

// The list holds distributions or reference_wrappers, and `factor_of` unwraps both. A single
// factor is returned as a copy.
template <typename List>
StateVectorDistribution list_tensor_product(const List& list, double t) {
    if (list.empty()) return {};
    if (list.size() == 1) return factor_of(list.front());
    StateVectorDistribution result;
    for (const auto& factor : list) {
        // An empty factor empties the product. Returning here also keeps the kernel's rule that
        // every factor after the first is non-empty.
        if (factor_of(factor).empty()) return {};
        result.n_max() += factor_of(factor).n_max();
    }
    // Without a positive threshold nothing is pruned: the whole product is reserved, so that no
    // rehash of millions of entries, which Ctrl-C cannot stop, happens as it fills.
    result.map().reserve(t > 0 ? reserved_size(list) : unpruned_size(list));
    {
        const Calls::ReleaseOnInterrupt release(result.map());
        // Starts from an empty key with value 1.0. Distributions prune by signed partial product,
        // so negative branches fall below any positive t.
        MathUtils::inner_tensor_product(list, result.map(), StateVector(), 1.0, t);
    }
    return checked(std::move(result));
}

}  // namespace

// The other constructors delegate here, so every map starts with this maximum load factor.
StateVectorDistribution::StateVectorDistribution() {
    map_.max_load_factor(1.0);
}

StateVectorDistribution::StateVectorDistribution(StateVector sv) : StateVectorDistribution() {
    n_max_ = largest_photon_count(sv);
    map_.emplace(std::move(sv), 1.0);
}

// The map is owned by value, so it is guarded while it is checked. Every key must have the first
// key's mode count and a finite value. The map is moved in only once every check has passed.
StateVectorDistribution::StateVectorDistribution(map_t map) : StateVectorDistribution() {
    int n_max = 0;
    const Calls::ReleaseOnInterrupt release(map);
    if (!map.empty()) {
        const int m = map.begin()->first.modeCount();
        Calls::Poll poll;
        for (const auto& entry : map) {
            poll();
            if (entry.first.modeCount() != m)
                throw std::invalid_argument("Number of modes is not consistent");
            check_finite(entry.first, entry.second);
            n_max = std::max(n_max, largest_photon_count(entry.first));
        }
    }
    map_ = std::move(map);
    n_max_ = n_max;
}

StateVectorDistribution::StateVectorDistribution(
    const std::unordered_map<BasicState, double>& states)
    : StateVectorDistribution() {
    // Reserves at least one slot, even for an empty input.
    map_.reserve(std::max<std::size_t>(states.size(), 1));
    const Calls::ReleaseOnInterrupt release(map_);
    Calls::Poll poll;
    for (const auto& [state, p] : states) {
        // `set` checks each state's mode count against whatever is already stored, so the first
        // state inserted fixes the mode count.
        poll();
        set(StateVector(state), p);
    }
}

StateVectorDistribution::StateVectorDistribution(const FockSpaceDistribution& d)
    : StateVectorDistribution() {
    map_.reserve(d.size());
    const Calls::ReleaseOnInterrupt release(map_);
    Calls::Poll poll;
    for (const auto& [fs, p] : d) {
        poll();
        // Each perfect state becomes a one-component vector. Its photon count n() feeds n_max.
        StateVector sv{BasicState(fs)};
        check_finite(sv, p);
        n_max_ = std::max(n_max_, fs.n());
        map_[std::move(sv)] = p;
    }
}

// The map is copied through `Calls::polled_copy` rather than the map's copy constructor, so a long
// copy is polled.
StateVectorDistribution::StateVectorDistribution(const StateVectorDistribution& other)
    : map_(Calls::polled_copy(other.map_)), n_max_(other.n_max_) {}

int largest_photon_count(const StateVector& sv) {
    int largest = 0;
    for (int n : sv.n()) largest = std::max(largest, n);
    return largest;
}

// An empty distribution accepts any m.
void StateVectorDistribution::check_m(int m) const {
    if (!map_.empty() && map_.begin()->first.modeCount() != m)
        throw std::invalid_argument("Number of modes is not consistent");
}

double StateVectorDistribution::get(const StateVector& sv) const {
    return find(sv).value_or(0.0);
}

std::optional<double> StateVectorDistribution::find(const StateVector& sv) const {
    const auto it = map_.find(sv);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void StateVectorDistribution::set(const StateVector& sv, double p) {
    check_m(sv.modeCount());
    check_finite(sv, p);
    n_max_ = std::max(n_max_, largest_photon_count(sv));
    map_[sv] = p;
}

// The finiteness of the sum is checked before writing, so a failure changes nothing. A p of 1e-16
// or less, negatives included, leaves the map unchanged but still raises n_max: add(sv, 1e-17)
// only moves the high-water mark.
void StateVectorDistribution::add(const StateVector& sv, double p) {
    check_m(sv.modeCount());
    check_finite(sv, p);
    const bool kept = p > 1e-16;
    if (kept) check_finite(sv, get(sv) + p);
    n_max_ = std::max(n_max_, largest_photon_count(sv));
    if (kept) map_[sv] += p;
}

// With equal sizes and unique keys, finding every entry of this map in the other with an equal
// value proves the maps equal.
bool StateVectorDistribution::operator==(const StateVectorDistribution& other) const {
    if (map_.size() != other.map_.size()) return false;
    Calls::Poll poll;
    for (const auto& [sv, p] : map_) {
        poll();
        const auto it = other.map_.find(sv);
        if (it == other.map_.end() || !(it->second == p)) return false;
    }
    return true;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVector& sv) {
    *this = *this * sv;
    return *this;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVectorDistribution& other) {
    *this = tensor_product(*this, other, 0.0);
    return *this;
}

std::vector<StateVector> StateVectorDistribution::sample(std::size_t count, bool non_null,
                                                         double held_per_sample) const {
    if (map_.empty()) throw std::runtime_error("Unable to sample from empty distribution");
    // With `non_null`, the skipped entry is the one-component vector of the empty perfect state,
    // at the first key's mode count.
    const auto skipped =
        non_null ? map_.find(StateVector(FockState(map_.begin()->first.modeCount()))) : map_.end();
    std::vector<StateVector> states;
    std::vector<double> weights;
    states.reserve(map_.size());
    weights.reserve(map_.size());
    // Weights that define no draw make the draw throw: they weigh nothing here.
    double total = 0.0, heap = 0.0;
    const Calls::ReleaseOnInterrupt release(states);
    Calls::Poll poll;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
        poll();
        if (it == skipped) continue;
        states.push_back(it->first);
        weights.push_back(it->second);
        // Negative and infinite weights still go into the draw list but are left out of the heap
        // estimate. For probabilities 0.75 and 0.25 with heaps of 0 and 64 bytes, the mean is 16
        // bytes per sample.
        if (it->second > 0.0 && !std::isinf(it->second)) {
            total += it->second;
            heap += it->second * it->first.heap_bytes();
        }
    }
    // This is reached when the only entry was the skipped one.
    if (states.empty()) throw std::runtime_error("Unable to sample from empty distribution");
    const double mean = total > 0.0 && std::isfinite(total) ? heap / total : 0.0;
    MemoryLimit::check_fits(
        MemoryLimit::vector_bytes<StateVector>(static_cast<double>(count), mean + held_per_sample),
        "{} samples", count);
    return MathUtils::samples(count, states, weights);
}

// Divides by the sum of absolute values, so negative entries stay negative and the magnitudes sum
// to 1.
void StateVectorDistribution::normalize() {
    double sum = 0.0;
    Calls::Poll poll;
    for (const auto& entry : map_) {
        poll();
        sum += std::abs(entry.second);
    }
    if (sum == 0.0) {
        Logging::log(Logging::user, spdlog::level::warn,
                     "Unable to normalize an object with only null components");
        return;
    }
    // For two entries of 1e308 the sum is inf. Dividing by the maximum gives 1 and 1, a sum of 2,
    // and finally 0.5 each.
    if (std::isinf(sum)) {
        // Finite probabilities whose sum overflows: bring them to at most 1 first.
        double max = 0.0;
        for (const auto& entry : map_) {
            poll();
            max = std::max(max, std::abs(entry.second));
        }
        sum = 0.0;
        for (auto& entry : map_) {
            poll();
            entry.second /= max;
            sum += std::abs(entry.second);
        }
    }
    for (auto& entry : map_) {
        poll();
        entry.second /= sum;
    }
}

StateVectorDistribution StateVectorDistribution::pow(std::size_t k) const {
    std::optional<int> m;
    // An empty distribution has no mode count. `tensor_power` then does not throw past 256 factors
    // and splits the power in halves instead.
    if (!map_.empty()) m = map_.begin()->first.modeCount();
    return MathUtils::tensor_power(*this, k, m,
                                   [](auto const& list) { return tensor_product(list, 0.0); });
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& sv) {
    return with_state_vector(d, sv, false);
}

StateVectorDistribution operator*(const StateVector& sv, const StateVectorDistribution& d) {
    return with_state_vector(d, sv, true);
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const BasicState& state) {
    return with_state_vector(d, StateVector(state), false);
}

StateVectorDistribution operator*(const BasicState& state, const StateVectorDistribution& d) {
    return with_state_vector(d, StateVector(state), true);
}

StateVectorDistribution tensor_product(const StateVectorDistribution& a,
                                       const StateVectorDistribution& b, double t) {
    StateVectorDistribution result;
    // An empty a returns at once. An empty b fills nothing but still leaves n_max as a's plus b's.
    if (a.empty()) return result;
    result.n_max() = a.n_max() + b.n_max();
    // The reservation is at least 1 slot, even when a pruned guess comes out at zero.
    result.map().reserve(std::max<std::size_t>(pair_reserve(a, b, t), 1));
    {
        const Calls::ReleaseOnInterrupt release(result.map());
        MathUtils::detail::inner_tensor_product<MathUtils::detail::TensorProd>(a, b, result.map(),
                                                                               t);
    }
    return checked(std::move(result));
}

StateVectorDistribution operator*(const StateVectorDistribution& a,
                                  const StateVectorDistribution& b) {
    return tensor_product(a, b, 0.0);
}

StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& list, double t) {
    return list_tensor_product(list, t);
}

StateVectorDistribution tensor_product(
    const std::vector<std::reference_wrapper<const StateVectorDistribution>>& list, double t) {
    return list_tensor_product(list, t);
}

// A member of StateVector, defined here because it builds a distribution.
StateVectorDistribution StateVector::split_by_photon_and_tag_count() const {
    // Groups components by photon count: a FockState gives the key [n], a noisy state gives its
    // per-tag counts. std::map orders the groups by key. Each group's vector is the sum of its
    // components, and its probability is the sum of their squared moduli.
    std::map<std::vector<int>, std::pair<StateVector, double>> groups;
    std::vector<int> key;
    for (const auto& [state, a] : components_) {
        if (const auto* fs = std::get_if<FockState>(&state)) {
            key.assign(1, fs->n());
        } else if (const auto* noisy = std::get_if<NoisyFockState>(&state)) {
            // The photon count of each tag's batch, for every tag up to the largest present.
            const unsigned char* tags = noisy->tags();
            const int n = noisy->n();
            key.clear();
            for (int i = 0; i < n; ++i) {
                // Grows the key with zeros up to the tag's index: tags {0, 2, 2} give [1, 0, 2].
                if (tags[i] >= key.size()) key.resize(tags[i] + 1u, 0);
                ++key[tags[i]];
            }
        } else {
            throw std::invalid_argument("Annotated FockState can't be split");
        }
        auto& group = groups[key];
        group.first += state * a;
        group.second += squared_modulus(a);
    }

    StateVectorDistribution distribution;
    for (auto& [k, group] : groups) {
        // Each group's vector is normalised. Its weight stays the unnormalised sum of squared
        // moduli.
        group.first.normalize();
        distribution.map()[std::move(group.first)] = group.second;
    }
    return distribution;
}

double StateVectorDistribution::bytes(double count, int photons, bool tagged, bool reserved) {
    // A state's heap is the FockState block plus, for tagged states, one further heap block for
    // the tags.
    const double state_heap =
        FockState::heap_bytes(photons) + (tagged ? MemoryLimit::heap_block_bytes(photons) : 0.0);
    // The bucket arrays of a table of one entry, as it grew to it or reserved it.
    static const auto buckets = [](bool reserve) {
        // Measures the bucket array of a one-entry table on this platform. Being static, each
        // variant is measured only once.
        StateVector::map_t one;
        if (reserve) one.reserve(1);
        one.emplace(FockState(), 0.0);
        return MemoryLimit::heap_block_bytes(static_cast<double>(one.bucket_count()) *
                                             sizeof(void*));
    };
    static const double grown = buckets(false), reserved_one = buckets(true);
    // Each entry's heap is that of a one-entry vector table, with its states' heap and its bucket
    // array. The outer table of `count` entries is then sized with that per-entry heap.
    const double vector_heap = MemoryLimit::hash_map_bytes<StateVector::map_t::value_type>(1) -
                               sizeof(void*) + state_heap + (reserved ? reserved_one : grown);
    return MemoryLimit::hash_map_bytes<map_t::value_type>(count, vector_heap);
}
