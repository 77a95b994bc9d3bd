#include "permanents/permanent_gurvits.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>

#include "permanents/equilibration.h"
#include "permanents/permanent_lanes.h"
#include "runtime/calls/cancel.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"
#include "runtime/parallel.h"
#include "runtime/rng.h"

namespace {

constexpr std::size_t double_lanes = Permanents::lanes<double>;

// The scaled matrix row after row, each row padded with zeros to a multiple of `double_lanes`,
// real and imaginary parts apart. Shared read-only by the tasks.
template <typename T>
struct PaddedRows {
    using Real = typename Permanents::Scalar<T>::Real;
    static constexpr bool complex = Permanents::Scalar<T>::complex;

    explicit PaddedRows(const RowMatrix<T>& matrix)
        : n(static_cast<std::size_t>(matrix.rows())),
          stride(Permanents::padded_size<double>(n)),
          re(n * stride, 0.0),
          im(complex ? n * stride : 0, 0.0) {
        double log_bound = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double row_sum = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const T x = matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                if constexpr (complex) {
                    re[i * stride + j] = x.real();
                    im[i * stride + j] = x.imag();
                } else {
                    re[i * stride + j] = x;
                }
                row_sum += std::abs(std::real(x)) + std::abs(std::imag(x));
            }
            if (row_sum > 0) log_bound += std::log2(row_sum);
        }
        wide = !(log_bound <= 256);
    }

    std::size_t n;
    std::size_t stride;
    // Whether a sample's product may pass 2^256: prod_i sum_j |a_ij| does, a bound of every
    // product of the rows' sums (to n rounding errors each, far below the margin to 2^1023).
    bool wide = false;
    Permanents::BlockVector<Real> re;
    Permanents::BlockVector<Real> im;
};

// Dot product in `double_lanes` partial sums combined by a fixed tree, an order fixed by the
// padding alone, so results do not depend on where the data happen to be allocated.
template <int Bytes>
[[gnu::always_inline]] inline double dot(const double* __restrict row, const double* __restrict x,
                                         std::size_t size) {
    using V = typename Permanents::Native<double, Bytes>::V;
    constexpr int N = Permanents::Native<double, Bytes>::width;
    constexpr int K = static_cast<int>(double_lanes) / N;
    V partial[K], a, b;
    for (int k = 0; k < K; ++k) partial[k] = V{};
    for (std::size_t i = 0; i < size; i += double_lanes)
        for (int k = 0; k < K; ++k) {
            Permanents::load(a, row + i + k * N);
            Permanents::load(b, x + i + k * N);
            partial[k] += a * b;
        }
    for (int half = K / 2; half > 0; half /= 2)
        for (int k = 0; k < half; ++k) partial[k] += partial[k + half];
    return Permanents::reduce_sum<double, N>(partial[0]);
}

// The samples' sum and the sum of their squared moduli, in units of 2^exponent and 2^(2 exponent).
template <typename T>
struct Sums {
    T sum{0};
    double squares = 0.0;
    long exponent = 0;

    // Adds g 2^e, within 2^+-430 of 1 (or 0): the units follow the largest sample, so neither sum
    // can overflow, and a sample 2^1000 below that largest one counts for nothing anyway. Units
    // that never move leave the sums' bits as plain sums give them.
    [[gnu::always_inline]] void add(T g, long e) {
        if (g == T(0)) return;
        if (squares == 0) {
            exponent = e;
        } else if (e > exponent) {
            sum = Permanents::scale_by_power_of_two(sum, exponent - e);
            squares = Permanents::scale_by_power_of_two(squares, 2 * (exponent - e));
            exponent = e;
        } else if (e < exponent) {
            g = Permanents::scale_by_power_of_two(g, e - exponent);
        }
        sum += g;
        // The square rounded apart from the addition on every instruction set: fused with it on
        // some, a real sample's sums would differ among them.
        volatile double square = 0;
        if constexpr (Permanents::Scalar<T>::complex)
            square = g.real() * g.real() + g.imag() * g.imag();
        else
            square = g * g;
        squares += square;
    }
};

template <typename T>
struct Normalised {
    T g;
    int k;
};

// g 2^-k in [1, 2) and k; apart from the samples' loop, so that its rare calls cost that loop no
// registers.
template <typename T>
[[gnu::noinline, gnu::cold]] Normalised<T> normalised(T g) {
    const int k = Permanents::largest_part_exponent(g);
    return {Permanents::scale_by_power_of_two(g, -k), k};
}

// A product of rows' sums beyond 2^+-256 is taken back to [1, 2), its power of two into e: a
// sample's n factors, each below 2 sqrt 2 n, pass the double range beyond some 150 rows where
// they are all large, or fall below it where they are all small, while the permanent they
// estimate, 2^exponent perm A', need not. Checked every 8 factors and at the end: 8 factors take
// 2^256 to 2^430 at most below 2^20 rows, whose square still adds up far below the range.
template <typename T>
[[gnu::always_inline]] inline void keep_in_range(T& g, long& e) {
    constexpr double high = 0x1p256, low = 0x1p-256;
    const double m = Permanents::largest_part(g);
    if ((m > high && m <= std::numeric_limits<double>::max()) || (m < low && m != 0)) [[unlikely]] {
        const Normalised<T> n = normalised(g);
        g = n.g;
        e += n.k;
    }
}

// Wide where a sample's factors may pass 2^256 (PaddedRows::wide); otherwise the plain sums, at
// no cost.
template <int Bytes, bool Wide, typename T>
[[gnu::always_inline]] inline Sums<T> sample(const PaddedRows<T>& rows, unsigned int samples) {
    std::uniform_int_distribution<int> coin(0, 1);
    Permanents::BlockVector<double> x(rows.stride, 0.0);
    Sums<T> sums;
    T sum(0);
    double squares = 0.0;
    // A sample costs about n^2 operations: poll every 2^16 of them or so.
    Calls::Poll poll(
        static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / (rows.n * rows.n + 1))));
    for (unsigned int s = 0; s < samples; ++s) {
        poll();
        double sign = 1.0;
        for (std::size_t j = 0; j < rows.n; ++j) {
            x[j] = coin(RNG::rng) == 0 ? -1.0 : 1.0;
            sign *= x[j];
        }
        T g(sign);
        long e = 0;
        for (std::size_t i = 0; i < rows.n; ++i) {
            const std::size_t offset = i * rows.stride;
            if constexpr (PaddedRows<T>::complex)
                g *= T(dot<Bytes>(rows.re.data() + offset, x.data(), rows.stride),
                       dot<Bytes>(rows.im.data() + offset, x.data(), rows.stride));
            else
                g *= dot<Bytes>(rows.re.data() + offset, x.data(), rows.stride);
            if constexpr (Wide)
                if (i % 8 == 7) keep_in_range(g, e);
        }
        if constexpr (Wide) {
            keep_in_range(g, e);
            sums.add(g, e);
        } else {
            sum += g;
            if constexpr (PaddedRows<T>::complex)
                squares += g.real() * g.real() + g.imag() * g.imag();
            else
                squares += g * g;
        }
    }
    if constexpr (!Wide) sums = {sum, squares, 0};
    return sums;
}

template <typename T>
Sums<T> sample_baseline(const PaddedRows<T>& rows, unsigned int samples) {
    return rows.wide ? sample<16, true>(rows, samples) : sample<16, false>(rows, samples);
}
template <typename T>
ORBANDILE_TARGET_AVX2 Sums<T> sample_avx2(const PaddedRows<T>& rows, unsigned int samples) {
    return rows.wide ? sample<32, true>(rows, samples) : sample<32, false>(rows, samples);
}
template <typename T>
ORBANDILE_TARGET_AVX512 Sums<T> sample_avx512(const PaddedRows<T>& rows, unsigned int samples) {
    return rows.wide ? sample<64, true>(rows, samples) : sample<64, false>(rows, samples);
}

// Runs on a task thread whose engine Parallel::run_seeded has reseeded.
template <typename T>
Sums<T> permanentGurvits_task(const PaddedRows<T>& rows, unsigned int samples) {
    switch (InstructionSet::selected_isa()) {
        case InstructionSet::Isa::avx512:
            return sample_avx512(rows, samples);
        case InstructionSet::Isa::avx2:
            return sample_avx2(rows, samples);
        default:
            return sample_baseline(rows, samples);
    }
}

// A' = D1 A D2 in powers of two for the samples, and log2 of the factor from perm A' back to
// perm A.
//
// A sample g = prod_j x_j prod_i (a'_i . x) is an unbiased estimate of perm A' for any such D1,
// D2, and |g| <= prod_i sum_j |a'_ij| < (2 sqrt(2) n)^n, every entry's largest part being below 2.
// So the samples' spread against perm|A'| is bounded whatever the entries' scales, given a floor
// of perm|A'|: 2^(-permutation_gap n) where equilibration leaves large entries on a permutation,
// 1 after the maximum-product scaling (permanents/equilibration.h). Equilibration alone has none:
// where its large entries hold no permutation, perm A' fell to 2^-1200 beside samples of order 1,
// and the mean scaled back to +-inf. Equilibration is kept wherever it holds one, so those
// estimates are the ones it always gave. Beyond some 150 rows that bound, and perm A' with it, can
// pass the double range: the samples then carry a power of two of their own (keep_in_range).
template <typename T>
struct SampleScaling {
    RowMatrix<T> matrix;
    long exponent = 0;
    // The nonzero entries hold no permutation: perm A = 0 exactly.
    bool zero = false;

    explicit SampleScaling(const MatrixView<T>& a) {
        const Permanents::PermanentScaling scaling =
            Permanents::scale_for_permanent(a, matrix, false, false);
        exponent = scaling.exponent;
        zero = scaling.zero;
    }
};

template <typename T>
std::pair<T, double> estimate(const MatrixView<T>& matrix, unsigned int n_iter) {
    return permanentGurvits<T>(matrix, n_iter, static_cast<unsigned int>(max_thread_count()));
}

}  // namespace

std::vector<unsigned int> computeIterationPerThread(unsigned int n_iter, unsigned int t) {
    t = std::max(t, 1u);
    if (n_iter < t) return {n_iter};
    const unsigned int share = n_iter / t + (n_iter % t != 0);
    std::vector<unsigned int> shares(t);
    unsigned int remaining = n_iter;
    for (unsigned int i = 0; i + 1 < t; ++i) {
        shares[i] = std::min(share, remaining);
        remaining -= shares[i];
    }
    shares[t - 1] = remaining;
    return shares;
}

template <typename T>
std::pair<T, double> permanentGurvits(const MatrixView<T>& matrix, unsigned int n_iter,
                                      unsigned int threads) {
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Input should have size [N,N]");
    if (n_iter == 0) throw std::invalid_argument("n_iter must be at least 1");
    const SampleScaling<T> scaling(matrix);
    const auto shares = computeIterationPerThread(n_iter, threads);
    if (scaling.zero) {
        // The tasks' seeds are drawn all the same, so the caller's engine moves as for any matrix.
        RNG::draw_task_seeds(shares.size());
        return {T(0), 0.0};
    }
    const PaddedRows<T> rows(scaling.matrix);
    const auto results = Parallel::run_seeded(
        shares.size(), [&](std::size_t i) { return permanentGurvits_task<T>(rows, shares[i]); });

    // In the units of the task with the largest, 2^0 for all where no sample left the range.
    long top = LONG_MIN;
    for (const auto& r : results)
        if (r.squares != 0) top = std::max(top, r.exponent);
    if (top == LONG_MIN) top = 0;
    T sum(0);
    double squares = 0.0;
    for (const auto& r : results) {
        sum += Permanents::scale_by_power_of_two(r.sum, r.exponent - top);
        squares += Permanents::scale_by_power_of_two(r.squares, 2 * (r.exponent - top));
    }
    const double count = n_iter;
    const T mean = sum / count;
    double squared_modulus;
    if constexpr (Permanents::Scalar<T>::complex)
        squared_modulus = mean.real() * mean.real() + mean.imag() * mean.imag();
    else
        squared_modulus = mean * mean;
    // Rounding can push the variance of a (nearly) constant estimator below zero.
    const double variance = std::max(squares / count - squared_modulus, 0.0);
    // Scaled back once each, so either is inf or 0 only beyond the range.
    return {Permanents::scale_by_power_of_two(mean, scaling.exponent + top),
            Permanents::scale_by_power_of_two(2.58 * std::sqrt(variance / count),
                                              scaling.exponent + top)};
}

std::pair<double, double> estimate_permanent_fl(const MatrixView<double>& matrix,
                                                unsigned int n_iter, const std::string&) {
    return estimate<double>(matrix, n_iter);
}

std::pair<std::complex<double>, double> estimate_permanent_cx(
    const MatrixView<std::complex<double>>& matrix, unsigned int n_iter, const std::string&) {
    return estimate<std::complex<double>>(matrix, n_iter);
}

template std::pair<double, double> permanentGurvits<double>(const MatrixView<double>&, unsigned int,
                                                            unsigned int);
template std::pair<std::complex<double>, double> permanentGurvits<std::complex<double>>(
    const MatrixView<std::complex<double>>&, unsigned int, unsigned int);
