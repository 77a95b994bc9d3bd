#include "permanents/equilibration.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "permanent_reference.h"
#include "runtime/instruction_set.h"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;
using InstructionSet::Isa;

// The packed path compiled for each instruction set, as sub_permanents compiles it.
template <typename T>
bool packed_baseline(const T* a, int m, int n, int* rows, int* columns, T* out, long& small) {
    return Permanents::equilibrate_packed<16, true>(a, m, n, rows, columns, out, small);
}
template <typename T>
ORBANDILE_TARGET_AVX2 bool packed_avx2(const T* a, int m, int n, int* rows, int* columns, T* out,
                                       long& small) {
    return Permanents::equilibrate_packed<32, true>(a, m, n, rows, columns, out, small);
}
template <typename T>
ORBANDILE_TARGET_AVX512 bool packed_avx512(const T* a, int m, int n, int* rows, int* columns,
                                           T* out, long& small) {
    return Permanents::equilibrate_packed<64, true>(a, m, n, rows, columns, out, small);
}

// Entries of magnitude 2^e, e uniform in [low, high], with these exceptions sprinkled in, and
// the last column 2^last_column times the others.
struct MatrixKind {
    const char* name;
    int low, high;
    double zeros = 0, zero_rows = 0, subnormals = 0, not_finite = 0;
    int last_column = 0;
};

void PrintTo(const MatrixKind& k, std::ostream* os) {
    *os << k.name;
}

template <typename T>
RowMatrix<T> random_kind_matrix(const MatrixKind& kind, int m, int n, std::mt19937& engine) {
    using Real = decltype(std::real(T{}));
    std::uniform_int_distribution<int> exponent(kind.low, kind.high);
    std::uniform_real_distribution<double> mantissa(-1, 1), unit(0, 1);
    const auto part = [&]() -> Real {
        const double u = unit(engine);
        if (u < kind.zeros) return 0;
        if (u < kind.zeros + kind.subnormals)
            return std::numeric_limits<Real>::denorm_min() * std::ldexp(mantissa(engine), 20);
        if (u < kind.zeros + kind.subnormals + kind.not_finite)
            return unit(engine) < 0.5 ? std::numeric_limits<Real>::infinity()
                                      : std::numeric_limits<Real>::quiet_NaN();
        return static_cast<Real>(std::ldexp(mantissa(engine), exponent(engine)));
    };
    RowMatrix<T> a(m, n);
    for (int i = 0; i < m; ++i) {
        const bool zero_row = unit(engine) < kind.zero_rows;
        for (int j = 0; j < n; ++j) {
            if constexpr (std::is_arithmetic_v<T>)
                a(i, j) = zero_row ? 0 : part();
            else
                a(i, j) = zero_row ? T(0) : T(part(), part());
            if (j == n - 1) a(i, j) = Permanents::scale_by_power_of_two(a(i, j), kind.last_column);
        }
    }
    return a;
}

class PackedEquilibration : public ::testing::TestWithParam<MatrixKind> {};

// The packed path gives the exponents of the entrywise one, and its copy is the entrywise copy
// to the bit, with the number of its entries below 2^-permutation_gap; where an entry is not
// finite it leaves the matrix as it is.
template <typename T>
void expect_packed_is_entrywise(const MatrixKind& kind, Isa isa) {
    std::mt19937 engine(91);
    for (int n = 1; n <= 40; n += n < 12 ? 1 : 7) {
        for (int m : {n + 1, n, 3}) {
            const RowMatrix<T> a = random_kind_matrix<T>(kind, m, n, engine);
            std::vector<int> rows(m, -7), columns(n, -7);
            std::vector<T> out(static_cast<std::size_t>(m * n), T(-7));
            long small = -7;
            const bool wrote =
                isa == Isa::avx512
                    ? packed_avx512(a.data(), m, n, rows.data(), columns.data(), out.data(), small)
                : isa == Isa::avx2
                    ? packed_avx2(a.data(), m, n, rows.data(), columns.data(), out.data(), small)
                    : packed_baseline(a.data(), m, n, rows.data(), columns.data(), out.data(),
                                      small);
            const Permanents::Equilibration expected = Permanents::equilibrate<T>(a);
            const std::string where =
                kind.name + (" n = " + std::to_string(n)) + ", m = " + std::to_string(m);
            EXPECT_EQ(rows, expected.rows) << where;
            EXPECT_EQ(columns, expected.columns) << where;
            const bool finite = a.allFinite();
            if (!finite) {
                EXPECT_FALSE(wrote) << where;
            } else if (wrote) {
                const RowMatrix<T> copy = Permanents::scaled<T>(a, expected);
                using Bytes = std::array<char, sizeof(T)>;
                for (int k = 0; k < m * n; ++k)
                    EXPECT_EQ(std::bit_cast<Bytes>(out[k]), std::bit_cast<Bytes>(copy.data()[k]))
                        << where << ", entry " << k;
            } else {
                EXPECT_TRUE(expected.identity()) << where;
            }
            if (finite) {
                const T* kept = wrote ? out.data() : a.data();
                long below = 0;
                for (int k = 0; k < m * n; ++k)
                    below += Permanents::largest_part(kept[k]) <
                             std::ldexp(1.0, -Permanents::permutation_gap);
                EXPECT_EQ(small, below) << where;
            }
        }
    }
}

TEST_P(PackedEquilibration, GivesTheEntrywiseExponentsAndCopy) {
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        if (isa > InstructionSet::detected_isa()) continue;
        expect_packed_is_entrywise<double>(GetParam(), isa);
        expect_packed_is_entrywise<cd>(GetParam(), isa);
        expect_packed_is_entrywise<cf>(GetParam(), isa);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PackedEquilibration,
    ::testing::Values(MatrixKind{"unit_scale", -3, 0}, MatrixKind{"wide", -60, 60},
                      MatrixKind{"zeros", -8, 8, 0.3, 0.1},
                      MatrixKind{"subnormals", -8, 8, 0.1, 0, 0.1},
                      MatrixKind{"not_finite", -8, 8, 0, 0, 0, 0.02},
                      // Exponents near both ends of double's range, beyond single's.
                      MatrixKind{"range_ends", -1070, 1023, 0.1},
                      // Rows scaled up by some 2^400 and the last column by 2^650 more: a
                      // product of factors beyond the range.
                      MatrixKind{"far_column", -420, -400, 0, 0, 0, 0, -640}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether some permutation sigma has every a(i, sigma(i)) pass `fits`: all n! of them.
template <typename T, typename Fits>
bool some_permutation(const RowMatrix<T>& a, Fits fits) {
    std::vector<int> sigma(static_cast<std::size_t>(a.rows()));
    std::iota(sigma.begin(), sigma.end(), 0);
    do {
        bool all = true;
        for (int i = 0; i < a.rows() && all; ++i) all = fits(a(i, sigma[i]));
        if (all) return true;
    } while (std::next_permutation(sigma.begin(), sigma.end()));
    return false;
}

// Entries of magnitude 2^e, e uniform over the whole range (subnormals included) or a band, a
// share of them 0.
template <typename T>
RowMatrix<T> sparse_matrix(int rows, int cols, double zeros, int low, int high,
                           std::mt19937& engine) {
    std::uniform_real_distribution<double> unit(0, 1), mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(low, high);
    RowMatrix<T> a(rows, cols);
    for (auto& x : a.reshaped()) {
        const auto part = [&] { return std::ldexp(mantissa(engine), exponent(engine)); };
        if (unit(engine) < zeros)
            x = T(0);
        else if constexpr (std::is_same_v<T, double>)
            x = part();
        else
            x = T(part(), unit(engine) < 0.3 ? 0.0 : part());
    }
    return a;
}

// The maximum-product scaling's exponents are feasible duals, e_ij + rows[i] + columns[j] <= 0 on
// every nonzero entry, tight on its permutation: by duality that permutation has the largest sum
// of exponents, and every scaled entry lies below 2 with the permutation's in [1, 2). It finds none
// exactly where the nonzero entries hold none.
template <typename T>
void expect_max_product_scaling(std::mt19937& engine) {
    for (int n : {1, 2, 3, 5, 7, 16, 40, 63, 64, 65, 100, 130}) {
        for (double zeros : {0.0, 0.5, 0.8}) {
            const RowMatrix<T> a = sparse_matrix<T>(n, n, zeros, -1074, 1023, engine);
            std::vector<int> rows(n), columns(n), column_of(n, -1);
            const bool found = Permanents::max_product_scaling<T>(a, rows.data(), columns.data(),
                                                                  column_of.data());
            const std::string where =
                "n = " + std::to_string(n) + ", zeros " + std::to_string(zeros);
            if (n <= 7) {
                EXPECT_EQ(found, some_permutation(a, [](const T& x) { return x != T(0); }))
                    << where;
            }
            if (!found) continue;
            std::vector<int> sorted = column_of;
            std::sort(sorted.begin(), sorted.end());
            for (int k = 0; k < n; ++k) ASSERT_EQ(sorted[k], k) << where;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const int e = Permanents::largest_part_exponent(a(i, j));
                    if (e == INT_MIN) continue;
                    const long scaled = static_cast<long>(e) + rows[i] + columns[j];
                    EXPECT_LE(scaled, 0) << where << ", entry " << i << ", " << j;
                    if (column_of[i] == j) {
                        EXPECT_EQ(scaled, 0) << where << ", row " << i;
                    }
                }
        }
    }
}

TEST(MaxProductScaling, GivesTightDualsOrNoPermutation) {
    std::mt19937 engine(12);
    expect_max_product_scaling<double>(engine);
    expect_max_product_scaling<cd>(engine);
}

// A permutation of large entries at orders up to 64 and beyond, where the rows' columns take more
// than one word: found exactly where the maximum-product scaling, the Hungarian method on the
// same pattern, finds one, and made of large entries. Patterns dense, near the threshold of a
// perfect matching, with one planted, and with a set of rows sharing too few columns.
TEST(PermutationWithin, AtAnyOrderFoundExactlyWhereTheHungarianMethodFindsOne) {
    std::mt19937 engine(15);
    std::uniform_real_distribution<double> unit(0, 1);
    int found = 0, none = 0;
    for (int n : {63, 64, 65, 100, 129, 200}) {
        for (double large : {0.9, 3.0 / n, 1.5 / n}) {
            for (int pattern = 0; pattern < 3; ++pattern) {
                RowMatrix<cd> a(n, n);
                for (auto& x : a.reshaped()) x = unit(engine) < large ? cd(1, 0.5) : cd(0.01, 0);
                std::vector<int> sigma(static_cast<std::size_t>(n));
                std::iota(sigma.begin(), sigma.end(), 0);
                std::shuffle(sigma.begin(), sigma.end(), engine);
                if (pattern == 1)
                    for (int i = 0; i < n; ++i) a(i, sigma[i]) = cd(0, -2);
                // n / 2 + 1 rows large only among n / 2 columns, the last ones.
                if (pattern == 2)
                    for (int i = 0; i <= n / 2; ++i)
                        a.row(sigma[i]).head(n - n / 2).setConstant(cd(0.01, 0));
                RowMatrix<double> marks(n, n);
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) marks(i, j) = std::abs(a(i, j)) > 0.25 ? 1 : 0;
                std::vector<int> rows(n), columns(n), reference(n), column_of(n, -1);
                const bool expected = Permanents::max_product_scaling<double>(
                    marks, rows.data(), columns.data(), reference.data());
                const bool got = Permanents::permutation_within<cd>(a, 0.25, column_of.data());
                const std::string where = "n = " + std::to_string(n) + ", large " +
                                          std::to_string(large) + ", pattern " +
                                          std::to_string(pattern);
                ASSERT_EQ(got, expected) << where;
                if (pattern == 1) {
                    EXPECT_TRUE(got) << where;
                }
                if (pattern == 2) {
                    EXPECT_FALSE(got) << where;
                }
                (got ? found : none) += 1;
                if (!got) continue;
                std::vector<int> sorted = column_of;
                std::sort(sorted.begin(), sorted.end());
                for (int k = 0; k < n; ++k) ASSERT_EQ(sorted[k], k) << where;
                for (int i = 0; i < n; ++i)
                    EXPECT_GT(std::abs(a(i, column_of[i])), 0.25) << where << ", row " << i;
            }
        }
    }
    // Both answers come up among the random patterns too.
    EXPECT_GT(found, 18);
    EXPECT_GT(none, 18);
}

// The scaled copy a permanent takes: its entries below 2, perm A = perm A' 2^exponent, perm|A'| at
// least 2^floor_exponent (itself at least 2^-floor_limit), and zero exactly where the nonzero
// entries hold no permutation, which a copy that rounded an entry to 0 would not show.
template <typename T>
void expect_permanent_scaling(std::mt19937& engine) {
    for (int n : {1, 2, 4, 6}) {
        for (double zeros : {0.0, 0.4, 0.7}) {
            for (bool balanced : {false, true}) {
                RowMatrix<T> a = sparse_matrix<T>(n, n, zeros, -100, 100, engine);
                // A row far above the others at one entry, and a whole row far below.
                a.row(0) *= std::ldexp(1.0, 60);
                a(0, n - 1) *= std::ldexp(1.0, 800);
                if (n > 2) a.row(1) *= std::ldexp(1.0, -700);
                RowMatrix<T> out;
                const auto s = Permanents::scale_for_permanent<T>(a, out, balanced, true);
                const std::string where = "n = " + std::to_string(n) + ", zeros " +
                                          std::to_string(zeros) + (balanced ? ", balanced" : "");
                const bool holds = some_permutation(a, [](const T& x) { return x != T(0); });
                EXPECT_EQ(s.zero, !holds) << where;
                if (!holds) continue;
                for (const T& x : out.reshaped())
                    EXPECT_LT(Permanents::largest_part(x), 2) << where;
                EXPECT_GE(s.floor_exponent, -Permanents::floor_limit) << where;
                const double absolute =
                    PermanentReference::brute_force<double>(out.cwiseAbs().eval());
                EXPECT_GE(absolute, std::ldexp(1.0, static_cast<int>(s.floor_exponent))) << where;
                // In long double, where perm A lies.
                using Wide = std::conditional_t<std::is_same_v<T, double>, long double,
                                                std::complex<long double>>;
                const Wide direct = PermanentReference::brute_force<Wide>(a.template cast<Wide>());
                const Wide scaled =
                    PermanentReference::brute_force<Wide>(out.template cast<Wide>()) *
                    std::ldexp(1.0L, static_cast<int>(s.exponent));
                EXPECT_LE(std::abs(scaled - direct), 1e-12L * std::abs(direct)) << where;
            }
        }
    }
}

TEST(PermanentScaling, KeepsEntriesBelowTwoAndAFloorOfThePermanent) {
    std::mt19937 engine(13);
    expect_permanent_scaling<double>(engine);
    expect_permanent_scaling<cd>(engine);
}

// The rows whose deletion leaves a permutation of large entries, against every deletion's n!
// permutations, on patterns from dense to too sparse for any.
TEST(DeletableRows, AreThoseLeavingAPermutation) {
    std::mt19937 engine(14);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int n : {1, 2, 3, 4, 6}) {
        for (double large : {0.9, 0.6, 0.4, 0.2}) {
            for (int trial = 0; trial < 20; ++trial) {
                RowMatrix<cd> a(n + 1, n);
                for (auto& x : a.reshaped()) x = unit(engine) < large ? cd(1, 0.5) : cd(0.01, 0);
                const std::uint64_t got = Permanents::deletable_rows(a.data(), n, 0.25);
                for (int k = 0; k <= n; ++k) {
                    RowMatrix<cd> kept(n, n);
                    for (int i = 0, r = 0; i <= n; ++i)
                        if (i != k) kept.row(r++) = a.row(i);
                    const bool expected =
                        some_permutation(kept, [](const cd& x) { return std::abs(x) > 0.25; });
                    EXPECT_EQ((got >> k & 1) != 0, expected)
                        << "n = " << n << ", large " << large << ", trial " << trial << ", row "
                        << k;
                }
            }
        }
    }
}

}  // namespace
