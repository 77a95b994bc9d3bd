#include "permanents/sub_permanents.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <future>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "permanent_reference.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/instruction_set.h"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;
using InstructionSet::Isa;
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

// Rows whose large entries hold no permutation once a row is left out: row 0 and column 0 of
// ones and d elsewhere, or a column c times the others. Scaling each row and column by its largest
// entry leaves such a sub-permanent far below its terms; it is taken again, as an n x n permanent
// of its own, in every precision (single precision through the double one).
template <typename T>
void expect_sub_permanents_of_hidden_scales(int n, double d, double c) {
    using Real = decltype(std::real(T{}));
    RowMatrix<T> a = RowMatrix<T>::Constant(n + 1, n, T(d));
    a.row(0).setOnes();
    a.col(0).setConstant(T(c));
    a(0, 0) = T(1);
    // Without row 0: n! c d^(n-1); without another: that of the n x n matrix, the terms through
    // (0, 0) and those through a c of column 0.
    auto power = [](double x, int k) { return std::pow(x, k); };
    const double factorial_n1 = std::tgamma(n), factorial_n2 = std::tgamma(n - 1);
    const double first = factorial_n1 * n * c * power(d, n - 1);
    const double other =
        factorial_n1 * power(d, n - 1) + (n - 1) * (n - 1) * factorial_n2 * c * power(d, n - 2);
    const auto got = run<T>(a);
    const double tolerance = std::is_same_v<Real, float> ? 1e-5 : 1e-12;
    for (int k = 0; k <= n; ++k) {
        const double expected = k == 0 ? first : other;
        EXPECT_NEAR(std::abs(std::complex<double>(got[k]) - expected) / expected, 0, tolerance)
            << "n = " << n << ", d = " << d << ", c = " << c << ", row " << k << ": " << got[k];
    }
}

// 0.7 but for 1 at (0, 0) and d below it: n small entries, all in the column that loses its
// largest with row 0: n! d w^(n-1) without it, (n-1)! w^(n-1) (1 + (n-1) d) without another.
template <typename T>
void expect_sub_permanents_of_one_small_column(int n, double d) {
    using Real = decltype(std::real(T{}));
    const double w = 0.7;
    RowMatrix<T> a = RowMatrix<T>::Constant(n + 1, n, T(w));
    a.col(0).setConstant(T(d));
    a(0, 0) = T(1);
    const auto got = run<T>(a);
    const double tolerance = std::is_same_v<Real, float> ? 1e-5 : 1e-12;
    for (int k = 0; k <= n; ++k) {
        const double expected = std::pow(w, n - 1) * (k == 0 ? std::tgamma(n + 1) * d
                                                             : std::tgamma(n) * (1 + (n - 1) * d));
        EXPECT_NEAR(std::abs(std::complex<double>(got[k]) - expected) / expected, 0, tolerance)
            << "n = " << n << ", d = " << d << ", row " << k << ": " << got[k];
    }
}

TEST(SubPermanents, KeepTheValuesOfRowsBelowTheirScale) {
    for (auto [n, d, c] : {std::tuple{5, 0x1p-30, 1.0}, std::tuple{8, 0x1p-12, 1.0},
                           std::tuple{6, 1.0, 0x1p30}, std::tuple{11, 1.0, 1e10}}) {
        expect_sub_permanents_of_hidden_scales<double>(n, d, c);
        expect_sub_permanents_of_hidden_scales<cd>(n, d, c);
        expect_sub_permanents_of_hidden_scales<cf>(n, d, c);
    }
    for (auto [n, d] : {std::pair{4, 0.3 * 0x1p-40}, std::pair{9, 0.3 * 0x1p-30}}) {
        expect_sub_permanents_of_one_small_column<double>(n, d);
        expect_sub_permanents_of_one_small_column<cd>(n, d);
        expect_sub_permanents_of_one_small_column<cf>(n, d);
    }
}

TEST(SubPermanents, HaarBlockKeepsTheDigitsOfItsTerms) {
    expect_haar_block_accurate<double>();
    expect_haar_block_accurate<cd>();
}

// (n+1) x n matrices A = D1 B D2 with D1, D2 diagonal powers of two and B of small dyadic entries:
// multiples of 1/8, real parts in [0.5, 1.5] and imaginary parts (for complex B) in [-0.5, 0.5].
// Sub-permanent k of A is that of B times 2^(the row exponents but k's, and the column exponents),
// and 8^n times that of B is a Gaussian integer, computed exactly: the reference is exact up to
// its rounding to double, or exactly inf or 0 where the result is beyond the range. Unscaled, the
// row sums kept the digits of the largest column only (errors of 3e-5 to 1e15 relative) and
// overflowed where the result did not (NaN).
struct ScaledCase {
    const char* name;
    int n;
    // Column j times 2^(column_step j + column_shift) and 2^column_spread for even j, 2^-spread for
    // odd j; row i times 2^(row_step i); both centred on 0 unless shifted.
    int column_step, column_spread, column_shift, row_step;
    enum Result { in_range, overflows, underflows } result;
    // Whether A's entries and sub-permanents fit single precision too.
    bool single;
    // The bound in roundings times cond: the walk's own error on B, 10 up to n = 8.
    double roundings = 10;
};

void PrintTo(const ScaledCase& c, std::ostream* os) {
    *os << c.name;
}

struct ScaledMatrix {
    // B as integers 8 B, and the exponents of D1 and D2.
    RowMatrix<long long> re, im;
    std::vector<int> rows, columns;
};

ScaledMatrix scaled_matrix(const ScaledCase& c, bool complex, std::mt19937& engine) {
    const int n = c.n;
    ScaledMatrix m{RowMatrix<long long>(n + 1, n), RowMatrix<long long>::Zero(n + 1, n), {}, {}};
    std::uniform_int_distribution<long long> re(4, 12), im(-4, 4);
    for (auto& x : m.re.reshaped()) x = re(engine);
    if (complex)
        for (auto& x : m.im.reshaped()) x = im(engine);
    for (int i = 0; i <= n; ++i) m.rows.push_back(c.row_step * i - c.row_step * n / 2);
    for (int j = 0; j < n; ++j)
        m.columns.push_back(c.column_step * j - c.column_step * (n - 1) / 2 + c.column_shift +
                            (j % 2 == 0 ? c.column_spread : -c.column_spread));
    return m;
}

template <typename T>
RowMatrix<T> scaled_entries(const ScaledMatrix& m) {
    RowMatrix<T> a(m.re.rows(), m.re.cols());
    for (int i = 0; i < a.rows(); ++i)
        for (int j = 0; j < a.cols(); ++j) {
            const int e = m.rows[i] + m.columns[j] - 3;
            const double re = std::ldexp(static_cast<double>(m.re(i, j)), e);
            const double im = std::ldexp(static_cast<double>(m.im(i, j)), e);
            if constexpr (std::is_same_v<T, double>)
                a(i, j) = re;
            else
                a(i, j) = T(static_cast<typename T::value_type>(re),
                            static_cast<typename T::value_type>(im));
        }
    return a;
}

// The exact sub-permanent k of 8 B, a Gaussian integer, by Ryser's formula in 128-bit integers;
// and that of |8 B| in double, which only scales the bound.
struct ExactSub {
    __int128 re = 0, im = 0;
    double absolute = 0;
};

ExactSub exact_sub_permanent(const ScaledMatrix& m, int k) {
    const int n = static_cast<int>(m.re.cols());
    std::vector<int> kept;
    for (int i = 0; i <= n; ++i)
        if (i != k) kept.push_back(i);
    ExactSub sum;
    for (unsigned long subset = 0; subset < 1ul << n; ++subset) {
        __int128 re = 1, im = 0;
        double absolute = 1;
        for (int i : kept) {
            __int128 x = 0, y = 0;
            double z = 0;
            for (int j = 0; j < n; ++j)
                if (subset >> j & 1ul) {
                    x += m.re(i, j);
                    y += m.im(i, j);
                    z += std::hypot(static_cast<double>(m.re(i, j)),
                                    static_cast<double>(m.im(i, j)));
                }
            const __int128 t = re * x - im * y;
            im = re * y + im * x;
            re = t;
            absolute *= z;
        }
        const bool minus = (n - std::popcount(subset)) % 2 == 1;
        sum.re += minus ? -re : re;
        sum.im += minus ? -im : im;
        sum.absolute += minus ? -absolute : absolute;
    }
    return sum;
}

class ScaledSubPermanents : public ::testing::TestWithParam<ScaledCase> {};

// The result within the case's roundings times cond of the exact value, cond = perm|B| / |perm B|,
// and exactly inf or 0 where the exact value is beyond the range of T.
template <typename T>
void expect_scaled_exact(const ScaledCase& c, bool complex, std::mt19937& engine) {
    using Real = decltype(std::real(T{}));
    const ScaledMatrix m = scaled_matrix(c, complex, engine);
    const RowMatrix<T> a = scaled_entries<T>(m);
    const auto subs = run<T>(a);
    const int n = c.n;
    const long column_total = std::accumulate(m.columns.begin(), m.columns.end(), 0L);
    const long row_total = std::accumulate(m.rows.begin(), m.rows.end(), 0L);
    constexpr double rounding = std::numeric_limits<Real>::epsilon() / 2;
    for (int k = 0; k <= n; ++k) {
        const ExactSub exact = exact_sub_permanent(m, k);
        // Rounded once to double, then scaled exactly.
        const long e = row_total - m.rows[k] + column_total - 3L * n;
        const double re = std::ldexp(static_cast<double>(exact.re), static_cast<int>(e));
        const double im = std::ldexp(static_cast<double>(exact.im), static_cast<int>(e));
        const double magnitude = std::abs(std::complex<double>(re, im));
        const Real max = std::numeric_limits<Real>::max();
        const ScaledCase::Result result = magnitude > max ? ScaledCase::overflows
                                          : magnitude < std::numeric_limits<Real>::min()
                                              ? ScaledCase::underflows
                                              : ScaledCase::in_range;
        ASSERT_EQ(result, c.result) << "the case's own exponents, row " << k;
        const double got_re = std::real(subs[k]), got_im = std::imag(subs[k]);
        if (result == ScaledCase::overflows) {
            EXPECT_EQ(got_re, std::numeric_limits<double>::infinity()) << "row " << k;
        } else if (result == ScaledCase::underflows) {
            EXPECT_EQ(got_re, 0.0) << "row " << k;
        } else {
            const double cond =
                exact.absolute / std::abs(std::complex<double>(static_cast<double>(exact.re),
                                                               static_cast<double>(exact.im)));
            const double error = std::abs(std::complex<double>(got_re - re, got_im - im));
            EXPECT_LE(error, c.roundings * cond * rounding * magnitude)
                << "row " << k << ": " << got_re << " + " << got_im << "i for " << re << " + " << im
                << "i";
        }
        if (!complex || result != ScaledCase::in_range) {
            EXPECT_EQ(got_im, 0.0) << "row " << k;
        }
    }
}

TEST_P(ScaledSubPermanents, EqualTheExactValueScaled) {
    const ScaledCase& c = GetParam();
    // Each instruction set's scaling and walks; the machine's own last.
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        InstructionSet::isa_limit() = isa;
        std::mt19937 engine(70 + c.n);
        expect_scaled_exact<double>(c, false, engine);
        // Complex B only where the result is in range: the parts of one beyond it are inf or 0
        // only where each part is.
        expect_scaled_exact<cd>(c, c.result == ScaledCase::in_range, engine);
        if (c.single) expect_scaled_exact<cf>(c, true, engine);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaledSubPermanents,
    ::testing::Values(
        ScaledCase{"columns_2_to_the_j", 8, 1, 0, 0, 0, ScaledCase::in_range, true},
        ScaledCase{"columns_4_to_the_j", 8, 2, 0, 0, 0, ScaledCase::in_range, true},
        ScaledCase{"columns_16_to_the_j", 8, 4, 0, 0, 0, ScaledCase::in_range, true},
        ScaledCase{"columns_256_to_the_j", 8, 8, 0, 0, 0, ScaledCase::in_range, true},
        ScaledCase{"rows_and_columns", 6, 4, 0, 0, 3, ScaledCase::in_range, true},
        ScaledCase{"one_lane_walk", 3, 8, 0, 0, 5, ScaledCase::in_range, true},
        ScaledCase{"one_lane_walk_single", 4, 8, 0, 0, 4, ScaledCase::in_range, true},
        ScaledCase{"smallest_order", 2, 0, 40, 0, 5, ScaledCase::in_range, true},
        ScaledCase{"smallest_order_beyond_single", 2, 0, 70, 0, 5, ScaledCase::in_range, true},
        ScaledCase{"smallest_order_beyond_double", 2, 0, 600, 0, 5, ScaledCase::in_range, false},
        // Each of the 2^11 terms some 50 roundings off, on B as on A.
        ScaledCase{"reseeded_walk", 12, 4, 0, 0, 2, ScaledCase::in_range, true, 100},
        ScaledCase{"spread_beyond_single", 8, 0, 60, 0, 0, ScaledCase::in_range, true},
        // Row sums of 2^600 multiply to 2^4800: beyond the range, the result is not.
        ScaledCase{"spread_beyond_double", 8, 0, 600, 0, 0, ScaledCase::in_range, false},
        ScaledCase{"spread_and_rows", 5, 2, 500, 0, 7, ScaledCase::in_range, false},
        ScaledCase{"result_overflows", 6, 1, 0, 200, 0, ScaledCase::overflows, false},
        ScaledCase{"result_underflows", 6, 1, 0, -200, 0, ScaledCase::underflows, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
    const Calls::CallScope scope(true);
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
    const Calls::CallScope scope(true);
    const Eigen::VectorXd result = sub_permanents_fl(RowMatrix<double>::Ones(4, 3));
    EXPECT_EQ(result, Eigen::VectorXd::Constant(4, 6.0));
}

TEST(SubPermanents, KernelStopsAtTheFlag) {
    const auto a = RowMatrix<cf>::Ones(3, 2).eval();
    std::vector<cf> out(3);
    Calls::CallScope call(true);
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
    // As a program of the library's own installs it.
    std::signal(SIGINT, handleInterruptSignal);
    InterruptSignalHandler::interrupted = true;
    // The call's scope; a Ctrl-C comes once the call is under way.
    const Calls::CallScope scope(true);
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
    std::signal(SIGINT, SIG_DFL);
    InterruptSignalHandler::interrupted = false;
}

}  // namespace
