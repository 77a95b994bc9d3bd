#include "permanents/permanent_gurvits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/QR>
#include "forked_child.h"
#include "test_support.h"

#include "permanent_reference.h"
#include "permanents/permanent.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/config.h"
#include "runtime/instruction_set.h"
#include "runtime/memory_limit.h"
#include "runtime/parallel.h"
#include "runtime/rng.h"

namespace {

using cd = std::complex<double>;

using test_support::ThreadCount;

struct SharesCase {
    unsigned n_iter, threads;
    std::vector<unsigned> shares;
};

class Shares : public ::testing::TestWithParam<SharesCase> {};

TEST_P(Shares, SplitSamplesOverTasks) {
    const auto& c = GetParam();
    EXPECT_EQ(computeIterationPerThread(c.n_iter, c.threads), c.shares);
}

INSTANTIATE_TEST_SUITE_P(Table, Shares,
                         ::testing::Values(SharesCase{10, 4, {3, 3, 3, 1}},
                                           SharesCase{6, 4, {2, 2, 2, 0}},
                                           SharesCase{9, 6, {2, 2, 2, 2, 1, 0}},
                                           SharesCase{8, 4, {2, 2, 2, 2}}, SharesCase{3, 8, {3}},
                                           SharesCase{1, 1, {1}}, SharesCase{5, 0, {5}},
                                           SharesCase{0, 0, {0}}));

// Matrices whose every sample is the same number: the estimate is exact and the half-width 0 up
// to rounding, never NaN, even where rounding makes the variance slightly negative (0.1 with 3
// samples on one thread).
struct ConstantCase {
    RowMatrix<double> matrix;
    unsigned n_iter;
    double expected;
};

class ConstantSamples : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(ConstantSamples, ExactEstimateAndZeroWidth) {
    const auto& c = GetParam();
    for (std::uint32_t threads : {0u, 1u, 3u, 4294967295u}) {
        ThreadCount scope(threads);
        const auto [estimate, width] = estimate_permanent_fl(c.matrix, c.n_iter);
        EXPECT_NEAR(estimate, c.expected, 1e-15);
        EXPECT_TRUE(width >= 0.0 && width < 1e-7) << width;
        const auto [z, zwidth] = estimate_permanent_cx(c.matrix.cast<cd>(), c.n_iter);
        EXPECT_NEAR(z.real(), c.expected, 1e-15);
        EXPECT_EQ(z.imag(), 0.0);
        EXPECT_TRUE(zwidth >= 0.0 && zwidth < 1e-7) << zwidth;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConstantSamples,
                         ::testing::Values(ConstantCase{RowMatrix<double>{{2.0}}, 50, 2.0},
                                           ConstantCase{RowMatrix<double>::Identity(3, 3), 40, 1.0},
                                           ConstantCase{RowMatrix<double>(0, 0), 7, 1.0},
                                           ConstantCase{RowMatrix<double>{{0.1}}, 3, 0.1},
                                           ConstantCase{RowMatrix<double>{{0.3}}, 6, 0.3},
                                           ConstantCase{RowMatrix<double>{{0.7}}, 6, 0.7}));

TEST(Gurvits, RefusesNonSquareMatricesAndZeroIterationsWithoutDrawing) {
    RNG::rng.seed(5);
    std::mt19937 reference(5);
    try {
        estimate_permanent_fl(RowMatrix<double>(2, 3), 10);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input should have size [N,N]");
    }
    EXPECT_THROW(estimate_permanent_cx(RowMatrix<cd>(3, 2), 10), std::runtime_error);
    EXPECT_THROW(estimate_permanent_fl(RowMatrix<double>::Ones(2, 2), 0), std::invalid_argument);
    EXPECT_THROW(estimate_permanent_cx(RowMatrix<cd>::Ones(2, 2), 0), std::invalid_argument);
    EXPECT_EQ(RNG::rng(), reference());
}

TEST(Gurvits, DrawsOneSeedPerTaskFromTheCaller) {
    // The second's nonzero entries hold no permutation: no task runs, but the seeds are drawn.
    const RowMatrix<double> ones = RowMatrix<double>::Ones(3, 3);
    const RowMatrix<double> singular{{1, 1, 1}, {0, 0, 1}, {0, 0, 1}};
    for (const RowMatrix<double>* a : {&ones, &singular})
        for (auto [n_iter, threads, tasks] :
             {std::tuple{1u, 8u, 1}, std::tuple{9u, 6u, 6}, std::tuple{100u, 3u, 3}}) {
            ThreadCount scope(threads);
            RNG::rng.seed(11);
            estimate_permanent_fl(*a, n_iter);
            std::mt19937 reference(11);
            // The configured count is a maximum: a machine with fewer cores runs fewer tasks.
            reference.discard(std::min<unsigned long long>(tasks, Parallel::hardware_threads()));
            EXPECT_EQ(RNG::rng(), reference()) << n_iter << " samples on " << threads << " threads";
        }
}

TEST(Gurvits, SeededCallsAreReproducibleForAThreadCount) {
    std::mt19937 engine(21);
    const auto a = PermanentReference::random_matrix<cd>(6, 6, engine);
    for (std::uint32_t threads : {1u, 3u, 8u}) {
        ThreadCount scope(threads);
        RNG::rng.seed(99);
        const auto first = estimate_permanent_cx(a, 1001);
        RNG::rng.seed(99);
        const auto second = estimate_permanent_cx(a, 1001);
        EXPECT_EQ(first, second) << threads << " threads";
    }
}

TEST(Gurvits, ComplexOfRealMatrixMatchesReal) {
    std::mt19937 engine(22);
    const auto a = PermanentReference::random_matrix<double>(5, 5, engine);
    ThreadCount scope(4);
    RNG::rng.seed(3);
    const auto [x, xwidth] = estimate_permanent_fl(a, 500);
    RNG::rng.seed(3);
    const auto [z, zwidth] = estimate_permanent_cx(a.cast<cd>(), 500);
    EXPECT_EQ(z.imag(), 0.0);
    EXPECT_DOUBLE_EQ(z.real(), x);
    EXPECT_DOUBLE_EQ(zwidth, xwidth);
}

TEST(Gurvits, CtrlCStopsTheTasks) {
    ThreadCount scope(3);
    {
        test_support::CtrlC ctrl_c;
        test_support::expect_throw_message<KeyboardInterruptException>(
            [] { estimate_permanent_fl(RowMatrix<double>::Ones(16, 16), 5'000'000); },
            "Process interrupted by user.");
        test_support::expect_throw_message<KeyboardInterruptException>(
            [] { estimate_permanent_cx(RowMatrix<cd>::Ones(16, 16), 5'000'000); },
            "Process interrupted by user.");
    }
    // A Ctrl-C left over from an earlier call stops neither the kernel run outside any scope nor
    // the entry points in the scope the binding opens, which clears it.
    const RowMatrix<double> identity = RowMatrix<double>::Identity(4, 4);
    InterruptSignalHandler::interrupted = true;
    EXPECT_EQ(permanentGurvits<double>(identity, 100000, 2).first, 1.0);
    EXPECT_EQ(estimate_permanent_fl(identity, 100000).first, 1.0);
    {
        const Calls::CallScope scope(true);
        EXPECT_EQ(estimate_permanent_fl(identity, 100000).first, 1.0);
    }
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

// Columns scaled by powers of two: a sample's dot products added the columns at their scales, so
// the samples varied with the largest column and the interval came out 1e10 to 1e30 times the
// permanent (inf where the products left the range). B is positive with entries multiples of 1/8
// in [0.5, 1.5], its permanent exact from integers; A = B D with D diagonal powers of two. The
// half-width on A must be the one on B times the scale, to a modest factor, and the estimate on A
// within it of the exact value.
struct ColumnScaleCase {
    const char* name;
    int n;
    // Column j times 2^(step j) and 2^spread for even j, 2^-spread for odd j, centred on 0.
    int step, spread;
};

void PrintTo(const ColumnScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class GurvitsColumnScales : public ::testing::TestWithParam<ColumnScaleCase> {};

TEST_P(GurvitsColumnScales, IntervalScalesWithTheColumns) {
    const ColumnScaleCase& c = GetParam();
    std::mt19937 engine(80 + c.n);
    std::uniform_int_distribution<long long> entry(4, 12);
    RowMatrix<long long> eights(c.n, c.n);
    for (auto& x : eights.reshaped()) x = entry(engine);
    const RowMatrix<double> b = eights.cast<double>() / 8.0;
    RowMatrix<double> a = b;
    long total = 0;
    for (int j = 0; j < c.n; ++j) {
        const int e = c.step * j - c.step * (c.n - 1) / 2 + (j % 2 == 0 ? c.spread : -c.spread);
        a.col(j) *= std::ldexp(1.0, e);
        total += e;
    }
    const double scale = std::ldexp(1.0, static_cast<int>(total));
    const double exact =
        std::ldexp(static_cast<double>(PermanentReference::exact_permanent(eights)), -3 * c.n);
    // One task: the draws are the same on every machine.
    ThreadCount scope(1);
    RNG::rng.seed(17);
    const auto [b_estimate, b_width] = estimate_permanent_fl(b, 20000);
    RNG::rng.seed(17);
    const auto [estimate, width] = estimate_permanent_fl(a, 20000);
    ASSERT_GT(b_width, 0.0);
    EXPECT_LE(std::abs(b_estimate - exact), b_width);
    EXPECT_LE(width, 4 * b_width * scale);
    EXPECT_GE(width, b_width * scale / 4);
    EXPECT_LE(std::abs(estimate - exact * scale), width)
        << estimate << " +- " << width << " for " << exact * scale;
    // The complex kernel scales the same way.
    RNG::rng.seed(17);
    const auto [z, z_width] = estimate_permanent_cx(a.cast<cd>(), 20000);
    EXPECT_EQ(z, cd(estimate));
    EXPECT_EQ(z_width, width);
}

INSTANTIATE_TEST_SUITE_P(Table, GurvitsColumnScales,
                         ::testing::Values(ColumnScaleCase{"columns_16_to_the_j", 6, 4, 0},
                                           ColumnScaleCase{"columns_256_to_the_j", 8, 8, 0},
                                           ColumnScaleCase{"columns_4_to_the_j", 7, 2, 0},
                                           // Products of 2^600 beyond the range, not the result.
                                           ColumnScaleCase{"spread_beyond_double", 8, 0, 600},
                                           ColumnScaleCase{"steps_and_spread", 5, 3, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// In-range permanents whose equilibrated matrix holds no permutation of large entries: there the
// scaled permanent fell to 2^-1000 or below while the samples stayed of order one, and the
// estimate came out as +-inf. Each must be finite and within a few half-widths (2.58 sigma each)
// of the exact value, its half-width at most the permanent: the samples' spread must follow the
// permanent, not the entries' scales. From 64 rows the exact value comes from a closed form. On
// a matrix of ones the estimator's own spread, about (2e)^(n/2) n!, exceeds the permanent at any
// usable sample count, so there only the interval is asked for.
struct GurvitsRangeCase {
    const char* name;
    RowMatrix<cd> matrix;
    bool complex;
    std::optional<cd> exact = std::nullopt;
    bool width_below_permanent = true;
    unsigned samples = 200000;
};

void PrintTo(const GurvitsRangeCase& c, std::ostream* os) {
    *os << c.name;
}

RowMatrix<cd> ones_with_block(int n, int rows_from, int columns_to, double value) {
    RowMatrix<cd> a = RowMatrix<cd>::Ones(n, n);
    a.bottomLeftCorner(n - rows_from, columns_to).setConstant(value);
    return a;
}

// Entries x 2^k, k uniform in [-spread, spread], x in [0.5, 1.5) or of modulus 1 with a random
// phase.
RowMatrix<cd> spread_power_entries(int n, int spread, bool complex, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> exponent(-spread, spread);
    std::uniform_real_distribution<double> mantissa(0.5, 1.5), phase(0.0, 6.283185307179586);
    RowMatrix<cd> a(n, n);
    for (auto& x : a.reshaped())
        x = std::ldexp(1.0, exponent(engine)) *
            (complex ? std::polar(1.0, phase(engine)) : cd(mantissa(engine)));
    return a;
}

// a with a permuted diagonal of entries 2^300, 2^-300, 2^250, ... (product 2^0 or 2^±(300 - 50j))
// beside it up to order n, and a's permanent `value` times their product.
GurvitsRangeCase beside_a_spread_diagonal(const char* name, const RowMatrix<cd>& a, cd value, int n,
                                          bool complex) {
    const int k = static_cast<int>(a.rows());
    RowMatrix<cd> big = RowMatrix<cd>::Zero(n, n);
    big.topLeftCorner(k, k) = a;
    std::vector<int> sigma(static_cast<std::size_t>(n - k));
    std::iota(sigma.begin(), sigma.end(), 0);
    std::shuffle(sigma.begin(), sigma.end(), std::mt19937(static_cast<unsigned>(n)));
    cd product = value;
    for (int i = 0; i < n - k; ++i) {
        const int e = (i % 2 == 0 ? 1 : -1) * (300 - 50 * (i / 2 % 6));
        cd d = std::ldexp(1.0, e);
        if (complex) d *= std::polar(1.0, 0.37 * i);
        big(k + i, k + sigma[i]) = d;
        product *= d;
    }
    return {name, big, complex, product};
}

std::vector<GurvitsRangeCase> gurvits_range_cases() {
    std::vector<GurvitsRangeCase> cases;
    // perm 18: a 2^400 in three rows whose other entries are 2^-200.
    RowMatrix<cd> rows = RowMatrix<cd>::Constant(4, 4, std::ldexp(1.0, -200));
    rows.col(0).setConstant(std::ldexp(1.0, 400));
    rows.row(0).setOnes();
    cases.push_back({"huge_column_under_a_row_of_ones", rows, false});
    RowMatrix<cd> phases = rows;
    for (int j = 0; j < 4; ++j) phases.col(j) *= std::polar(1.0, 0.7 * j + 0.3);
    phases.row(2) *= cd(0, 1);
    cases.push_back({"huge_column_complex", phases, true});
    // perm 3.528e64.
    cases.push_back({"ones_with_a_column_of_1e60", ones_with_block(8, 1, 1, 1e60), false});
    // Five rows share two columns of 2^500: perm = 480 2^1000 + ..., near the top of the range.
    cases.push_back(
        {"two_columns_of_2_to_the_500", ones_with_block(6, 1, 2, std::ldexp(1.0, 500)), false});
    // Four rows whose entries beside a column of ones are 2^-300: perm of about 2^-900.
    RowMatrix<cd> tiny = RowMatrix<cd>::Ones(6, 6);
    tiny.bottomRightCorner(4, 5).setConstant(std::ldexp(1.0, -300));
    for (int i = 0; i < 6; ++i) tiny.row(i) *= std::polar(1.0, 1.1 * i);
    cases.push_back({"tiny_entries_beside_a_column_of_ones_complex", tiny, true});
    cases.push_back({"spread_2_to_the_100_real", spread_power_entries(6, 100, false, 7), false});
    cases.push_back({"spread_2_to_the_100_complex", spread_power_entries(6, 100, true, 8), true});
    cases.push_back({"spread_2_to_the_60_order_9", spread_power_entries(9, 60, false, 9), false});
    // Two rows with one nonzero column between them: perm 0, the samples' spread 2^2000.
    RowMatrix<cd> singular = RowMatrix<cd>::Zero(4, 4);
    singular.topRows(2).setConstant(std::ldexp(1.0, 1000));
    singular.col(3).setOnes();
    cases.push_back({"structurally_singular", singular, false});
    // Orders whose matchings and scalings take more than one word of columns.
    cases.push_back(
        beside_a_spread_diagonal("huge_column_beside_a_diagonal_order_64", rows, 18, 64, false));
    cases.push_back(beside_a_spread_diagonal("huge_column_beside_a_diagonal_order_100_complex",
                                             phases, permanent_cx(phases), 100, true));
    cases.push_back(beside_a_spread_diagonal("ones_with_1e60_beside_a_diagonal_order_80",
                                             ones_with_block(8, 1, 1, 1e60), 3.528e64, 80, false));
    // perm = (n - 1)! (1 + (n - 1) c), expanding along column 0: 1.249e149.
    long double factorial = 1;
    for (int k = 2; k < 64; ++k) factorial *= k;
    cases.push_back({"ones_order_64_with_a_column_of_1e60", ones_with_block(64, 1, 1, 1e60), false,
                     static_cast<double>(factorial * (1 + 63 * 1e60L)), false});
    // Samples beyond the double range: 9.24e217, whose scaled samples' squares reach 2^1100.
    for (int k = 64; k < 100; ++k) factorial *= k;
    cases.push_back({"ones_order_100_with_a_column_of_1e60", ones_with_block(100, 1, 1, 1e60),
                     false, static_cast<double>(factorial * (1 + 99 * 1e60L)), false});
    // Upper bidiagonal, perm = d^720 = 1.98005^360 (d^8 > 0), about 2^355, while the scaled
    // diagonal 2d has modulus 2.81 and every sample's product some 2^1075. A sample is
    // d prod_i (d + s y_i) with y_i = +-1, its relative variance (1 + |s / d|^2)^719 - 1 = 0.76.
    const cd d(0.995, 0.995), off = 0.028 * d * std::polar(1.0, 0.4);
    RowMatrix<cd> bidiagonal = RowMatrix<cd>::Zero(720, 720);
    bidiagonal.diagonal().setConstant(d);
    bidiagonal.diagonal(1).setConstant(off);
    cases.push_back({"bidiagonal_whose_samples_pass_the_range_complex", bidiagonal, true,
                     cd(static_cast<double>(std::pow(2 * 0.995L * 0.995L, 360))), true, 1000});
    return cases;
}

class GurvitsInRange : public ::testing::TestWithParam<GurvitsRangeCase> {};

TEST_P(GurvitsInRange, EstimateIsFiniteAndNearThePermanent) {
    const GurvitsRangeCase& c = GetParam();
    // One task: the draws are the same on every machine.
    ThreadCount scope(1);
    RNG::rng.seed(11);
    cd estimate, exact;
    double width = 0;
    if (c.complex) {
        exact = c.exact ? *c.exact : permanent_cx(c.matrix);
        std::tie(estimate, width) = estimate_permanent_cx(c.matrix, c.samples);
    } else {
        const RowMatrix<double> a = c.matrix.real();
        exact = c.exact ? *c.exact : cd(permanent_fl(a));
        std::tie(estimate, width) = estimate_permanent_fl(a, c.samples);
    }
    ASSERT_TRUE(std::isfinite(std::abs(exact))) << exact;
    EXPECT_TRUE(std::isfinite(std::abs(estimate)) && std::isfinite(width))
        << estimate << " +- " << width;
    EXPECT_LE(std::abs(estimate - exact), 2 * width)
        << estimate << " +- " << width << " for " << exact;
    if (c.width_below_permanent) {
        EXPECT_LE(width, std::abs(exact)) << estimate << " +- " << width << " for " << exact;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GurvitsInRange, ::testing::ValuesIn(gurvits_range_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Where equilibration leaves a permutation of large entries, the estimate is the one it gave
// before the permanent's scaling took over elsewhere, to the bit, on every instruction set:
// values recorded from that code, one task, seed 11, 5000 samples. The complex samples are exact
// (Gaussian integers over 8), as a complex product's rounding may change with the build.
struct EquilibratedCase {
    const char* name;
    RowMatrix<cd> matrix;
    bool complex;
    cd estimate;
    double width;
};

void PrintTo(const EquilibratedCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<EquilibratedCase> equilibrated_cases() {
    std::vector<EquilibratedCase> cases;
    std::mt19937 engine(31);
    // A huge row: equilibrated, its other rows' ones hold the permutation.
    cases.push_back({"huge_row", ones_with_block(8, 1, 1, 1e60).transpose(), false,
                     0x1.1c6d490e79ceep+214, 0x1.d2ca5464e2f4ep+214});
    // Many small entries (a matching decides) and columns far apart.
    RowMatrix<cd> diagonal = RowMatrix<cd>::Identity(6, 6);
    diagonal += 1e-3 * PermanentReference::random_matrix<double>(6, 6, engine).cast<cd>();
    for (int i = 0; i < 6; ++i) diagonal.col(i) *= std::ldexp(1.0, 90 * i - 200);
    cases.push_back({"diagonal_and_small_entries", diagonal, false, 0x1.0478bbf7bd1d5p+150,
                     0x1.3759287177961p+147});
    RowMatrix<cd> real = PermanentReference::random_matrix<double>(6, 6, engine).cast<cd>();
    for (int j = 0; j < 6; ++j) real.col(j) *= std::ldexp(1.0, 7 * j);
    cases.push_back(
        {"real_columns_apart", real, false, 0x1.a2bcc524dab98p+106, 0x1.b817e1cfcc4b7p+111});
    std::uniform_int_distribution<int> part(-7, 7);
    RowMatrix<cd> integers(5, 5);
    for (auto& x : integers.reshaped()) x = cd(part(engine), part(engine));
    integers.diagonal().setConstant(cd(8, -3));
    for (int i = 0; i < 5; ++i) integers.row(i) *= std::ldexp(1.0, -20 * i);
    for (int j = 0; j < 5; ++j) integers.col(j) *= std::ldexp(1.0, 13 * j);
    cases.push_back({"complex_gaussian_integers", integers, true,
                     cd(0x1.3c546a29c779ap-53, -0x1.16a887ae147aep-53), 0x1.1b5c02be1d077p-54});
    return cases;
}

class GurvitsKeptScaling : public ::testing::TestWithParam<EquilibratedCase> {};

TEST_P(GurvitsKeptScaling, SameBitsAsEquilibrationAlone) {
    const EquilibratedCase& c = GetParam();
    ThreadCount scope(1);
    for (const auto isa :
         {InstructionSet::Isa::baseline, InstructionSet::Isa::avx2, InstructionSet::Isa::avx512}) {
        if (isa > InstructionSet::detected_isa()) continue;
        InstructionSet::isa_limit() = isa;
        RNG::rng.seed(11);
        cd estimate;
        double width = 0;
        if (c.complex)
            std::tie(estimate, width) = estimate_permanent_cx(c.matrix, 5000);
        else
            std::tie(estimate, width) =
                estimate_permanent_fl(RowMatrix<double>(c.matrix.real()), 5000);
        InstructionSet::isa_limit() = InstructionSet::Isa::avx512;
        const int k = static_cast<int>(isa);
        EXPECT_EQ(estimate, c.estimate) << std::hexfloat << estimate << " on isa " << k;
        EXPECT_EQ(width, c.width) << std::hexfloat << width << " on isa " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GurvitsKeptScaling, ::testing::ValuesIn(equilibrated_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// FNV-1a over the bits of estimates, half-widths and the caller's next draw: any changed bit
// changes it.
struct EstimateDigest {
    std::uint64_t value = 0xcbf29ce484222325;
    void add(std::uint64_t bits) {
        for (int byte = 0; byte < 8; ++byte) {
            value ^= bits >> (8 * byte) & 0xff;
            value *= 0x100000001b3;
        }
    }
    void add(double x) { add(std::bit_cast<std::uint64_t>(x)); }
};

// Every call's bits over seeds, thread counts (more than the samples among them, shares that do
// not divide them) and sample counts, per instruction set: baseline, AVX2, AVX-512. Recorded from
// the estimate whose shares each ran on one task alone; re-record only with a change meant to
// move the bits.
struct RecordedEstimates {
    const char* name;
    RowMatrix<cd> matrix;
    bool complex;
    std::vector<unsigned> samples;
    std::uint64_t digests[3];
};

void PrintTo(const RecordedEstimates& c, std::ostream* os) {
    *os << c.name;
}

RowMatrix<cd> gaussian_matrix(int n, bool complex, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    RowMatrix<cd> a(n, n);
    for (auto& x : a.reshaped()) {
        const double re = normal(engine);
        x = cd(re, complex ? normal(engine) : 0.0);
    }
    return a;
}

std::vector<RecordedEstimates> recorded_estimates() {
    const std::vector<unsigned> few{1, 2, 7, 100, 1001, 4000};
    const std::vector<unsigned> wide{1, 7, 300};
    return {
        {"real_order_1",
         gaussian_matrix(1, false, 1),
         false,
         few,
         {0x7f5e16cbf496ab38, 0x7f5e16cbf496ab38, 0x7f5e16cbf496ab38}},
        {"real_order_3",
         gaussian_matrix(3, false, 2),
         false,
         few,
         {0xdaab004731d5c086, 0xdaab004731d5c086, 0xdaab004731d5c086}},
        {"complex_order_2",
         gaussian_matrix(2, true, 3),
         true,
         few,
         {0xf92c5677c1293309, 0xf92c5677c1293309, 0xf92c5677c1293309}},
        {"complex_order_9",
         gaussian_matrix(9, true, 4),
         true,
         few,
         {0xd1833646e5b45dd4, 0x80edbbeb78b87a37, 0x80edbbeb78b87a37}},
        {"real_order_20",
         gaussian_matrix(20, false, 5),
         false,
         few,
         {0xd7758a9d90613553, 0xd7758a9d90613553, 0xd7758a9d90613553}},
        {"complex_order_13",
         gaussian_matrix(13, true, 6),
         true,
         few,
         {0xa7b16c304fd678bd, 0xc91db6368496e6cd, 0xc91db6368496e6cd}},
        // Wide: a sample's factors may pass 2^256, each sample carries its power of two.
        {"real_ones_order_66",
         RowMatrix<cd>::Ones(66, 66),
         false,
         wide,
         {0x119450fdaa07fd59, 0x119450fdaa07fd59, 0x119450fdaa07fd59}},
        {"complex_order_70",
         gaussian_matrix(70, true, 7),
         true,
         wide,
         {0xb4f88606cac27afa, 0x9e98ee3a01b8aa88, 0x9e98ee3a01b8aa88}},
    };
}

template <typename T>
std::pair<cd, double> gurvits_on(const RowMatrix<cd>& a, unsigned samples, unsigned threads) {
    if constexpr (std::is_same_v<T, cd>) return permanentGurvits<cd>(a, samples, threads);
    const auto [estimate, width] =
        permanentGurvits<double>(RowMatrix<double>(a.real()), samples, threads);
    return {cd(estimate), width};
}

// `after(samples, threads)` follows each call.
std::uint64_t estimates_digest(
    const RecordedEstimates& c, InstructionSet::Isa isa,
    const std::function<void(unsigned, unsigned)>& after = [](unsigned, unsigned) {}) {
    EstimateDigest digest;
    InstructionSet::isa_limit() = isa;
    for (const std::uint32_t seed : {3u, 1234567u})
        for (const unsigned threads : {1u, 2u, 3u, 5u, 8u})
            for (const unsigned samples : c.samples) {
                RNG::rng.seed(seed);
                const auto [estimate, width] = c.complex
                                                   ? gurvits_on<cd>(c.matrix, samples, threads)
                                                   : gurvits_on<double>(c.matrix, samples, threads);
                digest.add(estimate.real());
                digest.add(estimate.imag());
                digest.add(width);
                digest.add(std::uint64_t{RNG::rng()});
                after(samples, threads);
            }
    InstructionSet::isa_limit() = InstructionSet::Isa::avx512;
    return digest.value;
}

class GurvitsRecordedBits : public ::testing::TestWithParam<RecordedEstimates> {};

TEST_P(GurvitsRecordedBits, SameBitsAsEachShareOnATaskAlone) {
    const RecordedEstimates& c = GetParam();
    for (const auto isa :
         {InstructionSet::Isa::baseline, InstructionSet::Isa::avx2, InstructionSet::Isa::avx512}) {
        if (isa > InstructionSet::detected_isa()) continue;
        const std::uint64_t digest = estimates_digest(c, isa);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // At -O1 the sanitized builds fuse no multiply with an add: every instruction set gives
        // the baseline's bits.
        const int recorded = 0;
#else
        const int recorded = static_cast<int>(isa);
#endif
        EXPECT_EQ(digest, c.digests[recorded])
            << std::hex << "isa " << static_cast<int>(isa) << ": 0x" << digest;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GurvitsRecordedBits, ::testing::ValuesIn(recorded_estimates()),
                         [](const auto& info) { return std::string(info.param.name); });

// A coin is one draw of the engine, whatever the draw: so sample k of a share starts at draw k n
// of its stream, where a thief enters it by discarding. Draws at the ends of the range and
// either side of its middle are those an algorithm that rejects would draw again.
TEST(Gurvits, CoinIsOneDraw) {
    struct Counted {
        using result_type = std::uint32_t;
        static constexpr result_type min() { return 0; }
        static constexpr result_type max() { return 0xffffffff; }
        result_type operator()() { return values[calls++ % 6]; }
        result_type values[6] = {0xffffffff, 0xfffffffe, 0x7fffffff, 0x80000000, 0, 1};
        unsigned calls = 0;
    } counted;
    static_assert(Counted::max() == std::mt19937::max() && Counted::min() == std::mt19937::min());
    using Permanents::detail::coin;
    // The draws at the ends of each half, where a distribution that rejected or rounded would part
    // from the top bit: the coin is what std::uniform_int_distribution gave from them.
    std::uniform_int_distribution<int> distribution(0, 1);
    Counted by_distribution;
    int ones = 0;
    for (int k = 0; k < 600; ++k) {
        const int c = coin(counted);
        EXPECT_EQ(c, distribution(by_distribution)) << k;
        ones += c;
    }
    EXPECT_EQ(counted.calls, 600u);
    EXPECT_EQ(by_distribution.calls, 600u);
    EXPECT_EQ(ones, 300);
    // On a seeded stream too, so that a seeded estimate gives what it gave before.
    std::mt19937 engine(7), skipped(7), distributed(7);
    for (int k = 0; k < 100000; ++k) ASSERT_EQ(coin(engine), distribution(distributed)) << k;
    skipped.discard(100000);
    EXPECT_TRUE(engine == skipped);
    EXPECT_TRUE(distributed == skipped);
}

// Test hooks set for a scope: `hold` keeps the first share's owner back until the others have
// stolen what they could, and the first thief of its samples until its piece is stolen from
// (GurvitsSteals); `batch` samples per claim.
class ForcedSteals {
  public:
    ForcedSteals(bool hold, unsigned batch) {
        auto& steals = Permanents::detail::gurvits_steals();
        steals.hold_first_owner = hold;
        steals.batch = batch;
        steals.from_owners = 0;
        steals.from_thieves = 0;
    }
    ~ForcedSteals() {
        auto& steals = Permanents::detail::gurvits_steals();
        steals.hold_first_owner = false;
        steals.batch = 0;
    }
};

// With the first share's owner held back, the other tasks steal from it and from each other's
// pieces: every estimate must keep the bits of shares computed alone, on every instruction set,
// claims of one sample and of three (pieces that do not halve evenly). The holds force a steal
// from an owner and one from a thief in every call of two tasks or more whose first share holds
// four claims, on one CPU as on many.
TEST_P(GurvitsRecordedBits, SameBitsWithStolenSamples) {
    const RecordedEstimates& c = GetParam();
    auto& steals = Permanents::detail::gurvits_steals();
    for (const unsigned batch : {1u, 3u})
        for (const auto isa : {InstructionSet::Isa::baseline, InstructionSet::Isa::avx2,
                               InstructionSet::Isa::avx512}) {
            if (isa > InstructionSet::detected_isa()) continue;
            const std::uint64_t alone = estimates_digest(c, isa);
            const ForcedSteals forced(true, batch);
            int forcing = 0, without_owners = 0, without_thieves = 0;
            const auto count_steals = [&](unsigned samples, unsigned threads) {
                const unsigned owners = steals.from_owners.exchange(0);
                const unsigned thieves = steals.from_thieves.exchange(0);
                const auto shares = computeIterationPerThread(samples, threads);
                if (shares.size() < 2 || shares[0] < 4 * batch) return;
                ++forcing;
                without_owners += owners == 0;
                without_thieves += thieves == 0;
            };
            const std::string where = "isa " + std::to_string(static_cast<int>(isa)) +
                                      ", batches of " + std::to_string(batch);
            EXPECT_EQ(estimates_digest(c, isa, count_steals), alone) << where;
            EXPECT_GT(forcing, 0) << where;
            EXPECT_EQ(without_owners, 0) << "of " << forcing << " calls, " << where;
            EXPECT_EQ(without_thieves, 0) << "of " << forcing << " calls, " << where;
        }
}

// More stolen samples than their room holds (4 MiB, 262,144 real samples): once it is full the
// thieves take only from each other's pieces, and the owner computes the rest of its share.
TEST(Gurvits, StealsStopWhereTheirRoomEnds) {
    const RowMatrix<double> a = gaussian_matrix(2, false, 9).real();
    const auto run = [&](bool hold, unsigned batch) {
        const ForcedSteals forced(hold, batch);
        RNG::rng.seed(8);
        return permanentGurvits<double>(a, 1'500'000, 3);
    };
    const auto alone = run(false, 1u << 30);
    EXPECT_EQ(run(true, 1), alone);
    EXPECT_GT(Permanents::detail::gurvits_steals().from_owners.load(), 0u);
}

// A held call's tasks wait for each other, so each needs a thread of its own: a call whose run has
// fewer (the address space holds two or one here, each running task after task) fails at once
// instead of waiting for ever for a task no thread is free to run. In a child, so that the limit
// stays there.
TEST(Gurvits, AHeldCallShortOfThreadsFailsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
    const RowMatrix<double> a = gaussian_matrix(3, false, 10).real();
    // Exit status: 0 refused as such, 1 not refused, 2 refused otherwise, 99 no limit.
    const pid_t child = fork();
    if (child == 0) {
        const double thread = MemoryLimit::thread_bytes() + MemoryLimit::arena_bytes;
        test_support::limit_address_space(2.5 * thread + MemoryLimit::arena_bytes, 99, 99);
        const ForcedSteals forced(true, 1);
        try {
            permanentGurvits<double>(a, 100'000, 4);
            _exit(1);
        } catch (std::runtime_error const& e) {
            const std::string text = e.what();
            _exit(text.find("a thread per task: 4 tasks") != std::string::npos ? 0 : 2);
        }
    }
    const int status = test_support::exit_status_of(child);
    if (status == 99) GTEST_SKIP() << "no address-space limit to set";
    EXPECT_EQ(status, 0);
}

// Many calls on 2 to 8 threads, claims of one sample so that the tasks contend for every one, each
// against the same call with claims too large to steal from (for the thread sanitizer).
TEST(Gurvits, ContendedStealsKeepTheBits) {
    for (int call = 0; call < 60; ++call) {
        const int n = 1 + call % 7;
        const bool complex = call % 2 == 1;
        const RowMatrix<cd> a = gaussian_matrix(n, complex, static_cast<unsigned>(call));
        const unsigned threads = 2 + static_cast<unsigned>(call % 7);
        const unsigned samples = 50 + static_cast<unsigned>(call * 37 % 500);
        const auto run = [&](unsigned batch) {
            const ForcedSteals forced(false, batch);
            RNG::rng.seed(static_cast<std::uint32_t>(call));
            return complex ? gurvits_on<cd>(a, samples, threads)
                           : gurvits_on<double>(a, samples, threads);
        };
        const auto alone = run(1u << 30);
        EXPECT_EQ(run(1), alone) << n << " rows, " << samples << " samples on " << threads;
    }
}

// A 99 % interval must contain the exact value in nearly all seeded runs, and the estimator is
// unbiased: the spread of the estimates matches the reported width.
TEST(Gurvits, IntervalCoversTheExactPermanent) {
    std::mt19937 engine(23);
    // A corner of a random unitary matrix, as in a boson-sampling experiment.
    const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(
        PermanentReference::random_matrix<cd>(8, 8, engine));
    const Eigen::MatrixXcd q = qr.householderQ();
    const RowMatrix<cd> a = q.topLeftCorner(5, 5);
    const cd exact = permanent_cx(a, "glynn");
    const RowMatrix<double> ones = RowMatrix<double>::Ones(3, 3);
    ThreadCount scope(4);
    int covered = 0, ones_covered = 0;
    const int runs = 100;
    for (int seed = 0; seed < runs; ++seed) {
        RNG::rng.seed(seed);
        const auto [estimate, width] = estimate_permanent_cx(a, 4000);
        covered += std::abs(estimate - exact) <= width;
        const auto [ones_estimate, ones_width] = estimate_permanent_fl(ones, 4000);
        ones_covered += std::abs(ones_estimate - 6.0) <= ones_width;
    }
    // 99 % nominal; the binomial spread over 100 runs makes 93 a safe floor.
    EXPECT_GE(covered, 93);
    EXPECT_GE(ones_covered, 93);
}

}  // namespace
