#include "permanents/permanent_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "permanent_reference.h"
#include "permanents/equilibration.h"
#include "permanents/permanent.h"
#include "permanents/permanent_exact.h"
#include "permanents/permanent_extended.h"
#include "permanents/permanent_walks.h"
#include "runtime/instruction_set.h"

namespace {

using cd = std::complex<double>;

// The halves add up to the matrix exactly, and every signed sum of a row of either half comes out
// the same whatever order a walk adds it in: the sums are exact.
template <typename T>
void expect_exact_halves(const RowMatrix<T>& a) {
    RowMatrix<T> high, low;
    ASSERT_TRUE(Permanents::split_exactly(MatrixView<T>(a), high, low));
    EXPECT_TRUE((high + low).cwiseEqual(a).all());
    std::mt19937 engine(5);
    for (int trial = 0; trial < 200; ++trial) {
        for (const RowMatrix<T>* half : {&high, &low}) {
            std::vector<int> order(static_cast<std::size_t>(a.cols()));
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), engine);
            const auto sign = [&](int j) { return (engine() >> (j % 31)) & 1u ? -1.0 : 1.0; };
            for (Eigen::Index i = 0; i < a.rows(); ++i) {
                std::vector<double> signs(order.size());
                for (std::size_t j = 0; j < signs.size(); ++j) signs[j] = sign(static_cast<int>(j));
                T forward(0), backward(0);
                for (int j : order) forward += signs[static_cast<std::size_t>(j)] * (*half)(i, j);
                for (auto j = order.rbegin(); j != order.rend(); ++j)
                    backward += signs[static_cast<std::size_t>(*j)] * (*half)(i, *j);
                ASSERT_EQ(forward, backward);
            }
        }
    }
}

TEST(SplitExactly, HalvesAddUpExactlyAndSumWithoutRounding) {
    std::mt19937 engine(3);
    for (int n : {2, 7, 20}) {
        expect_exact_halves(PermanentReference::random_matrix<double>(n, n, engine));
        RowMatrix<cd> haar = PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
        for (int j = 0; j < n; ++j) haar.col(j) *= std::ldexp(1.0, 3 * j);
        // As the permanents split it: after their scaling, which puts every column on one scale.
        expect_exact_halves(Permanents::scaled(MatrixView<cd>(haar),
                                               Permanents::equilibrate(MatrixView<cd>(haar))));
    }
}

TEST(SplitExactly, RefusesEntriesFarBelowTheirRow) {
    RowMatrix<double> a = RowMatrix<double>::Ones(3, 3);
    a(1, 2) = std::ldexp(1.0, -60) * 1.1;
    RowMatrix<double> high, low;
    EXPECT_FALSE(Permanents::split_exactly(MatrixView<double>(a), high, low));
    a(1, 2) = 0;
    EXPECT_TRUE(Permanents::split_exactly(MatrixView<double>(a), high, low));
}

// Beyond 32 rows a split walk keeps its sums in memory: forced on a 20 x 20 matrix, it forms the
// same products in the same order as the walk in registers.
TEST(SplitWalk, MemoryAndRegistersGiveTheSameSum) {
    std::mt19937 engine(9);
    const RowMatrix<cd> a = PermanentReference::random_matrix<cd>(20, 20, engine);
    RowMatrix<cd> high, low;
    ASSERT_TRUE(Permanents::split_exactly(MatrixView<cd>(a), high, low));
    const Permanents::ColumnTable<cd> high_table(high.data(), 20, 20, 20);
    const Permanents::ColumnTable<cd> low_table(low.data(), 20, 20, 20);
    Permanents::CompensatedSum<cd> memory, registers;
    for (std::uint64_t chunk = 0; chunk < Permanents::glynn_chunks(20); ++chunk) {
        Permanents::SplitRowSums<cd> r(high_table, low_table, 20);
        memory.add(Permanents::glynn_split_chunk(
            high_table, 20, 20, chunk, r, [](auto& sums, const auto& seed, std::size_t columns) {
                return Permanents::GlynnWalk<cd>{columns, seed}
                    .template run<Permanents::SplitMemorySums<16, cd>>(sums);
            }));
        registers.add(Permanents::glynn_split_chunk(
            high_table, 20, 20, chunk, r, [](auto& sums, const auto& seed, std::size_t columns) {
                return Permanents::GlynnWalk<cd>{columns, seed}
                    .template run<Permanents::RegisterSums<16, 3, cd, true>>(sums);
            }));
    }
    EXPECT_EQ(memory.value(), registers.value());
    const auto reference = PermanentReference::precise_permanent(a);
    EXPECT_NEAR(std::abs(std::complex<long double>(2.0 * registers.value()) - reference), 0,
                1e-12 * std::abs(reference));
}

// Big integers give the definition's value rounded once, whatever the entries' exponents.
TEST(GlynnExact, DefinitionRoundedOnce) {
    std::mt19937 engine(4);
    for (int n : {1, 2, 5, 7}) {
        RowMatrix<double> a(n, n);
        std::uniform_int_distribution<int> entry(-9, 9);
        for (auto& x : a.reshaped()) x = entry(engine);
        EXPECT_EQ(glynn_exact<double>(a), PermanentReference::brute_force(a)) << n;
        const RowMatrix<cd> c = a.cast<cd>() * cd(0.5, -0.25);
        EXPECT_EQ(glynn_exact<cd>(c), PermanentReference::brute_force(c)) << n;
    }
    const double big = std::ldexp(1.0, 500), small = std::ldexp(1.0, -500);
    RowMatrix<double> spread(2, 2);
    spread << big, small, small, big;
    EXPECT_EQ(glynn_exact<double>(spread), std::ldexp(1.0, 1000));
    spread << 1, std::ldexp(1.0, -537), std::ldexp(1.0, -537), 1;
    EXPECT_EQ(glynn_exact<double>(spread), 1.0);
    spread << 1, std::ldexp(1.0, -52), std::ldexp(1.0, -1), -1;
    EXPECT_EQ(glynn_exact<double>(spread), -1 + std::ldexp(1.0, -53));
    spread << 0, std::ldexp(1.0, -600), std::ldexp(1.0, -600), 0;
    EXPECT_EQ(glynn_exact<double>(spread), 0.0);
}

// With the carried exponent the value rounds once, to the nearest double with ties to even, also
// below the normal range, where the last bit kept is worth 2^-1074 and the bits below it decide:
// perm [a, b; c, d] = a d + b c, each case with its correctly rounded value.
struct RoundingCase {
    const char* name;
    double a, b, c, d;
    long scale;
    double expected;
};

void PrintTo(const RoundingCase& c, std::ostream* os) {
    *os << c.name;
}

class GlynnExactRounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(GlynnExactRounding, RoundsOnceWithItsExponent) {
    const RoundingCase& c = GetParam();
    RowMatrix<double> a(2, 2);
    a << c.a, c.b, c.c, c.d;
    EXPECT_EQ(glynn_exact<double>(a, c.scale), c.expected);
    a.row(0) *= -1;
    EXPECT_EQ(glynn_exact<double>(a, c.scale), -c.expected);
    // perm(i A) = -perm A, in the real part.
    const RowMatrix<cd> complex = a.cast<cd>() * cd(0, 1);
    EXPECT_EQ(glynn_exact<cd>(complex, c.scale), cd(c.expected, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlynnExactRounding,
    ::testing::Values(
        // 1 + 2^-53 + 2^-105: above the halfway point by the last bit alone.
        RoundingCase{"sticky_bit", 1, 0x1p-53, 1 + 0x1p-52, 1, 0, 1 + 0x1p-52},
        RoundingCase{"tie_to_even", 1, 0x1p-53, 1, 1, 0, 1},
        RoundingCase{"tie_to_even_up", 1 + 0x1p-52, 0x1p-53, 1, 1, 0, 1 + 0x1p-51},
        // 2^-1060 (1 + 2^-15 + 2^-67): half of 2^-1074 and a bit more, which rounding to 53 bits
        // first would drop.
        RoundingCase{"subnormal_sticky_bit", 1, 0x1p-15, 1 + 0x1p-52, 1, -1060,
                     0x1p-1060 + 0x1p-1074},
        RoundingCase{"subnormal_tie_to_even", 1, 0x1p-15, 1, 1, -1060, 0x1p-1060},
        RoundingCase{"subnormal_tie_to_even_up", 1 + 0x1p-14, 0x1p-15, 1, 1, -1060,
                     0x1p-1060 + 0x1p-1073},
        RoundingCase{"half_the_least", 0x1p-30, 0, 0, 0x1p-30, -1015, 0.0},
        RoundingCase{"above_half_the_least", 0x1p-30, 0x1p-90, 0x1p-90, 0x1p-30, -1015, 0x1p-1074},
        RoundingCase{"normal_from_subnormal_sum", 0x1p-1023, 0x1p-1023, 1, 1, 0, 0x1p-1022},
        RoundingCase{"largest", 0x1.fffffffffffffp511, 0, 0, 0x1p512, 0, 0x1.fffffffffffffp1023},
        RoundingCase{"largest_and_a_quarter_ulp", 0x1.fffffffffffffp511, 0x1p484, 0x1p485, 0x1p512,
                     0, 0x1.fffffffffffffp1023},
        RoundingCase{"largest_and_half_an_ulp", 0x1.fffffffffffffp511, 0x1p485, 0x1p485, 0x1p512, 0,
                     HUGE_VAL}),
    [](const auto& info) { return std::string(info.param.name); });

// The extended sum of split halves, four or eight terms at a time in vector lanes (with FMA, with
// AVX-512) or one at a time, keeps the exact sum's digits where row sums or terms cancel far beyond
// them: the 2 x 2 block [1, -(1 + e); 1, 1 + 2e] beside ones, a constant matrix, and small
// integers, real and complex, at the orders the lanes take (3 and up) and below. Within a rounding
// of the value and some n^2 u^2 of the rows' absolute sums' product, as the default's bound has it;
// a double sum is off by some u of it.
TEST(ExtendedSum, LanesAndSingleTermsKeepTheExactSum) {
    std::mt19937 engine(6);
    std::uniform_int_distribution<int> entry(-9, 9);
    const auto check = [](const auto& a, char const* name) {
        using T = typename std::decay_t<decltype(a)>::Scalar;
        const auto n = static_cast<double>(a.rows());
        RowMatrix<T> high, low;
        ASSERT_TRUE(Permanents::split_exactly(MatrixView<T>(a), high, low)) << name;
        const MatrixView<T> low_view(low);
        const Permanents::ExtendedGlynn<T> glynn(MatrixView<T>(high), &low_view);
        const T exact = glynn_exact<T>(a);
        double rows = 1;
        for (Eigen::Index i = 0; i < a.rows(); ++i) rows *= a.row(i).cwiseAbs().sum();
        const double bound = std::ldexp(std::abs(exact), -53) + 16 * n * n * std::ldexp(rows, -106);
        std::vector<T> values{2.0 * Permanents::extended_chunk_baseline(glynn, 0).value()};
        if (InstructionSet::detected_isa() >= InstructionSet::Isa::avx2)
            values.push_back(2.0 * Permanents::extended_chunk_avx2(glynn, 0).value());
        if (InstructionSet::detected_isa() >= InstructionSet::Isa::avx512)
            values.push_back(2.0 * Permanents::extended_chunk_avx512(glynn, 0).value());
        for (const T& value : values)
            EXPECT_LE(std::abs(value - exact), bound) << name << ", n = " << a.rows();
    };
    for (int n = 2; n <= 12; ++n) {
        RowMatrix<double> block = RowMatrix<double>::Ones(n, n);
        const double e = std::ldexp(1.0, -20);
        block.topLeftCorner(2, 2) << 1, -(1 + e), 1, 1 + 2 * e;
        check(block, "block");
        check(RowMatrix<cd>(block.cast<cd>() * cd(0.5, -0.25)), "complex block");
        check(RowMatrix<cd>::Constant(n, n, std::polar(1.0, 0.7)), "constant");
        RowMatrix<double> integers(n, n);
        for (auto& x : integers.reshaped()) x = entry(engine);
        check(integers, "integers");
        RowMatrix<cd> gaussian(n, n);
        for (auto& x : gaussian.reshaped()) x = cd(entry(engine), entry(engine));
        check(gaussian, "complex integers");
    }
}

// FNV-1a over the bits of doubles: a digest of many results, which any changed bit changes.
struct BitDigest {
    std::uint64_t value = 0xcbf29ce484222325;
    void add(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        for (int byte = 0; byte < 8; ++byte) {
            value ^= bits >> (8 * byte) & 0xff;
            value *= 0x100000001b3;
        }
    }
};

// The extended sum's chunks (value, error part, the roundings' tally and the magnitude) and the
// default's value, digested over matrices of every order to 24 (20 for the default), padding rows
// and odd orders among them, per instruction set. Recorded from the walks that formed one term per
// step: forming two at a time must only reorder independent work, so any change of a digest is a
// changed bit. Re-record only with a change meant to move the bits.
struct RecordedBits {
    const char* family;
    std::uint64_t chunks_avx2, default_avx2, chunks_avx512, default_avx512;
};

void PrintTo(const RecordedBits& recorded, std::ostream* out) {
    *out << recorded.family;
}

RowMatrix<double> real_family_matrix(const std::string& family, int n, std::mt19937& engine) {
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    RowMatrix<double> a(n, n);
    if (family == "haar_abs2") {
        a = PermanentReference::haar_matrix<cd>(n, engine).cwiseAbs2();
    } else {
        for (auto& x : a.reshaped()) {
            if (family == "uniform")
                x = uniform(engine);
            else if (family == "zero_one")
                x = uniform(engine) < 0.5 ? 0.0 : 1.0;
            else if (family == "common_mean")
                x = 1 + 0.5 * normal(engine);
            else if (family == "gaussian")
                x = normal(engine);
            else
                x = normal(engine) * std::pow(10.0, -8 + 16 * uniform(engine));
        }
    }
    return a;
}

// The default's complex families: zeros (bands, 35 % nonzero), spread scales, rows led by one
// entry, and the Haar and Gaussian blocks whose terms cancel.
RowMatrix<cd> complex_family_matrix(const std::string& family, int n, std::mt19937& engine) {
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    const auto gauss = [&] {
        const double re = normal(engine);
        return cd(re, normal(engine));
    };
    RowMatrix<cd> a(n, n);
    if (family == "haar" || family == "haar_spread") {
        a = PermanentReference::haar_matrix<cd>(n, engine);
        if (family == "haar_spread")
            for (auto& x : a.reshaped()) x *= std::pow(10.0, -8 + 16 * uniform(engine));
    } else if (family == "banded") {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) a(i, j) = std::abs(i - j) <= 2 ? gauss() : cd(0);
    } else if (family == "sparse35") {
        for (auto& x : a.reshaped()) x = uniform(engine) < 0.35 ? gauss() : cd(0);
    } else if (family == "i_plus_noise") {
        for (auto& x : a.reshaped()) x = 0.1 * gauss() / std::sqrt(2.0);
        a.diagonal().array() += 1.0;
    } else {
        for (auto& x : a.reshaped()) x = gauss();
    }
    return a;
}

template <typename T>
RowMatrix<T> digest_matrix(const std::string& family, int n, std::mt19937& engine) {
    if constexpr (std::is_same_v<T, cd>)
        return complex_family_matrix(family, n, engine);
    else
        return real_family_matrix(family, n, engine);
}

template <typename T>
void expect_recorded_bits(const RecordedBits& recorded) {
    using InstructionSet::Isa;
    for (const Isa isa : {Isa::avx2, Isa::avx512}) {
        if (InstructionSet::detected_isa() < isa) continue;
        const std::string name = recorded.family;
        std::seed_seq seed(name.begin(), name.end());
        std::mt19937 engine(seed);
        BitDigest chunks, defaults;
        for (int n = 1; n <= 24; ++n) {
            const RowMatrix<T> a = digest_matrix<T>(recorded.family, n, engine);
            InstructionSet::isa_limit() = isa;
            if (n <= 20) {
                if constexpr (std::is_same_v<T, cd>) {
                    const cd value = permanent_cx(MatrixView<cd>(a));
                    defaults.add(value.real());
                    defaults.add(value.imag());
                } else {
                    defaults.add(permanent_fl(MatrixView<double>(a)));
                }
            }
            InstructionSet::isa_limit() = Isa::avx512;
            if (n < 2) continue;
            RowMatrix<T> high, low;
            Permanents::split_rows(MatrixView<T>(a), high, low);
            const MatrixView<T> low_view(low);
            const Permanents::ExtendedGlynn<T> glynn(MatrixView<T>(high), &low_view);
            const std::uint64_t last = Permanents::glynn_chunks(static_cast<std::size_t>(n)) - 1;
            for (const std::uint64_t chunk :
                 {std::uint64_t{0}, std::min<std::uint64_t>(1, last), last}) {
                Permanents::ExtendedParts parts;
                const auto sum = isa == Isa::avx2
                                     ? Permanents::extended_chunk_avx2(glynn, chunk, &parts)
                                     : Permanents::extended_chunk_avx512(glynn, chunk, &parts);
                for (const T x : {sum.sum(), sum.error()}) {
                    chunks.add(std::real(x));
                    if constexpr (std::is_same_v<T, cd>) chunks.add(x.imag());
                }
                for (const double x : {parts.rounding, parts.magnitude, parts.small}) chunks.add(x);
            }
        }
        const bool avx2 = isa == Isa::avx2;
        EXPECT_EQ(chunks.value, avx2 ? recorded.chunks_avx2 : recorded.chunks_avx512)
            << std::hex << "chunks, " << (avx2 ? "AVX2" : "AVX-512") << ": 0x" << chunks.value;
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitized build, at -O1, gives the default on complex matrices with AVX2 other last
        // bits (both within the promise): only the chunks' bits are the same at every level.
        EXPECT_EQ(defaults.value, avx2 ? recorded.default_avx2 : recorded.default_avx512)
            << std::hex << "default, " << (avx2 ? "AVX2" : "AVX-512") << ": 0x" << defaults.value;
#endif
    }
}

class ExtendedSumBits : public ::testing::TestWithParam<RecordedBits> {
  protected:
    void TearDown() override { InstructionSet::isa_limit() = InstructionSet::Isa::avx512; }
};

TEST_P(ExtendedSumBits, RealWalkKeepsItsBits) {
    expect_recorded_bits<double>(GetParam());
}

class ComplexExtendedSumBits : public ExtendedSumBits {};

TEST_P(ComplexExtendedSumBits, ComplexWalkKeepsItsBits) {
    expect_recorded_bits<cd>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    RealFamilies, ExtendedSumBits,
    ::testing::Values(RecordedBits{"haar_abs2", 0x2926eaac9b4a26a1, 0x80182a5a69bf4ca9,
                                   0x273b1d2bbcc6de48, 0x80182a5a69bf4ca9},
                      RecordedBits{"uniform", 0x115320e64abf74e2, 0xcffbef8c32b2d976,
                                   0xb5174d23b41e5011, 0xcffbef8c32b2d976},
                      RecordedBits{"zero_one", 0x8a854ff9e4a16d42, 0xb6fd5324b3972c8e,
                                   0x0c66c1b8bbe137ac, 0xb6fd5324b3972c8e},
                      RecordedBits{"common_mean", 0x8e93f759f917b0c2, 0xaf1c9435fda28758,
                                   0xc8040605b2aa91bd, 0xaf1c9435fda28758},
                      RecordedBits{"gaussian", 0x9b645c62094c2d81, 0xeac4dd0d2323dd8e,
                                   0x9be0753be8793796, 0x6ccd5b953661e139},
                      RecordedBits{"spread", 0x1949ec7f71f05244, 0xb25f0b270e27061c,
                                   0x40e39ff2647d41ab, 0xb25f0b270e27061c}),
    [](const auto& info) { return std::string(info.param.family); });

INSTANTIATE_TEST_SUITE_P(
    ComplexFamilies, ComplexExtendedSumBits,
    ::testing::Values(RecordedBits{"haar_spread", 0x618dca673d39c7b6, 0x7a419ba232a3005a,
                                   0xbbcac37f38073a47, 0xd43f75dad8d3871b},
                      RecordedBits{"haar", 0x43e37c1266e14041, 0x25fe9abe15d0ba0e,
                                   0x6cbe9435e130a742, 0xabc4edcbbd030a63},
                      RecordedBits{"gaussian", 0x9fd4ed1336a3c819, 0xbb09952f0126fc35,
                                   0x077b8701d114ae1e, 0x088842188841e8df},
                      RecordedBits{"banded", 0x81cfee2aac9e056f, 0x122991db60a78e5f,
                                   0x9ffe8f43a42e6557, 0xe8aaa0a77dc98624},
                      RecordedBits{"sparse35", 0x7d1f78577c50e18d, 0x3d5bda0f71a8a825,
                                   0x9418d0f476fe213e, 0x60b8fd4a5ad910dd},
                      RecordedBits{"i_plus_noise", 0x0908d088e078eb62, 0x86a3813511e684bf,
                                   0xc1cef8ceed002989, 0x39d60ccd2df8e55d}),
    [](const auto& info) { return std::string(info.param.family); });

}  // namespace
