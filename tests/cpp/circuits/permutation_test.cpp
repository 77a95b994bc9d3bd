/*
 * Tests the permutation component. A refused vector must raise the same std::invalid_argument
 * message from the constructor and from both static helpers. An accepted vector must give a 0/1
 * matrix that sends input v[i] to output i. Accepted components also report their vector, the name
 * PERM and no polarisation support, and they clone into an equal Permutation. describe prints the
 * vector, not the matrix.
 */
#include "circuits/permutation.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Circuit::Permutation;
using test_support::expect_throw_message;

struct PermutationRefusedCase {
    std::string name;
    std::vector<int> vector;
    std::string message;
};

class PermutationRefusedTest : public ::testing::TestWithParam<PermutationRefusedCase> {};

TEST_P(PermutationRefusedTest, Refuses) {
    const PermutationRefusedCase& c = GetParam();
    // Each refusal is asserted through all three entry points, so their checks and messages cannot
    // drift apart.
    expect_throw_message<std::invalid_argument>([&] { Permutation p(c.vector); }, c.message);
    expect_throw_message<std::invalid_argument>(
        [&] { Permutation::_checkPermutationVector(c.vector); }, c.message);
    expect_throw_message<std::invalid_argument>(
        [&] { (void)Permutation::_getAssociatedUnitaryMatrix(c.vector); }, c.message);
}

const std::string not_permutation = "permutationVector is not a permutation";

// An empty vector has its own message, and every other case gets the not-a-permutation one. {2, 0,
// 0} has the right largest value yet repeats 0. {1, 2} has the right size and no repeat yet misses
// 0. The two int extremes must be refused like any other out-of-range entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermutationRefusedTest,
    ::testing::Values(PermutationRefusedCase{"empty", {}, "permutationVector is empty"},
                      PermutationRefusedCase{"duplicate", {1, 1}, not_permutation},
                      PermutationRefusedCase{"gap", {0, 2}, not_permutation},
                      PermutationRefusedCase{"negative", {-1, 0}, not_permutation},
                      PermutationRefusedCase{"shifted", {1, 2}, not_permutation},
                      PermutationRefusedCase{"too_large_alone", {1}, not_permutation},
                      PermutationRefusedCase{
                          "largest_right_but_repeated", {2, 0, 0}, not_permutation},
                      PermutationRefusedCase{"int_min", {0, -2147483647 - 1}, not_permutation},
                      PermutationRefusedCase{"int_max", {2147483647, 0}, not_permutation}),
    [](auto const& info) { return info.param.name; });

class PermutationAcceptedTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(PermutationAcceptedTest, OutputModeITakesInputModeVi) {
    const std::vector<int>& v = GetParam();
    const Permutation p(v);
    const auto n = static_cast<Eigen::Index>(v.size());
    EXPECT_EQ(p.m, v.size());
    EXPECT_EQ(p.getPermutationVector(), v);
    EXPECT_EQ(p.getName(), "PERM");
    EXPECT_FALSE(p.supportsPolarization());
    Matrix expected = Matrix::Zero(n, n);
    // Row i has its 1 in column v[i]. For v = {2, 0, 1} the ones sit at (0,2), (1,0) and (2,1).
    for (Eigen::Index i = 0; i < n; ++i) expected(i, v[static_cast<std::size_t>(i)]) = 1;
    EXPECT_EQ(p.unitary(), expected);
    EXPECT_EQ(Permutation::_getAssociatedUnitaryMatrix(v), expected);
    // Amplitudes a_k on the inputs come out as a_{v[i]} on output i.
    Eigen::VectorXcd in(n);
    // Distinct inputs 1..n let each output identify its source. For v = {2, 0, 1}, in = (1, 2, 3)
    // gives out = (3, 1, 2).
    for (Eigen::Index k = 0; k < n; ++k) in(k) = double(k + 1);
    const Eigen::VectorXcd out = p.unitary() * in;
    for (Eigen::Index i = 0; i < n; ++i)
        EXPECT_EQ(out(i).real(), double(v[static_cast<std::size_t>(i)] + 1));

    // The cast gives null if clone returned another class, and ASSERT_NE stops the test before
    // copy is dereferenced.
    auto copy = std::dynamic_pointer_cast<Permutation>(p.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getPermutationVector(), v);
    EXPECT_EQ(copy->describe(), p.describe());
}

INSTANTIATE_TEST_SUITE_P(Cases, PermutationAcceptedTest,
                         ::testing::Values(std::vector<int>{0}, std::vector<int>{1, 0},
                                           std::vector<int>{2, 0, 1},
                                           std::vector<int>{3, 1, 0, 2, 5, 4}));

TEST(Permutation, DescribesItsVectorNotItsMatrix) {
    EXPECT_EQ(Permutation({2, 0, 1}).describe(), "PERM({2, 0, 1})");
    EXPECT_EQ(Permutation({0}).describe(), "PERM({0})");
    const Matrix u = Permutation({2, 0, 1}).unitary();
    EXPECT_EQ(u(0, 2), 1.0);
    EXPECT_EQ(u(1, 0), 1.0);
    EXPECT_EQ(u(2, 1), 1.0);
}

}  // namespace
