/*
 * Builds U_S from a unitary and an input, then runs the per-thread Clifford & Clifford sampler on
 * it in single or double precision. load sizes the scratch space and keeps the prepared matrix.
 * Each sample reshuffles its rows and draws the first photon's mode from squared moduli. Each
 * further photon's mode is drawn from amplitudes that one pass of sub-permanents over the modes
 * drawn so far gives for every mode. generateSamplesLoop claims samples one at a time from a
 * shared counter, so several runners can split one batch. load must have run before sample or the
 * loop is called.
 */
#include "backends/clifford2017_cpu.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/interrupt_signal_handler.h"
#include "runtime/rng.h"

namespace Backend {

// Takes long long so that a row count of any size is compared before it is narrowed to int; a
// count equal to max_clifford_photons passes.
void check_clifford_photons(long long n) {
    if (n > max_clifford_photons)
        throw std::runtime_error(fmt::format("Cannot sample {} photons: at most {} are supported",
                                             n, max_clifford_photons));
}

Matrix prepared_matrix(Matrix const& unitary, FockState const& input) {
    // The unitary's rows are output modes and its columns input modes, so both must equal the
    // input's mode count.
    if (unitary.rows() != input.m() || unitary.cols() != unitary.rows())
        throw std::runtime_error("Matrix/input state sizes mismatch");
    check_clifford_photons(input.n());
    Matrix us(input.n(), input.m());
    // Holds one mode index per photon, and row j of U_S is the column of photon j's mode: photons
    // in modes (0,0,2) give rows col0, col0, col2.
    const unsigned char* modes = input.data();
    for (int j = 0; j < input.n(); ++j) us.row(j) = unitary.col(modes[j]).transpose();
    return us;
}

namespace {

// Returns |x|^2 as a double whatever Real the runner uses, so the weights are always doubles.
template <typename Real>
double squared_modulus(std::complex<Real> const& x) {
    // Widened first: in single precision the squares of a large sample's amplitudes underflow.
    const double re = x.real();
    const double im = x.imag();
    return re * re + im * im;
}

}  // namespace

template <typename P>
void Clifford2017CPU<P>::AllocatedResources::set_n(int n) {
    const auto size = static_cast<std::size_t>(n);
    sampled_modes.resize(size);
    // At step i the sub-matrix is i rows by i-1 columns, largest at i = n with n(n-1) entries (12
    // for n = 4); with 0 or 1 photon no step needs it.
    sub_matrix.resize(n > 1 ? size * (size - 1) : 0);
    sub_permanents.resize(size);
    row_index.resize(size);
}

template <typename P>
void Clifford2017CPU<P>::AllocatedResources::set_m(int m) {
    amplitudes.resize(m);
    weights.resize(static_cast<std::size_t>(m));
}

template <typename P>
void Clifford2017CPU<P>::load(Matrix const& us) {
    // Both limits are checked before anything is sized or stored, so a refused matrix leaves the
    // runner as it was.
    check_clifford_photons(us.rows());
    if (us.cols() > FockState::max_modes)
        throw std::runtime_error(
            fmt::format("Fock state size is capped from 0 to {} modes", FockState::max_modes));
    m_ = static_cast<int>(us.cols());
    n_ = static_cast<int>(us.rows());
    resources_.set_m(m_);
    resources_.set_n(n_);
    // prepared_ keeps the original row order; us_ is a copy that shuffle_rows rewrites for each
    // sample.
    prepared_ = us.template cast<Complex>();
    us_ = prepared_;
}

template <typename P>
void Clifford2017CPU<P>::setPreparedMatrix(Matrix const& us) {
    load(us);
}

template <typename P>
void Clifford2017CPU<P>::setUnitaryMatrix(Matrix const& unitary, FockState const& input) {
    load(prepared_matrix(unitary, input));
}

template <typename P>
void Clifford2017CPU<P>::shuffle_rows() {
    auto& index = resources_.row_index;
    // row_index becomes a random permutation of 0..n-1, and prepared row r goes to position
    // index[r], so every row of us_ is overwritten.
    std::iota(index.begin(), index.end(), 0);
    std::shuffle(index.begin(), index.end(), RNG::rng);
    for (int r = 0; r < n_; ++r) us_.row(index[r]) = prepared_.row(r);
}

// The draw of std::discrete_distribution<int> (weights normalised by their sum, cumulated, the
// last set to 1, then the first not below one canonical double), on the runner's own storage
// instead of a distribution built, and allocated, for every photon.
template <typename P>
int Clifford2017CPU<P>::draw_mode() {
    auto& w = resources_.weights;
    // With one mode or none the answer is 0, and no random number is drawn.
    if (w.size() < 2) return 0;
    const double sum = std::accumulate(w.begin(), w.end(), 0.0);
    // A zero, negative, NaN or infinite sum leaves nothing to draw from. The weights are
    // overwritten in place below, so they must be refilled before each draw.
    if (!(sum > 0) || !std::isfinite(sum))
        throw std::runtime_error(
            "Clifford2017: the mode weights of a photon do not sum to a number");
    for (double& x : w) x /= sum;
    std::partial_sum(w.begin(), w.end(), w.begin());
    // Forcing the last cumulative weight to 1 keeps rounding from leaving u past the end. Weights
    // 1 and 3 give 0.25 and 1.0, and u = 0.3 picks mode 1.
    w.back() = 1.0;
    const double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(RNG::rng);
    return static_cast<int>(std::lower_bound(w.begin(), w.end(), u) - w.begin());
}

template <typename P>
FockState Clifford2017CPU<P>::sample() {
    // No photon: the vacuum of m modes, without touching the engine.
    if (n_ == 0) return FockState(m_);
    shuffle_rows();
    auto& r = resources_;
    // The permanent of a 1x1 matrix is its entry, so the first photon's weights are |us_(0,k)|^2.
    for (int k = 0; k < m_; ++k) r.weights[k] = squared_modulus(us_(0, k));
    r.sampled_modes[0] = draw_mode();
    for (int i = 2; i <= n_; ++i) {
        // At step i photons 0..i-2 already have modes; b is packed row by row with stride
        // `columns`. For i = 3 it is rows 0, 1 and 2 on the two modes drawn.
        const int columns = i - 1;
        Complex* b = r.sub_matrix.data();
        for (int j = 0; j < i; ++j)
            for (int c = 0; c < columns; ++c) b[j * columns + c] = us_(j, r.sampled_modes[c]);
        sub_permanents<Complex>(b, columns, r.sub_permanents.data(), r.sub_permanent_scratch);
        const Eigen::Map<const Eigen::Matrix<Complex, Eigen::Dynamic, 1>> s(r.sub_permanents.data(),
                                                                            i);
        // Amplitude k is the permanent of the step's matrix with mode k's column added, expanded
        // along that column.
        r.amplitudes.noalias() = us_.topRows(i).transpose() * s;
        // s has one entry per row of b, and amplitude k sums us_(j,k)·s[j] over those rows.
        for (int k = 0; k < m_; ++k) r.weights[k] = squared_modulus(r.amplitudes[k]);
        r.sampled_modes[i - 1] = draw_mode();
    }
    // The modes are sorted inside reconstructState, so the order of the draws does not show in the
    // state.
    return reconstructState(r.sampled_modes.begin(), r.sampled_modes.end(), m_);
}

template <typename P>
void Clifford2017CPU<P>::generateSamplesLoop(std::atomic<std::uint32_t>& counter,
                                             RunnerOutput& out) {
    for (;;) {
        std::uint32_t left = counter.load();
        // The compare-exchange takes one unit only while the counter still holds `left`. On
        // failure `left` is reloaded and the checks run again, so no two tasks claim the same unit
        // and the counter never wraps below 0. An interrupt is seen only between samples.
        do {
            if (left == 0 || InterruptSignalHandler::Poll::requested()) return;
        } while (!counter.compare_exchange_weak(left, left - 1));
        out.states.push_back(sample());
        // finished rises only after the state is stored, so a progress reader on another thread
        // never counts ahead of the states.
        out.finished.fetch_add(1);
    }
}

// These instantiations match the header's extern declarations, so the definitions can stay here.
template class Clifford2017CPU<SinglePrecision>;
template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
