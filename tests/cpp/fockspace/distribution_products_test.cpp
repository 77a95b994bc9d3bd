/*
 * Tests the products of Fock-space functions and distributions. The operator `*` and `tensor`
 * concatenate states, and `merge` adds photon counts mode by mode. Both are checked against
 * `brute_force_product`, for two factors and for lists of factors, with and without a magnitude
 * threshold. Distribution results are checked for renormalisation and for the empty-distribution
 * error. The file also pins the threshold vectors from `MathUtils::detail::get_thresholds`, the
 * additive `inner_merge` kernel, deep products that must not recurse per factor, and Ctrl-C
 * interruption.
 */
#include "fockspace/distribution_products.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fockspace/fock_space_distribution.h"
#include "fockspace/fock_space_function.h"
#include "fockspace/fock_space_test_support.h"
#include "fockspace/product_kernels.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "state_builders.h"
#include "test_support.h"

namespace {

using fock_space_test::distribution;
using fock_space_test::Entries;
using fock_space_test::expect_empty_distribution;
using fock_space_test::function;
using test_support::expect_throw_message;
using test_support::fs;

// Every pair of entries, combined without any pruning: the reference for the products.
template <typename A, typename B>
FockSpaceFunction brute_force_product(A const& a, B const& b, bool merge) {
    // `+=` sums pairs that land on the same key. With merge, {1,0}+{0,1} and {0,1}+{1,0} both give
    // {1,1}. Any range of (state, value) pairs works, so distributions can be factors too.
    FockSpaceFunction out;
    for (auto const& [s1, p1] : a)
        for (auto const& [s2, p2] : b) out[merge ? s1.merge(s2) : s1 * s2] += p1 * p2;
    return out;
}

void expect_weights_near(FockSpaceFunction const& actual, FockSpaceFunction const& expected) {
    // Checking the size first catches entries in `actual` that `expected` lacks, since the loop
    // below only visits expected keys.
    ASSERT_EQ(actual.size(), expected.size());
    for (auto const& [s, v] : expected) EXPECT_NEAR(actual.get(s), v, 1e-12);
}

// Compares in function form with a tolerance, because renormalising in a different order changes
// the last bits of each weight.
template <typename D>
void expect_weights_near(FockSpaceDistribution const& actual, D const& expected) {
    expect_weights_near(actual.toFockSpaceFunction(),
                        FockSpaceFunction(expected.toFockSpaceFunction()));
}

// The examples show concatenation order: f * {1} appends a mode ({1,0} -> {1,0,1}), while {1} * f
// prepends it. Merging adds counts, so {1,0} merged with {1,1} gives {2,1}.
TEST(DistributionProductsTest, ProductsWithOneState) {
    const auto f = function({{{1, 0}, -0.5}, {{0, 1}, 2.0}});
    EXPECT_EQ(f * fs({1}), function({{{1, 0, 1}, -0.5}, {{0, 1, 1}, 2.0}}));
    EXPECT_EQ(fs({1}) * f, function({{{1, 1, 0}, -0.5}, {{1, 0, 1}, 2.0}}));
    EXPECT_EQ(merge(f, fs({1, 1})), function({{{2, 1}, -0.5}, {{1, 2}, 2.0}}));

    // The plain forms copy probabilities as they are, the operators check and renormalise.
    const auto d = distribution({{{1, 0}, 3.0}, {{0, 1}, 1.0}});
    EXPECT_EQ(tensor(d, fs({0})), distribution({{{1, 0, 0}, 3.0}, {{0, 1, 0}, 1.0}}));
    EXPECT_EQ(tensor(fs({0}), d), distribution({{{0, 1, 0}, 3.0}, {{0, 0, 1}, 1.0}}));
    EXPECT_EQ(merge(d, fs({1, 0})), distribution({{{2, 0}, 3.0}, {{1, 1}, 1.0}}));
    // Weights 3 and 1 become 3/4 = 0.75 and 1/4 = 0.25 once the operator renormalises.
    EXPECT_EQ(d * fs({0}), distribution({{{1, 0, 0}, 0.75}, {{0, 1, 0}, 0.25}}));
    EXPECT_EQ(fs({0}) * d, distribution({{{0, 1, 0}, 0.75}, {{0, 0, 1}, 0.25}}));
    expect_throw_message<std::runtime_error>([&] { (void)merge(d, fs({1})); },
                                             "Cannot merge fock states of different length");
}

TEST(DistributionProductsTest, PairwiseProductsMatchTheBruteForceProduct) {
    const auto a = function({{{1, 0}, 0.5}, {{0, 1}, -0.25}, {{2, 0}, 1.5}});
    const auto b = function({{{1, 0}, -2.0}, {{0, 1}, 0.75}});
    // Both pairwise products are exact here; the merge product is compared with a tolerance
    // because merged pairs sum.
    EXPECT_EQ(tensor_product(a, b), brute_force_product(a, b, false));
    EXPECT_EQ(a * b, brute_force_product(a, b, false));
    expect_weights_near(merge_product(a, b), brute_force_product(a, b, true));

    // The threshold keeps magnitudes of at least t.
    auto kept = brute_force_product(a, b, false);
    // Pair magnitudes are 1, 0.375, 0.5, 0.1875, 3 and 1.125. Only 0.1875 is below 0.375. The
    // 1e-15 offset keeps the pair exactly at 0.375 in the reference.
    kept.trim(0.375 - 1e-15);
    EXPECT_EQ(tensor_product(a, b, 0.375), kept);
    // The largest magnitude is 3, so threshold 10 empties the result; an empty function is a valid
    // result, not an error.
    EXPECT_EQ(merge_product(a, b, 10.0).size(), 0u);

    const auto d = distribution({{{1, 0}, 0.5}, {{0, 1}, 0.5}});
    // A distribution times a function gives the brute-force values unchanged, with no
    // renormalisation.
    EXPECT_EQ(d * b, brute_force_product(d, b, false));
    EXPECT_EQ(b * d, brute_force_product(b, d, false));
}

TEST(DistributionProductsTest, PairwiseDistributionProducts) {
    const auto coin = distribution({{{1}, 0.5}, {{0}, 0.5}});
    // Every pair of coin has weight 0.25, so threshold 0.3 drops all of them and the distribution
    // cannot be built.
    expect_empty_distribution([&] { (void)tensor_product(coin, coin, 0.3); });
    EXPECT_EQ(tensor_product(coin, coin, 0.25),
              distribution({{{1, 1}, 0.25}, {{1, 0}, 0.25}, {{0, 1}, 0.25}, {{0, 0}, 0.25}}));
    EXPECT_EQ(coin * coin, tensor_product(coin, coin, 0.25));

    const auto split = distribution({{{1, 0}, 0.5}, {{0, 1}, 0.5}});
    // {1,1} gets 0.25 from each of two pairs. Threshold 0.3 therefore drops it, even though its
    // total would be 0.5.
    EXPECT_EQ(merge_product(split, split, 0.0),
              distribution({{{2, 0}, 0.25}, {{1, 1}, 0.5}, {{0, 2}, 0.25}}));
    // The threshold applies to each pair before merged pairs add up.
    expect_empty_distribution([&] { (void)merge_product(split, split, 0.3); });

    // Results pass through the checking constructor.
    const auto signed_d = distribution({{{1}, 2.0}, {{0}, -1.0}});
    // Raw weights are 1.0 for {1,1} and {1,0} and -0.5 for the other two; the expected result
    // keeps only the two positive ones, at 0.5 each.
    EXPECT_EQ(signed_d * coin, distribution({{{1, 1}, 0.5}, {{1, 0}, 0.5}}));
}

TEST(DistributionProductsTest, ListTensorProductPrunesBranchesDepthFirst) {
    const auto biased = distribution({{{1}, 0.9}, {{0}, 0.1}});
    // Pair weights are 0.81, 0.09, 0.09 and 0.01. Only 0.01 falls below 0.05, and the survivors
    // are divided by their sum, 0.99.
    const auto pruned = tensor_product(std::vector{biased, biased}, 0.05);
    expect_weights_near(
        pruned,
        distribution({{{1, 1}, 0.81 / 0.99}, {{1, 0}, 0.09 / 0.99}, {{0, 1}, 0.09 / 0.99}}));

    // Without pruning, the list product is the chained pairwise product.
    const auto three = distribution({{{1, 0}, 0.2}, {{0, 1}, 0.3}, {{1, 1}, 0.5}});
    const std::vector list{biased, three, biased};
    expect_weights_near(tensor_product(list, 0.0), (biased * three) * biased);
    expect_weights_near(merge_product(std::vector{three, three, three}, 0.0),
                        merge_product(merge_product(three, three, 0.0), three, 0.0));

    // Vectors of `std::cref` wrappers must give the same results as vectors of values.
    const std::vector<std::reference_wrapper<FockSpaceDistribution const>> refs{
        std::cref(biased), std::cref(three), std::cref(biased)};
    EXPECT_EQ(tensor_product(refs, 0.0), tensor_product(list, 0.0));
    const std::vector<std::reference_wrapper<FockSpaceDistribution const>> merge_refs{
        std::cref(three), std::cref(three)};
    EXPECT_EQ(merge_product(merge_refs, 0.0), merge_product(std::vector{three, three}, 0.0));
}

TEST(DistributionProductsTest, ListFunctionProductsPruneByMagnitude) {
    const auto f0 = function({{{1}, -1.0}, {{0}, 1.0}});
    const auto f1 = function({{{1}, -1.0}});
    // {1}x{1} gives -1 * -1 = 1 and {0}x{1} gives 1 * -1 = -1.
    EXPECT_EQ(tensor_product(f0, f1), function({{{1, 1}, 1.0}, {{0, 1}, -1.0}}));
    EXPECT_EQ(tensor_product(std::vector{f0, f1}, 0.0), tensor_product(f0, f1));

    const auto a = function({{{1, 0}, 0.5}, {{0, 1}, 2.0}});
    const auto b = function({{{1, 0}, 0.25}, {{0, 1}, 3.0}});
    const std::vector<std::reference_wrapper<FockSpaceFunction const>> refs{std::cref(a),
                                                                            std::cref(b)};
    EXPECT_EQ(tensor_product(refs, 0.0), a * b);
    EXPECT_EQ(tensor_product(std::vector{a, b}, 0.0), a * b);
    auto a_mutable = a;
    auto b_mutable = b;
    // Non-const `std::ref` wrappers are accepted by the merge list product as well.
    const std::vector<std::reference_wrapper<FockSpaceFunction>> merge_refs{std::ref(a_mutable),
                                                                            std::ref(b_mutable)};
    expect_weights_near(merge_product(merge_refs, 0.0), merge_product(a, b));
    EXPECT_EQ(merge_product(std::vector{a, b}, 0.0), merge_product(merge_refs, 0.0));
    // Branches whose partial products cannot reach the threshold are dropped: only 2 * 3 stays.
    EXPECT_EQ(tensor_product(std::vector{a, b}, 2.0), function({{{0, 1, 0, 1}, 6.0}}));
}

// One parameterised case: `name` becomes the test-name suffix, `factors` are the entries of each
// factor, and `t` is the magnitude threshold.
struct MagnitudeCase {
    std::string name;
    std::vector<Entries> factors;
    double t;
};

class ListFunctionProductTest : public ::testing::TestWithParam<MagnitudeCase> {};

// The list products keep exactly the terms of the full product whose magnitude reaches t, as
// the pairwise products do, whatever the signs; values are powers of 2 so no bound is rounded.
TEST_P(ListFunctionProductTest, KeepsTheTermsWhoseMagnitudeReachesTheThreshold) {
    const auto& c = GetParam();
    std::vector<FockSpaceFunction> factors;
    for (auto const& entries : c.factors) factors.push_back(function(entries));
    // Builds the unpruned references by chaining `brute_force_product`, then filters the tensor
    // reference by |v| >= t.
    FockSpaceFunction tensor = factors.front();
    FockSpaceFunction merged = factors.front();
    for (std::size_t i = 1; i < factors.size(); ++i) {
        tensor = brute_force_product(tensor, factors[i], false);
        merged = brute_force_product(merged, factors[i], true);
    }
    FockSpaceFunction kept;
    for (auto const& [s, v] : tensor)
        if (std::abs(v) >= c.t) kept[s] = v;
    const auto product = tensor_product(factors, c.t);
    // Sizes too: zero entries do not count in the comparison.
    EXPECT_EQ(product.size(), kept.size());
    EXPECT_EQ(product, kept);
    // Merged branches add up after the test, as in the pairwise merge product.
    if (c.t == 0.0) expect_weights_near(merge_product(factors, c.t), merged);
}

// In MixedSignsPruned the products have magnitudes 0.5, 8, 0.125 and 2, so t = 1 keeps 8 and 2. In
// NegativeLargestMagnitude the products are 0.25, -4, 0.125 and -2, so t = 2 keeps -4 and the
// boundary value -2. The zero-factor cases make every product 0, which reaches t only when t is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListFunctionProductTest,
    ::testing::Values(
        MagnitudeCase{
            "AllNegative", {{{{1}, -1.0}, {{0}, -0.5}}, {{{1}, -2.0}, {{0}, -0.25}}}, 0.0},
        MagnitudeCase{"MixedSignsPruned",
                      {{{{1}, -2.0}, {{0}, 0.5}}, {{{1}, 0.25}, {{0}, -4.0}}, {{{1}, -1.0}}},
                      1.0},
        MagnitudeCase{"NegativeLargestMagnitude",
                      {{{{1}, 0.5}, {{0}, 0.25}}, {{{1}, 0.5}, {{0}, -8.0}}},
                      2.0},
        MagnitudeCase{"ZeroFactorAtZero", {{{{1}, -1.0}, {{0}, 2.0}}, {{{1}, 0.0}}}, 0.0},
        MagnitudeCase{"ZeroFactorAboveZero", {{{{1}, -1.0}, {{0}, 2.0}}, {{{1}, 0.0}}}, 0.5},
        MagnitudeCase{"ZeroFirstFactor", {{{{1}, 0.0}}, {{{1}, -1.0}, {{0}, 2.0}}}, 0.0}),
    [](auto const& info) { return info.param.name; });

// A factor whose values are all 0 leaves a bound of at most 0 alone and makes a positive one
// unreachable (no vector), never infinite or undefined.
TEST(DistributionProductsTest, MagnitudeThresholdsStayFinite) {
    using MathUtils::detail::get_thresholds;
    using MathUtils::detail::MagnitudeBound;
    // `f` has largest magnitude 4, `zero` has 0, and both signs of zero count as 0.
    const auto zero = function({{{1}, 0.0}, {{0}, -0.0}});
    const auto f = function({{{1}, -4.0}, {{0}, 2.0}});
    // The expected vectors show each entry as the previous one divided by the next factor's bound,
    // working from the last factor. For {f,f,zero} at t = -1, dividing by zero's bound leaves -1
    // alone, and the division by f's 4 then gives -0.25.
    EXPECT_EQ(get_thresholds<MagnitudeBound>(std::vector{f, zero, f}, 0.0),
              (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(get_thresholds<MagnitudeBound>(std::vector{f, f, zero}, -1.0),
              (std::vector<double>{-1.0, -1.0, -0.25}));
    // 1/4 = 0.25 would have to be divided by zero's bound 0, so no vector is returned.
    EXPECT_TRUE(get_thresholds<MagnitudeBound>(std::vector{f, zero, f}, 1.0).empty());
    EXPECT_EQ(get_thresholds<MagnitudeBound>(std::vector{zero, f}, 1.0),
              (std::vector<double>{1.0, 0.25}));
}

// Products of many factors walk their branches without one call frame per factor.
TEST(DistributionProductsTest, ProductsOfManyFactors) {
    // k is far deeper than a call stack could go with one frame per factor.
    constexpr std::size_t k = 200000;
    const FockSpaceDistribution vacuum(FockState{});
    EXPECT_EQ(vacuum.pow(k), vacuum);
    // 0.5^k underflows to 0, which reaches the threshold 0.
    const FockSpaceFunction f(FockState{}, 0.5);
    EXPECT_EQ(f.pow(k).size(), 1u);
    EXPECT_EQ(f.pow(k).get(FockState{}), 0.0);
    // The list forms get k separate factors, not a power, so the list walk is exercised at the
    // same depth.
    EXPECT_EQ(
        tensor_product(std::vector<FockSpaceFunction>(k, FockSpaceFunction(FockState{}, 1.0)), 0.0),
        FockSpaceFunction(FockState{}, 1.0));
    EXPECT_EQ(merge_product(
                  std::vector<FockSpaceDistribution>(k, FockSpaceDistribution(FockState(2))), 0.0),
              FockSpaceDistribution(FockState(2)));
    // Keys that grow with the depth meet the state's mode limit instead.
    expect_throw_message<std::runtime_error>(
        [] {
            (void)distribution({{{1}, 0.5}, {{0}, 0.5}}).pow(k);
        },
        "Fock state size is capped from 0 to 256 modes");
}

TEST(DistributionProductsTest, ListProductsOfFewOrEmptyFactors) {
    const auto f = function({{{1, 0}, 0.5}, {{0, 1}, -0.5}});
    const auto d = distribution({{{1, 0}, 3.0}, {{0, 1}, 1.0}});  // not normalised on purpose

    // With no factors, function products are empty, while the distribution tensor product is the
    // one-state vacuum and the distribution merge product is an error.
    EXPECT_EQ(tensor_product(std::vector<FockSpaceFunction>{}, 0.0).size(), 0u);
    EXPECT_EQ(merge_product(std::vector<FockSpaceFunction>{}, 0.0).size(), 0u);
    // A single factor is returned unchanged. Threshold 0.9 is not applied to f's 0.5 entries, and
    // d keeps its unnormalised 3 and 1.
    EXPECT_EQ(tensor_product(std::vector{f}, 0.9), f);
    EXPECT_EQ(merge_product(std::vector{f}, 0.9), f);
    // Any empty factor leaves no pairs, so the function product is empty.
    EXPECT_EQ(tensor_product(std::vector{f, FockSpaceFunction()}, 0.0).size(), 0u);
    EXPECT_EQ(merge_product(std::vector{FockSpaceFunction(), f}, 0.0).size(), 0u);

    EXPECT_EQ(tensor_product(std::vector<FockSpaceDistribution>{}, 0.0),
              FockSpaceDistribution(FockState()));
    expect_empty_distribution(
        [] { (void)merge_product(std::vector<FockSpaceDistribution>{}, 0.0); });
    EXPECT_EQ(tensor_product(std::vector{d}, 0.0), d);
    EXPECT_EQ(merge_product(std::vector{d}, 0.0), d);
    expect_empty_distribution([&] {
        (void)tensor_product(std::vector{d, FockSpaceDistribution()}, 0.0);
    });
    expect_empty_distribution([&] {
        (void)merge_product(std::vector{d, FockSpaceDistribution()}, 0.0);
    });
    EXPECT_THROW((void)merge_product(std::vector{FockSpaceDistribution(), d}, 0.0),
                 std::bad_optional_access);
}

TEST(DistributionProductsTest, Powers) {
    const auto f = function({{{1, 0}, 0.5}, {{0, 1}, -2.0}});
    const auto d = distribution({{{1}, 0.25}, {{0}, 0.75}});
    // The zeroth power is empty for a function but the vacuum distribution for a distribution.
    EXPECT_EQ(f.pow(0).size(), 0u);
    EXPECT_EQ(f.pow(1), f);
    // Negative values are products like any other.
    EXPECT_EQ(f.pow(3), (f * f) * f);
    const auto positive = function({{{1, 0}, 0.5}, {{0, 1}, 2.0}});
    EXPECT_EQ(positive.pow(3), (positive * positive) * positive);
    EXPECT_EQ(d.pow(0), FockSpaceDistribution(FockState()));
    EXPECT_EQ(d.pow(1), d);
    expect_weights_near(d.pow(3), (d * d) * d);
}

TEST(DistributionProductsTest, ThresholdVectorDividesByTheLastFactorsMaxima) {
    const auto a = function({{{1}, -3.0}, {{0}, -1.0}});
    const auto b = function({{{1}, 2.0}, {{0}, 4.0}});
    const auto c = function({{{1}, 0.5}});
    // With no factors the vector holds only t.
    EXPECT_EQ(MathUtils::detail::get_thresholds(std::vector<FockSpaceFunction>{}, 0.5),
              std::vector<double>{0.5});
    // Signed maxima are -1, 4 and 0.5 for a, b and c. Working back from c: 1, then 1/0.5 = 2, then
    // 2/4 = 0.5.
    EXPECT_EQ(MathUtils::detail::get_thresholds(std::vector{a, b, c}, 1.0),
              (std::vector<double>{1.0, 2.0, 0.5}));
    // The first factor's maximum is never used, even when every value is negative.
    EXPECT_EQ(MathUtils::detail::get_thresholds(std::vector{b, a}, 1.0),
              (std::vector<double>{1.0, -1.0}));
}

TEST(DistributionProductsTest, KernelsAddToWhatTheOutputHolds) {
    const auto a = function({{{1, 0}, 0.5}, {{0, 1}, 0.5}});
    const std::vector<std::reference_wrapper<FockSpaceFunction const>> refs{std::cref(a),
                                                                            std::cref(a)};
    FockSpaceFunction out = function({{{2, 0}, 1.0}, {{9, 9}, 1.0}});
    // The merges start from FockState(2) and each product is scaled by 2.0. {2,0} gains 2 * 0.25 =
    // 0.5 on top of its 1.0, {1,1} gets 0.5 from each of two pairs, and {9,9} is left as it was.
    MathUtils::inner_merge(refs, out, FockState(2), 2.0, 0.0);
    EXPECT_EQ(out, function({{{2, 0}, 1.5}, {{1, 1}, 1.0}, {{0, 2}, 0.5}, {{9, 9}, 1.0}}));
}

TEST(DistributionProductsTest, CtrlCEndsLongProducts) {
    // One photon in each of 64 modes: every pairwise product polls, a list product every few
    // thousand branches.
    FockSpaceFunction wide;
    // Sixty-four distinct single-photon states, each with weight 1/64.
    for (int k = 0; k < 64; ++k) {
        std::vector<int> counts(64, 0);
        counts[static_cast<std::size_t>(k)] = 1;
        wide[fs(counts)] = 1.0 / 64;
    }
    const std::vector<FockSpaceFunction> list(3, wide);
    {
        // Interruption is only in effect inside this scope; the product after it must run to
        // completion.
        test_support::CtrlC ctrl_c;
        const std::string message = "Process interrupted by user.";
        expect_throw_message<KeyboardInterruptException>([&] { tensor_product(wide, wide); },
                                                         message);
        expect_throw_message<KeyboardInterruptException>([&] { tensor_product(list, 0.0); },
                                                         message);
        expect_throw_message<KeyboardInterruptException>([&] { merge_product(list, 0.0); },
                                                         message);
    }
    // Every choice of three of the 64 states concatenates to a distinct key, so nothing merges:
    // 64^3 entries.
    EXPECT_EQ(tensor_product(list, 0.0).size(), 64u * 64u * 64u);
}

}  // namespace
