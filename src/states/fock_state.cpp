/*
 * Builds, checks and reads FockState values, which hold one byte per photon giving its mode, kept
 * ascending. The constructors check the mode count (0 to 256) and the photon total (at most 256)
 * before writing the code. The readers get per-mode counts from the sorted bytes, by a scan or a
 * binary search. increment steps in place through every code of a fixed m and n.
 */
#include "states/fock_state.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "runtime/memory_limit.h"
#include "states/parsed_basic_state.h"

namespace {

// The cast to unsigned turns a negative m into a large value, so one comparison refuses both
// negative and oversized counts.
void check_modes(int m) {
    if (static_cast<unsigned>(m) > static_cast<unsigned>(FockState::max_modes))
        throw std::runtime_error(
            fmt::format("Fock state size is capped from 0 to {} modes", FockState::max_modes));
}

void check_photons(long long n) {
    if (n < 0 || n > FockState::max_photons)
        throw std::runtime_error(
            fmt::format("Fock state number of photons is capped to {}", FockState::max_photons));
}

}  // namespace

FockState::FockState(int m) : m_(m) {
    check_modes(m);
}

FockState::FockState(int m, int n) {
    check_modes(m);
    // A negative n, cast to unsigned and then widened, becomes large and is refused.
    check_photons(static_cast<unsigned>(n));
    if (m == 0 && n > 0)
        throw std::runtime_error(
            fmt::format("cannot place {} photons in a Fock state of 0 modes", n));
    // All n photons start in mode 0, which is the first state in the order increment walks.
    code_ = code_t(static_cast<std::size_t>(n));
    std::fill_n(code_.mutable_data(), n, 0);
    m_ = m;
}

FockState::FockState(std::vector<int> const& counts) {
    if (counts.size() > static_cast<std::size_t>(max_modes))
        throw std::runtime_error(
            fmt::format("Fock state size is capped from 0 to {} modes", max_modes));
    long long n = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // The unsigned cast also refuses negative counts, and since each count is at most 256 the
        // running sum cannot overflow before the total is checked.
        if (static_cast<unsigned>(counts[k]) > static_cast<unsigned>(max_photons))
            throw std::runtime_error(
                fmt::format("invalid photon count '{}' for mode {}", counts[k], k));
        n += counts[k];
    }
    check_photons(n);
    code_ = code_t(static_cast<std::size_t>(n));
    unsigned char* p = code_.mutable_data();
    // Each mode index is written once per photon, so the code comes out ascending: counts {1,0,2}
    // give 0,2,2.
    for (std::size_t k = 0; k < counts.size(); ++k)
        for (int c = 0; c < counts[k]; ++c) *p++ = static_cast<unsigned char>(k);
    m_ = static_cast<int>(counts.size());
}

FockState::FockState(ParsedBasicState const& parsed) : FockState(parsed.get_fs_vect()) {
    if (parsed.is_noisy() || parsed.is_annotated())
        throw std::runtime_error(
            "Cannot initialise simple FockState from noisy or annotated Fock state.");
}

FockState::FockState(std::string const& text) : FockState(ParsedBasicState(text.c_str())) {}

int FockState::operator[](int k) const {
    if (k < 0 || k >= m_) throw std::out_of_range("invalid mode");
    int count = 0;
    for (unsigned char c : code_) {
        // The code is sorted, so the scan stops at the first photon past mode k.
        if (c > k) break;
        count += c == k;
    }
    return count;
}

int FockState::photon2mode(int i) const {
    if (i < 0 || i >= n()) throw std::out_of_range("photon index out of range");
    return code_[static_cast<std::size_t>(i)];
}

int FockState::mode2photon(int k) const {
    if (k < 0 || k >= m_) throw std::out_of_range("mode index out of range");
    const unsigned char* first = std::lower_bound(code_.begin(), code_.end(), k);
    // Gives the index of the first photon in mode k, or -1 when the mode is empty.
    return first != code_.end() && *first == k ? static_cast<int>(first - code_.begin()) : -1;
}

std::vector<int> FockState::to_vect() const {
    std::vector<int> counts;
    to_vect(counts);
    return counts;
}

void FockState::to_vect(std::vector<int>& out) const {
    out.assign(static_cast<std::size_t>(m_), 0);
    for (unsigned char c : code_) ++out[c];
}

std::string FockState::to_str() const {
    return fmt::format("{}", *this);
}

std::ostream& operator<<(std::ostream& os, FockState const& state) {
    return os << state.to_str();
}

bool FockState::increment() {
    const int n = this->n();
    if (n == 0) return false;
    const unsigned char last = static_cast<unsigned char>(m_ - 1);
    unsigned char* code = code_.mutable_data();
    // Finds the last photon not in the final mode, moves it up one mode and puts every later
    // photon in that mode too. With m=3 and n=2, 0,2 becomes 1,1, then 1,2, then 2,2; from 2,2
    // every photon goes back to mode 0.
    int i = n - 1;
    while (i >= 0 && code[i] == last) --i;
    if (i < 0) {
        std::fill_n(code, n, 0);
        return false;
    }
    std::fill(code + i, code + n, static_cast<unsigned char>(code[i] + 1));
    return true;
}

double FockState::vector_bytes(double count, int photons) {
    return MemoryLimit::vector_bytes<FockState>(count, heap_bytes(photons));
}
