#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "permanents/permanent.h"
#include "permanents/permanent_reference.h"
#include "permanents/permanent_walks.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"
#include "runtime/matrix.h"

// Relative errors of the Gray-code permanents next to their floor: the same terms, each as the
// kernel rounds it, added exactly. No summation in double can do better than the floor.
namespace {

using cd = std::complex<double>;
using Q = __float128;
using Permanents::CompensatedSum;

// Lanes that add every term in binary128, whose roundings over 2^28 terms stay far below those
// of the terms themselves.
template <int Bytes, typename T>
class ExactLanes : public Permanents::LaneGroup<Bytes, T, 1> {
    using Base = Permanents::LaneGroup<Bytes, T, 1>;

  public:
    [[gnu::always_inline]] inline void accumulate() {
        for (int j = 0; j < Base::size; ++j) {
            re_[j] += this->terms_re()[j];
            if constexpr (Base::complex) im_[j] += this->terms_im()[j];
        }
    }

    // The signed sum as a pair of doubles, as near as 106 bits come.
    CompensatedSum<T> total(const typename Base::V& signs) const {
        Q re = 0, im = 0;
        for (int j = 0; j < Base::size; ++j) {
            re += signs[j] * re_[j];
            im += signs[j] * im_[j];
        }
        const double re_high = static_cast<double>(re), im_high = static_cast<double>(im);
        const double re_low = static_cast<double>(re - re_high);
        const double im_low = static_cast<double>(im - im_high);
        if constexpr (Base::complex)
            return {T(re_high, im_high), T(re_low, im_low)};
        else
            return {re_high, re_low};
    }

  private:
    Q re_[Base::size]{}, im_[Base::size]{};
};

// The products are formed in the same order by every instruction set's kernel, so AVX-512's
// terms are those of every set that re-seeds its row sums as often: AVX2's, but not SSE2's.
template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> exact_glynn_walk(Permanents::RowSums<T>& r,
                                                           const Permanents::SeedSums<T>& seed,
                                                           std::size_t columns) {
    return Permanents::with_sums<64>(r, Permanents::GlynnWalk<T, ExactLanes>{columns, seed});
}

template <typename T>
ORBANDILE_TARGET_AVX512 CompensatedSum<T> exact_ryser_walk(
    const Permanents::RyserWalk<T, ExactLanes>& walk) {
    return Permanents::with_layered_sums<64>(walk);
}

template <typename T>
T floor_value(const RowMatrix<T>& a, bool ryser) {
    if (!ryser) return Permanents::glynn(MatrixView<T>(a), exact_glynn_walk<T>);
    const unsigned n = static_cast<unsigned>(a.rows());
    const Permanents::RyserTables<T> tables(a.data(), n);
    CompensatedSum<T> sum;
    const unsigned long block = 1ul << 16;
    for (unsigned long start = 1; start < 1ul << n;) {
        const unsigned long end = std::min(1ul << n, (start / block + 1) * block);
        sum.add(exact_ryser_walk(Permanents::RyserWalk<T, ExactLanes>{tables, start, end}));
        start = end;
    }
    return sum.value();
}

// Families with exact values: 0 all-ones (n!); 1 for real matrices the rank-one u v^T with
// dyadic u_i in {1, 1.25, 1.5, 1.75} and v_j in {1, 0.875, 0.75}, whose entries and permanent
// n! prod u prod v are exact, for complex ones all-ones times e^(i pi/7) (n! e^(i n pi/7) of the
// rounded phase); 2 Haar (unitary or orthogonal, mt19937 seed n), against long double Glynn.
// Against long double Glynn too, matrices whose terms cancel more: 3 the top-left block of a
// Haar matrix of order 2n, 4 that block with every row twice (bunched), 5 u v^T with u, v
// uniform in [0.5, 1.5] (inexact entries; times e^(i pi/7) for complex).
template <typename T>
RowMatrix<T> family_matrix(int family, int n) {
    RowMatrix<T> a = RowMatrix<T>::Ones(n, n);
    if (family == 1) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if constexpr (std::is_same_v<T, cd>)
                    a(i, j) = std::polar(1.0, M_PI / 7);
                else
                    a(i, j) = (1 + (i % 4) / 4.0) * (1 - (j % 3) / 8.0);
            }
    } else if (family == 2) {
        std::mt19937 engine(static_cast<unsigned>(n));
        a = PermanentReference::haar_matrix<T>(n, engine);
    } else if (family == 3 || family == 4) {
        std::mt19937 engine(static_cast<unsigned>(n));
        const RowMatrix<T> block =
            PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n, n);
        for (int i = 0; i < n; ++i) a.row(i) = block.row(family == 3 ? i : i / 2);
    } else if (family == 5) {
        std::mt19937 engine(static_cast<unsigned>(n));
        std::uniform_real_distribution<double> entry(0.5, 1.5);
        std::vector<double> u(n), v(n);
        for (auto& x : u) x = entry(engine);
        for (auto& x : v) x = entry(engine);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if constexpr (std::is_same_v<T, cd>)
                    a(i, j) = u[i] * v[j] * std::polar(1.0, M_PI / 7);
                else
                    a(i, j) = u[i] * v[j];
            }
    }
    return a;
}

template <typename T>
std::complex<Q> exact_value(int family, const RowMatrix<T>& a) {
    const int n = static_cast<int>(a.rows());
    Q factorial = 1;
    for (int i = 2; i <= n; ++i) factorial *= i;
    if (family == 0) return factorial;
    if (family >= 2) {
        const auto p = PermanentReference::precise_permanent(a);
        return {p.real(), p.imag()};
    }
    if constexpr (std::is_same_v<T, cd>) {
        std::complex<Q> power = 1, phase(a(0, 0).real(), a(0, 0).imag());
        for (int i = 0; i < n; ++i) power *= phase;
        return factorial * power;
    } else {
        Q product = factorial;
        for (int i = 0; i < n; ++i) product *= a(i, 0) * a(0, i) / a(0, 0);
        return product;
    }
}

template <typename T>
double relative_error(T value, const std::complex<Q>& exact) {
    const std::complex<Q> x(std::real(value), std::imag(value));
    const Q dr = x.real() - exact.real(), di = x.imag() - exact.imag();
    const Q norm = exact.real() * exact.real() + exact.imag() * exact.imag();
    return std::sqrt(static_cast<double>((dr * dr + di * di) / norm));
}

// Arguments: family, order, kind (0 Glynn, 1 Ryser). Counters: the relative error of the exact
// sum of the kernel's terms (floor) and of the permanent on 1 and 8 threads (threads_1,
// threads_8), and each as a multiple of the floor.
template <typename T>
void BM_PermanentFloor(benchmark::State& state) {
    if (InstructionSet::detected_isa() != InstructionSet::Isa::avx512) {
        state.SkipWithError("the floor is formed with the AVX-512 kernels");
        return;
    }
    const int family = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const bool ryser = state.range(2) == 1;
    const RowMatrix<T> a = family_matrix<T>(family, n);
    const std::complex<Q> exact = exact_value(family, a);
    double floor = 0;
    for (auto _ : state) floor = relative_error(floor_value(a, ryser), exact);
    state.counters["floor"] = floor;
    const auto saved = config.snapshot().compute_max_thread_count;
    for (std::uint32_t threads : {1u, 8u}) {
        config.update([&](Config& c) { c.compute_max_thread_count = threads; });
        T value;
        if constexpr (std::is_same_v<T, cd>)
            value = permanent_cx(a, ryser ? "ryser" : "glynn");
        else
            value = permanent_fl(a, ryser ? "ryser" : "glynn");
        const double error = relative_error(value, exact);
        const std::string name = "threads_" + std::to_string(threads);
        state.counters[name] = error;
        state.counters[name + "/floor"] = floor > 0 ? error / floor : 0;
    }
    config.update([&](Config& c) { c.compute_max_thread_count = saved; });
}

void floor_arguments(benchmark::internal::Benchmark* b) {
    for (int kind : {0, 1}) {
        for (int family : {0, 1})
            for (int n : {20, 22, 24, 26, 28}) b->Args({family, n, kind});
        b->Args({2, 20, kind});
    }
    for (int family : {3, 4, 5})
        for (int n : {20, 24}) b->Args({family, n, 0});
    b->ArgNames({"family", "n", "ryser"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_PermanentFloor<double>)->Apply(floor_arguments);
BENCHMARK(BM_PermanentFloor<cd>)->Apply(floor_arguments);
