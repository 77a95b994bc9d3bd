/*
 * Turns the source's table of photon events into samples. Each sample draws one event and scatters
 * its signal, noise and pair counts over the expected input's photon positions. From that it
 * builds either one tagged NoisyFockState, or a list of FockState groups where the common group
 * holds the photons that interfere and each distinguishable photon sits alone. The public
 * generators check the count and its memory estimate, return copies of the expected input for a
 * perfect source, and otherwise dispatch through with_variant to a template picked by noise and
 * HOM variant. Scratch buffers and a copied event distribution are reused across the samples of
 * one call.
 */
#include "simulators/source_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"
#include "runtime/rng.h"

namespace {

using Code = FockState::code_t;

// Tags are unsigned char with 0 kept for the common group, so a sample can tell apart at most the
// 255 tags 1 to 255.
constexpr int max_distinguishable_photons = 255;

// Calls body with the sampler's variant as compile-time constants: the sampling loops are
// instantiated once per variant.
template <typename Body>
auto with_variant(bool distinguishable_noise, SourceSampler::HOMType h, Body&& body) {
    using H = SourceSampler::HOMType;
    // Two noise choices times three HOM types give six instantiations of each sampling loop.
    const auto with_noise = [&](auto noise) {
        if (h == H::Distinguishable)
            return body(noise, std::integral_constant<H, H::Distinguishable>{});
        if (h == H::Indistinguishable)
            return body(noise, std::integral_constant<H, H::Indistinguishable>{});
        return body(noise, std::integral_constant<H, H::Partial>{});
    };
    if (distinguishable_noise) return with_noise(std::true_type{});
    return with_noise(std::false_type{});
}

// `count` samples, each appended by `append`, with Ctrl-C watched.
template <typename Sample, typename Append>
std::vector<Sample> collect_samples(int count, Append&& append) {
    // Reserved up front so the loop never reallocates; the ReleaseOnInterrupt guard is tied to
    // this vector while polling may interrupt.
    std::vector<Sample> out;
    out.reserve(static_cast<std::size_t>(count));
    const Calls::ReleaseOnInterrupt release(out);
    Calls::Poll poll;
    for (int i = 0; i < count; ++i) {
        poll();
        append(out);
    }
    return out;
}

}  // namespace

// Also raised by the source's own distribution builder when its running tag counter would pass the
// same limit.
void throw_too_many_noise_tags() {
    throw std::runtime_error(
        fmt::format("More than {} distinguishable photons: noise tags cannot tell them apart",
                    max_distinguishable_photons));
}

// Buffers reused from one sample to the next within a call, so the per-sample work allocates only
// the sample itself.
struct SourceSampler::Scratch {
    // One entry per expected photon position, rewritten by scatter for every sample.
    std::vector<PhotonType> types;
    // Built with probability sqrt(indistinguishability): true puts a signal photon in the common
    // group.
    std::bernoulli_distribution indistinguishable;
    // counters[2k]: common-group photons of mode k, counters[2k + 1]: distinguishable ones.
    std::vector<int> counters;
    std::vector<unsigned char> common;  // photon modes of the common group, ascending
};

SourceSampler::SourceSampler(SamplerProbTable table, FockState expected_input,
                             double indistinguishability, bool distinguishable_noise, bool perfect)
    : events_(std::move(table.events)),
      event_distribution_(std::move(table.event_distribution)),
      zpp_(table.zpp),
      physical_perf_(table.physical_perf),
      min_photons_filter_(table.min_photons_filter),
      expected_input_(std::move(expected_input)),
      indistinguishability_(indistinguishability),
      distinguishable_noise_(distinguishable_noise),
      perfect_(perfect) {}

// Expected heap of one separated sample, weighting each event's estimated group count and
// common-group size by the event's probability.
double SourceSampler::mean_separated_sample_heap() const {
    // A sample's groups grow by doubling: its block holds the next power of two of them.
    const auto groups_block = [](double groups) {
        // Rounded to a whole count of at least 1 before bit_ceil, since a sample always holds at
        // least one group.
        const auto g = static_cast<std::size_t>(std::max(1.0, std::round(groups)));
        return MemoryLimit::heap_block_bytes(
            static_cast<double>(sizeof(FockState) * std::bit_ceil(g)));
    };
    // A perfect source yields one group holding every expected photon.
    if (perfect_) return groups_block(1) + FockState::heap_bytes(expected_input_.n());
    // The share of signal photons that leave the common group for one of their own.
    const double own_signal = indistinguishability_ == 0.0 ? 1.0
                              : indistinguishability_ == 1.0
                                  ? 0.0
                                  : 1.0 - std::sqrt(indistinguishability_);
    // Indexed alongside events_; the bound on both sizes keeps the walk inside the shorter one.
    const std::vector<double> weights = event_distribution_.probabilities();
    double heap = 0.0;
    for (std::size_t i = 0; i < events_.size() && i < weights.size(); ++i) {
        Event const& e = events_[i];
        // A pair holds one signal and one additional photon, so it counts in both sums.
        const double noise = e.noise_count + e.pair_count, signal = e.signal_count + e.pair_count;
        const double own = (distinguishable_noise_ ? noise : 0.0) + own_signal * signal;
        // Example: signal 2, noise 1, distinguishable noise, indistinguishability 0.81: own = 1 +
        // 0.1·2 = 1.2, common = round(1.8) = 2, groups = 1 + 1 = 2, one block of bit_ceil(2)
        // FockStates.
        const double common = std::round(noise + signal - own);
        // The common group is counted when it is non-empty, and also when no photon has its own
        // group, matching the vacuum case of convert_separated_event.
        const double groups = std::round(own) + (common > 0 || std::round(own) == 0 ? 1 : 0);
        heap +=
            weights[i] * (groups_block(groups) + FockState::heap_bytes(static_cast<int>(common)));
    }
    return heap;
}

// Exact 0 and 1 get their own variants so that those cases never draw from the Bernoulli
// distribution.
SourceSampler::HOMType SourceSampler::hom_type() const {
    if (indistinguishability_ == 0.0) return HOMType::Distinguishable;
    if (indistinguishability_ == 1.0) return HOMType::Indistinguishable;
    return HOMType::Partial;
}

void SourceSampler::check_count(int count) const {
    if (count < 0)
        throw std::length_error(
            fmt::format("Cannot generate a negative number of samples ({})", count));
    // A count of 0 with no events is allowed and yields an empty vector.
    if (count > 0 && events_.empty())
        throw std::out_of_range(fmt::format(
            "No source event yields at least {} photons: nothing to sample", min_photons_filter_));
}

SourceSampler::Event const& SourceSampler::draw_event(
    std::discrete_distribution<int>& events) const {
    // at() checks the drawn index against the events.
    return events_.at(static_cast<std::size_t>(events(RNG::rng)));
}

double SourceSampler::samples_bytes(double count) const {
    return NoisyFockState::vector_bytes(count, expected_input_.n());
}

double SourceSampler::separated_samples_bytes(double count) const {
    // A negative cached value is taken as not computed yet; with relaxed ordering, concurrent
    // callers may each compute it, and they store the same value.
    double heap = separated_sample_heap_.value.load(std::memory_order_relaxed);
    if (heap < 0.0) {
        heap = mean_separated_sample_heap();
        separated_sample_heap_.value.store(heap, std::memory_order_relaxed);
    }
    return MemoryLimit::vector_bytes<std::vector<FockState>>(count, heap);
}

std::vector<NoisyFockState> SourceSampler::generate_samples(int count) const {
    check_count(count);
    MemoryLimit::check_fits(samples_bytes(count), "{} samples", count);
    // A perfect source has one outcome, so every sample is a copy of the expected input and
    // nothing is drawn.
    if (perfect_)
        return std::vector<NoisyFockState>(static_cast<std::size_t>(count),
                                           NoisyFockState(expected_input_));
    return with_variant(distinguishable_noise_, hom_type(), [&](auto noise, auto hom) {
        return generate_samples_impl<decltype(noise)::value, decltype(hom)::value>(count);
    });
}

std::vector<std::vector<FockState>> SourceSampler::generate_separated_samples(int count) const {
    check_count(count);
    MemoryLimit::check_fits(separated_samples_bytes(count), "{} samples", count);
    if (perfect_)
        return std::vector<std::vector<FockState>>(static_cast<std::size_t>(count),
                                                   std::vector<FockState>{expected_input_});
    return with_variant(distinguishable_noise_, hom_type(), [&](auto noise, auto hom) {
        return generate_separated_samples_impl<decltype(noise)::value, decltype(hom)::value>(count);
    });
}

template <bool DistinguishableNoise, SourceSampler::HOMType H>
std::vector<NoisyFockState> SourceSampler::generate_samples_impl(int count) const {
    const auto m = static_cast<std::size_t>(expected_input_.m());
    Scratch s{std::vector<PhotonType>(static_cast<std::size_t>(expected_input_.n())),
              std::bernoulli_distribution(std::sqrt(indistinguishability_)),
              std::vector<int>(2 * m, 0),
              {}};
    // Drawing changes the distribution's state, so this const method draws from a local copy.
    auto events = event_distribution_;
    return collect_samples<NoisyFockState>(count, [&](std::vector<NoisyFockState>& out) {
        convert_event<DistinguishableNoise, H>(out, draw_event(events), s);
    });
}

template <bool DistinguishableNoise, SourceSampler::HOMType H>
std::vector<std::vector<FockState>> SourceSampler::generate_separated_samples_impl(
    int count) const {
    Scratch s{std::vector<PhotonType>(static_cast<std::size_t>(expected_input_.n())),
              std::bernoulli_distribution(std::sqrt(indistinguishability_)),
              {},
              {}};
    // A pair puts two photons on one position, so the common group holds at most twice the
    // expected photon count.
    s.common.reserve(2 * s.types.size());
    auto events = event_distribution_;
    return collect_samples<std::vector<FockState>>(
        count, [&](std::vector<std::vector<FockState>>& out) {
            convert_separated_event<DistinguishableNoise, H>(out, draw_event(events), s);
        });
}

namespace {

// Positions in table order, then shuffled: which expected photons yield what.
void scatter(std::vector<SourceSampler::PhotonType>& types, SourceSampler::Event const& event) {
    using T = SourceSampler::PhotonType;
    // Positions are filled as signals, then noise, then pairs, with the rest empty; the shuffle
    // decides which expected photons get which outcome.
    auto it = std::fill_n(types.begin(), event.signal_count, T::Signal);
    it = std::fill_n(it, event.noise_count, T::Noise);
    it = std::fill_n(it, event.pair_count, T::Pair);
    std::fill(it, types.end(), T::NoPhoton);
    std::shuffle(types.begin(), types.end(), RNG::rng);
}

template <SourceSampler::HOMType H>
bool signal_in_common_group(std::bernoulli_distribution& indistinguishable) {
    if constexpr (H == SourceSampler::HOMType::Distinguishable) return false;
    if constexpr (H == SourceSampler::HOMType::Indistinguishable) return true;
    return indistinguishable(RNG::rng);
}

}  // namespace

template <bool DistinguishableNoise, SourceSampler::HOMType H>
void SourceSampler::convert_event(std::vector<NoisyFockState>& out, Event const& event,
                                  Scratch& s) const {
    const int m = expected_input_.m();
    // Each pair contributes two photons.
    const int photons = event.signal_count + event.noise_count + 2 * event.pair_count;
    if (photons == 0) {
        out.emplace_back(FockState(m));
        return;
    }
    scatter(s.types, event);
    // Checked before the code is allocated for that many photons.
    Code::check_size(static_cast<std::size_t>(photons));

    Code code(static_cast<std::size_t>(photons));
    unsigned char* modes = code.mutable_data();
    const unsigned char* expected = expected_input_.data();
    constexpr bool all_common = !DistinguishableNoise && H == HOMType::Indistinguishable;
    // Photon modes are written in position order; counters record, per mode, how many photons join
    // the common group and how many are distinguishable.
    for (std::size_t i = 0; i < s.types.size(); ++i) {
        const PhotonType type = s.types[i];
        if (type == PhotonType::NoPhoton) continue;
        const unsigned char mode = expected[i];
        *modes++ = mode;
        if (type == PhotonType::Pair) *modes++ = mode;
        // With no distinguishable photon possible, counters and tags are skipped entirely.
        if constexpr (all_common) continue;
        int* counters = s.counters.data() + 2 * mode;
        // Signal and Pair positions both carry a signal photon.
        if (type != PhotonType::Noise)  // the signal photon
            ++counters[signal_in_common_group<H>(s.indistinguishable) ? 0 : 1];
        // Noise and Pair positions both carry an additional photon.
        if (type != PhotonType::Signal)  // the additional photon
            ++counters[DistinguishableNoise ? 1 : 0];
    }
    FockState state(m, std::move(code));
    if constexpr (all_common) {
        out.emplace_back(std::move(state));
        return;
    }

    // Within each mode the common group first, then the distinguishable photons with the next
    // tags of the sample.
    auto tags = std::make_unique<unsigned char[]>(static_cast<std::size_t>(photons));
    // Tags follow the state's photon order rather than the code's write order.
    const unsigned char* photon_modes = state.data();
    int next_tag = 1;
    for (int i = 0; i < photons; ++i) {
        int* counters = s.counters.data() + 2 * photon_modes[i];
        // Each decrement matches one increment above, so a finished sample leaves every counter
        // back at zero for the next one.
        if (counters[0] > 0) {
            --counters[0];
            tags[static_cast<std::size_t>(i)] = 0;
        } else {
            --counters[1];
            // Tags restart at 1 in each sample, so the limit applies to the photons of one sample.
            if (next_tag > max_distinguishable_photons) throw_too_many_noise_tags();
            tags[static_cast<std::size_t>(i)] = static_cast<unsigned char>(next_tag++);
        }
    }
    out.emplace_back(std::move(state), std::move(tags));
}

template <bool DistinguishableNoise, SourceSampler::HOMType H>
void SourceSampler::convert_separated_event(std::vector<std::vector<FockState>>& out,
                                            Event const& event, Scratch& s) const {
    const int m = expected_input_.m();
    scatter(s.types, event);
    std::vector<FockState> groups;
    const unsigned char* expected = expected_input_.data();
    s.common.clear();
    constexpr bool all_common = !DistinguishableNoise && H == HOMType::Indistinguishable;
    // A one-photon state of the given mode over all m modes.
    const auto own_group = [&](unsigned char mode) { groups.emplace_back(m, Code(&mode, 1)); };
    for (std::size_t i = 0; i < s.types.size(); ++i) {
        const PhotonType type = s.types[i];
        if (type == PhotonType::NoPhoton) continue;
        const unsigned char mode = expected[i];
        if constexpr (all_common) {
            s.common.push_back(mode);
            if (type == PhotonType::Pair) s.common.push_back(mode);
            continue;
        }
        if (type != PhotonType::Signal) {  // the additional photon, before the signal photon
            if (DistinguishableNoise)
                own_group(mode);
            else
                s.common.push_back(mode);
        }
        if (type != PhotonType::Noise) {
            if (signal_in_common_group<H>(s.indistinguishable))
                s.common.push_back(mode);
            else
                own_group(mode);
        }
    }
    // An event with no photons still yields one group: the empty state of m modes.
    if (!s.common.empty() || groups.empty())
        groups.emplace_back(m, Code(s.common.data(), s.common.size()));
    out.push_back(std::move(groups));
}
