#include "permanents/permanent.h"

#include <cmath>
#include <complex>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

#include "dyadic_reference.h"
#include "permanent_reference.h"
#include "permanents/permanent_exact.h"

namespace {

using cd = std::complex<double>;
using PermanentReference::u;

// Which stage of the default gave the value: the n! products (up to 4 rows), the pattern test
// (no permutation: 0), the split walk, the extended sum, or big integers.
enum class Stage { by_terms, no_permutation, split_walk, extended, exact };

struct StageCase {
    const char* name;
    int n;
    bool complex;
    Stage stage;
};

std::ostream& operator<<(std::ostream& out, const StageCase& c) {
    return out << c.name << " " << c.n << (c.complex ? " complex" : " real");
}

template <typename T>
RowMatrix<T> stage_matrix(const std::string& name, int n) {
    std::mt19937 engine(static_cast<unsigned>(n) + 40);
    if (name == "gaussian") return PermanentReference::random_matrix<T>(n, n, engine);
    if (name == "haar block")
        return PermanentReference::haar_matrix<T>(2 * n, engine).topLeftCorner(n, n);
    RowMatrix<T> a(n, n);
    if (name == "cycle ratio 2^1000") {
        // a00 a11 / (a01 a10) is the same under every scaling: some part stays out of range.
        a << 1, std::ldexp(1.0, -1000), 1, 1;
    } else if (name == "every permutation through 2 entries 2^-400") {
        // Rows 0-2 large in column 0 only, row 3 in the others: 18 permutations take two small
        // entries, 6 four; each row 2^200 up, so the permanent is 18 + 6 2^-1600, and every
        // scaling leaves products of two entries 2^-400 apart from the largest.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) a(i, j) = std::ldexp(1.0, (i < 3) == (j == 0) ? 200 : -200);
    } else if (name == "no permutation") {
        // Rows 0 and 1 share their one nonzero column.
        a.setOnes();
        a.topRows(2).setZero();
        a(0, n - 1) = 1;
        a(1, n - 1) = 3;
    } else {
        // "every permutation through k - 1 entries t": rows 0 to k - 1 large in column 0 only,
        // the others in the other columns, so every permutation takes k - 1 small entries and
        // perm|A| is some t^(k-1) of the terms, whose roundings then outweigh it. Noise (and
        // phases) keep the entries apart.
        const bool three = name == "every permutation through 3 entries 2^-30";
        const int k = three ? 4 : 2;
        const double small = std::ldexp(1.0, three ? -30 : -20);
        std::normal_distribution<double> normal;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                a(i, j) = ((i < k) == (j == 0) ? 1.0 : small) * (1 + 0.1 * normal(engine));
                if constexpr (!std::is_same_v<T, double>)
                    a(i, j) *= std::polar(1.0, normal(engine));
            }
    }
    return a;
}

class Stages : public ::testing::TestWithParam<StageCase> {};

template <typename T>
void expect_stage(const StageCase& c) {
    test_support::ThreadCount scope(1);
    const RowMatrix<T> a = stage_matrix<T>(c.name, c.n);
    PermanentCall<T> call(a, "");
    int runs = 0;
    for (; !call.done(); ++runs) call.run();
    // The call's stages: the products, the pattern test and the split walk all finish the first.
    using Method = typename PermanentCall<T>::Method;
    const auto stage_name = [](Method m) {
        return m == Method::certified  ? "first stage"
               : m == Method::extended ? "extended sum"
               : m == Method::exact    ? "big integers"
                                       : "unchecked";
    };
    const Method expected[] = {Method::certified, Method::certified, Method::certified,
                               Method::extended, Method::exact};
    const Method stage = expected[static_cast<int>(c.stage)];
    EXPECT_STREQ(stage_name(call.method()), stage_name(stage));
    EXPECT_EQ(runs, stage == Method::certified ? 1 : stage == Method::extended ? 2 : 3);
    // Whichever stage gave it, the value keeps the promise; big integers round it once.
    const DyadicReference::Exact exact = DyadicReference::permanent(a);
    const long double error = exact.distance(call.value());
    if (c.stage == Stage::exact) {
        EXPECT_LE(error, u * std::abs(exact.value()));
    } else {
        EXPECT_LE(error, 10 * u * DyadicReference::absolute_permanent(a).second);
    }
    if (c.stage == Stage::no_permutation) {
        EXPECT_EQ(call.value(), T(0));
    }
}

TEST_P(Stages, EachMatrixIsAcceptedWhereItMustBe) {
    if (GetParam().complex)
        expect_stage<cd>(GetParam());
    else
        expect_stage<double>(GetParam());
}

// Up to 4 rows in range: the products of the definition, no check. Out of range: never by them.
// The split walk runs first from 9 rows (11 for real ones) and is accepted on blocks of Haar
// matrices; the extended sum runs first below. Scaling for a permutation of large entries leaves
// matrices whose every permutation takes small entries to the floating-point stages (what only
// big integers can take is in permanent_stages_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    Table, Stages, ::testing::ValuesIn([] {
        std::vector<StageCase> cases;
        for (bool complex : {false, true}) {
            cases.push_back({"gaussian", 4, complex, Stage::by_terms});
            cases.push_back({"cycle ratio 2^1000", 2, complex, Stage::extended});
            cases.push_back(
                {"every permutation through 2 entries 2^-400", 4, complex, Stage::extended});
            cases.push_back({"no permutation", 7, complex, Stage::no_permutation});
            cases.push_back({"haar block", 6, complex, Stage::extended});
            cases.push_back({"haar block", 12, complex, Stage::split_walk});
            cases.push_back({"every permutation through 1 entry 2^-20", 12, complex,
                             complex ? Stage::split_walk : Stage::extended});
            cases.push_back(
                {"every permutation through 3 entries 2^-30", 8, complex, Stage::extended});
        }
        return cases;
    }()));

// Big integers round once, to nearest: every bit below the 64 the conversion keeps counts. Each
// permanent here lies just above the midpoint between two doubles by a bit tens or hundreds of
// places down, so it rounds up; the midpoint itself rounds to even.
TEST(GlynnExact, RoundsOnceWithEveryDiscardedBit) {
    const double half = std::ldexp(1.0, -53);
    // 1 + 2^-53 + 2^-105: the extra bit in the limb below the leading one.
    const RowMatrix<double> a{{1, half}, {1 + 2 * half, 1}};
    EXPECT_EQ(glynn_exact<double>(a), 1 + 2 * half);
    const RowMatrix<double> negated{{-1, -half}, {1 + 2 * half, 1}};
    EXPECT_EQ(glynn_exact<double>(negated), -(1 + 2 * half));
    RowMatrix<cd> turned = a.cast<cd>();
    turned.row(0) *= cd(0, 1);
    EXPECT_EQ(glynn_exact<cd>(turned), cd(0, 1 + 2 * half));
    // 1 + 2^-53 + 2^-200: the extra bit limbs further down.
    const RowMatrix<double> far{{1, half, std::ldexp(1.0, -200)}, {1, 1, 0}, {0, 1, 1}};
    EXPECT_EQ(glynn_exact<double>(far), 1 + 2 * half);
    // Exactly the midpoint 1 + 2^-53, and just below it: 1 both times.
    const RowMatrix<double> tie{{1, half}, {1, 1}};
    EXPECT_EQ(glynn_exact<double>(tie), 1.0);
    const RowMatrix<double> below{{1, half}, {1 - half, 1}};
    EXPECT_EQ(glynn_exact<double>(below), 1.0);
}

}  // namespace
