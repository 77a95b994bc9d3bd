/*
 * Tests the Unitary component. Construction checks unitarity before polarisation, and a polarised
 * matrix must have an even size. The unitarity check uses the tolerance in force when the object
 * is built or cloned. Accepted objects keep their matrix, name and polarisation flag, and they
 * have no parameters. describe prints the matrix in Eigen's stream format.
 */
#include "circuits/unitary.h"

#include <complex>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "circuit_test_support.h"
#include "test_support.h"

namespace {

using Circuit::Unitary;
using circuit_test::cx;
using circuit_test::haar_unitary;
using circuit_test::UnitaryPrecision;
using test_support::expect_throw_message;

const std::string matrix_not_unitary = "Matrix must be unitary and not null";
const std::string odd_polarisation = "Polarization matrix should have an even number of rows/col";

// A fixed seed per case, so parameter values repeat across runs.
Matrix random(int n, unsigned seed) {
    std::mt19937 rng(seed);
    return haar_unitary(n, rng);
}

struct BuildCase {
    std::string name;
    Matrix u;
    bool polarised;
    // Empty when accepted.
    std::string error;
    unsigned modes;
};

class UnitaryBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(UnitaryBuildTest, ValidatesUnitarityThenPolarisation) {
    const BuildCase& c = GetParam();
    if (!c.error.empty()) {
        // Building a temporary is enough to trigger validation.
        expect_throw_message<std::invalid_argument>([&] { Unitary(c.u, "u", c.polarised); },
                                                    c.error);
        return;
    }
    const Unitary u(c.u, "u", c.polarised);
    EXPECT_EQ(u.m, c.modes);
    EXPECT_EQ(u.unitary(), c.u);
    EXPECT_EQ(u.supportsPolarization(), c.polarised);
    EXPECT_TRUE(u.parameters().empty());
    EXPECT_EQ(u.variableCount(), 0u);
}

// A polarised 4×4 matrix gives 2 modes, half its size, while a polarised 3×3 is refused as odd.
// Ones(2, 2) / 2 has rows of squared norm 0.5, so it is not unitary. The 0×0, 3×0 and 2×3 matrices
// are also refused by the unitarity check.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnitaryBuildTest,
    ::testing::Values(
        BuildCase{"random_3", random(3, 1), false, "", 3},
        BuildCase{"identity_1", Matrix::Identity(1, 1), false, "", 1},
        BuildCase{"polarised_4_has_2_modes", random(4, 2), true, "", 2},
        BuildCase{"polarised_odd", random(3, 3), true, odd_polarisation, 0},
        // Unitarity is tested first, whatever the polarisation.
        BuildCase{"not_unitary_polarised_odd", Matrix::Ones(3, 3), true, matrix_not_unitary, 0},
        BuildCase{"not_unitary", Matrix::Ones(2, 2) / 2.0, false, matrix_not_unitary, 0},
        BuildCase{"empty", Matrix(0, 0), false, matrix_not_unitary, 0},
        BuildCase{"no_columns", Matrix(3, 0), false, matrix_not_unitary, 0},
        BuildCase{"wide", Matrix::Identity(2, 3), false, matrix_not_unitary, 0}),
    [](auto const& info) { return info.param.name; });

TEST(Unitary, ToleranceIsReadAtConstructionAndAtCopy) {
    Matrix u = Matrix::Identity(2, 2);
    // |u(0,0)|² = 1 + 1e-5, so U†U misses the identity by 1e-5. That is within 1e-4 but outside
    // the default tolerance.
    u(0, 0) = std::sqrt(1.0 + 1e-5);
    std::shared_ptr<Unitary> loose;
    {
        // Within this scope the tolerance is 1e-4, so both construction and clone pass.
        UnitaryPrecision precision(1e-4);
        loose = std::make_shared<Unitary>(u, "loose", false);
        EXPECT_NE(loose->clone(), nullptr);
    }
    expect_throw_message<std::invalid_argument>([&] { Unitary(u, "strict", false); },
                                                matrix_not_unitary);
    // clone checks again against the tolerance now in force, so copying an object accepted earlier
    // is refused.
    expect_throw_message<std::invalid_argument>([&] { (void)loose->clone(); }, matrix_not_unitary);
}

TEST(Unitary, CopyKeepsMatrixNameAndFlag) {
    const Matrix m = random(4, 5);
    // The quotes in the name check that getName returns it unchanged through the copy.
    const Unitary source(m, "name with \"quotes\"", true);
    auto copy = std::dynamic_pointer_cast<Unitary>(source.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->unitary(), m);
    EXPECT_EQ(copy->getName(), "name with \"quotes\"");
    EXPECT_TRUE(copy->supportsPolarization());
    EXPECT_EQ(copy->m, 2u);
}

TEST(Unitary, DescribesWithTheMatrixInEigensFormat) {
    Matrix u(2, 2);
    u << 0, cx(0, 1), 1, 0;
    // Each entry prints as (re,im), with columns separated by spaces and rows by newlines. The
    // name is quoted and the flag is spelled false or true.
    EXPECT_EQ(Unitary(u, "swap", false).describe(),
              "Unitary(ComplexMatrix((0,0) (0,1)\n(1,0) (0,0)), \"swap\", false)");
    EXPECT_EQ(Unitary(Matrix::Identity(2, 2), "", true).describe(),
              "Unitary(ComplexMatrix((1,0) (0,0)\n(0,0) (1,0)), \"\", true)");
    Matrix h(2, 2);
    h << 1, 1, 1, -1;
    h /= std::sqrt(2.0);
    // Eigen pads columns to a common width. -0.707107 is the widest entry, so the positive entries
    // gain a leading space.
    EXPECT_EQ(Unitary(h, "h", false).describe(),
              "Unitary(ComplexMatrix( (0.707107,0)  (0.707107,0)\n (0.707107,0) (-0.707107,0)), "
              "\"h\", false)");
}

}  // namespace
