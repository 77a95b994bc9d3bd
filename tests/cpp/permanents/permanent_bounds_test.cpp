#include "permanents/permanent_bounds.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#include "dyadic_reference.h"
#include "permanent_reference.h"
#include "permanents/glynn_sums.h"
#include "permanents/permanent.h"
#include "permanents/permanent_split.h"

namespace {

using cd = std::complex<double>;
using PermanentReference::u;

// Rows, then columns, by the powers of two that put their largest parts in [1, 2), as the
// default permanent takes a matrix before its stages.
template <typename T>
void equilibrate(RowMatrix<T>& a) {
    const auto part = [](const T& x) { return Permanents::largest_part(x); };
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
        double m = 0;
        for (Eigen::Index j = 0; j < a.cols(); ++j) m = std::max(m, part(a(i, j)));
        if (m > 0) a.row(i) *= std::ldexp(1.0, -std::ilogb(m));
    }
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        double m = 0;
        for (Eigen::Index i = 0; i < a.rows(); ++i) m = std::max(m, part(a(i, j)));
        if (m > 0) a.col(j) *= std::ldexp(1.0, -std::ilogb(m));
    }
}

template <typename T>
T gaussian(std::mt19937_64& engine) {
    std::normal_distribution<double> normal;
    if constexpr (std::is_same_v<T, double>) {
        return normal(engine);
    } else {
        const double re = normal(engine);
        return T(re, normal(engine));
    }
}

// A kept term's weight bounds its modulus, to its two roundings, and stays within 8.3% above
// it: exact at either axis, tightest where the parts are equal (the slope's own rounding
// decides there), loosest at tan(pi/8), and so at every scale, down to subnormal parts.
TEST(ModulusWeight, BoundsTheModulusClosely) {
    const double tan_eighth = std::tan(std::numbers::pi / 8);
    std::vector<std::pair<double, double>> parts{{1, 0},
                                                 {0, -3},
                                                 {1, 1},
                                                 {-1, 1},
                                                 {1, tan_eighth},
                                                 {0.1, 0.1 * (1 + 0x1p-52)},
                                                 {0x1p-1074, 0x1p-1074},
                                                 {0x1p-1070, 0x1p-1072},
                                                 {0x1p1020, -0x1p1019},
                                                 {0, 0}};
    std::mt19937_64 engine(3);
    std::uniform_real_distribution<double> angle(0, 2 * std::numbers::pi), exponent(-300, 300);
    for (int k = 0; k < 1000; ++k) {
        const cd z = std::polar(std::exp2(exponent(engine)), angle(engine));
        parts.emplace_back(z.real(), z.imag());
    }
    double tightest = HUGE_VAL, loosest = 0;
    for (const auto& [re, im] : parts) {
        const double weight = Permanents::modulus_weight(re, im);
        const double modulus = std::hypot(re, im);
        EXPECT_GE(weight, modulus * (1 - 2 * u)) << re << " " << im;
        EXPECT_LE(weight, modulus * 1.0824 + 0x1p-1074) << re << " " << im;
        EXPECT_LE(weight, std::abs(re) + std::abs(im)) << re << " " << im;
        if (modulus > 0x1p-1000) {
            tightest = std::min(tightest, weight / modulus);
            loosest = std::max(loosest, weight / modulus);
        }
    }
    EXPECT_LT(tightest, 1 + 2 * u);
    EXPECT_GT(loosest, 1.0823);
    EXPECT_GE(Permanents::modulus_weight(1, 1), std::numbers::sqrt2);
}

// A value formed by k roundings, moved down by rounded_down, lies below the exact value it stands
// for, whichever way its roundings went: products and sums of one to four roundings of random
// positive and negative operands over many binades, against binary128, which holds the product of
// two doubles exactly and the rest to 2^-113 of it.
TEST(RoundedDown, IsBelowTheExactValueOfItsRoundings) {
    std::mt19937_64 engine(41);
    std::uniform_real_distribution<double> mantissa(1, 2);
    std::uniform_int_distribution<int> exponent(-200, 200);
    const auto operand = [&] {
        return std::ldexp(mantissa(engine), exponent(engine)) * (engine() % 2 ? 1 : -1);
    };
    int raised = 0;
    for (int k = 0; k < 20000; ++k) {
        double x = operand();
        __float128 exact = x;
        const int roundings = 1 + k % 4;
        for (int r = 0; r < roundings; ++r) {
            const double y = operand();
            if (r % 2 == 0) {
                x *= y;
                exact *= y;
            } else {
                // A sum of like signs, which no cancellation makes relative to less than its parts.
                const double z = std::copysign(y, x);
                x += z;
                exact += z;
            }
        }
        raised += static_cast<__float128>(x) > exact;
        EXPECT_LE(static_cast<__float128>(Permanents::rounded_down(x, roundings)), exact)
            << x << " after " << roundings << " roundings";
    }
    // Half of them came out above the exact value.
    EXPECT_GT(raised, 5000);
}

// The kept terms' part of the bound against the derivation's own products rather than their first
// order, at every order: a kept term is within e = (1 + u)^n (1 + (2 + u) u)^(n-1) - 1 of its
// modulus ((1 + u)^(2n - 1) - 1 real), so its modulus within e / (1 - e) of the computed one; the
// two plain additions add u and (1 + u) u of it; the weights' plain sums and roundings, 1.02.
TEST(SmallTermError, CoversTheDerivedRoundingsAtEveryOrder) {
    const long double ul = u;
    for (std::size_t n = 2; n <= 63; ++n) {
        const long double order = static_cast<long double>(n);
        const long double complex_term =
            std::pow(1 + ul, order) * std::pow(1 + (2 + ul) * ul, order - 1) - 1;
        const long double real_term = std::pow(1 + ul, 2 * order - 1) - 1;
        for (const bool complex : {false, true}) {
            const long double e = complex ? complex_term : real_term;
            const long double needed = 1.02L * (e / (1 - e) + ul + (1 + ul) * ul);
            const double part = complex ? Permanents::small_term_error<cd>(n, 1.0)
                                        : Permanents::small_term_error<double>(n, 1.0);
            EXPECT_GE(part, needed) << n << (complex ? " complex" : " real");
            // Within 1% of it for complex terms, a fifth for real ones (2n + 2 against 2n + 1).
            EXPECT_LE(part, needed * (complex ? 1.01L : 1.2L)) << n;
        }
    }
}

// The reference itself: small integers (exact by the definition), scaled by powers of two far
// apart, and the rationals of a 2 x 2 permanent.
TEST(DyadicReference, AgreesWithTheDefinition) {
    std::mt19937 engine(17);
    for (int n = 1; n <= 7; ++n) {
        RowMatrix<long long> a(n, n);
        std::uniform_int_distribution<long long> entry(-40, 40);
        for (auto& x : a.reshaped()) x = entry(engine);
        const auto expected = static_cast<long double>(PermanentReference::exact_permanent(a));
        RowMatrix<double> scaled = a.cast<double>();
        int shift = 0;
        for (int i = 0; i < n; ++i) {
            scaled.row(i) *= std::ldexp(1.0, 300 * (i % 3) - 300);
            shift += 300 * (i % 3) - 300;
        }
        EXPECT_EQ(DyadicReference::permanent(scaled).value().real(), std::ldexp(expected, shift));
        const RowMatrix<cd> c = a.cast<cd>() * cd(0.5, -0.25);
        const auto z = DyadicReference::permanent<cd>(c).value();
        const std::complex<long double> w =
            std::pow(std::complex<long double>(0.5L, -0.25L), n) * expected;
        EXPECT_LE(std::abs(z - w), 1e-18L * std::abs(w));
    }
    const RowMatrix<double> two{{1, std::ldexp(1.0, -53)}, {1 + std::ldexp(1.0, -52), 1}};
    const DyadicReference::Exact p = DyadicReference::permanent(two);
    EXPECT_EQ(p.distance(1.0), std::ldexp(1.0L, -53) + std::ldexp(1.0L, -105));
    EXPECT_EQ(p.distance(1 + std::ldexp(1.0, -52)), std::ldexp(1.0L, -53) - std::ldexp(1.0L, -105));
}

// The geometric floor on constant matrices, where Gurvits' bound and the AM-GM inequality are
// both equalities: perm = n! |c|^n, so the floor must be at most that and within its margin of
// it. Entries near the ends of the range, whose squares or products would leave it, and
// subnormal ones.
TEST(GeometricFloor, IsTightAndBelowOnConstantMatrices) {
    const cd constants[] = {1.0,
                            0.7,
                            std::polar(0.9, 0.7),
                            std::ldexp(0.7, -300),
                            std::polar(std::ldexp(1.0, 1000), -2.0),
                            cd(1e-160, 1e-160),
                            std::ldexp(1.0, -1070),
                            cd(std::ldexp(3.0, -1074), -std::ldexp(5.0, -1074)),
                            std::ldexp(1.9, 1023)};
    for (const cd c : constants)
        for (int n : {2, 3, 8, 20, 63}) {
            const long double magnitude =
                std::hypot(static_cast<long double>(c.real()), static_cast<long double>(c.imag()));
            const long double exact = std::lgamma(n + 1.0L) + n * std::log(magnitude);
            const double floor =
                c.imag() == 0 ? Permanents::log_geometric_floor(
                                    MatrixView<double>(RowMatrix<double>::Constant(n, n, c.real())))
                              : Permanents::log_geometric_floor(
                                    MatrixView<cd>(RowMatrix<cd>::Constant(n, n, c)));
            EXPECT_LE(floor, exact) << c << ", n = " << n;
            EXPECT_GE(floor, exact - 1e-6L * (1 + std::abs(exact))) << c << ", n = " << n;
        }
}

// Where |A| is far from constant, the floor is only a floor: below perm|A| (exact), and within
// a factor DERIVATIONS.md gives of it on Haar blocks and Gaussian matrices; -inf where an entry is
// 0.
struct FloorCase {
    const char* name;
    int n;
    bool complex;
    double factor;  // largest perm|A| / floor allowed
};

class Floors : public ::testing::TestWithParam<FloorCase> {};

std::ostream& operator<<(std::ostream& out, const FloorCase& c) {
    return out << c.name << " " << c.n << (c.complex ? " complex" : " real");
}

template <typename T>
RowMatrix<T> floor_matrix(const std::string& name, int n) {
    std::mt19937 engine(static_cast<unsigned>(n));
    if (name == "haar block")
        return PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n, n);
    RowMatrix<T> a = PermanentReference::random_matrix<T>(n, n, engine);
    if (name == "rows 2^+-300")
        for (int i = 0; i < n; ++i) a.row(i) *= std::ldexp(1.0, i % 2 ? 300 : -300);
    if (name == "deficient")  // every permutation through two entries 2^-30 of their rows
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if ((i < 3) != (j == 0)) a(i, j) *= std::ldexp(1.0, -30);
    if (name == "one zero") a(n / 2, n / 3) = 0;
    return a;
}

template <typename T>
void expect_floors(const FloorCase& c) {
    const std::string name = c.name;
    const RowMatrix<T> a = floor_matrix<T>(name, c.n);
    const auto [low, high] = DyadicReference::absolute_permanent(a);
    const double geometric = Permanents::log_geometric_floor(MatrixView<T>(a));
    EXPECT_LE(geometric, std::log(high));
    if (name == "one zero") {
        EXPECT_EQ(geometric, -HUGE_VAL);
    } else {
        EXPECT_GE(geometric, std::log(low / c.factor));
    }
    // The walk of |A|, on the matrix as the default scales it: within its bound, some u of the
    // terms of |A|, which cancel far less than A's but do where every permutation takes small
    // entries.
    RowMatrix<T> scaled = a;
    equilibrate(scaled);
    const auto [scaled_low, scaled_high] = DyadicReference::absolute_permanent(scaled);
    const double walk = Permanents::absolute_floor(MatrixView<T>(scaled), 1);
    EXPECT_LE(walk, scaled_high);
    if (name != "deficient") {
        EXPECT_GE(walk, scaled_low * (1 - 1e-11L));
    }
}

TEST_P(Floors, StayBelowPermOfMagnitudes) {
    if (GetParam().complex)
        expect_floors<cd>(GetParam());
    else
        expect_floors<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Floors, ::testing::ValuesIn([] {
        std::vector<FloorCase> cases;
        for (bool complex : {false, true})
            for (int n : {4, 8, 12}) {
                cases.push_back({"haar block", n, complex, complex ? 30.0 : 300.0});
                cases.push_back({"gaussian", n, complex, complex ? 100.0 : 1e4});
                cases.push_back({"rows 2^+-300", n, complex, complex ? 100.0 : 1e4});
                cases.push_back({"deficient", n, complex, 1e30});
                cases.push_back({"one zero", n, complex, 0});
            }
        return cases;
    }()));

// Matrices whose |A| is of rank one on their pattern of nonzero entries, where pattern_ceiling is
// perm|A| itself, and others, where it is only above it; each with the first term of its walk
// weighed against the walk's magnitude.
struct PatternCase {
    const char* name;
    int n;
    bool complex;
    bool tight;  // |A| of rank one on its pattern: the ceiling within 2^-30 of perm|A|
};

std::ostream& operator<<(std::ostream& out, const PatternCase& c) {
    return out << c.name << " " << c.n << (c.complex ? " complex" : " real");
}

template <typename T>
RowMatrix<T> pattern_matrix(const std::string& name, int n) {
    std::mt19937 engine(static_cast<unsigned>(n) + 7);
    std::uniform_real_distribution<double> uniform(0.5, 2);
    std::uniform_real_distribution<double> angle(0, 6.3);
    const auto phase = [&] {
        if constexpr (std::is_same_v<T, double>)
            return uniform(engine) < 1.25 ? 1.0 : -1.0;
        else
            return std::polar(1.0, angle(engine));
    };
    RowMatrix<T> a(n, n);
    std::vector<double> x(static_cast<std::size_t>(n)), y(x);
    for (auto& v : x) v = uniform(engine);
    for (auto& v : y) v = uniform(engine);
    if (name == "rows 2^+-500")
        for (int i = 0; i < n; ++i)
            x[static_cast<std::size_t>(i)] = std::ldexp(1.0, i % 2 ? 500 : -500);
    // Squares of parts below 2^-537 leave the normal range.
    if (name == "a row 2^-560") x[0] = std::ldexp(x[0], -560);
    const T constant = 0.75 * phase();
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double size = x[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(j)];
            if (name == "constant") {
                a(i, j) = constant;
            } else if (name == "rank one" || name == "rows 2^+-500" || name == "a row 2^-560") {
                a(i, j) = size * phase();
            } else if (name == "blocks 3, 5, rest") {
                const int bi = i < 3 ? 0 : i < 8 ? 1 : 2, bj = j < 3 ? 0 : j < 8 ? 1 : 2;
                a(i, j) = bi == bj ? size * phase() : T(0);
            } else if (name == "haar block") {
                a = PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n, n);
                return a;
            } else {  // "rank one and noise": a rank-one |A| with one entry raised
                a(i, j) = size * phase();
            }
        }
    if (name == std::string("rank one and noise")) a(1, 2) *= 3;
    return a;
}

class PatternCeiling : public ::testing::TestWithParam<PatternCase> {};

template <typename T>
void expect_pattern_ceiling(const PatternCase& c) {
    const RowMatrix<T> a = pattern_matrix<T>(c.name, c.n);
    const MatrixView<T> view(a);
    const auto [low, high] = DyadicReference::absolute_permanent(a);
    const double ceiling = Permanents::pattern_ceiling(view);
    EXPECT_GE(ceiling, high);
    if (c.tight) {
        EXPECT_LE(ceiling, high * (1 + 0x1p-30L));
    } else {
        EXPECT_GT(ceiling, high * 1.01L);
    }
    // The first term's magnitude is a floor of the walk's (split) magnitude, within 4% of the
    // term itself (the product of the halved row sums, all signs +), on the matrix as the default
    // scales it.
    RowMatrix<T> scaled = a;
    equilibrate(scaled);
    const MatrixView<T> scaled_view(scaled);
    RowMatrix<T> high_half, low_half;
    const std::vector<double> dropped = Permanents::split_rows(scaled_view, high_half, low_half);
    const double first = Permanents::first_term_magnitude(scaled_view, dropped);
    const auto walk = Permanents::glynn_split_threaded<T>(high_half, low_half, 1);
    EXPECT_LE(first, walk.tally);
    long double term = 2;
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
        std::complex<long double> sum = 0;
        for (Eigen::Index j = 0; j < a.cols(); ++j) sum += std::complex<long double>(scaled(i, j));
        term *= std::abs(sum) / 2;
    }
    EXPECT_LE(first, term);
    EXPECT_GE(first, 0.96L * term);
}

TEST_P(PatternCeiling, IsAbovePermOfMagnitudesAndExactOnRankOnePatterns) {
    if (GetParam().complex)
        expect_pattern_ceiling<cd>(GetParam());
    else
        expect_pattern_ceiling<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, PatternCeiling, ::testing::ValuesIn([] {
                             std::vector<PatternCase> cases;
                             for (bool complex : {false, true})
                                 for (int n : {9, 12}) {
                                     cases.push_back({"constant", n, complex, true});
                                     cases.push_back({"rank one", n, complex, true});
                                     cases.push_back({"rows 2^+-500", n, complex, true});
                                     cases.push_back({"blocks 3, 5, rest", n, complex, true});
                                     cases.push_back({"a row 2^-560", n, complex, true});
                                     cases.push_back({"rank one and noise", n, complex, false});
                                     cases.push_back({"haar block", n, complex, false});
                                 }
                             return cases;
                         }()));

// The scaling's floor of perm|A'| (scaling_floor), on the copy the scaling leaves, with `balance`
// and without: a permutation's product, so below perm|A'| (exact) on every matrix, and equal to it
// where that permutation is the only one and its entries are powers of two: lower bidiagonal
// rows with 2^-8 on the diagonal, whose large entries hold no permutation, so that the
// maximum-product scaling leaves that diagonal at 1 (and `balance` moves the floor with every
// product). Beside a block of 1s and -2, perm|A'| is 4 times the floor: a floor 4 times too high
// would break it.
struct ScalingFloorCase {
    const char* name;
    int n;
    bool complex;
    double ratio;  // perm|A'| / floor where known (complex |a| rounded below it), else 0
};

std::ostream& operator<<(std::ostream& out, const ScalingFloorCase& c) {
    return out << c.name << " " << c.n << (c.complex ? " complex" : " real");
}

// Lower bidiagonal rows: 2^-8 on the diagonal, 1 below it.
template <typename T>
RowMatrix<T> bidiagonal(int n) {
    RowMatrix<T> a = RowMatrix<T>::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        a(i, i) = std::ldexp(1.0, -8);
        if (i > 0) a(i, i - 1) = 1;
    }
    return a;
}

template <typename T>
RowMatrix<T> scaling_floor_matrix(const std::string& name, int n) {
    std::mt19937 engine(static_cast<unsigned>(n) + 3);
    if (name == "bidiagonal") return bidiagonal<T>(n);
    if (name == "bidiagonal beside 1s and -2") {
        RowMatrix<T> a = RowMatrix<T>::Zero(n, n);
        a.topLeftCorner(n - 3, n - 3) = bidiagonal<T>(n - 3);
        a.bottomRightCorner(3, 3).setOnes();
        a(n - 1, n - 1) = -2;
        return a;
    }
    if (name == "haar block")
        return PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n, n);
    RowMatrix<T> a = PermanentReference::random_matrix<T>(n, n, engine);
    if (name == "column 1e60") a.col(0).tail(n - 1).setConstant(1e60);
    if (name == "rows 2^+-300")
        for (int i = 0; i < n; ++i) a.row(i) *= std::ldexp(1.0, i % 2 ? 300 : -300);
    return a;
}

template <typename T>
void expect_scaling_floor(const ScalingFloorCase& c) {
    const RowMatrix<T> a = scaling_floor_matrix<T>(c.name, c.n);
    for (const bool balanced : {false, true}) {
        RowMatrix<T> scaled;
        const Permanents::PermanentScaling scaling =
            Permanents::scale_for_permanent(MatrixView<T>(a), scaled, balanced, true);
        const double floor = Permanents::scaling_floor(scaling);
        const auto [low, high] = DyadicReference::absolute_permanent(scaled);
        EXPECT_GT(floor, 0) << "balanced " << balanced;
        EXPECT_LE(floor, high) << "balanced " << balanced;
        if (c.ratio != 0) {
            EXPECT_GE(floor * c.ratio, low) << "balanced " << balanced;
        }
    }
}

class ScalingFloor : public ::testing::TestWithParam<ScalingFloorCase> {};

TEST_P(ScalingFloor, IsAPermutationsProductBelowPermOfMagnitudes) {
    if (GetParam().complex)
        expect_scaling_floor<cd>(GetParam());
    else
        expect_scaling_floor<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScalingFloor, ::testing::ValuesIn([] {
        std::vector<ScalingFloorCase> cases;
        for (bool complex : {false, true})
            for (int n : {6, 12}) {
                cases.push_back({"bidiagonal", n, complex, 1});
                cases.push_back({"bidiagonal beside 1s and -2", n, complex, 4});
                cases.push_back({"haar block", n, complex, 0});
                cases.push_back({"gaussian", n, complex, 0});
                cases.push_back({"column 1e60", n, complex, 0});
                cases.push_back({"rows 2^+-300", n, complex, 0});
            }
        return cases;
    }()));

// The magnitude S of Glynn's terms, 2^-(n-1) times the sum over the sign vectors d (d_0 = 1) of
// |re| + |im| of prod_k sum_j d_j a_kj, in long double from each d's row sums afresh.
template <typename T>
long double term_magnitude(const RowMatrix<T>& a) {
    using L = std::complex<long double>;
    const int n = static_cast<int>(a.rows());
    long double sum = 0;
    for (unsigned long d = 0; d < 1ul << (n - 1); ++d) {
        L product = 1;
        for (int i = 0; i < n; ++i) {
            L r = 0;
            for (int j = 0; j < n; ++j)
                r += (j > 0 && (d >> (j - 1) & 1ul) ? -1.0L : 1.0L) * L(cd(a(i, j)));
            product *= r;
        }
        sum += std::abs(product.real()) + std::abs(product.imag());
    }
    return std::ldexp(sum, 1 - n);
}

// Where the extended sum runs first, the magnitude its bound takes bounds the terms' own, on the
// orders it runs first, and where |re| + |im| is sqrt 2 times every term's modulus (a permutation's
// entries, whose phases add up to pi/4: every row sum is its one entry), within the factor 1.5
// 1.01^n / sqrt 2 it allows.
TEST(ExtendedFirstMagnitude, BoundsTheTermsMagnitude) {
    std::mt19937 engine(29);
    for (int n = 2; n <= static_cast<int>(Permanents::extended_first_order<cd>); ++n) {
        std::vector<RowMatrix<cd>> complex_cases{
            PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n),
            RowMatrix<cd>::Constant(n, n, std::polar(0.7, 0.3))};
        // A cyclic shift with phases k pi / (4 n) summing to pi/4 and moduli 1 to 2.
        RowMatrix<cd> permutation = RowMatrix<cd>::Zero(n, n);
        for (int i = 0; i < n; ++i)
            permutation(i, (i + 1) % n) =
                std::polar(1.0 + i / static_cast<double>(n), std::numbers::pi / (4 * n));
        complex_cases.push_back(permutation);
        for (const RowMatrix<cd>& a : complex_cases) {
            const long double exact = term_magnitude(a);
            const double bound = Permanents::extended_first_magnitude(MatrixView<cd>(a));
            EXPECT_GE(bound, exact) << "n = " << n << "\n" << a;
        }
        const long double tight = term_magnitude(permutation);
        long double moduli = 1;
        for (int i = 0; i < n; ++i) moduli *= 1.0L + i / static_cast<long double>(n);
        EXPECT_NEAR(static_cast<double>(tight / moduli), std::numbers::sqrt2, 1e-12) << n;
        EXPECT_LE(Permanents::extended_first_magnitude(MatrixView<cd>(permutation)),
                  tight * 1.5L / std::numbers::sqrt2 * std::pow(1.01L, n) * (1 + 1e-12L));
    }
    for (int n = 2; n <= static_cast<int>(Permanents::extended_first_order<double>); ++n) {
        const RowMatrix<double> real = PermanentReference::random_matrix<double>(n, n, engine);
        EXPECT_GE(Permanents::extended_first_magnitude(MatrixView<double>(real)),
                  term_magnitude(real));
        // A diagonal: every term's modulus is the product, its only part.
        const RowMatrix<double> diagonal = real.diagonal().asDiagonal();
        EXPECT_GE(Permanents::extended_first_magnitude(MatrixView<double>(diagonal)),
                  term_magnitude(diagonal));
    }
}

// What the default foresees of the split walk of `a`, equilibrated as it scales it, the walk's
// bound and the exact perm|A|.
struct WalkCheck {
    Permanents::SplitWalkOutlook outlook;
    double error;
    long double perm;
};

template <typename T>
WalkCheck check_walk(RowMatrix<T> a) {
    equilibrate(a);
    const MatrixView<T> view(a);
    RowMatrix<T> high, low;
    const std::vector<double> dropped = Permanents::split_rows(view, high, low);
    const Permanents::SplitWalkOutlook outlook =
        Permanents::split_walk_outlook(view, Permanents::first_term_magnitude(view, dropped),
                                       Permanents::log_geometric_floor(view));
    const auto [value, magnitude, rounding] = Permanents::glynn_split_threaded<T>(high, low, 1);
    const double error = Permanents::split_error(a.rows(), value, magnitude, rounding,
                                                 Permanents::dropped_error(view, dropped));
    return {outlook, error, DyadicReference::absolute_permanent(a).second};
}

// The share of terms a budget keeps, guessed from a sample of them: exact where every term has one
// modulus (a diagonal), and on either side of least_kept_share, with the budget the default gives
// on perm|A|, on a band of Gaussian entries (terms of every size, most kept) and on a Haar block
// whose entries are spread over 16 decades (every term about as large, few kept).
TEST(KeptShareGuess, KeepsTheSmallestSamplesWithinTheBudget) {
    const RowMatrix<cd> diagonal =
        RowMatrix<cd>(Eigen::Vector<cd, 12>::Constant(cd(0.6, 0.8)).asDiagonal());
    const MatrixView<cd> view(diagonal);
    EXPECT_EQ(Permanents::kept_share_guess(view, 0), 0);
    EXPECT_EQ(Permanents::kept_share_guess(view, 0.3), 9.0 / 32);
    EXPECT_EQ(Permanents::kept_share_guess(view, 1), 1);
    for (int n : {12, 14}) {
        std::mt19937 engine(static_cast<unsigned>(n));
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> decades(-8, 8);
        RowMatrix<cd> band(n, n),
            spread = PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const cd x(normal(engine), normal(engine));
                band(i, j) = std::abs(i - j) <= 2 ? x : 0;
                spread(i, j) *= std::pow(10.0, decades(engine));
            }
        for (RowMatrix<cd>* a : {&band, &spread}) {
            equilibrate(*a);
            const auto perm = static_cast<double>(DyadicReference::absolute_permanent(*a).second);
            const double share = Permanents::kept_share_guess(
                MatrixView<cd>(*a), Permanents::small_term_budget<cd>(n, perm, 0));
            EXPECT_EQ(share >= Permanents::least_kept_share, a == &band) << n << " " << share;
        }
    }
}

// The split walk is skipped only where it could not pass: wherever the test says so, the walk's
// bound exceeds 10 u perm|A|. On paths from a constant matrix (skipped): towards a Haar block,
// which the walk takes, and, keeping |A| of rank one (the ceiling exact), by spreading its
// columns' phases, where the first term falls from most of the walk's magnitude to a small part
// and the test stops skipping while the bound still exceeds the promise some 10 times.
template <typename T>
void expect_skip_only_where_hopeless(const std::vector<RowMatrix<T>>& path, bool ends_passing) {
    for (std::size_t k = 0; k < path.size(); ++k) {
        const RowMatrix<T>& a = path[k];
        const auto [outlook, error, perm] = check_walk(a);
        const bool skip = outlook == Permanents::SplitWalkOutlook::cannot_pass;
        if (skip) {
            EXPECT_GT(error, 10 * u * perm) << "step " << k << ", n = " << a.rows();
        }
        if (k == 0) {
            EXPECT_TRUE(skip) << "n = " << a.rows();
        }
        if (k + 1 == path.size()) {
            EXPECT_FALSE(skip) << "n = " << a.rows();
            if (ends_passing) {
                EXPECT_LE(error, 10 * u * perm) << "n = " << a.rows();
            }
        }
    }
}

// Real matrices whose signs are s_i t_j on their nonzero entries (nonnegative ones among them):
// perm|A| = |perm A|, and the split walk, whose terms then add up to at least perm|A|, is skipped
// as hopeless; its bound indeed exceeds 10 u perm|A|. One entry of the wrong sign, or a 2 x 2 of
// signs [[+, +], [+, -]] in a corner, breaks the pattern, and the test must see it however the
// pattern's parts connect (zeros, blocks, a chain). Zeros, not signs, decide the pattern: -0.0
// counts as 0.
struct SignsCase {
    const char* name;
    bool rank_one;
};

std::ostream& operator<<(std::ostream& out, const SignsCase& c) {
    return out << c.name;
}

RowMatrix<double> signs_matrix(const std::string& name, int n) {
    std::mt19937 engine(static_cast<unsigned>(n + name.size()));
    std::uniform_real_distribution<double> uniform(0.1, 1);
    std::bernoulli_distribution coin(0.5);
    RowMatrix<double> a(n, n);
    for (auto& x : a.reshaped()) x = uniform(engine);
    std::vector<double> s(static_cast<std::size_t>(n)), t(s);
    for (auto* v : {&s, &t})
        for (auto& e : *v) e = coin(engine) ? 1 : -1;
    const auto signed_by = [&](RowMatrix<double> m) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                m(i, j) *= s[static_cast<std::size_t>(i)] * t[static_cast<std::size_t>(j)];
        return m;
    };
    if (name == "uniform") return a;
    if (name == "zero-one") {
        for (auto& x : a.reshaped()) x = coin(engine) ? 1 : -0.0;
        for (int i = 0; i < n; ++i) a(i, i) = 1;
        return a;
    }
    if (name == "signed") return signed_by(a);
    if (name == "signed band") {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (std::abs(i - j) > 1) a(i, j) = 0;
        return signed_by(a);
    }
    if (name == "signed blocks") {
        // Two blocks, each of its own signs: together still of rank one.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if ((i < n / 2) != (j < n / 2)) a(i, j) = 0;
        a = signed_by(a);
        a.topLeftCorner(n / 2, n / 2) *= -1;
        return a;
    }
    if (name == "one flipped") {
        a = signed_by(a);
        a(n - 1, n / 2) *= -1;
        return a;
    }
    if (name == "band, corner flipped") {
        // The band's chain meets the flipped entry last.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (std::abs(i - j) > 1) a(i, j) = 0;
        a = signed_by(a);
        a(n - 1, n - 1) *= -1;
        return a;
    }
    // "gaussian"
    std::normal_distribution<double> normal;
    for (auto& x : a.reshaped()) x = normal(engine);
    return a;
}

class SignsOfRankOne : public ::testing::TestWithParam<SignsCase> {};

TEST_P(SignsOfRankOne, SkipTheWalkExactlyWhereTheyHold) {
    for (int n : {5, 12}) {
        const RowMatrix<double> a = signs_matrix(GetParam().name, n);
        EXPECT_EQ(Permanents::signs_of_rank_one(MatrixView<double>(a)), GetParam().rank_one)
            << "n = " << n;
        const auto [outlook, error, perm] = check_walk(a);
        if (GetParam().rank_one) {
            EXPECT_EQ(outlook, Permanents::SplitWalkOutlook::cannot_pass) << "n = " << n;
            EXPECT_GT(error, 10 * u * perm) << "n = " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignsOfRankOne,
    ::testing::Values(SignsCase{"uniform", true}, SignsCase{"zero-one", true},
                      SignsCase{"signed", true}, SignsCase{"signed band", true},
                      SignsCase{"signed blocks", true}, SignsCase{"one flipped", false},
                      SignsCase{"band, corner flipped", false}, SignsCase{"gaussian", false}));

// Real matrices of a common mean, 1 + N / 2 (some 2% of their entries negative): their signs are
// nearly of rank one, perm|A| / |perm A| is near 1, and the split walk is guessed to be refused (or
// known to be, where no entry is negative), as it is. 1 + N (16% negative, perm|A| / |perm A| some
// 3-30) and Gaussian ones, whose signs are random, it may pass.
TEST(SplitWalkSkip, GuessedWhereSignsAreNearlyOfRankOne) {
    for (int n : {10, 12}) {
        std::mt19937 engine(static_cast<unsigned>(n));
        std::normal_distribution<double> normal;
        for (int k = 0; k < 3; ++k) {
            RowMatrix<double> a(n, n), wider(n, n), gaussian(n, n);
            for (auto& x : a.reshaped()) x = 1 + 0.5 * normal(engine);
            for (auto& x : wider.reshaped()) x = 1 + normal(engine);
            for (auto& x : gaussian.reshaped()) x = normal(engine);
            const auto [outlook, error, perm] = check_walk(a);
            EXPECT_NE(outlook, Permanents::SplitWalkOutlook::may_pass) << n << " " << k;
            EXPECT_GT(error, 10 * u * perm) << n << " " << k;
            EXPECT_EQ(check_walk(wider).outlook, Permanents::SplitWalkOutlook::may_pass)
                << n << " " << k;
            EXPECT_EQ(check_walk(gaussian).outlook, Permanents::SplitWalkOutlook::may_pass)
                << n << " " << k;
        }
    }
}

// Complex matrices with exact zeros, whose geometric floor is 0: the walk of |A| comes first, and
// the split walk is guessed to fail on a band of Gaussian entries (|i - j| <= 2), where its bound
// exceeds the promise, and to pass on a Haar block with a zero in each row, where it does.
TEST(SplitWalkSkip, GuessedOnTheWalkOfAbsolute) {
    for (int n : {12, 14}) {
        std::mt19937 engine(static_cast<unsigned>(n));
        std::normal_distribution<double> normal;
        RowMatrix<cd> band(n, n),
            holes = PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const cd x(normal(engine), normal(engine));
                band(i, j) = std::abs(i - j) <= 2 ? x : 0;
            }
            holes(i, (3 * i + 1) % n) = 0;
        }
        for (RowMatrix<cd>* a : {&band, &holes}) {
            const auto [outlook, error, perm] = check_walk(*a);
            EXPECT_EQ(outlook, Permanents::SplitWalkOutlook::walk_of_absolute_first) << n;
            RowMatrix<cd> scaled = *a;
            equilibrate(scaled);
            const bool likely =
                Permanents::split_walk_likely(MatrixView<cd>(scaled), static_cast<double>(perm));
            EXPECT_EQ(likely, a == &holes) << n;
            EXPECT_EQ(error <= 10 * u * perm, likely) << n;
        }
    }
}

// Rows led by one entry, I + 0.1 N: the geometric floor is finite but some 2^-14 of perm|A|, the
// row-norm guess of S lies 2^-2 below it, and the split walk's bound exceeds the promise. The walk
// of |A| comes first (from 16 rows a guess: the first term passes on the geometric floor) and the
// walk is guessed refused on it, by the sampled guess. Beside them, Haar blocks, one with an entry
// 10^-30 times the others, and a real one stored as complex (its imaginary parts 2^-40 of the real
// ones), whose walk passes: left as they were, the geometric floor within 2^7 of the guess's need.
struct LedRowsCase {
    const char* name;
    int n;
    bool noise;
};

class SplitWalkOnLedRows : public ::testing::TestWithParam<LedRowsCase> {};

RowMatrix<cd> led_rows_matrix(const LedRowsCase& c) {
    std::mt19937 engine(static_cast<unsigned>(c.n));
    if (!c.noise) {
        RowMatrix<cd> a =
            PermanentReference::haar_matrix<cd>(2 * c.n, engine).topLeftCorner(c.n, c.n);
        if (std::string(c.name) == "real parts")
            for (auto& x : a.reshaped()) x = x.real() * cd(1, 0x1p-40);
        // The geometric floor 2^-100/n lower, still within geometric_floor_gap of the need.
        if (std::string(c.name) == "tiny entry") a(1, 2) *= 1e-30;
        return a;
    }
    std::normal_distribution<double> normal;
    RowMatrix<cd> a(c.n, c.n);
    for (int i = 0; i < c.n; ++i)
        for (int j = 0; j < c.n; ++j)
            a(i, j) =
                (i == j ? 1.0 : 0.0) + 0.1 * cd(normal(engine), normal(engine)) / std::sqrt(2.0);
    return a;
}

TEST_P(SplitWalkOnLedRows, TakesTheWalkOfAbsoluteFirstOnlyWhereTheWalkFails) {
    const LedRowsCase c = GetParam();
    const RowMatrix<cd> a = led_rows_matrix(c);
    const auto [outlook, error, perm] = check_walk(a);
    RowMatrix<cd> scaled = a;
    equilibrate(scaled);
    const MatrixView<cd> view(scaled);
    const double log_floor = Permanents::log_geometric_floor(view);
    EXPECT_EQ(error <= 10 * u * perm, !c.noise);
    if (!c.noise) {
        EXPECT_EQ(outlook, Permanents::SplitWalkOutlook::may_pass);
        return;
    }
    EXPECT_EQ(outlook, Permanents::SplitWalkOutlook::walk_of_absolute_first);
    EXPECT_FALSE(Permanents::split_walk_likely(view, static_cast<double>(perm), log_floor));
}

INSTANTIATE_TEST_SUITE_P(
    Families, SplitWalkOnLedRows,
    ::testing::Values(LedRowsCase{"noise", 14, true}, LedRowsCase{"noise", 16, true},
                      LedRowsCase{"haar", 14, false}, LedRowsCase{"haar", 16, false},
                      LedRowsCase{"tiny entry", 14, false}, LedRowsCase{"tiny entry", 16, false},
                      LedRowsCase{"real parts", 14, false}, LedRowsCase{"real parts", 16, false}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name + "_" + std::to_string(info.param.n);
    });

// The sampled guess of S lies within 2^-1-2^1 of the split walk's S on I + 0.1 N and a Haar block,
// and it alone decides split_walk_likely where the row-norm guess passes by under
// sampled_guess_margin: a walk floor whose need is just above the row-norm guess but below twice
// the sample is refused, one above both taken. Up to 63 rows its sample count stays in range, and
// on I + 0.1 N it stays above the row-norm guess, which underrates rows led by one entry.
TEST(SampledSplitMagnitude, GuessesTheWalksMagnitude) {
    for (const LedRowsCase c : {LedRowsCase{"noise", 14, true}, LedRowsCase{"noise", 16, true},
                                LedRowsCase{"noise", 18, true}, LedRowsCase{"haar", 14, false}}) {
        RowMatrix<cd> a = led_rows_matrix(c);
        equilibrate(a);
        const MatrixView<cd> view(a);
        RowMatrix<cd> high, low;
        Permanents::split_rows(view, high, low);
        const double magnitude = Permanents::glynn_split_threaded<cd>(high, low, 1).tally;
        const double sample = Permanents::sampled_split_magnitude(view);
        EXPECT_GT(sample, magnitude / 2) << c.name << " " << c.n;
        EXPECT_LT(sample, magnitude * 2) << c.name << " " << c.n;
        const double guess = Permanents::split_magnitude_guess(view);
        // The floor whose need (10 floor / (1.05 (4n + 8))) is `s`.
        const auto floor_for = [&](double s) {
            return s * Permanents::bound_slack * Permanents::split_term_factor<cd>(c.n) /
                   Permanents::promised_error;
        };
        const double log_floor = Permanents::log_geometric_floor(view);
        const double between = std::max(guess, 1.5 * sample) * 1.01;
        if (between < Permanents::sampled_guess_margin * guess && 2 * sample > between) {
            EXPECT_FALSE(Permanents::split_walk_likely(view, floor_for(between), log_floor))
                << c.name << " " << c.n;
        }
        const double above = std::max(guess, 2 * sample) * 1.01;
        EXPECT_TRUE(Permanents::split_walk_likely(view, floor_for(above), log_floor))
            << c.name << " " << c.n;
    }
    for (const int n : {24, 40, 63}) {
        RowMatrix<cd> a = led_rows_matrix(LedRowsCase{"noise", n, true});
        equilibrate(a);
        const MatrixView<cd> view(a);
        const double sample = Permanents::sampled_split_magnitude(view);
        EXPECT_TRUE(std::isfinite(sample)) << n;
        EXPECT_GT(sample, Permanents::split_magnitude_guess(view)) << n;
    }
}

TEST(SplitWalkSkip, OnlyWhereItsBoundCannotPass) {
    for (int n : {10, 12}) {
        std::mt19937 engine(static_cast<unsigned>(n));
        const RowMatrix<cd> haar =
            PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
        std::vector<RowMatrix<double>> towards_haar;
        std::vector<RowMatrix<cd>> complex_towards_haar, spread;
        for (const double t : {0.0, 0.01, 0.03, 0.1, 0.2, 0.3, 0.5, 0.7, 1.0, 3.0, 100.0}) {
            const cd one = 1 / std::sqrt(static_cast<double>(n));
            complex_towards_haar.push_back((haar * t).array() + one);
            towards_haar.push_back((haar.real() * t).array() + one.real());
        }
        std::uniform_real_distribution<double> uniform(-1, 1), size(0.5, 2);
        RowMatrix<cd> rank_one(n, n);
        std::vector<double> x(static_cast<std::size_t>(n)), y(x), angle(x);
        for (auto* v : {&x, &y})
            for (auto& e : *v) e = size(engine);
        for (auto& e : angle) e = uniform(engine);
        for (int k = 0; k <= 60; ++k) {
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const auto ui = static_cast<std::size_t>(i), uj = static_cast<std::size_t>(j);
                    rank_one(i, j) = std::polar(x[ui] * y[uj], 0.05 * k * angle[uj]);
                }
            spread.push_back(rank_one);
        }
        expect_skip_only_where_hopeless(towards_haar, true);
        expect_skip_only_where_hopeless(complex_towards_haar, true);
        expect_skip_only_where_hopeless(spread, false);
    }
}

// The guess that the split walk would be refused, beside the bound that rules it out. It takes
// matrices whose entries lie near a multiple of one value (two phases in two halves, phases and
// moduli spread a little), whose walks are refused indeed; it never takes one whose walk would
// pass; and it leaves alone those whose geometric floor is far below perm|A| (round-off between two
// blocks, or in one entry), where a wrong guess would cost most, and two halves whose largest terms
// are far from the first.
struct GuessCase {
    const char* name;
    bool guessed;
    RowMatrix<cd> (*make)(int n);
};

RowMatrix<cd> two_halves(int n, cd same, cd other) {
    RowMatrix<cd> a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a(i, j) = (i < n / 2) == (j < n / 2) ? same : other;
    return a;
}

RowMatrix<cd> spread_phases(int n, double phases, double moduli) {
    RowMatrix<cd> a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a(i, j) = std::polar(1 - moduli * ((7 * i + 3 * j) % n) / n,
                                 phases * ((5 * i + 11 * j) % n) / n);
    return a;
}

RowMatrix<cd> haar_corner(int n, unsigned seed) {
    std::mt19937 engine(seed);
    return PermanentReference::haar_matrix<cd>(2 * n, engine).topLeftCorner(n, n);
}

TEST(SplitWalkGuess, TakesMatricesNearAMultipleOfOneValueAndNoWalkThatPasses) {
    const GuessCase cases[] = {
        {"two phases in halves", true,
         [](int n) { return two_halves(n, std::polar(1.0, 0.3), std::polar(0.8, -1.1)); }},
        {"two phases closer", true, [](int n) { return two_halves(n, 1.0, std::polar(0.9, 1.0)); }},
        {"phases over 2, moduli over 1/2", true, [](int n) { return spread_phases(n, 2, 0.5); }},
        {"phases over 1.5, moduli over 0.3", true,
         [](int n) { return spread_phases(n, 1.5, 0.3); }},
        {"two halves, largest terms elsewhere", false,
         [](int n) { return two_halves(n, std::polar(1.0, 0.3), std::polar(0.8, -1.9)); }},
        {"haar block", false, [](int n) { return haar_corner(n, static_cast<unsigned>(n)); }},
        {"gaussian", false,
         [](int n) {
             std::mt19937 engine(static_cast<unsigned>(n));
             std::normal_distribution<double> normal;
             RowMatrix<cd> a(n, n);
             for (auto& x : a.reshaped()) x = cd(normal(engine), normal(engine));
             return a;
         }},
        {"round-off between two blocks", false,
         [](int n) {
             RowMatrix<cd> a = RowMatrix<cd>::Constant(n, n, 1e-17);
             a.topLeftCorner(n / 2, n / 2) = haar_corner(n / 2, 1);
             a.bottomRightCorner(n - n / 2, n - n / 2) = haar_corner(n - n / 2, 2);
             return a;
         }},
        {"round-off in one entry", false,
         [](int n) {
             RowMatrix<cd> a = haar_corner(n, 3) * std::sqrt(static_cast<double>(n));
             a(1, 2) *= 1e-17;
             return a;
         }},
    };
    for (const GuessCase& c : cases)
        for (int n : {10, 12}) {
            const auto [outlook, error, perm] = check_walk(c.make(n));
            // Ruled out by the bound, or guessed.
            const bool guessed = outlook == Permanents::SplitWalkOutlook::unlikely ||
                                 outlook == Permanents::SplitWalkOutlook::cannot_pass;
            EXPECT_EQ(guessed, c.guessed) << c.name << ", n = " << n;
            if (guessed) {
                EXPECT_GT(error, 10 * u * perm) << c.name << ", n = " << n;
            }
        }
}

// The acceptance: error <= 10 u floor, each comparison rounded so that a borderline case
// refuses. Around each border, every error accepted must keep the inequality in exact arithmetic
// (binary128 holds these products exactly), and errors a little below it must be accepted.
constexpr double limit = 10 * u;

bool exactly_within(double error, double floor) {
    return static_cast<__float128>(error) <= static_cast<__float128>(limit) * floor;
}

template <typename T>
void expect_value_floor(T value, double modulus) {
    // A zero entry takes the geometric floor out: only |V| - error decides.
    const RowMatrix<T> a{{1, 0}, {0, 1}};
    // error <= limit (|v| - error) <=> error (1 + limit) <= limit |v|.
    const auto within = [&](double error) {
        return static_cast<__float128>(error) * (1 + static_cast<__float128>(limit)) <=
               static_cast<__float128>(limit) * modulus;
    };
    const double border = limit * modulus / (1 + limit);
    double error = border;
    for (int k = 0; k < 64; ++k) error = std::nextafter(error, 0.0);
    EXPECT_TRUE(Permanents::within_promise<T>(a, value, error)) << value;
    for (int k = -64; k <= 64; ++k, error = std::nextafter(error, HUGE_VAL))
        if (Permanents::within_promise<T>(a, value, error)) {
            EXPECT_TRUE(within(error)) << value << ", error " << error;
        }
    EXPECT_FALSE(Permanents::within_promise<T>(a, value, 1.5 * border)) << value;
}

TEST(WithinPromise, TheValueLessItsErrorIsAFloor) {
    for (const double v : {1.0, 1.5, 0.1, -3.7e100, std::ldexp(-1.3, -900)})
        expect_value_floor(v, std::abs(v));
    // |(3 + 4i) t| = 5t exactly for these t.
    for (const double t : {1.0, 1.75, std::ldexp(1.25, -900), std::ldexp(-0.625, 300)})
        expect_value_floor(cd(3 * t, 4 * t), 5 * std::abs(t));
}

TEST(WithinPromise, TheGeometricFloorDecidesWhereTheValueIsNoFloor) {
    for (const int n : {3, 9, 20}) {
        const RowMatrix<double> ones = RowMatrix<double>::Ones(n, n);
        const MatrixView<double> view(ones);
        const long double factorial = PermanentReference::factorial(n);
        const long double floor =
            std::exp(static_cast<long double>(Permanents::log_geometric_floor(view)));
        // A value of 0 is no floor at all: the error is weighed against n! alone.
        EXPECT_TRUE(Permanents::within_promise(
            view, 0.0, static_cast<double>(limit * factorial * (1 - 1e-8L))));
        EXPECT_FALSE(
            Permanents::within_promise(view, 0.0, static_cast<double>(limit * factorial * 1.5L)));
        double error = static_cast<double>(limit * floor);
        for (int k = 0; k < 256; ++k) error = std::nextafter(error, 0.0);
        for (int k = -256; k <= 256; ++k, error = std::nextafter(error, HUGE_VAL)) {
            const long double margin = error / (limit * floor) - 1;
            if (std::abs(margin) < 1e-17L) continue;  // beyond long double's say
            if (Permanents::within_promise(view, 0.0, error)) {
                EXPECT_LT(margin, 0) << "n = " << n << ", error " << error;
            }
        }
    }
}

TEST(WithinPromise, TheWalkOfMagnitudesDecidesLast) {
    std::mt19937 engine(23);
    RowMatrix<double> a = PermanentReference::random_matrix<double>(6, 6, engine);
    a(2, 3) = 0;
    equilibrate(a);
    const MatrixView<double> view(a);
    const auto [low, high] = DyadicReference::absolute_permanent(a);
    const double floor = Permanents::absolute_floor(view, 1);
    EXPECT_TRUE(
        Permanents::within_promise(view, 0.0, static_cast<double>(limit * low * (1 - 1e-11L)), 1));
    EXPECT_FALSE(
        Permanents::within_promise(view, 0.0, static_cast<double>(limit * low * (1 - 1e-11L)), 0));
    EXPECT_FALSE(
        Permanents::within_promise(view, 0.0, static_cast<double>(limit * high * 1.5L), 1));
    double error = limit * floor;
    for (int k = 0; k < 64; ++k) error = std::nextafter(error, 0.0);
    for (int k = -64; k <= 64; ++k, error = std::nextafter(error, HUGE_VAL))
        if (Permanents::within_promise(view, 0.0, error, 1)) {
            EXPECT_TRUE(exactly_within(error, floor)) << error;
        }
}

TEST(WithinPromise, NothingNonFiniteIsAccepted) {
    const RowMatrix<double> ones = RowMatrix<double>::Ones(4, 4);
    const MatrixView<double> view(ones);
    EXPECT_FALSE(Permanents::within_promise(view, 24.0, HUGE_VAL, 1));
    EXPECT_FALSE(Permanents::within_promise(view, 24.0, std::nan(""), 1));
    EXPECT_FALSE(Permanents::within_promise(view, HUGE_VAL, 0x1p-1000, 1));
    EXPECT_FALSE(Permanents::within_promise(view, std::nan(""), 0x1p-1000, 1));
    EXPECT_TRUE(Permanents::within_promise(view, 24.0, 0x1p-1000, 1));
}

// How close each check of the default permanent comes to failing on a matrix (after scaling): a
// stage's error over its bound, a floor over perm|A|, the default's error over its promise. Each
// must stay at most 1.
struct Ratios {
    double stage1 = 0, extended = 0, geometric = 0, absolute = 0, promise = 0;
    static constexpr int count = 5;
    double operator[](int k) const {
        const double all[] = {stage1, extended, geometric, absolute, promise};
        return all[k];
    }
    static const char* name(int k) {
        const char* names[] = {"stage 1", "extended sum", "geometric floor", "absolute floor",
                               "promise"};
        return names[k];
    }
};

// x / y for x >= 0, y >= 0, as a ratio that must stay at most 1: 0 where x is, inf where only y is.
double ratio(long double x, long double y) {
    return x <= 0 ? 0.0 : static_cast<double>(x / y);
}

template <typename T>
Ratios measure(const RowMatrix<T>& a) {
    const std::size_t n = static_cast<std::size_t>(a.rows());
    const MatrixView<T> view(a);
    const DyadicReference::Exact exact = DyadicReference::permanent(a);
    const auto [absolute_low, absolute_high] = DyadicReference::absolute_permanent(a);
    Ratios r;
    RowMatrix<T> high, low;
    // The split drops what lies below its finer grid; both stages' bounds carry that part.
    const double dropped = Permanents::dropped_error(view, Permanents::split_rows(view, high, low));
    const auto [value, magnitude, rounding] = Permanents::glynn_split_threaded<T>(high, low, 1);
    r.stage1 = ratio(exact.distance(value),
                     Permanents::split_error(n, value, magnitude, rounding, dropped));
    const MatrixView<T> low_view(low);
    const auto [extended, parts, join_rounding] =
        Permanents::glynn_extended<T>(MatrixView<T>(high), &low_view, 1);
    r.extended = ratio(exact.distance(extended),
                       Permanents::extended_error(n, extended, magnitude,
                                                  parts.rounding + join_rounding, dropped));
    r.geometric = ratio(std::exp(static_cast<long double>(Permanents::log_geometric_floor(view))),
                        absolute_high);
    r.absolute = ratio(Permanents::absolute_floor(view, 1), absolute_high);
    T result;
    if constexpr (std::is_same_v<T, double>)
        result = permanent_fl(view);
    else
        result = permanent_cx(view);
    r.promise = ratio(exact.distance(result), 10 * u * absolute_high);
    return r;
}

struct SearchCase {
    int n;
    bool complex;
};

std::ostream& operator<<(std::ostream& out, const SearchCase& c) {
    return out << c.n << (c.complex ? " complex" : " real");
}

class BuiltMatrices : public ::testing::TestWithParam<SearchCase> {};

// Matrices built to bring each bound close to the error: constant entries (Glynn's terms cancel
// to n! c^n from far larger ones), the 2 x 2 block [1, -(1 + e); 1, 1 + 2e] beside ones, signs
// with noise, a nearly rank-one matrix, a few rows whose large entries share a column (every
// permutation through small entries), and the same with an entry too small for the split.
template <typename T>
RowMatrix<T> built_matrix(int kind, int n) {
    std::mt19937_64 engine(static_cast<unsigned>(7 * n + kind));
    RowMatrix<T> a(n, n);
    switch (kind) {
        case 0:
            if constexpr (std::is_same_v<T, double>)
                a.setConstant(0.7);
            else
                a.setConstant(std::polar(0.7, 0.3));
            break;
        case 1:
            a.setOnes();
            a.topLeftCorner(2, 2) << 1, -(1 + 0x1p-20), 1, 1 + 0x1p-19;
            break;
        case 2:
            for (auto& x : a.reshaped())
                x = (engine() % 2 ? 1.0 : -1.0) * (1.0 + 1e-3 * gaussian<T>(engine));
            break;
        case 3: {
            for (auto& x : a.reshaped()) x = gaussian<T>(engine);
            const RowMatrix<T> b = a;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) a(i, j) = b(i, 0) * b(0, j) + 1e-12 * b(i, j);
            break;
        }
        default:
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    a(i, j) = ((i < 3) == (j == 0) ? 1.0 : std::ldexp(1.0, -25)) *
                              (1.0 + 0.1 * gaussian<T>(engine));
            if (kind == 5) a(n - 1, n - 1) = std::ldexp(1.0, -70);
    }
    equilibrate(a);
    return a;
}

// Starting points of unlike kinds: the search climbs from each.
template <typename T>
RowMatrix<T> starting_matrix(int family, int n, std::mt19937_64& engine) {
    std::uniform_real_distribution<double> uniform;
    RowMatrix<T> a(n, n);
    switch (family) {
        case 0:  // Gaussian
            for (auto& x : a.reshaped()) x = gaussian<T>(engine);
            break;
        case 1: {  // a block of a Haar matrix of twice the order
            std::mt19937 seed(static_cast<unsigned>(engine()));
            a = PermanentReference::haar_matrix<T>(2 * n, seed).topLeftCorner(n, n);
            break;
        }
        case 2:  // nearly constant: terms that cancel as the constant's do
            for (auto& x : a.reshaped()) x = T(0.7) * (1.0 + 1e-3 * gaussian<T>(engine));
            break;
        case 3:  // signs, nearly: Hadamard-like cancellation
            for (auto& x : a.reshaped())
                x = (engine() % 2 ? 1.0 : -1.0) * (1.0 + 1e-6 * gaussian<T>(engine));
            break;
        case 4: {  // a few rows whose large entries share one column: perm|A| far below the terms
            const int k = 2 + static_cast<int>(engine() % 3);
            const double t =
                std::ldexp(1.0 + uniform(engine), -5 - static_cast<int>(engine() % 36));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    a(i, j) = ((i < k) == (j == 0) ? 1.0 : t) * (1.0 + 0.1 * gaussian<T>(engine));
            break;
        }
        case 5: {  // nearly rank one, signed: row sums that cancel together
            RowMatrix<T> b(n, n);
            for (auto& x : b.reshaped()) x = gaussian<T>(engine);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) a(i, j) = b(i, 0) * b(0, j) + 1e-9 * b(i, j);
            break;
        }
        case 6: {  // upper triangle of ones over small entries
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    a(i, j) = i <= j ? T(1.0) : std::ldexp(1.0, -20) * gaussian<T>(engine);
            break;
        }
        default:  // small integers: ties and exact sums
            for (auto& x : a.reshaped()) x = T(static_cast<double>(engine() % 9) - 4.0);
    }
    return a;
}
constexpr int families = 8;

// One step of the climb: an entry nudged, rescaled, zeroed, negated or turned; a row or column
// rescaled; an entry set to nearly cancel a row sum of some sign vector, or a 2 x 2 permanent.
template <typename T>
void move(RowMatrix<T>& a, std::mt19937_64& engine) {
    const int n = static_cast<int>(a.rows());
    std::uniform_real_distribution<double> uniform;
    const auto index = [&] { return static_cast<int>(engine() % static_cast<unsigned>(n)); };
    const int i = index(), j = index();
    const double tiny = std::pow(10.0, -16 + 15 * uniform(engine));
    switch (engine() % 8) {
        case 0:
            a(i, j) *= 1.0 + tiny * gaussian<T>(engine);
            break;
        case 1:
            a(i, j) *= std::ldexp(0.5 + uniform(engine), -static_cast<int>(engine() % 64));
            break;
        case 2:
            if (engine() % 2)
                a.row(i) *= 0.5 + uniform(engine);
            else
                a.col(j) *= 0.5 + uniform(engine);
            break;
        case 3: {
            T sum(0);
            for (int k = 0; k < n; ++k)
                if (k != j) sum += (engine() % 2 ? 1.0 : -1.0) * a(i, k);
            if (sum != T(0)) a(i, j) = -sum * (1.0 + tiny * gaussian<T>(engine));
            break;
        }
        case 4: {
            const int l = (i + 1 + static_cast<int>(engine() % static_cast<unsigned>(n - 1))) % n;
            const int k = (j + 1 + static_cast<int>(engine() % static_cast<unsigned>(n - 1))) % n;
            if (a(l, k) != T(0)) a(i, j) = -a(i, k) * a(l, j) / a(l, k) * (1.0 + tiny);
            break;
        }
        case 5:
            a(i, j) = engine() % 4 == 0 ? T(0) : -a(i, j);
            break;
        case 6: {
            const int k = index(), l = index();
            a(i, j) = a(k, l);
            break;
        }
        default:
            if constexpr (std::is_same_v<T, double>)
                a(i, j) *= 1.0 + tiny * gaussian<double>(engine);
            else
                a(i, j) *= std::polar(1.0, 6.283185307179586 * uniform(engine));
    }
}

class BoundSearch : public ::testing::TestWithParam<SearchCase> {};

template <typename T>
void expect_built_within(int n) {
    for (int kind = 0; kind < 6; ++kind) {
        const Ratios r = measure(built_matrix<T>(kind, n));
        for (int k = 0; k < Ratios::count; ++k)
            EXPECT_LE(r[k], 1.0) << Ratios::name(k) << ", kind " << kind;
    }
}

TEST_P(BuiltMatrices, KeepEveryBound) {
    if (GetParam().complex)
        expect_built_within<cd>(GetParam().n);
    else
        expect_built_within<double>(GetParam().n);
}

// A climb from each start towards a larger ratio of one check (each check in turn), every
// matrix on the way weighed against all of them. Seeded, so each run takes the same path; but
// every ratio is bounded by 1 whatever the path, so its seed decides only how close it gets.
// Evaluations cost 2^n exact products, so larger orders take fewer.
template <typename T>
void search(int n) {
    test_support::ThreadCount scope(1);
    std::mt19937_64 engine(1000 + static_cast<unsigned>(n));
    const int budget = n <= 8 ? 240 : 240 >> (n - 8);
    double highest[Ratios::count] = {};
    int evaluations = 0;
    const auto check = [&](const RowMatrix<T>& a) {
        ++evaluations;
        RowMatrix<T> scaled = a;
        equilibrate(scaled);
        if (!scaled.allFinite()) return Ratios{};
        const Ratios r = measure(scaled);
        for (int k = 0; k < Ratios::count; ++k) {
            highest[k] = std::max(highest[k], r[k]);
            EXPECT_LE(r[k], 1.0) << Ratios::name(k) << " on\n" << scaled;
        }
        return r;
    };
    for (int run = 0; evaluations < budget && !::testing::Test::HasFailure(); ++run) {
        const int objective = run % Ratios::count;
        RowMatrix<T> a = starting_matrix<T>(run / Ratios::count % families, n, engine);
        double best = check(a)[objective];
        for (int step = 0; step < 40 && evaluations < budget; ++step) {
            RowMatrix<T> trial = a;
            move(trial, engine);
            const double r = check(trial)[objective];
            if (::testing::Test::HasFailure()) return;
            if (r >= best) {
                a = trial;
                best = r;
            }
        }
    }
    for (int k = 0; k < Ratios::count; ++k)
        ::testing::Test::RecordProperty(std::string("highest ") + Ratios::name(k),
                                        std::to_string(highest[k]));
}

TEST_P(BoundSearch, NoMatrixBreaksACheck) {
    if (GetParam().complex)
        search<cd>(GetParam().n);
    else
        search<double>(GetParam().n);
}

INSTANTIATE_TEST_SUITE_P(Orders, BuiltMatrices, ::testing::ValuesIn([] {
                             std::vector<SearchCase> cases;
                             for (bool complex : {false, true})
                                 for (int n = 3; n <= 12; ++n) cases.push_back({n, complex});
                             return cases;
                         }()));

INSTANTIATE_TEST_SUITE_P(Orders, BoundSearch, ::testing::ValuesIn([] {
                             std::vector<SearchCase> cases;
                             for (bool complex : {false, true})
                                 for (int n = 3; n <= 12; ++n) cases.push_back({n, complex});
                             return cases;
                         }()));

}  // namespace
