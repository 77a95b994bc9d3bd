#include "backends/a_slos_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "fockspace/fs_array.h"
#include "runtime/calls/cancel.h"
#include "runtime/memory_limit.h"

namespace Backend {

namespace {

// A fresh vector is mapped page by page as it is first written: at millions of outputs those
// faults cost more than filling it. Huge pages, where the kernel grants them on request, cut the
// faults 512-fold. Only the 2 MB pages wholly inside the block are advised.
void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (first + bytes) & ~(huge - 1);
    // Advice only: a refusal leaves ordinary pages.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

void ASlosBackend::setUnitary(Matrix unitary) {
    check_finite(unitary);
    unitary_ = std::move(unitary);
    m_ = static_cast<int>(unitary_.rows());
    amplitudes_.clear();
    ++generation_;
}

void ASlosBackend::setInputState(FockState const& input_state) {
    if (input_state == input_state_) return;
    input_state_ = input_state;
    n_ = input_state_.n();
    amplitudes_.clear();
    ++generation_;
}

void ASlosBackend::set_predicate(std::function<bool(FockState const&)> predicate) {
    predicate_ = std::move(predicate);
    discard_compiled();
    amplitudes_.clear();
    ++generation_;
}

void ASlosBackend::setMask(std::optional<FsMask> mask) {
    if (!mask) {
        set_predicate({});
        return;
    }
    set_predicate([mask = std::move(*mask)](FockState const& s) { return mask.match(s, true); });
}

void ASlosBackend::compile(int k, bool listing) {
    n_ = k;
    compile_for(k, listing);
}

std::vector<std::complex<double>> const& ASlosBackend::getAmplitudes() {
    if (amplitudes_.empty()) compute();
    return amplitudes_;
}

void ASlosBackend::reserve_probabilities(std::vector<double>& probabilities, std::size_t count) {
    probabilities.reserve(count);
    advise_huge_pages(probabilities.data(), count * sizeof(double));
}

double ASlosBackend::pass_bytes(double count) const {
    const double layer = MemoryLimit::vector_bytes<std::complex<double>>(count);
    // The layer the pass reads is gone before anything is made of the result.
    return layer + std::max(layer, kept_per_state_ * count);
}

void ASlosBackend::check_pass_fits(int k, double structure, bool listing) const {
    if (predicate_) return;
    const auto bytes = [&](double states) {
        return (listing ? FockState::vector_bytes(states, k) : pass_bytes(states)) + structure;
    };
    // The C(m+k-1, k) states are fewer than 2^(m+k-1). A query too small for that bound to reach
    // the check skips the exact count, whose lgamma calls weigh on a small query.
    if (m_ + k <= 32 && bytes(std::ldexp(1.0, m_ + k - 1)) <= MemoryLimit::unchecked_bytes) return;
    const double states = FsArray::full_count(m_, k);
    MemoryLimit::check_fits(bytes(states), "The {:.3g} output states of {} photons in {} modes",
                            states, k, m_);
}

void ASlosBackend::check_listing_fits(double states) const {
    MemoryLimit::check_fits(FockState::vector_bytes(states, n_),
                            "The {:.3g} output states of {} photons in {} modes", states, n_, m_);
}

void ASlosBackend::check_kept_fits() const {
    const auto states = static_cast<double>(amplitudes_.size());
    MemoryLimit::check_fits(kept_per_state_ * states,
                            "The {:.3g} output states of {} photons in {} modes", states, n_, m_);
}

std::vector<double> ASlosBackend::computeProbabilities() {
    const Keeping probabilities_kept(*this, sizeof(double));
    if (amplitudes_.empty()) compute();
    check_kept_fits();
    std::vector<double> probabilities;
    reserve_probabilities(probabilities, amplitudes_.size());
    Calls::Poll poll;
    for (auto const& a : amplitudes_) {
        poll();
        probabilities.push_back(probability(a));
    }
    return probabilities;
}

}  // namespace Backend
