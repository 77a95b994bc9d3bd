#include "runtime/sub_permanents.h"

#include <atomic>
#include <chrono>
#include <complex>
#include <csignal>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "permanent_reference.h"
#include "runtime/interrupt_signal_handler.h"
#include "runtime/keyboard_interrupt_exception.h"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;
using PermanentReference::brute_force;
using PermanentReference::random_matrix;

template <typename T>
std::vector<T> run(const RowMatrix<T>& a) {
    std::vector<T> out(a.rows(), T(-7));
    sub_permanents<T>(a.data(), static_cast<int>(a.cols()), out.data());
    return out;
}

RowMatrix<double> without_row(const RowMatrix<double>& a, int k) {
    RowMatrix<double> b(a.rows() - 1, a.cols());
    for (int i = 0, r = 0; i < a.rows(); ++i)
        if (i != k) b.row(r++) = a.row(i);
    return b;
}

RowMatrix<cd> without_row(const RowMatrix<cd>& a, int k) {
    RowMatrix<cd> b(a.rows() - 1, a.cols());
    for (int i = 0, r = 0; i < a.rows(); ++i)
        if (i != k) b.row(r++) = a.row(i);
    return b;
}

TEST(SubPermanents, SmallKnownValues) {
    EXPECT_EQ(run<double>(RowMatrix<double>(1, 0)), std::vector<double>{1.0});
    EXPECT_EQ(run<cd>(RowMatrix<cd>{{cd(2, 1)}, {cd(-3, 0.5)}}),
              (std::vector<cd>{cd(-3, 0.5), cd(2, 1)}));
    EXPECT_EQ(run<double>(RowMatrix<double>::Ones(3, 2)), std::vector<double>(3, 2.0));
    EXPECT_EQ(run<cd>(RowMatrix<cd>::Ones(4, 3)), std::vector<cd>(4, cd(6.0)));
    EXPECT_EQ(run<cf>(RowMatrix<cf>::Ones(4, 3)), std::vector<cf>(4, cf(6.0f)));
}

// Entry k is the permanent of the matrix without row k; and expanding the permanent of an
// (n+1) x (n+1) matrix along its last column gives perm = sum_k a[k][n] * sub_k.
class SubPermanentsAgainstDefinition : public ::testing::TestWithParam<int> {};

TEST_P(SubPermanentsAgainstDefinition, RealAndComplexInstances) {
    const int n = GetParam();
    std::mt19937 engine(40 + n);
    const auto real = random_matrix<double>(n + 1, n + 1, engine);
    const auto complex = random_matrix<cd>(n + 1, n + 1, engine);
    const RowMatrix<double> real_left = real.leftCols(n);
    const RowMatrix<cd> complex_left = complex.leftCols(n);
    const auto subs = run<double>(real_left);
    const auto csubs = run<cd>(complex_left);
    const RowMatrix<cf> single_left = complex_left.cast<cf>();
    const auto fsubs = run<cf>(single_left);

    double laplace = 0.0;
    cd claplace = 0.0;
    for (int k = 0; k <= n; ++k) {
        const double expected = brute_force(without_row(real_left, k));
        const cd cexpected = brute_force(without_row(complex_left, k));
        const double scale = 1.0 + std::abs(expected) + std::abs(cexpected);
        EXPECT_NEAR(subs[k], expected, 1e-12 * scale) << "row " << k;
        EXPECT_LE(std::abs(csubs[k] - cexpected), 1e-12 * scale) << "row " << k;
        EXPECT_LE(std::abs(cd(fsubs[k]) - cexpected), 1e-4 * scale) << "row " << k;
        laplace += real(k, n) * subs[k];
        claplace += complex(k, n) * csubs[k];
    }
    EXPECT_NEAR(laplace, brute_force(real), 1e-11 * (1.0 + std::abs(laplace)));
    EXPECT_LE(std::abs(claplace - brute_force(complex)), 1e-11 * (1.0 + std::abs(claplace)));
}

INSTANTIATE_TEST_SUITE_P(Orders, SubPermanentsAgainstDefinition, ::testing::Range(0, 9));

// The top-left (n+1) x n block of a Haar matrix of order 2n, whose terms cancel by orders of
// magnitude, against long double Glynn: row sums updated along the whole walk lost two orders of
// magnitude here (1e-12), those re-seeded keep near the error of the terms themselves.
template <typename T>
void expect_haar_block_accurate() {
    constexpr int n = 20;
    std::mt19937 engine(n);
    const RowMatrix<T> a =
        PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n + 1, n);
    const auto subs = run<T>(a);
    for (int k : {0, 9, n}) {
        const std::complex<long double> expected =
            PermanentReference::precise_permanent(without_row(a, k));
        const std::complex<long double> got(std::real(subs[k]), std::imag(subs[k]));
        EXPECT_LE(static_cast<double>(std::abs(got - expected) / std::abs(expected)), 3e-13)
            << "row " << k;
    }
}

TEST(SubPermanents, HaarBlockKeepsTheDigitsOfItsTerms) {
    expect_haar_block_accurate<double>();
    expect_haar_block_accurate<cd>();
}

// A sampler's runner keeps one scratch for all its calls, whose sizes go up and down: every call
// must give what a call with fresh storage gives, to the bit. Orders from the one-lane walk to
// walks that re-seed, the largest first and last, so that later calls meet storage left larger
// and holding an earlier call's values.
template <typename T>
void expect_reused_scratch_changes_nothing() {
    std::mt19937 engine(5);
    SubPermanentScratch scratch;
    for (int n : {13, 2, 9, 3, 12, 6, 13}) {
        const auto a = random_matrix<T>(n + 1, n, engine);
        std::vector<T> reused(n + 1);
        sub_permanents<T>(a.data(), n, reused.data(), scratch);
        EXPECT_EQ(reused, run<T>(a)) << "n = " << n;
    }
    // A copy starts empty and serves as well.
    SubPermanentScratch copy = scratch;
    const auto a = random_matrix<T>(12, 11, engine);
    std::vector<T> out(12);
    sub_permanents<T>(a.data(), 11, out.data(), copy);
    EXPECT_EQ(out, run<T>(a));
}

TEST(SubPermanents, ReusedScratchChangesNothing) {
    expect_reused_scratch_changes_nothing<double>();
    expect_reused_scratch_changes_nothing<cd>();
    expect_reused_scratch_changes_nothing<cf>();
}

TEST(SubPermanents, DriversCheckTheShapeAfterClearingTheFlag) {
    InterruptSignalHandler::interrupted = true;
    // The scope the binding opens around the call.
    const InterruptSignalHandler::ScopedHandler scope;
    try {
        sub_permanents_fl(RowMatrix<double>::Ones(3, 3));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input should have size [N+1,N]");
    }
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    EXPECT_THROW(sub_permanents_cx(RowMatrix<cd>::Ones(2, 2)), std::runtime_error);
}

TEST(SubPermanents, DriversReadThroughStridesAndReturnEveryEntry) {
    std::mt19937 engine(7);
    const auto big = random_matrix<cd>(6, 8, engine);
    const MatrixView<cd> view = big.block(0, 1, 6, 5);
    const Eigen::VectorXcd result = sub_permanents_cx(view);
    const auto expected = run<cd>(RowMatrix<cd>(view));
    ASSERT_EQ(result.size(), 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(result[k], expected[k]);
    EXPECT_EQ(sub_permanents_fl(RowMatrix<double>(1, 0)), Eigen::VectorXd::Ones(1));
}

TEST(SubPermanents, OrdersFrom64AreRefused) {
    std::vector<double> out(66);
    const std::vector<double> a(65 * 64, 0.0);
    EXPECT_THROW(sub_permanents<double>(a.data(), 64, out.data()), std::invalid_argument);
    EXPECT_THROW(sub_permanents<double>(a.data(), -1, out.data()), std::invalid_argument);
    EXPECT_THROW(sub_permanents_fl(RowMatrix<double>::Zero(65, 64)), std::invalid_argument);
}

TEST(SubPermanents, StaleInterruptDoesNotStopTheDriver) {
    InterruptSignalHandler::interrupted = true;
    // The scope the binding opens around the call.
    const InterruptSignalHandler::ScopedHandler scope;
    const Eigen::VectorXd result = sub_permanents_fl(RowMatrix<double>::Ones(4, 3));
    EXPECT_EQ(result, Eigen::VectorXd::Constant(4, 6.0));
}

TEST(SubPermanents, KernelStopsAtTheFlag) {
    const auto a = RowMatrix<cf>::Ones(3, 2).eval();
    std::vector<cf> out(3);
    InterruptSignalHandler::ScopedHandler call(true);
    InterruptSignalHandler::interrupted = true;
    try {
        sub_permanents<cf>(a.data(), 2, out.data());
        ADD_FAILURE() << "no exception";
    } catch (const KeyboardInterruptException& e) {
        EXPECT_STREQ(e.what(), "Process interrupted by user.");
    }
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    InterruptSignalHandler::interrupted = false;
}

// n = 40 takes 2^40 steps: only a SIGINT ends it, which also shows that a 64-bit walk neither
// stops early nor fails to start beyond 31 columns.
TEST(SubPermanents, SigintDuringTheDriverThrows) {
    std::mt19937 engine(8);
    const auto a = random_matrix<cd>(41, 40, engine);
    InterruptSignalHandler::interrupted = true;
    // The scope the binding opens around the call; a Ctrl-C comes once the call is under way.
    const InterruptSignalHandler::ScopedHandler scope;
    std::atomic<bool> sent{false};
    auto ctrl_c = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sent = true;
        std::raise(SIGINT);
    });
    try {
        sub_permanents_cx(a);
        ADD_FAILURE() << "no exception";
    } catch (const KeyboardInterruptException& e) {
        EXPECT_STREQ(e.what(), "Process interrupted by user.");
    }
    ctrl_c.get();
    // The flag left over from before the call did not end it.
    EXPECT_TRUE(sent.load());
    InterruptSignalHandler::interrupted = false;
}

}  // namespace
