#include "permanents/equilibration.h"

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/instruction_set.h"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;
using InstructionSet::Isa;

// The packed path compiled for each instruction set, as sub_permanents compiles it.
template <typename T>
bool packed_baseline(const T* a, int m, int n, int* rows, int* columns, T* out) {
    return Permanents::equilibrate_packed<16>(a, m, n, rows, columns, out);
}
template <typename T>
ORBANDILE_TARGET_AVX2 bool packed_avx2(const T* a, int m, int n, int* rows, int* columns, T* out) {
    return Permanents::equilibrate_packed<32>(a, m, n, rows, columns, out);
}
template <typename T>
ORBANDILE_TARGET_AVX512 bool packed_avx512(const T* a, int m, int n, int* rows, int* columns,
                                           T* out) {
    return Permanents::equilibrate_packed<64>(a, m, n, rows, columns, out);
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
RowMatrix<T> random_matrix(const MatrixKind& kind, int m, int n, std::mt19937& engine) {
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
// to the bit; where an entry is not finite it leaves the matrix as it is.
template <typename T>
void expect_packed_is_entrywise(const MatrixKind& kind, Isa isa) {
    std::mt19937 engine(91);
    for (int n = 1; n <= 40; n += n < 12 ? 1 : 7) {
        for (int m : {n + 1, n, 3}) {
            const RowMatrix<T> a = random_matrix<T>(kind, m, n, engine);
            std::vector<int> rows(m, -7), columns(n, -7);
            std::vector<T> out(static_cast<std::size_t>(m * n), T(-7));
            const bool wrote =
                isa == Isa::avx512
                    ? packed_avx512(a.data(), m, n, rows.data(), columns.data(), out.data())
                : isa == Isa::avx2
                    ? packed_avx2(a.data(), m, n, rows.data(), columns.data(), out.data())
                    : packed_baseline(a.data(), m, n, rows.data(), columns.data(), out.data());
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

}  // namespace
