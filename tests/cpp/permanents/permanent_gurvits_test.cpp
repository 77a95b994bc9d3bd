#include "permanents/permanent_gurvits.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <Eigen/QR>
#include "test_support.h"

#include "permanent_reference.h"
#include "permanents/permanent.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/config.h"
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
    const RowMatrix<double> a = RowMatrix<double>::Ones(3, 3);
    for (auto [n_iter, threads, tasks] :
         {std::tuple{1u, 8u, 1}, std::tuple{9u, 6u, 6}, std::tuple{100u, 3u, 3}}) {
        ThreadCount scope(threads);
        RNG::rng.seed(11);
        estimate_permanent_fl(a, n_iter);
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
