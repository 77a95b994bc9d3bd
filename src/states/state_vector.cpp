#include "states/state_vector.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/polled_reads.h"
#include "runtime/calls/release_worker.h"
#include "runtime/calls/undoable_rewrite.h"
#include "runtime/hash.h"
#include "runtime/logging.h"
#include "runtime/memory_limit.h"
#include "runtime/rng.h"

namespace {

const FockState& perfect_part(const BasicState& state) {
    if (const auto* fs = std::get_if<FockState>(&state)) return *fs;
    if (const auto* noisy = std::get_if<NoisyFockState>(&state)) return noisy->state();
    return std::get<AnnotatedFockState>(state).state();
}

// Two 32-bit outputs, x1 first, as std::generate_canonical<double, 53> combines them on a 32-bit
// engine; written out so that seeded draws do not depend on the standard library's version.
double draw_canonical() {
    const double x1 = RNG::rng();
    const double x2 = RNG::rng();
    const double u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    return u >= 1 ? std::nextafter(1.0, 0.0) : u;
}

[[noreturn]] void throw_nothing_to_sample() {
    throw std::runtime_error("Cannot sample a StateVector without any non-null component");
}

// Plain states of up to 64 photons copy in about 0.1 µs each (a node and at most one code block):
// this many take a few tens of milliseconds in the copy constructor's one step. Noise tags and
// annotation tables cost up to twenty times as much.
constexpr std::size_t plain_copied_at_once_below = std::size_t{1} << 18;

// The size below which components are copied in one step, judged on the first component of 64
// buckets spread over the table (microseconds): any probe richer than a plain state of up to 64
// photons keeps the polled copy from Calls::polled_from.
std::size_t copied_at_once_below(const StateVector::map_t& map) {
    if (map.size() < Calls::polled_from) return Calls::polled_from;
    constexpr std::size_t probes = 64;
    const std::size_t stride = std::max<std::size_t>(map.bucket_count() / probes, 1);
    for (std::size_t b = 0; b < map.bucket_count(); b += stride) {
        const auto first = map.begin(b);
        if (first == map.end(b)) continue;
        const auto* plain = std::get_if<FockState>(&first->first);
        if (plain == nullptr || plain->n() > 64) return Calls::polled_from;
    }
    return plain_copied_at_once_below;
}

}  // namespace

StateVector::StateVector(BasicState state) {
    m_ = std::visit([](const auto& s) { return s.m(); }, state);
    components_.emplace(std::move(state), amplitude_t(1, 0));
}

StateVector::StateVector(const StateVector& other)
    : components_(Calls::polled_copy(other.components_, copied_at_once_below(other.components_))),
      m_(other.m_),
      normalized_(other.normalized_),
      tolerance_(other.tolerance_) {}

StateVector& StateVector::operator=(const StateVector& other) {
    if (this != &other) {
        StateVector copy(other);
        Calls::replace(components_, std::move(copy.components_));
        m_ = copy.m_;
        normalized_ = copy.normalized_;
        tolerance_ = copy.tolerance_;
    }
    return *this;
}

std::size_t StateVector::hash() const {
    // A sum of mixed key hashes does not depend on the map's order; the significance test is the
    // one equality uses, so vectors equal up to a positive factor hash equal.
    std::uint64_t keys = 0;
    Calls::Poll poll;
    for (const auto& [state, a] : components_)
        if (poll(), squared_modulus(a) >= tolerance_)
            keys += Utils::hash_mix(std::hash<BasicState>{}(state));
    const std::uint64_t seed =
        Utils::hash_combine(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(m_)));
    return Utils::hash_combine(seed, keys);
}

std::unordered_set<int> StateVector::n() const {
    std::unordered_set<int> counts;
    Calls::Poll poll;
    for (const auto& [state, a] : components_) {
        poll();
        counts.insert(perfect_part(state).n());
    }
    return counts;
}

const BasicState& StateVector::componentAt(std::size_t i) const {
    if (i >= components_.size())
        throw std::runtime_error(
            fmt::format("Out of bounds component (pos={}, size={})", i, components_.size()));
    Calls::Poll poll;
    auto it = components_.begin();
    for (std::size_t k = 0; k < i; ++k, ++it) poll();
    return it->first;
}

bool StateVector::operator==(const StateVector& other) const {
    if (m_ != other.m_) return false;
    if (normalized_ && other.normalized_)
        return Calls::polled_map_equal(components_, other.components_);

    struct Significant {
        std::size_t count = 0;
        double scale = 1;
    };
    const auto significant = [](const StateVector& sv) {
        Significant result;
        double sum = 0;
        Calls::Poll poll;
        for (const auto& [state, a] : sv.components_) {
            poll();
            const double q = squared_modulus(a);
            if (q >= sv.tolerance_) ++result.count, sum += q;
        }
        if (sum != 0) result.scale = 1 / std::sqrt(sum);
        return result;
    };
    const Significant sa = significant(*this), sb = significant(other);
    if (sa.count != sb.count) return false;
    Calls::Poll poll;
    for (const auto& [state, x] : components_) {
        poll();
        if (squared_modulus(x) < tolerance_) continue;
        const auto it = other.components_.find(state);
        if (it == other.components_.end()) return false;
        const amplitude_t& y = it->second;
        if (squared_modulus(y) < other.tolerance_) return false;
        if (y.real() * sb.scale != x.real() * sa.scale ||
            y.imag() * sb.scale != x.imag() * sa.scale)
            return false;
    }
    return true;
}

StateVector& StateVector::operator+=(const StateVector& other) {
    if (m_ == 0)
        m_ = other.m_;
    else if (m_ != other.m_)
        throw std::runtime_error("The mode count in both StateVectors is different");
    Calls::Poll poll;
    for (const auto& [state, y] : other.components_) {
        poll();
        add_term(state, y);
    }
    normalized_ = false;
    return *this;
}

StateVector& StateVector::add(BasicState state, amplitude_t a) {
    const int m = std::visit([](const auto& s) { return s.m(); }, state);
    if (m_ == 0)
        m_ = m;
    else if (m_ != m)
        throw std::runtime_error("The mode count in both StateVectors is different");
    add_term(std::move(state), a);
    normalized_ = false;
    return *this;
}

StateVector& StateVector::operator-=(const StateVector& other) {
    StateVector negated(other);
    negated.scale(amplitude_t(-1, 0));
    return *this += negated;
}

StateVector& StateVector::operator*=(const StateVector& other) {
    if (components_.empty()) {
        if (&other != this) *this = other;
        return *this;
    }
    map_t product;
    product.reserve(components_.size() * other.components_.size());
    // A pair costs in proportion to its photons (an annotated pair of a hundred photons takes
    // tens of microseconds): rows are counted by pairs and photons, not pairs alone.
    int other_photons = 0;
    for (const auto& [s2, a2] : other.components_)
        other_photons = std::max(other_photons, perfect_part(s2).n());
    {
        const Calls::ReleaseOnInterrupt release(product);
        Calls::Poll poll;
        for (const auto& [s1, a1] : components_) {
            poll(other.components_.size() *
                 static_cast<std::size_t>(1 + perfect_part(s1).n() + other_photons));
            for (const auto& [s2, a2] : other.components_) {
                // Keys of mixed kinds can coincide once promoted: their amplitudes add up.
                const auto [it, inserted] = product.try_emplace(s1 * s2, a1 * a2);
                if (!inserted) it->second += a1 * a2;
            }
        }
    }
    m_ += other.m_;
    normalized_ = normalized_ && other.normalized_;
    components_ = std::move(product);
    return *this;
}

void StateVector::scale(amplitude_t z, Calls::Midway midway) {
    if (z == amplitude_t(1, 0)) return;
    Calls::rewrite_values(
        components_, [z](amplitude_t a) { return a * z; }, midway);
    normalized_ = false;
}

void StateVector::scale(double x) {
    if (x == 1) return;
    Calls::rewrite_values(components_,
                          [x](amplitude_t a) { return amplitude_t(a.real() * x, a.imag() * x); });
    normalized_ = false;
}

template <typename Scale>
StateVector StateVector::scaled_by(Scale const& scale) const {
    StateVector result(*this);
    // A copy that an interrupted call drops needs no saved values to undo the walk.
    const Calls::ReleaseOnInterrupt release(result.components_);
    Calls::rewrite_values(result.components_, scale, Calls::Midway::left);
    result.normalized_ = false;
    return result;
}

StateVector StateVector::scaled(amplitude_t z) const {
    if (z == amplitude_t(1, 0)) return *this;
    return scaled_by([z](amplitude_t a) { return a * z; });
}

StateVector StateVector::scaled(double x) const {
    if (x == 1) return *this;
    return scaled_by([x](amplitude_t a) { return amplitude_t(a.real() * x, a.imag() * x); });
}

StateVector StateVector::pow(std::size_t n) const {
    const auto k = static_cast<std::uint32_t>(n);
    if (k == 0) throw std::invalid_argument("Power must be at least 1");
    StateVector result(*this);
    StateVector base(*this);
    for (std::uint32_t e = k - 1; e != 0;) {
        if (e & 1) result *= base;
        e >>= 1;
        // The square after the last bit would never be used.
        if (e != 0) base *= base;
    }
    return result;
}

StateVector StateVector::merge(const StateVector& other) const {
    if (m_ != other.m_)
        throw std::invalid_argument(
            "State vectors with different numbers of modes can't be merged");
    return MathUtils::detail::inner_tensor_product<MathUtils::detail::Merge>(*this, other);
}

StateVector merge(const StateVector& a, const StateVector& b, double threshold) {
    return MathUtils::detail::inner_tensor_product<MathUtils::detail::Merge>(a, b, threshold);
}

void StateVector::_eraseNullAmplitudeComponents() {
    std::erase_if(components_, [this](const auto& component) {
        return squared_modulus(component.second) < tolerance_;
    });
}

void StateVector::normalize() {
    if (normalized_) return;
    double sum = 0;
    Calls::Poll poll;
    for (const auto& [state, a] : components_) {
        poll();
        sum += squared_modulus(a);
    }
    const double norm = std::sqrt(sum);
    if (components_.empty() || norm == 0) {
        Logging::log(Logging::user, spdlog::level::warn,
                     "Unable to normalize an object with only null components");
        // Every component is null: all of them go, on the release worker when they are many.
        Calls::release_if_large(components_);
        components_.clear();
        normalized_ = true;
        return;
    }
    bool nulls = false;
    Calls::rewrite_values(components_, [norm, &nulls, this](amplitude_t a) {
        const amplitude_t b(a.real() / norm, a.imag() / norm);
        nulls = nulls || squared_modulus(b) < tolerance_;
        return b;
    });
    if (nulls) _eraseNullAmplitudeComponents();
    normalized_ = true;
}

std::unordered_map<FockState, std::pair<double, StateVector>> StateVector::measure(
    const std::vector<int>& modes) {
    // A component of another mode count has no photon count for some measured or kept mode.
    Calls::Poll poll;
    for (const auto& [state, a] : components_)
        if (poll(), perfect_part(state).m() != m_)
            throw std::invalid_argument(fmt::format(
                "Cannot measure a StateVector of {} modes holding a component of {} modes", m_,
                perfect_part(state).m()));
    normalize();

    std::vector<char> measured(static_cast<std::size_t>(m_), 0);
    for (int k : modes)
        if (k >= 0 && k < m_) measured[static_cast<std::size_t>(k)] = 1;

    std::unordered_map<FockState, std::pair<double, StateVector>> outcomes;
    std::vector<int> counts, detected, remaining;
    for (const auto& [state, a] : components_) {
        poll();
        perfect_part(state).to_vect(counts);
        detected.clear();
        remaining.clear();
        for (std::size_t k = 0; k < counts.size(); ++k)
            (measured[k] ? detected : remaining).push_back(counts[k]);
        FockState outcome(detected);
        StateVector rest = StateVector(FockState(remaining)) * a;
        const double p = squared_modulus(a);
        const auto it = outcomes.find(outcome);
        if (it == outcomes.end()) {
            outcomes.emplace(std::move(outcome), std::make_pair(p, std::move(rest)));
        } else {
            it->second.first += p;
            it->second.second += rest;
        }
    }
    return outcomes;
}

const BasicState& StateVector::sample() {
    double u = draw_canonical();
    normalize();
    if (components_.empty()) throw_nothing_to_sample();
    for (const auto& [state, a] : components_) {
        u -= squared_modulus(a);
        if (u < 0) return state;
    }
    return components_.begin()->first;
}

std::vector<BasicState> StateVector::samples(std::size_t count) {
    normalize();
    // The table std::discrete_distribution builds, built once per call.
    std::vector<const BasicState*> states;
    std::vector<double> cumulative;
    states.reserve(components_.size());
    for (const auto& [state, a] : components_) states.push_back(&state);
    if (components_.size() >= 2) {
        cumulative.reserve(components_.size());
        for (const auto& [state, a] : components_) cumulative.push_back(squared_modulus(a));
        const double sum = std::accumulate(cumulative.begin(), cumulative.end(), 0.0);
        for (double& w : cumulative) w /= sum;
        std::partial_sum(cumulative.begin(), cumulative.end(), cumulative.begin());
        cumulative.back() = 1.0;
    }

    std::vector<BasicState> drawn;
    drawn.reserve(count);
    if (count != 0 && states.empty()) throw_nothing_to_sample();
    Calls::Poll poll;
    for (std::size_t i = 0; i < count; ++i) {
        poll();
        std::size_t index = 0;
        if (!cumulative.empty())
            index = static_cast<std::size_t>(
                std::lower_bound(cumulative.begin(), cumulative.end(), draw_canonical()) -
                cumulative.begin());
        drawn.push_back(*states[index]);
    }
    return drawn;
}

double StateVector::heap_bytes() const {
    // A copy takes as many buckets as its source; a table of one bucket keeps it inline.
    const std::size_t buckets = components_.bucket_count();
    double bytes = buckets > 1 ? MemoryLimit::heap_block_bytes(buckets * sizeof(void*)) : 0.0;
    bytes += MemoryLimit::hash_map_bytes<map_t::value_type>(size()) -
             MemoryLimit::vector_bytes<void*>(size());
    for (auto const& [state, amplitude] : components_)
        bytes += std::visit(
            [](auto const& s) {
                using S = std::decay_t<decltype(s)>;
                double owned = FockState::heap_bytes(s.n());
                if constexpr (std::is_same_v<S, NoisyFockState>)
                    owned += MemoryLimit::heap_block_bytes(s.n());
                if constexpr (std::is_same_v<S, AnnotatedFockState>)
                    // The annotation table, and at most a run (a node in the table and one in
                    // its list) per photon.
                    owned +=
                        MemoryLimit::heap_block_bytes(sizeof(AnnotatedFockState::annotations_t)) +
                        (s.has_annotations()
                             ? MemoryLimit::hash_map_bytes<
                                   AnnotatedFockState::annotations_t::value_type>(s.n()) +
                                   s.n() *
                                       MemoryLimit::heap_block_bytes(
                                           2 * sizeof(void*) + sizeof(AnnotatedFockState::run_t))
                             : 0.0);
                return owned;
            },
            state);
    return bytes;
}
