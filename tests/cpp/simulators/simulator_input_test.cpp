/*
 * Checks normalized_input, which divides each probability of a StateVectorDistribution by their
 * sum and leaves the state vectors and n_max as they are. It also checks that bad input throws
 * std::invalid_argument with a message naming the offending value. Valid cases are built through
 * the distribution's setters. Refused cases are built with `with`, so that out-of-range
 * probabilities and degenerate vectors reach normalized_input itself.
 */
#include "simulators/simulator_input.h"

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "states/fock_state.h"
#include "states/noisy_fock_state.h"
#include "test_support.h"

namespace {

using simulators::normalized_input;
using cx = std::complex<double>;

// Builds a one-term StateVector from Fock text. scale multiplies the raw amplitude without
// normalising, as the amplitude check in the first test relies on.
StateVector fock(std::string const& text, cx amplitude = 1.0) {
    StateVector v{BasicState(FockState(text))};
    v.scale(amplitude);
    return v;
}

// The weights 1, 1 and 0.5 sum to 2.5, giving 1/2.5 = 0.4, 0.4 and 0.5/2.5 = 0.2. The superposed
// vector of amplitudes 3 and 4i stays a key of its own, distinct from the plain |1,0> it contains.
TEST(NormalizedInput, DividesByTheSumAndKeepsTheVectors) {
    StateVectorDistribution svd;
    const StateVector superposed = fock("|1,0>", 3.0) + fock("|0,2>", cx(0, 4));
    svd.set(fock("|1,0>"), 1.0);
    svd.set(superposed, 1.0);
    svd.set(StateVector(BasicState(NoisyFockState("|{1},{2}>"))), 0.5);
    const StateVectorDistribution out = normalized_input(svd);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_DOUBLE_EQ(out.get(fock("|1,0>")), 0.4);
    EXPECT_DOUBLE_EQ(out.get(superposed), 0.4);
    EXPECT_DOUBLE_EQ(out.get(StateVector(BasicState(NoisyFockState("|{1},{2}>")))), 0.2);
    // The amplitudes stay as given: each simulator reads them by its own rules.
    EXPECT_EQ(out.map().find(superposed)->first.at(BasicState(FockState("|0,2>"))), cx(0, 4));
    // Normalisation only rescales probabilities, so the photon bound carries over unchanged.
    EXPECT_EQ(out.n_max(), svd.n_max());
}

// An empty input is returned as is, unlike the all_zero case below, where one entry of weight 0 is
// refused.
TEST(NormalizedInput, AnEmptyDistributionStaysEmpty) {
    EXPECT_TRUE(normalized_input(StateVectorDistribution()).empty());
}

// One refused input: a label used as the test name, a factory that builds the distribution, and
// the exact expected exception message.
struct NormalizedInputRefusedCase {
    const char* label;
    std::function<StateVectorDistribution()> make;
    const char* message;
};

// Lets gtest print the label in failure output instead of the raw bytes of the struct.
void PrintTo(NormalizedInputRefusedCase const& c, std::ostream* os) {
    *os << c.label;
}

// Written into the map directly: the distribution's own setters already refuse what is not
// finite.
StateVectorDistribution with(StateVector const& sv, double p) {
    StateVectorDistribution svd;
    svd.map()[sv] = p;
    return svd;
}

class NormalizedInputRefuses : public testing::TestWithParam<NormalizedInputRefusedCase> {};

// make() runs inside the lambda, so any throw while building the input is also caught by
// expect_throw_message.
TEST_P(NormalizedInputRefuses, WithAMessageNamingTheValue) {
    test_support::expect_throw_message<std::invalid_argument>(
        [] { normalized_input(GetParam().make()); }, GetParam().message);
}

using test_support::inf;
using test_support::nan;

// The first five cases test the probability range and the sum; the last four keep probability 1 so
// only the vector is at fault. An amplitude of 1e300 squares past the double range, so its squared
// norm is inf.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NormalizedInputRefuses,
    testing::Values(
        NormalizedInputRefusedCase{"negative", [] { return with(fock("|1,0>"), -0.5); },
                                   "Input probability -0.5 of |1,0> is not in [0, 1]"},
        NormalizedInputRefusedCase{"above_one", [] { return with(fock("|1,0>"), 1.5); },
                                   "Input probability 1.5 of |1,0> is not in [0, 1]"},
        NormalizedInputRefusedCase{"nan", [] { return with(fock("|1,0>"), nan); },
                                   "Input probability nan of |1,0> is not in [0, 1]"},
        NormalizedInputRefusedCase{"infinite", [] { return with(fock("|1,0>"), inf); },
                                   "Input probability inf of |1,0> is not in [0, 1]"},
        NormalizedInputRefusedCase{"all_zero", [] { return with(fock("|1,0>"), 0.0); },
                                   "The input probabilities sum to 0"},
        NormalizedInputRefusedCase{"empty_vector", [] { return with(StateVector(), 1.0); },
                                   "Received empty state vector"},
        NormalizedInputRefusedCase{
            "zero_vector", [] { return with(fock("|1,0,0>", 0.0), 1.0); },
            "Received a state vector of squared norm 0 on |1,0,0>; it must be finite and "
            "positive"},
        NormalizedInputRefusedCase{
            "nan_vector", [] { return with(fock("|1,0>", nan), 1.0); },
            "Received a state vector of squared norm nan on |1,0>; it must be finite and "
            "positive"},
        NormalizedInputRefusedCase{
            "overflowing_vector", [] { return with(fock("|2,0>", 1e300), 1.0); },
            "Received a state vector of squared norm inf on |2,0>; it must be finite and "
            "positive"}),
    [](testing::TestParamInfo<NormalizedInputRefusedCase> const& info) {
        // The labels become test-name suffixes, so each must be unique and a valid identifier.
        return std::string(info.param.label);
    });

}  // namespace
