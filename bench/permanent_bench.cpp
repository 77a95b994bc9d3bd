#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>

#include "permanents/permanent.h"
#include "permanents/permanent_gurvits.h"
#include "permanents/permanent_reference.h"
#include "permanents/sub_permanents.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"
#include "runtime/matrix.h"

namespace {

using cd = std::complex<double>;

template <typename T>
RowMatrix<T> gaussian(int rows, int cols) {
    std::mt19937 engine(rows * 100 + cols);
    std::normal_distribution<double> entry;
    RowMatrix<T> a(rows, cols);
    for (auto& x : a.reshaped()) {
        if constexpr (std::is_same_v<T, cd>) {
            const double re = entry(engine);
            x = cd(re, entry(engine));
        } else {
            x = entry(engine);
        }
    }
    return a;
}

// Row updates are the unit of the Gray-code kernels: n of them per visited sign vector or subset.
void count_row_updates(benchmark::State& state, double per_call) {
    state.counters["row_updates"] = benchmark::Counter(
        per_call * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <typename T>
void BM_Glynn(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = gaussian<T>(n, n);
    for (auto _ : state) benchmark::DoNotOptimize(permanentGlynn<T>(a));
    count_row_updates(state, n * std::ldexp(1.0, n - 1));
}

// Ryser through the driver; the second argument is the thread count.
template <typename T>
void BM_Ryser(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = gaussian<T>(n, n);
    const auto saved = config.snapshot().compute_max_thread_count;
    config.update([&](Config& c) {
        c.compute_max_thread_count = static_cast<std::uint32_t>(state.range(1));
    });
    for (auto _ : state) {
        if constexpr (std::is_same_v<T, cd>)
            benchmark::DoNotOptimize(permanent_cx(a, "ryser"));
        else
            benchmark::DoNotOptimize(permanent_fl(a, "ryser"));
    }
    config.update([&](Config& c) { c.compute_max_thread_count = saved; });
    count_row_updates(state, n * std::ldexp(1.0, n));
}

// One instruction set's kernels on one thread, whichever set this processor would pick: the
// first argument is the widest set allowed (0 baseline, 1 AVX2, 2 AVX-512), then the order and
// the algorithm (0 Glynn, 1 Ryser). What each set's build instantiates is chosen from these.
template <typename T>
void BM_PermanentIsa(benchmark::State& state) {
    using InstructionSet::Isa;
    const auto isa = static_cast<Isa>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const bool ryser = state.range(2) == 1;
    if (std::min(isa, InstructionSet::detected_isa()) != isa) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const auto a = gaussian<T>(n, n);
    const auto saved = config.snapshot().compute_max_thread_count;
    config.update([&](Config& c) { c.compute_max_thread_count = 1; });
    InstructionSet::isa_limit() = isa;
    for (auto _ : state) {
        if constexpr (std::is_same_v<T, cd>)
            benchmark::DoNotOptimize(permanent_cx(a, ryser ? "ryser" : "glynn"));
        else
            benchmark::DoNotOptimize(permanent_fl(a, ryser ? "ryser" : "glynn"));
    }
    InstructionSet::isa_limit() = Isa::avx512;
    config.update([&](Config& c) { c.compute_max_thread_count = saved; });
    count_row_updates(state, n * std::ldexp(1.0, ryser ? n : n - 1));
}

void isa_arguments(benchmark::internal::Benchmark* b) {
    // Each register-block count (2 blocks up to n = 16, 3 up to 24, 4 up to 32); Ryser on one
    // thread takes twice Glynn's time and more.
    for (int isa : {0, 1, 2}) {
        for (int n : {16, 20, 24, 28}) b->Args({isa, n, 0});
        for (int n : {16, 20, 24, 26}) b->Args({isa, n, 1});
    }
    b->ArgNames({"isa", "n", "ryser"});
}

void BM_SubPermanents(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = gaussian<cd>(n + 1, n);
    for (auto _ : state) benchmark::DoNotOptimize(sub_permanents_cx(a));
    count_row_updates(state, (n + 1) * std::ldexp(1.0, n));
}

// The sampler's call: the sub-permanents of a Gaussian block into the storage it keeps, at the
// orders that make up most of a sample.
template <typename T>
void BM_SubPermanentsScratch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const RowMatrix<T> a = gaussian<cd>(n + 1, n).cast<T>() * 0.1;
    std::vector<T> out(static_cast<std::size_t>(n + 1));
    SubPermanentScratch scratch;
    for (auto _ : state) {
        sub_permanents<T>(a.data(), n, out.data(), scratch);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Gurvits(benchmark::State& state) {
    const auto a = gaussian<cd>(50, 50);
    for (auto _ : state)
        benchmark::DoNotOptimize(estimate_permanent_cx(a, static_cast<unsigned>(state.range(0))));
}

// Gurvits' estimate of a real n x n matrix on one task, at orders where a sample costs tens of
// nanoseconds: claims of the estimate's own size (arg 0) against claims of 16384 samples, four to
// eight times as large, so that the claims' cost shows beside the samples'.
void BM_GurvitsClaims(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = gaussian<double>(n, n);
    auto& steals = Permanents::detail::gurvits_steals();
    steals.batch = static_cast<unsigned>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(permanentGurvits<double>(a, 200000, 1));
    steals.batch = 0;
}

// Relative error of one permanent (counter rel_error) against an exact or long double reference:
// all-ones matrices (n!), the Sylvester-Hadamard matrix of order 16 (integer Ryser) and Haar
// matrices (long double Glynn). Arguments: family (0, 1, 2), order, kind (0 Glynn, 1 Ryser on 8
// threads, 2 the plain Gray-code Ryser with one running sum).
template <typename T>
void BM_RelativeError(benchmark::State& state) {
    using namespace PermanentReference;
    const int family = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const int kind = static_cast<int>(state.range(2));
    std::mt19937 engine(static_cast<unsigned>(n));
    const RowMatrix<T> a = family == 0   ? RowMatrix<T>(RowMatrix<T>::Ones(n, n))
                           : family == 1 ? sylvester_hadamard<T>(n)
                                         : haar_matrix<T>(n, engine);
    static std::map<std::tuple<int, int, bool>, std::complex<long double>> references;
    const auto key = std::make_tuple(family, n, std::is_same_v<T, cd>);
    if (!references.count(key))
        references[key] = family == 0   ? std::complex<long double>(factorial(n))
                          : family == 1 ? std::complex<long double>(static_cast<long double>(
                                              exact_permanent(sylvester_hadamard<long long>(n))))
                                        : precise_permanent(a);
    const std::complex<long double> expected = references[key];
    const auto saved = config.snapshot().compute_max_thread_count;
    config.update([&](Config& c) { c.compute_max_thread_count = 8; });
    T value{};
    for (auto _ : state) {
        if (kind == 2)
            value = one_sum_ryser(a);
        else if constexpr (std::is_same_v<T, cd>)
            value = permanent_cx(a, kind == 0 ? "glynn" : "ryser");
        else
            value = permanent_fl(a, kind == 0 ? "glynn" : "ryser");
    }
    config.update([&](Config& c) { c.compute_max_thread_count = saved; });
    state.counters["rel_error"] = static_cast<double>(
        std::abs(std::complex<long double>(value) - expected) / std::abs(expected));
}

void relative_error_arguments(benchmark::internal::Benchmark* b) {
    for (int kind : {0, 1, 2}) {
        for (int n : {16, 18, 19, 20, 22, 24}) b->Args({0, n, kind});
        b->Args({1, 16, kind});
        for (int n : {12, 16, 20}) b->Args({2, n, kind});
    }
    b->ArgNames({"family", "n", "kind"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

// The default's families on zeros, spread scales, nonnegative and cancelling entries, as
// bench/permanent_families.py makes them (other draws).
enum class Family {
    banded,
    sparse35,
    i_plus_noise,
    haar_spread,
    haar_abs2,
    uniform,
    zero_one,
    common_mean,
    constant,
    haar
};
constexpr const char* family_names[] = {"banded",    "sparse35", "i-plus-noise", "haar-spread",
                                        "haar-abs2", "uniform",  "zero-one",     "common-mean",
                                        "constant",  "haar"};

RowMatrix<cd> stage_family_matrix(Family family, int n) {
    std::mt19937 engine(static_cast<unsigned>(1000 * n + static_cast<int>(family)));
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    const auto gauss = [&] {
        const double re = normal(engine);
        return cd(re, normal(engine));
    };
    RowMatrix<cd> a(n, n);
    switch (family) {
        case Family::banded:
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) a(i, j) = std::abs(i - j) <= 2 ? gauss() : cd(0);
            break;
        case Family::sparse35:
            for (auto& x : a.reshaped()) x = uniform(engine) < 0.35 ? gauss() : cd(0);
            break;
        case Family::i_plus_noise:
            for (auto& x : a.reshaped()) x = 0.1 * gauss() / std::sqrt(2.0);
            a.diagonal().array() += 1.0;
            break;
        case Family::haar_spread:
            a = PermanentReference::haar_matrix<cd>(n, engine);
            for (auto& x : a.reshaped()) x *= std::pow(10.0, -8 + 16 * uniform(engine));
            break;
        case Family::haar_abs2:
            a = PermanentReference::haar_matrix<cd>(n, engine).cwiseAbs2().cast<cd>();
            break;
        case Family::uniform:
            for (auto& x : a.reshaped()) x = uniform(engine);
            break;
        case Family::zero_one:
            for (auto& x : a.reshaped()) x = uniform(engine) < 0.5 ? 0.0 : 1.0;
            break;
        case Family::common_mean:
            for (auto& x : a.reshaped()) x = 1 + 0.5 * normal(engine);
            break;
        case Family::constant:
            a.setConstant(std::polar(1.0, 0.7));
            break;
        case Family::haar:
            a = PermanentReference::haar_matrix<cd>(n, engine);
            break;
    }
    return a;
}

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The default over "glynn" on one thread with one instruction set (0 baseline, 1 AVX2, 2
// AVX-512), the two timed in turn in the calling thread's processor time: the iteration time is
// the default's, the counter over_glynn the ratio. Real families (nonnegative, common mean) run
// as real matrices.
void BM_DefaultOverGlynn(benchmark::State& state) {
    using InstructionSet::Isa;
    const auto isa = static_cast<Isa>(state.range(0));
    const auto family = static_cast<Family>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    if (std::min(isa, InstructionSet::detected_isa()) != isa) {
        state.SkipWithError("instruction set not available");
        return;
    }
    state.SetLabel(family_names[state.range(1)]);
    const RowMatrix<cd> a = stage_family_matrix(family, n);
    const bool real = family >= Family::haar_abs2 && family <= Family::common_mean;
    const RowMatrix<double> re = a.real();
    const auto call = [&](const std::string& ptype) {
        if (real)
            benchmark::DoNotOptimize(permanent_fl(re, ptype));
        else
            benchmark::DoNotOptimize(permanent_cx(a, ptype));
    };
    const auto saved = config.snapshot().compute_max_thread_count;
    config.update([&](Config& c) { c.compute_max_thread_count = 1; });
    InstructionSet::isa_limit() = isa;
    double default_time = 0, glynn_time = 0;
    for (auto _ : state) {
        const double start = thread_seconds();
        call("");
        const double middle = thread_seconds();
        call("glynn");
        const double end = thread_seconds();
        default_time += middle - start;
        glynn_time += end - middle;
        state.SetIterationTime(middle - start);
    }
    InstructionSet::isa_limit() = Isa::avx512;
    config.update([&](Config& c) { c.compute_max_thread_count = saved; });
    state.counters["over_glynn"] = default_time / glynn_time;
}

void default_family_arguments(benchmark::internal::Benchmark* b) {
    for (int isa : {1, 2})
        for (int family = 0; family < 10; ++family)
            for (int n : {12, 14, 16, 18, 20}) b->Args({isa, family, n});
    b->ArgNames({"isa", "family", "n"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Every order up to 28 on 1 and 8 threads: the thread start-up dominates small orders; 29 and
// 30 on 8 threads.
void ryser_arguments(benchmark::internal::Benchmark* b) {
    for (int n = 1; n <= 28; ++n)
        for (int threads : {1, 8}) b->Args({n, threads});
    for (int n : {29, 30}) b->Args({n, 8});
}

void glynn_arguments(benchmark::internal::Benchmark* b) {
    b->DenseRange(10, 22, 2)->DenseRange(24, 30, 1);
}

}  // namespace

BENCHMARK(BM_Glynn<double>)->Apply(glynn_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glynn<cd>)->Apply(glynn_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ryser<double>)->Apply(ryser_arguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ryser<cd>)->Apply(ryser_arguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PermanentIsa<double>)->Apply(isa_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PermanentIsa<cd>)->Apply(isa_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultOverGlynn)->Apply(default_family_arguments);
BENCHMARK(BM_SubPermanents)->DenseRange(16, 24, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubPermanentsScratch<cd>)->DenseRange(2, 12, 2)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SubPermanentsScratch<std::complex<float>>)
    ->DenseRange(2, 12, 2)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RelativeError<double>)->Apply(relative_error_arguments);
BENCHMARK(BM_RelativeError<cd>)->Apply(relative_error_arguments);
BENCHMARK(BM_Gurvits)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GurvitsClaims)->ArgsProduct({{2, 3, 4, 6}, {0, 16384}})->Unit(benchmark::kMillisecond);
