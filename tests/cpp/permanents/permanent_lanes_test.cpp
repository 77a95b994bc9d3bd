#include "permanents/permanent_lanes.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "permanent_reference.h"
#include "permanents/permanent.h"
#include "permanents/permanent_gurvits.h"
#include "permanents/permanent_walks.h"
#include "permanents/sub_permanents.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"
#include "runtime/rng.h"
#include "test_support.h"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;
using InstructionSet::Isa;
using PermanentReference::brute_force;
using PermanentReference::random_matrix;

// Every instruction-set variant of the kernels against the definition, whichever variant this
// processor would pick by itself (variants it lacks fall back to the widest it has).
class KernelVariants : public ::testing::TestWithParam<Isa> {
  protected:
    void SetUp() override { InstructionSet::isa_limit() = GetParam(); }
    void TearDown() override { InstructionSet::isa_limit() = Isa::avx512; }
};

TEST_P(KernelVariants, ExactPermanents) {
    for (int n : {1, 2, 5, 8, 9}) {
        std::mt19937 engine(n);
        const auto ints = random_matrix<long long>(n, n, engine);
        const auto reals = random_matrix<double>(n, n, engine);
        const auto complexes = random_matrix<cd>(n, n, engine);
        const double scale = 1e-12 * (1.0 + PermanentReference::magnitude_scale(complexes) +
                                      PermanentReference::magnitude_scale(reals));
        const unsigned long total = 1ul << n;
        EXPECT_EQ(permanentRyserRange<long long>(ints.data(), 1, total, n), brute_force(ints));
        EXPECT_NEAR(permanentRyserRange<double>(reals.data(), 1, total, n), brute_force(reals),
                    scale);
        EXPECT_NEAR(permanentGlynn<double>(reals), brute_force(reals), scale);
        EXPECT_LE(std::abs(permanentRyserRange<cd>(complexes.data(), 1, total, n) -
                           brute_force(complexes)),
                  scale);
        EXPECT_LE(std::abs(permanentGlynn<cd>(complexes) - brute_force(complexes)), scale);
    }
}

// Beyond 32 rows the row sums stay in memory; a short range of a 40 x 40 matrix checks that walk
// term by term against the definition, with whole lane groups and a partial one at each end.
TEST_P(KernelVariants, LargeOrdersMatchTheirTerms) {
    constexpr unsigned n = 40;
    std::mt19937 engine(40);
    std::uniform_int_distribution<long long> entry(-3, 3);
    RowMatrix<long long> a(n, n);
    for (auto& x : a.reshaped()) x = entry(engine);
    const unsigned long from = (1ul << 35) + 5, to = from + 300;
    std::uint64_t expected = 0;
    for (unsigned long k = from; k < to; ++k) {
        const unsigned long code = k ^ (k >> 1);
        std::uint64_t product = 1;
        for (unsigned i = 0; i < n; ++i) {
            std::uint64_t sum = 0;
            for (unsigned j = 0; j < n; ++j)
                if (code >> j & 1ul) sum += static_cast<std::uint64_t>(a(i, j));
            product *= sum;
        }
        if ((n - static_cast<unsigned>(std::popcount(code))) & 1u)
            expected -= product;
        else
            expected += product;
    }
    EXPECT_EQ(static_cast<std::uint64_t>(permanentRyserRange<long long>(a.data(), from, to, n)),
              expected);
}

TEST_P(KernelVariants, SubPermanents) {
    for (int n : {2, 3, 4, 5, 7}) {
        std::mt19937 engine(10 + n);
        const auto complexes = random_matrix<cd>(n + 1, n, engine);
        const RowMatrix<double> reals = complexes.real();
        const RowMatrix<cf> singles = complexes.cast<cf>();
        std::vector<double> real_out(n + 1);
        std::vector<cd> complex_out(n + 1);
        std::vector<cf> single_out(n + 1);
        sub_permanents<double>(reals.data(), n, real_out.data());
        sub_permanents<cd>(complexes.data(), n, complex_out.data());
        sub_permanents<cf>(singles.data(), n, single_out.data());
        for (int k = 0; k <= n; ++k) {
            RowMatrix<cd> deleted(n, n);
            for (int i = 0, row = 0; i <= n; ++i)
                if (i != k) deleted.row(row++) = complexes.row(i);
            const RowMatrix<double> deleted_real = deleted.real();
            const cd expected = brute_force(deleted);
            const double scale = 1.0 + PermanentReference::magnitude_scale(deleted);
            EXPECT_NEAR(real_out[k], brute_force(deleted_real), 1e-12 * scale);
            EXPECT_LE(std::abs(complex_out[k] - expected), 1e-12 * scale);
            EXPECT_LE(std::abs(cd(single_out[k]) - expected), 1e-5 * scale);
        }
    }
}

// Ctrl-C ends every exact permanent within a poll, on an order whose walks would otherwise run
// for seconds: Glynn and Ryser, Ryser on one thread and split over three.
TEST_P(KernelVariants, CtrlCEndsTheExactPermanents) {
    const std::vector<std::function<void(int)>> calls = {
        [](int n) { permanent_cx(RowMatrix<cd>::Ones(n, n), "glynn"); },
        [](int n) { permanent_fl(RowMatrix<double>::Ones(n, n), "glynn"); },
        [](int n) { permanent_cx(RowMatrix<cd>::Ones(n, n), "ryser"); },
        [](int n) { permanent_fl(RowMatrix<double>::Ones(n, n), "ryser"); },
        [](int n) { permanent_in(RowMatrix<long long>::Ones(n, n), "ryser"); },
    };
    for (std::uint32_t threads : {1u, 3u}) {
        test_support::ThreadCount scope(threads);
        for (std::size_t call = 0; call < calls.size(); ++call) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << ", call " << call);
            test_support::CtrlC ctrl_c;
            test_support::expect_throw_message<KeyboardInterruptException>(
                [&] { calls[call](26); }, "Process interrupted by user.");
        }
    }
}

TEST_P(KernelVariants, GurvitsEstimate) {
    std::mt19937 engine(30);
    const auto a = random_matrix<cd>(11, 11, engine);
    const cd exact = permanentGlynn<cd>(a);
    RNG::rng.seed(1);
    const auto [estimate, width] = permanentGurvits<cd>(a, 20000, 3);
    EXPECT_LE(std::abs(estimate - exact), width);
    const auto [identity, zero] =
        permanentGurvits<double>(RowMatrix<double>::Identity(9, 9), 100, 2);
    EXPECT_EQ(identity, 1.0);
    EXPECT_EQ(zero, 0.0);
}

// Bunched photons give matrices whose Gray-code terms cancel by many orders of magnitude: all-ones
// and rank-one matrices, and all-ones times a phase, whose permanents are known exactly. The sums
// of their terms must lose next to nothing: the bounds are 10x (Glynn) and 2x (Ryser) the error of
// the same terms added exactly (BM_PermanentFloor), which plain double sums exceed by far.
struct ExactFamilyCase {
    const char* family;  // "ones", "rank-one" (real) or "phase" (complex)
    const char* ptype;
    double bound;  // on the relative error
};

// u_i in {1, 1.25, 1.5, 1.75}, v_j in {1, 0.875, 0.75}: the entries u_i v_j and the permanent
// n! prod u prod v are exact.
RowMatrix<double> dyadic_rank_one(int n) {
    RowMatrix<double> a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a(i, j) = (1 + (i % 4) / 4.0) * (1 - (j % 3) / 8.0);
    return a;
}

template <typename T>
double family_error(const ExactFamilyCase& c, int n) {
    __float128 factorial = 1;
    for (int i = 2; i <= n; ++i) factorial *= i;
    RowMatrix<T> a = RowMatrix<T>::Ones(n, n);
    std::complex<__float128> expected = factorial;
    if (std::string(c.family) == "rank-one") {
        if constexpr (std::is_same_v<T, double>) {
            a = dyadic_rank_one(n);
            for (int i = 0; i < n; ++i) expected *= a(i, i);
        }
    } else if (std::string(c.family) == "phase") {
        if constexpr (std::is_same_v<T, cd>) {
            const cd phase = std::polar(1.0, M_PI / 7);
            a *= phase;
            const std::complex<__float128> exact_phase(phase.real(), phase.imag());
            for (int i = 0; i < n; ++i) expected *= exact_phase;
        }
    }
    T got;
    if constexpr (std::is_same_v<T, cd>)
        got = permanent_cx(a, c.ptype);
    else
        got = permanent_fl(a, c.ptype);
    const __float128 re = std::real(got) - expected.real(), im = std::imag(got) - expected.imag();
    const __float128 norm = expected.real() * expected.real() + expected.imag() * expected.imag();
    return std::sqrt(static_cast<double>((re * re + im * im) / norm));
}

TEST_P(KernelVariants, ExactFamiliesKeepTheDigitsOfTheirTerms) {
    constexpr int n = 22;
    const ExactFamilyCase real_cases[] = {
        {"ones", "glynn", 8e-14},
        {"rank-one", "glynn", 5e-13},
        {"ones", "ryser", 3.1e-6},
        {"rank-one", "ryser", 4e-7},
    };
    const ExactFamilyCase complex_cases[] = {
        {"ones", "glynn", 8e-14},
        {"phase", "glynn", 3e-12},
        {"ones", "ryser", 3.1e-6},
        {"phase", "ryser", 1.1e-4},
    };
    // Glynn runs on the calling thread whatever the count; Ryser splits its blocks over tasks.
    for (std::uint32_t threads : {1u, 8u}) {
        test_support::ThreadCount scope(threads);
        for (const auto& c : real_cases) {
            if (threads == 1 || std::string(c.ptype) == "ryser") {
                EXPECT_LE(family_error<double>(c, n), c.bound)
                    << c.family << " " << c.ptype << " real, " << threads << " threads";
            }
        }
        for (const auto& c : complex_cases) {
            if (threads == 1 || std::string(c.ptype) == "ryser") {
                EXPECT_LE(family_error<cd>(c, n), c.bound)
                    << c.family << " " << c.ptype << " complex, " << threads << " threads";
            }
        }
    }
}

// Glynn on the top-left 20 x 20 block of a Haar matrix of order 40 (and that block with every
// row twice, as bunched photons give), whose terms cancel by orders of magnitude, against long
// double Glynn: row sums updated along a walk of 2^19 sign vectors lost 5e-12 to 3e-11 of the
// result here, those re-seeded from the matrix keep near the error of the terms themselves.
template <typename T>
double haar_block_error(bool bunched) {
    constexpr int n = 20;
    static std::map<std::pair<bool, bool>, std::complex<long double>> references;
    std::mt19937 engine(n);
    const RowMatrix<T> block =
        PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n, n);
    RowMatrix<T> a(n, n);
    for (int i = 0; i < n; ++i) a.row(i) = block.row(bunched ? i / 2 : i);
    const auto key = std::make_pair(std::is_same_v<T, cd>, bunched);
    if (!references.contains(key)) references[key] = PermanentReference::precise_permanent(a);
    const T got = permanentGlynn<T>(a);
    return static_cast<double>(
        std::abs(std::complex<long double>(std::real(got), std::imag(got)) - references[key]) /
        std::abs(references[key]));
}

TEST_P(KernelVariants, GlynnRowSumsDoNotDrift) {
    for (bool bunched : {false, true}) {
        EXPECT_LE(haar_block_error<double>(bunched), 6e-13) << "bunched " << bunched;
        EXPECT_LE(haar_block_error<cd>(bunched), 6e-13) << "bunched " << bunched;
    }
}

// Beyond 32 rows a Glynn walk keeps its row sums in memory and leaves them changed; the driver
// starts every walk of 2^20 sign vectors from its own sums again. Forced on a 24 x 24 matrix,
// eight such walks give the permanent of the definition.
TEST(GlynnWalk, RowSumsInMemoryStartEveryWalkAfresh) {
    constexpr int n = 24;
    RowMatrix<double> a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a(i, j) = 1 + (i % 4) / 4.0 + (j % 3) / 8.0;
    const auto walk = [](Permanents::RowSums<double>& r, const Permanents::SeedSums<double>& seed,
                         std::size_t columns) {
        return Permanents::GlynnWalk<double>{columns, seed}
            .template run<Permanents::MemorySums<16, double>>(r);
    };
    const double memory = Permanents::glynn(MatrixView<double>(a), walk);
    const double registers = permanentGlynn<double>(a);
    EXPECT_NEAR(memory, registers, 1e-12 * registers);
}

// Seed sums are kept in the object up to four blocks of rows and on the heap beyond: on either
// side, after any flips, each row sum comes out as the signed sum of its columns rounded once (the
// padding rows at 1), and a copy goes on from where its original was.
TEST(SeedSums, RowSumsRoundedOnceInlineAndOnTheHeap) {
    std::mt19937 engine(11);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    for (int rows : {20, 40}) {
        constexpr int columns = 17;
        RowMatrix<double> a(rows, columns);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < columns; ++j) a(i, j) = entry(engine) * std::ldexp(1.0, j % 5);
        const Permanents::ColumnTable<double> table(a.data(), rows, columns, columns);
        Permanents::SeedSums<double> seed(table, rows, columns);
        seed.build();
        std::vector<int> sign(columns, 1);
        for (int col : {3, 16, 0, 3, 7}) {
            seed.flip(col);
            sign[col] = -sign[col];
        }
        Permanents::SeedSums<double> copy(seed);
        seed.flip(5);
        copy.flip(5);
        sign[5] = -sign[5];
        for (const auto* sums : {&seed, &copy}) {
            Permanents::RowSums<double> r(table, rows);
            sums->round_into(r);
            for (int i = 0; i < rows; ++i) {
                long double exact = 0;
                for (int j = 0; j < columns; ++j)
                    exact += sign[j] * static_cast<long double>(a(i, j));
                EXPECT_EQ(r.re()[i], static_cast<double>(exact / 2)) << rows << " rows, row " << i;
            }
            for (std::size_t i = rows; i < r.size(); ++i) EXPECT_EQ(r.re()[i], 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(InstructionSets, KernelVariants,
                         ::testing::Values(Isa::baseline, Isa::avx2, Isa::avx512));

}  // namespace
