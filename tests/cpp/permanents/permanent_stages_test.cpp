#include "permanents/permanent.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#include "permanent_reference.h"
#include "permanents/glynn_sums.h"
#include "permanents/permanent_bounds.h"
#include "permanents/permanent_exact.h"
#include "permanents/permanent_split.h"

namespace {

using cd = std::complex<double>;
using Method = PermanentCall<cd>::Method;
using test_support::ThreadCount;

constexpr double u = 0x1p-53;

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
    const RowMatrix<double> magnitudes = a.cwiseAbs();
    // Each |a| is within u, perm|A| within (n + 1) u of the product of those.
    const double floor = glynn_exact<double>(MatrixView<double>(magnitudes), 0, 8) *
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
        double magnitude = 0;
        Permanents::glynn_extended<T>(high_view, &low_view, tasks, &magnitude);
        EXPECT_NEAR(magnitude, walk.magnitude, 1e-9 * walk.magnitude) << a.rows();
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
        5, extended.value, walk.magnitude, extended.magnitude + extended.rounding, dropped);
    const double split_bound =
        Permanents::split_error(5, walk.value, walk.magnitude, walk.rounding, dropped);
    const cd exact = glynn_exact<cd>(view);
    EXPECT_LE(std::abs(extended.value - exact), bound * (1 - 4 * u));
    EXPECT_LE(std::abs(walk.value - exact), split_bound);
}

}  // namespace
