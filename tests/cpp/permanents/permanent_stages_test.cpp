#include "permanents/permanent.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#include "dyadic_reference.h"
#include "permanent_reference.h"
#include "permanents/equilibration.h"
#include "permanents/glynn_sums.h"
#include "permanents/permanent_bounds.h"
#include "permanents/permanent_exact.h"
#include "permanents/permanent_split.h"
#include "runtime/instruction_set.h"

namespace {

using cd = std::complex<double>;
using Method = PermanentCall<cd>::Method;
using PermanentReference::u;
using test_support::ThreadCount;

// Matrices whose entries span far more than the split's two grids, as users' matrices do: round-off
// where a zero belongs (a circuit built in floating point leaves 1e-17 there), parts of a complex
// entry far apart, exact zeros. Their permanents are as well conditioned as a Haar block's.
enum class Scales { roundoff, pair, parts, circuit, zeros };

std::ostream& operator<<(std::ostream& out, Scales s) {
    const char* names[] = {"roundoff", "pair", "parts", "circuit", "zeros"};
    return out << names[static_cast<int>(s)];
}

RowMatrix<cd> haar_block(int n, std::mt19937& engine) {
    return PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
}

RowMatrix<cd> scales_matrix(Scales family, int n) {
    std::mt19937 engine(static_cast<unsigned>(100 * n + static_cast<int>(family)));
    switch (family) {
        case Scales::roundoff: {
            RowMatrix<cd> a = haar_block(n, engine) * std::sqrt(static_cast<double>(n));
            a(1, 2) *= 1e-17;
            return a;
        }
        case Scales::pair: {
            // Two independent blocks, round-off between them.
            const int h = n / 2;
            std::uniform_real_distribution<double> phase(0, 2 * M_PI);
            RowMatrix<cd> a(n, n);
            for (auto& x : a.reshaped()) x = std::polar(1e-17, phase(engine));
            a.topLeftCorner(h, h) = haar_block(h, engine);
            a.bottomRightCorner(n - h, n - h) = haar_block(n - h, engine);
            return a;
        }
        case Scales::parts: {
            // A real block stored as complex, its imaginary parts 2^-40 of the real ones.
            const RowMatrix<double> real =
                PermanentReference::haar_matrix<double>(2 * n, engine).topLeftCorner(n, n);
            return real.cast<cd>() * cd(1, std::ldexp(1.0, -40));
        }
        case Scales::circuit: {
            // Layers of beam splitters on 2n modes, a third of them at pi/2, where cos leaves
            // 6.1e-17 in place of 0.
            const int m = 2 * n;
            RowMatrix<cd> c = RowMatrix<cd>::Identity(m, m);
            std::uniform_real_distribution<double> uniform(0, 1);
            for (int layer = 0; layer < n / 2; ++layer)
                for (int k = layer % 2; k + 1 < m; k += 2) {
                    const double theta = uniform(engine) < 0.3 ? M_PI / 2 : M_PI * uniform(engine);
                    const cd phase = std::polar(1.0, 2 * M_PI * uniform(engine));
                    const Eigen::RowVectorX<cd> top = c.row(k), bottom = c.row(k + 1);
                    c.row(k) = std::cos(theta) * top - std::conj(phase) * std::sin(theta) * bottom;
                    c.row(k + 1) = phase * std::sin(theta) * top + std::cos(theta) * bottom;
                }
            return c.topLeftCorner(n, n);
        }
        case Scales::zeros: {
            RowMatrix<cd> a = haar_block(n, engine);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    if ((i + 2 * j) % 5 == 0) a(i, j) = 0;
            return a;
        }
    }
    return {};
}

// The stage that finishes the default on `threads` threads, and its value.
template <typename T>
std::pair<T, typename PermanentCall<T>::Method> default_stage(const RowMatrix<T>& a,
                                                              std::uint32_t threads) {
    ThreadCount scope(threads);
    PermanentCall<T> call(a, "");
    while (!call.done()) call.run();
    return {call.value(), call.method()};
}

// |value - perm A| <= 10 u perm|A|, against big integers (glynn_exact, checked against the
// definition in permanent_split_test.cpp): both rounded once, within u of what they round.
template <typename T>
void expect_within_promise(const RowMatrix<T>& a, T value) {
    const T exact = glynn_exact<T>(MatrixView<T>(a), 0, 8);
    const RowMatrix<double> moduli = a.cwiseAbs();
    // Each |a| is within u, perm|A| within (n + 1) u of the product of those.
    const double floor = glynn_exact<double>(MatrixView<double>(moduli), 0, 8) *
                         (1 - (static_cast<double>(a.rows()) + 2) * u);
    EXPECT_LE(std::abs(value - exact) + u * std::abs(exact), 10 * u * floor)
        << "value " << value << ", exact " << exact;
}

struct ScalesCase {
    Scales family;
    int n;
};

std::ostream& operator<<(std::ostream& out, const ScalesCase& c) {
    return out << c.family << " " << c.n;
}

class EntriesFarApart : public ::testing::TestWithParam<ScalesCase> {};

// The same matrix with every part far below the largest entry made an exact zero.
RowMatrix<cd> cleared(RowMatrix<cd> a) {
    const double largest = a.cwiseAbs().maxCoeff();
    for (auto& x : a.reshaped()) {
        if (std::abs(x.real()) < 1e-12 * largest) x.real(0);
        if (std::abs(x.imag()) < 1e-12 * largest) x.imag(0);
    }
    return a;
}

// A floating-point stage accepts them, the one that accepts the same matrix without its small
// parts (the split walk but for the shallow circuit of 12 rows, whose terms cancel more): a
// regression to big integers, or to a later stage, fails here. The value keeps the promise and does
// not depend on the thread count.
TEST_P(EntriesFarApart, TheStageOfTheMatrixWithoutThemAcceptsThem) {
    const RowMatrix<cd> a = scales_matrix(GetParam().family, GetParam().n);
    const auto [value, method] = default_stage(a, 1);
    EXPECT_EQ(method, default_stage(cleared(a), 1).second);
    EXPECT_EQ(method, GetParam().family == Scales::circuit && GetParam().n == 12
                          ? Method::extended
                          : Method::certified);
    expect_within_promise(a, value);
    for (std::uint32_t threads : {2u, 3u, 8u})
        EXPECT_EQ(default_stage(a, threads).first, value) << threads << " threads";
}

INSTANTIATE_TEST_SUITE_P(
    Families, EntriesFarApart,
    ::testing::Values(ScalesCase{Scales::roundoff, 12}, ScalesCase{Scales::roundoff, 16},
                      ScalesCase{Scales::pair, 12}, ScalesCase{Scales::pair, 16},
                      ScalesCase{Scales::parts, 12}, ScalesCase{Scales::parts, 16},
                      ScalesCase{Scales::circuit, 12}, ScalesCase{Scales::circuit, 16},
                      ScalesCase{Scales::zeros, 12}, ScalesCase{Scales::zeros, 16}));

// Terms that cancel some 10^3-fold take the extended sum, round-off or not; small orders take it
// first. Its value keeps the promise and does not depend on the thread count.
TEST(EntriesFarApartExtended, TheExtendedSumAcceptsCancellingTerms) {
    for (int n : {6, 13, 18}) {
        RowMatrix<cd> a = RowMatrix<cd>::Constant(n, n, std::polar(1.0, 0.7));
        a(0, 1) *= 1e-17;
        a(n - 1, 0) = cd(0.5, std::ldexp(1.0, -60));
        const auto [value, method] = default_stage(a, 1);
        EXPECT_EQ(method, Method::extended) << n;
        expect_within_promise(a, value);
        for (std::uint32_t threads : {2u, 3u, 8u})
            EXPECT_EQ(default_stage(a, threads).first, value) << n << ", " << threads << " threads";
    }
}

// |A| of rank one on its pattern: Glynn's terms outweigh perm|A| beyond what the split walk's bound
// allows, and the extended sum alone, weighing its own terms, takes them, on every thread count
// with the same bits. Its measured magnitude is the split walk's, whichever lanes form it.
template <typename T>
RowMatrix<T> rank_one_pattern(int n, int kind) {
    std::mt19937 engine(static_cast<unsigned>(n + kind));
    std::uniform_real_distribution<double> uniform(0.5, 2);
    RowMatrix<T> a(n, n);
    std::vector<double> x(static_cast<std::size_t>(n)), y(x);
    for (auto& v : x) v = uniform(engine);
    for (auto& v : y) v = uniform(engine);
    T phase(1);
    if constexpr (!std::is_same_v<T, double>) phase = std::polar(1.0, uniform(engine));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double size =
                kind == 0 ? 1.0 : x[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(j)];
            a(i, j) = kind == 2 && (i < n / 2) != (j < n / 2) ? T(0) : size * phase;
        }
    return a;
}

template <typename T>
void expect_extended_alone() {
    for (int n : {12, 19})
        for (int kind : {0, 1, 2}) {
            const RowMatrix<T> a = rank_one_pattern<T>(n, kind);
            const auto [value, method] = default_stage(a, 1);
            EXPECT_EQ(method, PermanentCall<T>::Method::extended) << n << ", kind " << kind;
            expect_within_promise(a, value);
            for (std::uint32_t threads : {2u, 8u})
                EXPECT_EQ(default_stage(a, threads).first, value) << n << ", " << threads;
        }
}

TEST(RankOnePatterns, TheExtendedSumAloneTakesThem) {
    expect_extended_alone<double>();
    expect_extended_alone<cd>();
}

template <typename T>
void expect_same_magnitude(const RowMatrix<T>& a) {
    RowMatrix<T> high, low;
    Permanents::split_rows(MatrixView<T>(a), high, low);
    const auto walk = Permanents::glynn_split_threaded<T>(high, low, 1);
    const MatrixView<T> high_view(high), low_view(low);
    for (std::size_t tasks : {1, 3}) {
        const double magnitude =
            Permanents::glynn_extended<T>(high_view, &low_view, tasks).tally.magnitude;
        EXPECT_NEAR(magnitude, walk.tally, 1e-9 * walk.tally) << a.rows();
    }
}

TEST(ExtendedSum, MeasuresTheMagnitudeTheSplitWalkDoes) {
    std::mt19937 engine(9);
    for (int n : {2, 3, 5, 8, 19}) {
        expect_same_magnitude<cd>(haar_block(n, engine));
        expect_same_magnitude<double>(PermanentReference::random_matrix<double>(n, n, engine));
        expect_same_magnitude<cd>(rank_one_pattern<cd>(n, 1));
    }
}

// Big integers run on the threads allowed, in chunks, and give the same bits on every count.
TEST(BigIntegers, RunOnEveryThreadWithTheSameBits) {
    std::mt19937 gaussian_engine(13);
    constexpr int order = 14;
    const RowMatrix<cd> g = PermanentReference::random_matrix<cd>(order, order, gaussian_engine);
    ASSERT_GT(glynn_exact_chunks(order), 4u);
    const cd single = glynn_exact<cd>(MatrixView<cd>(g), 0, 1);
    for (std::size_t tasks : {2u, 3u, 8u}) {
        EXPECT_EQ(glynn_exact<cd>(MatrixView<cd>(g), 0, tasks), single) << tasks << " tasks";
    }
    EXPECT_LE(
        std::abs(std::complex<long double>(single) - PermanentReference::precise_permanent(g)),
        1e-13 * std::abs(single));
}

// A matrix whose permanent goes through one small entry, its low bits below the split's finer
// grid, next to a matching of a larger entry: what the split drops moves the permanent by about
// 2^-97, against bounds of a few times that.
RowMatrix<cd> dropping_matrix(int n) {
    RowMatrix<cd> a = RowMatrix<cd>::Identity(n, n);
    a(0, 0) = std::ldexp(1.0, -47) + 7 * std::ldexp(1.0, -100);
    a(0, 1) = 1;
    a(1, 0) = std::ldexp(1.0, -48);
    a(2, 0) = 1;
    return a;
}

// The dropped part's bound covers what the split dropped, within a few times, on that matrix
// and on the families above after the default's scaling.
TEST(DroppedPart, BoundCoversWhatTheSplitDropped) {
    std::vector<RowMatrix<cd>> cases{dropping_matrix(5), dropping_matrix(12)};
    for (Scales family : {Scales::roundoff, Scales::pair, Scales::parts, Scales::circuit})
        cases.push_back(scales_matrix(family, 8));
    for (const RowMatrix<cd>& a : cases) {
        const MatrixView<cd> view(a);
        RowMatrix<cd> high, low;
        const double bound =
            Permanents::dropped_error(view, Permanents::split_rows(view, high, low));
        const RowMatrix<cd> split = high + low;
        // Exact to within u of each, some 2^-100 here.
        const double moved =
            std::abs(glynn_exact<cd>(view, 0, 8) - glynn_exact<cd>(MatrixView<cd>(split), 0, 8));
        const double slack = 2 * u * std::abs(glynn_exact<cd>(view, 0, 8));
        EXPECT_LE(moved, bound + slack);
        EXPECT_GT(bound, 0);
    }
    RowMatrix<cd> high, low;
    const RowMatrix<cd> a = dropping_matrix(5);
    Permanents::split_rows(MatrixView<cd>(a), high, low);
    const RowMatrix<cd> split = high + low;
    EXPECT_GE(std::abs(glynn_exact<cd>(MatrixView<cd>(a)) - glynn_exact<cd>(MatrixView<cd>(split))),
              std::ldexp(1.0, -98));
}

// On that matrix the extended sum's own roundings are below what the split dropped: its bound holds
// only with the dropped part's bound in it.
TEST(DroppedPart, ExtendedBoundHoldsWhereTheDroppedPartDominates) {
    const RowMatrix<cd> a = dropping_matrix(5);
    const MatrixView<cd> view(a);
    RowMatrix<cd> high, low;
    const double dropped = Permanents::dropped_error(view, Permanents::split_rows(view, high, low));
    const auto walk = Permanents::glynn_split_threaded<cd>(high, low, 1);
    const MatrixView<cd> high_view(high), low_view(low);
    const auto extended = Permanents::glynn_extended<cd>(high_view, &low_view, 1);
    const double bound = Permanents::extended_error(
        5, extended.value, walk.tally, extended.tally.rounding + extended.rounding, dropped);
    const double split_bound =
        Permanents::split_error(5, walk.value, walk.tally, walk.rounding, dropped);
    const cd exact = glynn_exact<cd>(view);
    EXPECT_LE(std::abs(extended.value - exact), bound * (1 - 4 * u));
    EXPECT_LE(std::abs(walk.value - exact), split_bound);
}

// A chain of `blocks` blocks of m rows, each block constant: 3/2, x, ..., x, 3/2 on the diagonal,
// 5/4, 7/4, ..., 7/4, 5/4 above it, and `roundoff` wherever else. Every permutation of nonzero
// entries stays within the diagonal blocks: perm|A| = m!^blocks (3/2)^2m x^(m (blocks - 2)) but
// for the round-off, far below the product of the rows' absolute sums, while the terms'
// magnitudes, a block's entries cancelling in the row sums, lie far below that product too. With
// x = 21/64 the rows' and columns' largest entries lie in [1, 2) and their absolute sums within
// one binade: the scaling leaves it but for a power of two, and the bounds computed on A are those
// of the stages.
constexpr double chain_x = 21.0 / 64;

template <typename T>
RowMatrix<T> chain_matrix(int m, int blocks, double roundoff) {
    const int n = m * blocks;
    RowMatrix<T> a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const int row = i / m, column = j / m;
            const bool end = row == 0 || row == blocks - 1,
                       next_to_end = row == 0 || row == blocks - 2;
            const double entry = column == row       ? (end ? 1.5 : chain_x)
                                 : column == row + 1 ? (next_to_end ? 1.25 : 1.75)
                                                     : roundoff;
            // Complex rows turned by i^k: the same magnitudes and largest parts.
            if constexpr (std::is_same_v<T, double>)
                a(i, j) = entry;
            else
                a(i, j) = entry * std::pow(cd(0, 1), i % 4);
        }
    return a;
}

// perm|A| of the chain without its round-off.
long double chain_permanent(int m, int blocks) {
    return std::pow(std::tgamma(m + 1.0L), blocks) * std::pow(1.5L, 2 * m) *
           std::pow(static_cast<long double>(chain_x), m * (blocks - 2));
}

// The stage a call ended in, for the messages.
template <typename M>
const char* stage_name(M m) {
    return m == M::certified  ? "split walk"
           : m == M::extended ? "extended sum"
           : m == M::exact    ? "big integers"
                              : "unchecked";
}

// |value - perm A| <= 10 u perm|A|, perm|A| at least the chain's without round-off, perm A
// from big integers (rounded once: within u of it).
template <typename T>
void expect_chain_value(const RowMatrix<T>& a, T value, long double absolute) {
    const T exact = glynn_exact<T>(MatrixView<T>(a), 0, 8);
    EXPECT_LE(std::abs(value - exact) + u * std::abs(exact), 10 * u * absolute)
        << "value " << value << ", exact " << exact;
}

// The scaling the call takes leaves A but for a power of two, which it returns.
template <typename T>
long expect_scaled_as_a_whole(const RowMatrix<T>& a) {
    RowMatrix<T> scaled;
    const auto scaling = Permanents::scale_for_permanent<T>(a, scaled, true, true);
    const long n = a.rows();
    EXPECT_EQ(scaling.exponent % n, 0);
    EXPECT_EQ(scaled, a * std::ldexp(1.0, static_cast<int>(-scaling.exponent / n)));
    return -scaling.exponent / n;
}

// The magnitude of Glynn's terms: 2^-(n-1) times the sum over sign vectors d (d_0 = 1) of
// prod_k |sum_j d_j a_kj|, in long double with the row sums formed afresh every 1024 of them.
template <typename T>
long double glynn_magnitude(const RowMatrix<T>& a) {
    using L = std::complex<long double>;
    const int n = static_cast<int>(a.rows());
    std::vector<L> r(static_cast<std::size_t>(n));
    long double sum = 0;
    for (unsigned long k = 0; k < 1ul << (n - 1); ++k) {
        const unsigned long code = (k ^ (k >> 1)) << 1;
        if (k % 1024 == 0) {
            for (int i = 0; i < n; ++i) {
                r[i] = 0;
                for (int j = 0; j < n; ++j)
                    r[i] += (code >> j & 1ul ? -1.0L : 1.0L) * L(cd(a(i, j)));
            }
        } else {
            const int column = std::countr_zero(k) + 1;
            const long double step = code >> column & 1ul ? -2 : 2;
            for (int i = 0; i < n; ++i) r[i] += step * L(cd(a(i, column)));
        }
        long double product = 1;
        for (const L& x : r) product *= std::sqrt(std::norm(x));
        sum += product;
    }
    return std::ldexp(sum, 1 - n);
}

struct ChainCase {
    bool roundoff;
    bool complex;
};

std::ostream& operator<<(std::ostream& out, const ChainCase& c) {
    return out << (c.roundoff ? "round-off" : "zeros") << (c.complex ? " complex" : " real");
}

// Five blocks of four rows: perm|A| some 2^-51 of the rows' product, the terms' magnitude S some
// 6e10 perm|A|.
class ChainOfBlocks : public ::testing::TestWithParam<ChainCase> {};

// Where its bounds allow it, the call ends in the extended sum; where the split's dropped part
// alone outweighs the promise some hundreds of times, the split walk and the extended sum both
// run and refuse, and big integers give the value. Each bound is weighed here from its formula
// (this area's DERIVATIONS.md) against perm|A| in closed form, both far from the limit: a
// stage that takes a value its bound does not allow, or drops a part of its bound, ends the call
// a stage early; one that refuses what its bound allows, a stage late.
template <typename T>
void expect_chain_stage(const ChainCase& c) {
    using Method = typename PermanentCall<T>::Method;
    const double roundoff = c.roundoff ? std::ldexp(1.0, -97) : 0.0;
    const RowMatrix<T> a = chain_matrix<T>(4, 5, roundoff);
    const int n = static_cast<int>(a.rows());
    expect_scaled_as_a_whole(a);
    const long double bare = chain_permanent(4, 5);
    long double rows = 1, columns = 1, dropped = 0, least_row = HUGE_VALL;
    std::vector<long double> row_sums(static_cast<std::size_t>(n)), roundoffs(row_sums.size()),
        column_sums(row_sums.size());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const long double magnitude = std::abs(a(i, j));
            row_sums[i] += magnitude;
            column_sums[j] += magnitude;
            if (magnitude == roundoff) roundoffs[i] += magnitude;
        }
        rows *= row_sums[i];
        least_row = std::min(least_row, row_sums[i]);
    }
    for (const long double sum : column_sums) columns *= sum;
    for (int i = 0; i < n; ++i) {
        // Below half the split's finer grid, which exceeds n R_k 2^-102: dropped whole.
        ASSERT_LE(roundoff, n * row_sums[i] * std::ldexp(1.0L, -103));
        // prod (R_k + D_k) - prod R_k >= sum_k D_k prod_(j != k) R_j.
        dropped += roundoffs[i] * rows / row_sums[i];
    }
    // A permutation through a round-off entry of row i is at most roundoff prod_(k != i) R_k.
    const long double absolute = bare + n * n * roundoff * rows / least_row;
    const long double promise = 10 * u * absolute;
    PermanentCall<T> call(a, "");
    int runs = 0;
    for (; !call.done(); ++runs) call.run();
    if (c.roundoff) {
        EXPECT_GT(dropped, 100 * promise);
        // Far below the ceiling that would skip the stages: the dropped part's bound is within
        // 1.01^n (rounded-up sums) of this one.
        EXPECT_LT(100 * dropped, 10 * u * std::min(rows, columns));
        EXPECT_STREQ(stage_name(call.method()), stage_name(Method::exact));
        EXPECT_EQ(runs, 3);
    } else {
        // The split walk's bound exceeds (2n + 8) u S; the extended sum's terms part,
        // (8 n^2 + 4 n) u^2 S, leaves it u |V|, a tenth of the promise, and room.
        const long double magnitude = glynn_magnitude(a);
        EXPECT_GT((2 * n + 8) * u * magnitude, 100 * promise);
        EXPECT_LT(1.05 * (8 * n * n + 4 * n) * u * u * magnitude, promise / 100);
        EXPECT_STREQ(stage_name(call.method()), stage_name(Method::extended));
        EXPECT_EQ(runs, 2);
    }
    expect_chain_value(a, call.value(), bare);
}

TEST_P(ChainOfBlocks, TheStageIsTheOneItsBoundsAllow) {
    if (GetParam().complex)
        expect_chain_stage<cd>(GetParam());
    else
        expect_chain_stage<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ChainOfBlocks,
                         ::testing::Values(ChainCase{false, false}, ChainCase{true, false},
                                           ChainCase{false, true}, ChainCase{true, true}));

// The extended sum bounds the roundings of its error parts as it goes (its running bound, rho).
// On the chain of single rows, 18 x 18, the vector walks' running bounds reach tens of times the
// promise, while the rest of the stage's bound, u |V| and the terms' part, stays below a fifth of
// it: where the bound it carries refuses, the stage must refuse, on every walk, and accept where
// it allows (the baseline walk's, some 2% of the promise). The walk's own running bound is the
// one thing taken from it here.
using Isa = InstructionSet::Isa;

// Each ISA the machine has is selected in turn, and the widest restored after.
struct IsaScope {
    ~IsaScope() { InstructionSet::isa_limit() = Isa::avx512; }
};

TEST(ExtendedSum, DecidesOnItsBoundWithTheRunningPart) {
    const RowMatrix<double> a = chain_matrix<double>(1, 18, 0);
    constexpr int n = 18;
    const long shift = expect_scaled_as_a_whole(a);
    const RowMatrix<double> scaled = a * std::ldexp(1.0, static_cast<int>(shift));
    const long double absolute =
        chain_permanent(1, 18) * std::ldexp(1.0L, static_cast<int>(shift * n));
    const long double promise = 10 * u * absolute;
    // |V| is within the promise of perm A = perm|A|.
    const long double rest =
        u * absolute * 1.1L + 1.05 * (8 * n * n + 4 * n) * u * u * glynn_magnitude(scaled);
    ASSERT_LT(rest, promise / 5);
    IsaScope restore;
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        if (isa > InstructionSet::detected_isa()) continue;
        InstructionSet::isa_limit() = isa;
        RowMatrix<double> high, low;
        Permanents::split_rows(MatrixView<double>(scaled), high, low);
        const MatrixView<double> high_view(high), low_view(low);
        const auto walk = Permanents::glynn_extended<double>(high_view, &low_view, 1);
        const long double running = 1.05L * u * (walk.tally.rounding + walk.rounding);
        const auto [value, method] = default_stage(a, 1);
        if (running > 4 * promise) {
            EXPECT_STREQ(stage_name(method), "big integers") << static_cast<int>(isa);
        } else if (running < promise / 5) {
            EXPECT_STREQ(stage_name(method), "extended sum") << static_cast<int>(isa);
        } else {
            ADD_FAILURE() << "running bound " << running / promise << " of the promise";
        }
        expect_chain_value(a, value, chain_permanent(1, 18));
    }
}

// Where a few terms outweigh the rest, the extended sum's vector walks of a complex matrix keep the
// smaller terms in double precision within a budget of their magnitude (ExtendedGlynn); the
// baseline walk and real matrices extend them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::vector<Isa> available_isas() {
    std::vector<Isa> isas;
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
        if (isa <= InstructionSet::detected_isa()) isas.push_back(isa);
    return isas;
}

const char* isa_name(Isa isa) {
    return isa == Isa::baseline ? "baseline" : isa == Isa::avx2 ? "avx2" : "avx512";
}

// A's split as the default makes it, and its extended sum with a budget for kept terms.
template <typename T>
struct Split {
    RowMatrix<T> high, low;
    double dropped;

    explicit Split(const RowMatrix<T>& a) {
        const MatrixView<T> view(a);
        dropped = Permanents::dropped_error(view, Permanents::split_rows(view, high, low));
    }
    auto extended(std::size_t tasks, double budget) const {
        const MatrixView<T> high_view(high), low_view(low);
        return Permanents::glynn_extended<T>(high_view, &low_view, tasks, budget);
    }
};

// The stage's bound on a sum's error without the kept terms' part, and with it.
template <typename T, typename Sum>
double without_kept(std::size_t n, const Sum& sum, double dropped) {
    return Permanents::extended_error(n, sum.value, sum.tally.magnitude,
                                      sum.tally.rounding + sum.rounding, dropped);
}
template <typename T, typename Sum>
double with_kept(std::size_t n, const Sum& sum, double dropped) {
    return without_kept<T>(n, sum, dropped) + Permanents::small_term_error<T>(n, sum.tally.small);
}

struct KeptCase {
    int kind;  // rank_one_pattern's: constant, rank one, block-constant
    bool complex;
    int n;
};

std::ostream& operator<<(std::ostream& out, const KeptCase& c) {
    const char* kinds[] = {"constant", "rank-one", "blocks"};
    return out << kinds[c.kind] << (c.complex ? " complex " : " real ") << c.n;
}

class KeptTerms : public ::testing::TestWithParam<KeptCase> {};

// With the budget the default takes on a floor that is perm|A| itself, the value is within the
// stage's bound with the kept terms' part. The vector walks' kept magnitude fits the budget and
// fills most of it (the terms outweigh it by far, a group of them by little); with the extended
// terms' it makes up the magnitude of all the terms, measured with no budget, which keeps none;
// the same bits on 1 and 3 tasks. The baseline walk and real matrices keep none.
template <typename T>
void expect_kept_within_bound(const KeptCase& c) {
    const RowMatrix<T> a = rank_one_pattern<T>(c.n, c.kind);
    const std::size_t n = static_cast<std::size_t>(c.n);
    const T exact = glynn_exact<T>(MatrixView<T>(a), 0, 8);
    // Rounded once: within u of perm A.
    const double slack = u * std::abs(exact);
    // A is a phase times |A|: perm|A| = |perm A| but for the entries' roundings.
    const double budget = 4 * std::abs(exact) / (1.05 * (c.complex ? 4 : 2) * c.n);
    const Split<T> split(a);
    IsaScope restore;
    for (Isa isa : available_isas()) {
        // The baseline walk takes some ten times the vector walks, a hundred under the sanitizers.
        if (sanitized && isa == Isa::baseline) continue;
        InstructionSet::isa_limit() = isa;
        const auto kept = split.extended(1, budget);
        EXPECT_LE(std::abs(kept.value - exact), with_kept<T>(n, kept, split.dropped) + slack)
            << isa_name(isa) << ": value " << kept.value << ", exact " << exact;
        if (isa == Isa::baseline || !c.complex) {
            EXPECT_EQ(kept.tally.small, 0) << isa_name(isa);
            continue;
        }
        // small is a plain sum, the budget shared among the chunks exactly.
        EXPECT_LE(kept.tally.small, budget * (1 + 0x1p-40)) << isa_name(isa);
        EXPECT_GT(kept.tally.small, budget / 2) << isa_name(isa);
        const auto whole = split.extended(1, 0);
        EXPECT_EQ(whole.tally.small, 0) << isa_name(isa);
        EXPECT_LE(std::abs(whole.value - exact), without_kept<T>(n, whole, split.dropped) + slack)
            << isa_name(isa);
        // A term's double and its extended leading part are within 4n u of each other. Every
        // term is a real times phase^n, as perm A is: with AVX-512 a kept term's weight is its
        // |re| + |im| times the same ratio as perm A's, some 0.71-1, max + (sqrt 2 - 1) min of
        // the parts over their sum (a weight of |re| + |im| itself, or the modulus, would miss);
        // with AVX2, |re| + |im| itself.
        const double re = std::abs(std::real(exact)), im = std::abs(std::imag(exact));
        const double ratio =
            isa == Isa::avx2
                ? 1.0
                : (std::max(re, im) + (std::sqrt(2.0L) - 1) * std::min(re, im)) / (re + im);
        EXPECT_NEAR(kept.tally.small / ratio + kept.tally.magnitude, whole.tally.magnitude,
                    1e-9 * whole.tally.magnitude)
            << isa_name(isa);
        const auto threaded = split.extended(3, budget);
        EXPECT_EQ(threaded.value, kept.value) << isa_name(isa);
        EXPECT_EQ(threaded.tally.small, kept.tally.small) << isa_name(isa);
        EXPECT_EQ(threaded.tally.magnitude, kept.tally.magnitude) << isa_name(isa);
        EXPECT_EQ(threaded.tally.rounding + threaded.rounding, kept.tally.rounding + kept.rounding)
            << isa_name(isa);
    }
}

TEST_P(KeptTerms, ValueIsWithinTheBoundWithTheKeptTermsPart) {
    if (GetParam().complex)
        expect_kept_within_bound<cd>(GetParam());
    else
        expect_kept_within_bound<double>(GetParam());
}

std::vector<KeptCase> kept_cases() {
    std::vector<KeptCase> cases;
    for (int kind : {0, 1, 2})
        for (bool complex : {false, true})
            for (int n : {12, 16, 17, 19})
                // 17 rows walk in one chunk as 12 and 16 do; 19 in four. 16 rows take their first
                // pass from the split walk with AVX-512, the others from the lanes' own.
                if (!sanitized || n != 17) cases.push_back({kind, complex, n});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, KeptTerms, ::testing::ValuesIn(kept_cases()));

// The budget the default gives the kept terms (small_term_budget) from a floor F of perm|A|, here
// perm|A| itself (exact): the kept terms fill more than half of it, their part of the bound (as
// derived, not as small_term_error forms it) and the dropped part stay within 8.5 u F, and the
// whole bound within the promise on F, which the value keeps. A budget twice as large would keep
// terms past the promise.
TEST(KeptTermsBudget, KeepsTheBoundWithinThePromiseOnItsFloor) {
    IsaScope restore;
    for (int kind : {0, 1, 2})
        for (int n : {12, 16}) {
            const RowMatrix<cd> a = rank_one_pattern<cd>(n, kind);
            const std::size_t order = static_cast<std::size_t>(n);
            const cd exact = glynn_exact<cd>(MatrixView<cd>(a), 0, 8);
            const double floor = static_cast<double>(DyadicReference::absolute_permanent(a).first);
            const Split<cd> split(a);
            const double budget = Permanents::small_term_budget<cd>(order, floor, split.dropped);
            for (Isa isa : available_isas()) {
                if (isa == Isa::baseline) continue;
                InstructionSet::isa_limit() = isa;
                const auto kept = split.extended(1, budget);
                EXPECT_GT(kept.tally.small, 0.55 * budget) << isa_name(isa) << ", " << n;
                // Their part, 1.02 3.01n u of their weights, from the derivation; the bound
                // takes at least that.
                const double part = 1.02 * 3.01 * n * u * kept.tally.small;
                EXPECT_LE(part + split.dropped, 8.5 * u * floor) << isa_name(isa) << ", " << n;
                EXPECT_GE(Permanents::small_term_error<cd>(order, kept.tally.small),
                          part * (1 - 4 * u))
                    << isa_name(isa) << ", " << n;
                const double bound = with_kept<cd>(order, kept, split.dropped);
                EXPECT_LE(bound, 10 * u * floor) << isa_name(isa) << ", " << n;
                EXPECT_LE(std::abs(kept.value - exact), bound + u * std::abs(exact))
                    << isa_name(isa) << ", " << n;
            }
        }
}

// Every term kept, on a constant complex matrix whose terms cancel some 140-fold: their errors
// come to some 200 u |perm A|, far past the rest of the bound (u |V| and the roundings'), and only
// the kept terms' own part covers them.
TEST(KeptTermsAlone, TheirOwnPartHoldsTheValue) {
    constexpr int order = 16;
    const RowMatrix<cd> a = RowMatrix<cd>::Constant(order, order, std::polar(1.0, 0.7));
    const std::size_t n = order;
    const cd exact = glynn_exact<cd>(MatrixView<cd>(a), 0, 8);
    const double slack = u * std::abs(exact);
    const Split<cd> split(a);
    IsaScope restore;
    for (Isa isa : available_isas()) {
        if (isa == Isa::baseline) continue;
        InstructionSet::isa_limit() = isa;
        const auto kept = split.extended(1, 1e300);
        EXPECT_EQ(kept.tally.magnitude, 0) << isa_name(isa);
        const double error = std::abs(kept.value - exact);
        EXPECT_LE(error, with_kept<cd>(n, kept, split.dropped) + slack) << isa_name(isa);
        EXPECT_GT(error, without_kept<cd>(n, kept, split.dropped) + slack) << isa_name(isa);
    }
}

// Every term kept, on constant matrices of 13 rows whose phase a scan moves. The terms with the
// same sum of signs are equal, and so are their roundings, which add up rather than cancel: at
// some phase the error comes to more than a sixth of the kept terms' part of the bound, which
// must still hold it. A part some 6 times too small fails.
TEST(KeptTermsAlone, TheirPartIsReachedWhereTheirRoundingsAddUp) {
    constexpr int order = 13;
    const std::size_t n = order;
    IsaScope restore;
    for (Isa isa : available_isas()) {
        if (isa == Isa::baseline) continue;
        InstructionSet::isa_limit() = isa;
        double highest = 0;
        for (int k = 0; k < 100; ++k) {
            const double phase = 0.0137 + 0.062 * k;
            const RowMatrix<cd> a = RowMatrix<cd>::Constant(order, order, std::polar(1.0, phase));
            const cd exact = glynn_exact<cd>(MatrixView<cd>(a), 0, 8);
            const Split<cd> split(a);
            const auto kept = split.extended(1, 1e300);
            const double error = std::abs(kept.value - exact);
            EXPECT_LE(error, with_kept<cd>(n, kept, split.dropped) + u * std::abs(exact))
                << isa_name(isa) << ", phase " << phase;
            highest =
                std::max(highest, error / Permanents::small_term_error<cd>(n, kept.tally.small));
        }
        EXPECT_GT(highest, 1.0 / 6) << isa_name(isa);
    }
}

// A band of a constant phase, 13 a row on 16 rows, the rest 2^-30 of it but for one exact zero:
// no geometric floor, and the lower ceiling (the pattern's, near 16!) some 23 times perm|A|, yet
// low enough that the first term alone rules out the split walk. The budget taken on that ceiling
// keeps terms whose bound breaks the promise: the extended sum runs again with every term
// extended, and keeps it, without big integers.
TEST(KeptTermsAlone, ARefusedSumRunsAgainWithEveryTermExtended) {
    if (InstructionSet::detected_isa() == Isa::baseline) GTEST_SKIP() << "no vector walk";
    constexpr int n = 16, band = 13;
    const cd phase = std::polar(1.0, 0.3);
    RowMatrix<cd> a = RowMatrix<cd>::Constant(n, n, 0x1p-30 * phase);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < band; ++k) a(i, (i + k) % n) = phase;
    a(0, n - 1) = 0;
    PermanentCall<cd> call(a, "");
    std::vector<std::string> stages;
    while (!call.done()) {
        call.run();
        stages.push_back(std::string(stage_name(call.method())) + (call.done() ? " done" : ""));
    }
    const std::vector<std::string> expected{"extended sum", "extended sum", "extended sum done"};
    EXPECT_EQ(stages, expected);
    expect_within_promise(a, call.value());
}

// Two phases in two halves, of |A| 1 and 0.8, 12 x 12: its terms outweigh perm|A| some 10 times.
// With phases 0.3 and -1.1 the first term is the largest, and the split walk is guessed to be
// refused and skipped; with 0.3 and -1.9 the largest terms lie elsewhere, and the walk runs and is
// refused. Either way the extended sum keeps terms within a budget from a floor of perm|A| (the
// geometric one, or what the walk leaves of |perm A|, |V| less its bound), and that budget holds:
// it keeps the value on its first run. (Where no geometric floor bounds the budget, the chain of
// blocks, the walk's floor alone saves a second run.)
TEST(KeptTermsAlone, ARefusedWalkLeavesTheBudgetItsFloor) {
    if (InstructionSet::detected_isa() == Isa::baseline) GTEST_SKIP() << "no vector walk";
    constexpr int n = 12;
    for (const double other : {-1.1, -1.9}) {
        RowMatrix<cd> a(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                a(i, j) =
                    (i < n / 2) == (j < n / 2) ? std::polar(1.0, 0.3) : std::polar(0.8, other);
        PermanentCall<cd> call(a, "");
        call.run();
        ASSERT_FALSE(call.done()) << other;
        EXPECT_STREQ(stage_name(call.method()), "extended sum") << other;
        EXPECT_GT(call.small_budget(), 0) << other;
        call.run();
        EXPECT_TRUE(call.done()) << other;
        expect_within_promise(a, call.value());
    }
}

// A chain of pairs of rows, each 2 x 2 block one value: `end_diagonal` in the diagonal's end
// blocks and `diagonal` between, `end_above` above them at the ends and `above` between, 0
// elsewhere. Block triangular and nonnegative: perm A = perm|A| = 4 end_diagonal^4 (2
// diagonal^2)^(b - 2) for b blocks, while the terms, diagonal and above cancelling in the row sums,
// outweigh it some 2^41-2^49 times at 16-20 rows. Row sums of few bits keep many terms and their
// sums exact, and the running part of the extended sum's bound (rho, TermSum) then depends on the
// walk: 0 in some, the promise several times over in others. u |V| is a tenth of the promise.
struct PairChain {
    int blocks;
    double diagonal, above, end_diagonal, end_above;
    // Which part of the extended sum's bound decides where the stage refuses: "terms", the
    // (8 n^2 + 4 n) u^2 S part, or "running", rho, on the walks where it exceeds the promise.
    const char* decides;
};

std::ostream& operator<<(std::ostream& out, const PairChain& c) {
    return out << c.blocks << " blocks, " << c.diagonal << " and " << c.above << " between "
               << c.end_diagonal << " and " << c.end_above;
}

RowMatrix<double> pair_chain(const PairChain& c) {
    const int n = 2 * c.blocks;
    RowMatrix<double> a = RowMatrix<double>::Zero(n, n);
    for (int b = 0; b < c.blocks; ++b) {
        const bool end = b == 0 || b == c.blocks - 1, next_to_end = b == 0 || b == c.blocks - 2;
        a.block(2 * b, 2 * b, 2, 2).setConstant(end ? c.end_diagonal : c.diagonal);
        if (b + 1 < c.blocks)
            a.block(2 * b, 2 * b + 2, 2, 2).setConstant(next_to_end ? c.end_above : c.above);
    }
    return a;
}

class PairChains : public ::testing::TestWithParam<PairChain> {};

// The stage is the one the extended sum's bound allows, weighed here from its formula (README,
// "The bounds") against perm|A| in closed form, on every walk: big integers where the bound
// exceeds the promise by a fifth, the extended sum where it is a fifth below. On each chain one
// part decides alone: without it the bound would be below 0.8 of the promise, with a tenth of it
// (or a hundredth of the terms' part) as well. The terms' part, with rho 0 on every walk: a
// tenth of the promise at 18 rows, 19 times it at 20. rho: on the walks where it exceeds the
// promise, with the terms' part below a fifth of it.
TEST_P(PairChains, TheExtendedSumDecidesOnEachPartOfItsBound) {
    const PairChain& c = GetParam();
    const RowMatrix<double> a = pair_chain(c);
    const int n = 2 * c.blocks;
    const long double permanent =
        4 * std::pow(static_cast<long double>(c.end_diagonal), 4) *
        std::pow(2 * static_cast<long double>(c.diagonal) * c.diagonal, c.blocks - 2);
    RowMatrix<double> scaled;
    const auto scaling = Permanents::scale_for_permanent<double>(a, scaled, true, true);
    // perm A' = perm|A'|, A' the matrix the call scales A to.
    const long double absolute = std::ldexp(permanent, static_cast<int>(-scaling.exponent));
    const long double promise = 10 * u * absolute;
    const long double terms =
        1.05L * (8 * n * n + 4 * n) * u * u * glynn_magnitude(scaled) / promise;
    const long double value = u * absolute * 1.01L / promise;
    IsaScope restore;
    for (Isa isa : available_isas()) {
        InstructionSet::isa_limit() = isa;
        RowMatrix<double> high, low;
        Permanents::split_rows(MatrixView<double>(scaled), high, low);
        const MatrixView<double> high_view(high), low_view(low);
        const auto walk = Permanents::glynn_extended<double>(high_view, &low_view, 1);
        const long double running = 1.05L * u * (walk.tally.rounding + walk.rounding) / promise;
        const long double bound = value + terms + running;
        const std::string decides = c.decides;
        if (decides == "terms") {
            EXPECT_LT(running, 0.05L) << isa_name(isa);
            if (bound > 1) {
                EXPECT_LT(bound - 0.99L * terms, 0.8L) << isa_name(isa);
            }
        } else if (running > 1) {
            EXPECT_LT(terms + value + 0.1L * running, 0.8L) << isa_name(isa);
        }
        const auto [result, method] = default_stage(a, 1);
        if (bound > 1.2L) {
            EXPECT_STREQ(stage_name(method), "big integers") << isa_name(isa);
        } else if (bound < 0.8L) {
            EXPECT_STREQ(stage_name(method), "extended sum") << isa_name(isa);
        } else {
            ADD_FAILURE() << isa_name(isa) << ": bound " << bound << " of the promise";
        }
        EXPECT_LE(std::abs(result - permanent), 10 * u * permanent) << isa_name(isa);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PairChains,
                         ::testing::Values(PairChain{9, 0.125, 1.5, 1, 1, "terms"},
                                           PairChain{10, 0.125, 1.5, 1, 1, "terms"},
                                           PairChain{8, 0.125, 1.75, 1.5, 1.25, "running"},
                                           PairChain{9, 0.125, 1.5, 1.5, 1.5, "running"}));

// The chains where the terms' part decides, with row k turned by i^k: the same magnitudes, so the
// same parts of the bound, on the complex walks, whose vector walks keep their smaller terms in
// double precision and, refused, run again with every term extended. The stage is the real rows'.
TEST(PairChainsTurned, TheTermsPartDecidesAsForRealRows) {
    IsaScope restore;
    for (const int blocks : {9, 10}) {
        RowMatrix<cd> a = pair_chain({blocks, 0.125, 1.5, 1, 1, "terms"}).cast<cd>();
        cd turn = 1;
        for (int i = 0; i < a.rows(); ++i) {
            a.row(i) *= std::pow(cd(0, 1), i % 4);
            turn *= std::pow(cd(0, 1), i % 4);
        }
        const cd permanent = turn * std::ldexp(1.0, blocks - 6 * (blocks - 2));
        for (Isa isa : available_isas()) {
            InstructionSet::isa_limit() = isa;
            const auto [result, method] = default_stage(a, 1);
            EXPECT_STREQ(stage_name(method), blocks == 9 ? "extended sum" : "big integers")
                << isa_name(isa);
            EXPECT_LE(std::abs(result - permanent), 10 * u * std::abs(permanent)) << isa_name(isa);
        }
    }
}

// Rows in pairs around a cycle, (x, +-y) on columns i, i + 1 and (y, x) on i + 1, i + 2, with
// x, y = 2^(a-1) +- 2^(b-1): every row sum is +-2^a or +-2^b, so every term is a power of two,
// formed exactly, and with one y negated the cycle's two permutations cancel: perm A = 0. The
// extended sum's value is then nothing but the roundings of its error parts' additions, which
// rho bounds. With (a, b) = (21, 1), (33, 0), (7, 1), the walk adds a TwoSum error to an error
// part that holds a bit 53 places below it, so that addition drops u of it, and two steps later
// the error part gives it back: rho counts it on two steps, and the error is some 0.24 of what rho
// adds to the bound, where a tenth of rho would not cover it. Ahead of those rows, L rows (1, 1)
// around a cycle on the first L columns, the ones each lane of a vector walk keeps to itself, let
// only the lanes where they share one sign through: those lanes walk the same terms, scaled.
RowMatrix<double> cancelling_pairs(int lane_bits) {
    const std::pair<int, int> pairs[] = {{21, 1}, {33, 0}, {7, 1}};
    const int m = 6, n = m + lane_bits;
    RowMatrix<double> a = RowMatrix<double>::Zero(n, n);
    for (int k = 0; k < lane_bits; ++k) a(k, k) = a(k, (k + 1) % lane_bits) = 1;
    for (int p = 0; p < m / 2; ++p) {
        const auto [high_bit, low_bit] = pairs[p];
        const double x = std::ldexp(1.0, high_bit - 1) + std::ldexp(1.0, low_bit - 1);
        const double y = std::ldexp(1.0, high_bit - 1) - std::ldexp(1.0, low_bit - 1);
        const int i = lane_bits + 2 * p;
        a(i, i) = x;
        a(i, i + 1) = p == 0 ? -y : y;
        a(i + 1, i + 1) = y;
        a(i + 1, lane_bits + (2 * p + 2) % m) = x;
    }
    return a;
}

struct RunningCase {
    int lane_bits;
    // The walk whose lanes each repeat the cancelling walk.
    Isa reached_on;
};

std::ostream& operator<<(std::ostream& out, const RunningCase& c) {
    return out << c.lane_bits << " lane columns";
}

// The extended sum of a scaled matrix that splits with nothing dropped, on every instruction set,
// handed with its running bound rho to f(isa, walk, rho).
template <typename F>
void for_each_extended_walk(const RowMatrix<double>& scaled, const F& f) {
    const Split<double> split(scaled);
    ASSERT_EQ(split.dropped, 0);
    IsaScope restore;
    for (Isa isa : available_isas()) {
        InstructionSet::isa_limit() = isa;
        const auto walk = split.extended(1, 0);
        f(isa, walk, walk.tally.rounding + walk.rounding);
    }
}

class RunningRounding : public ::testing::TestWithParam<RunningCase> {};

TEST_P(RunningRounding, BoundsTheErrorPartsAndIsReached) {
    const RunningCase& c = GetParam();
    const RowMatrix<double> a = cancelling_pairs(c.lane_bits);
    const auto n = static_cast<std::size_t>(a.rows());
    RowMatrix<double> scaled;
    Permanents::scale_for_permanent<double>(a, scaled, true, true);
    for_each_extended_walk(scaled, [&](Isa isa, const auto& walk, double rho) {
        // What rho adds to the stage's bound, alone.
        const double running = Permanents::extended_error(n, 0.0, 0.0, rho, 0.0) -
                               Permanents::extended_error(n, 0.0, 0.0, 0.0, 0.0);
        // |V - perm A|, less the final rounding's share (u |V|).
        const double error = std::abs(walk.value) * (1 - u);
        EXPECT_LE(error, running) << isa_name(isa);
        if (isa == c.reached_on) {
            EXPECT_GT(error, running / 5) << isa_name(isa);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Table, RunningRounding,
                         ::testing::Values(RunningCase{0, Isa::baseline}, RunningCase{2, Isa::avx2},
                                           RunningCase{3, Isa::avx512}));

// Bidiagonal, 1 on the diagonal and 6 beside it, above or below: perm A = perm|A| = 1, and every
// term is a product of 7s and 5s below 2^53, formed exactly, so u |V| and the terms' part lie far
// below the promise and the extended sum's error is its error parts' alone. What decides the
// stage is then rho: 0 on the baseline walk, up to 9 times the promise on the vector walks, where
// a tenth of it would pass. Wherever the default keeps the extended sum's value, the bound with
// the walk's own rho is within the promise on the exact perm|A|; elsewhere big integers give
// perm A itself.
struct BidiagonalCase {
    int n;
    bool lower;
};

std::ostream& operator<<(std::ostream& out, const BidiagonalCase& c) {
    return out << c.n << (c.lower ? " rows, lower" : " rows, upper");
}

class IntegerBidiagonal : public ::testing::TestWithParam<BidiagonalCase> {};

TEST_P(IntegerBidiagonal, KeepsTheExtendedSumOnlyWithinItsBound) {
    const BidiagonalCase& c = GetParam();
    const auto n = static_cast<std::size_t>(c.n);
    RowMatrix<double> a = RowMatrix<double>::Identity(c.n, c.n);
    for (int i = 0; i + 1 < c.n; ++i) (c.lower ? a(i + 1, i) : a(i, i + 1)) = 6;
    RowMatrix<double> scaled;
    const auto scaling = Permanents::scale_for_permanent<double>(a, scaled, true, true);
    const double promise = 10 * u * std::ldexp(1.0, static_cast<int>(-scaling.exponent));
    for_each_extended_walk(scaled, [&](Isa isa, const auto& walk, double rho) {
        const double magnitude = walk.tally.magnitude;
        EXPECT_LT(Permanents::extended_error(n, walk.value, magnitude, 0.0, 0.0), promise / 5)
            << isa_name(isa);
        const auto [value, method] = default_stage(a, 1);
        if (method == PermanentCall<double>::Method::extended) {
            EXPECT_LE(Permanents::extended_error(n, walk.value, magnitude, rho, 0.0), promise)
                << isa_name(isa);
        } else {
            EXPECT_STREQ(stage_name(method), "big integers") << isa_name(isa);
            EXPECT_EQ(value, 1.0) << isa_name(isa);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerBidiagonal,
                         ::testing::Values(BidiagonalCase{17, false}, BidiagonalCase{17, true},
                                           BidiagonalCase{18, false}));

// Lower bidiagonal rows, 2^-8 on the diagonal and 1 below it, beside a block of three rows: its
// large entries hold no permutation, and the maximum-product scaling leaves the scaling's floor
// of perm|A'| (scaling_floor) at the diagonal's product, 1, a quarter or a sixth of perm|A'|.
// Its zeros leave no geometric floor, and the block cancels: perm A is 0 (1s and -2 in the
// corner) or a third of perm|A| (signs). The split walk's bound lies above 10 u perm|A'| but
// within the promise on 16 times the scaling's floor: it is refused, as it must be, where a floor
// 16 times too high would accept it. The extended sum follows; where perm A = 0 its value is no
// floor, and the scaling's floor alone accepts it.
template <typename T>
void expect_scaling_floor_decides(int n, const RowMatrix<T>& block) {
    RowMatrix<T> a = RowMatrix<T>::Zero(n, n);
    for (int i = 0; i + 3 < n; ++i) {
        a(i, i) = std::ldexp(1.0, -8);
        if (i > 0) a(i, i - 1) = 1;
    }
    a.bottomRightCorner(3, 3) = block;
    RowMatrix<T> scaled;
    const auto scaling = Permanents::scale_for_permanent<T>(a, scaled, true, true);
    const double floor = Permanents::scaling_floor(scaling);
    const RowMatrix<double> moduli = scaled.cwiseAbs();
    const double absolute = glynn_exact<double>(MatrixView<double>(moduli), 0, 8);
    EXPECT_LT(absolute, 16 * floor);
    const Split<T> split(scaled);
    const auto walk = Permanents::glynn_split_threaded<T>(split.high, split.low, 1);
    const double error =
        Permanents::split_error(a.rows(), walk.value, walk.tally, walk.rounding, split.dropped);
    EXPECT_GT(error, 10 * u * absolute);
    ASSERT_LE(error, 160 * u * floor);
    PermanentCall<T> call(a, "");
    call.run();
    EXPECT_FALSE(call.done());
    while (!call.done()) call.run();
    EXPECT_STREQ(stage_name(call.method()), "extended sum");
    expect_within_promise(a, call.value());
}

TEST(ScalingFloorAlone, DecidesWhereNoOtherFloorDoes) {
    const RowMatrix<cd> corner{{1, 1, 1}, {1, 1, 1}, {1, 1, -2}};
    const RowMatrix<double> signs{{1, 1, 1}, {1, -1, 1}, {1, 1, -1}};
    for (int n : {10, 12}) expect_scaling_floor_decides<cd>(n, corner);
    expect_scaling_floor_decides<double>(12, signs);
}

}  // namespace

namespace {

// Complex matrices whose zeros or spread scales leave the geometric floor 0 or far below perm|A|,
// and whose terms outweigh perm|A| too far for the split walk: a band (|i - j| <= 2) of Gaussian
// entries, I + 0.1 N, and a Haar block whose entries are spread by 10^U(-8, 8). The walk of |A|
// (which the split walk, refused or skipped, leaves) bounds the kept terms' budget, close to the
// budget on perm|A| itself (what the walk leaves of |perm A| is some 2^7 below): at most that (a
// floor 16 times too high breaks it) and at least half. The value is kept on the extended sum's
// first run, against that floor.
enum class Floorless { band, noise, spread };

RowMatrix<cd> floorless_matrix(Floorless kind, int n) {
    std::mt19937 engine(static_cast<unsigned>(n + 40 * static_cast<int>(kind)));
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> decades(-8, 8);
    RowMatrix<cd> a(n, n);
    if (kind == Floorless::spread) {
        a = PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
        for (auto& x : a.reshaped()) x *= std::pow(10.0, decades(engine));
        return a;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const cd x(normal(engine), normal(engine));
            a(i, j) = kind == Floorless::band ? (std::abs(i - j) <= 2 ? x : 0)
                                              : (i == j ? 1.0 : 0.0) + 0.1 * x;
        }
    return a;
}

class WalkOfAbsolute : public ::testing::TestWithParam<std::pair<Floorless, int>> {};

TEST_P(WalkOfAbsolute, BoundsTheKeptTermsBudget) {
    const auto [kind, n] = GetParam();
    const RowMatrix<cd> a = floorless_matrix(kind, n);
    ThreadCount scope(1);
    RowMatrix<cd> scaled;
    Permanents::scale_for_permanent(MatrixView<cd>(a), scaled, true, true);
    const RowMatrix<double> moduli = scaled.cwiseAbs();
    const double absolute = glynn_exact<double>(MatrixView<double>(moduli), 0, 8);
    const Split<cd> split(scaled);
    const double budget =
        Permanents::small_term_budget<cd>(static_cast<std::size_t>(n), absolute, split.dropped);
    PermanentCall<cd> call(a, "");
    call.run();
    ASSERT_FALSE(call.done());
    ASSERT_STREQ(stage_name(call.method()), "extended sum");
    EXPECT_LE(call.small_budget(), budget * (1 + 0x1p-30));
    EXPECT_GE(call.small_budget(), budget / 2);
    // Spread entries' terms are all of a size, and the budget keeps too few of them to repay
    // sorting them: every term is extended (only the vector walks keep terms, and from
    // kept_share_order rows).
    EXPECT_EQ(call.keeps_terms(),
              kind != Floorless::spread || n < static_cast<int>(Permanents::kept_share_order) ||
                  InstructionSet::selected_isa() == InstructionSet::Isa::baseline);
    call.run();
    EXPECT_TRUE(call.done());
    expect_within_promise(a, call.value());
}

INSTANTIATE_TEST_SUITE_P(
    Families, WalkOfAbsolute,
    ::testing::Values(std::pair{Floorless::band, 12}, std::pair{Floorless::band, 14},
                      std::pair{Floorless::noise, 12}, std::pair{Floorless::noise, 13},
                      std::pair{Floorless::noise, 14}, std::pair{Floorless::spread, 12},
                      std::pair{Floorless::spread, 14}));

}  // namespace
