/*
 * Checks that SLOS_V2 refuses queries whose input mode count differs from the unitary's columns,
 * and that get_index answers only from the state space of the last computation.
 */
#include "backends/slos_v2.h"

#include <complex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "backend_reference.h"
#include "fockspace/fs_mask.h"
#include "test_support.h"

namespace {

using Backend::SLOS_V2;
using backend_reference::beam_splitter;

TEST(SlosV2Test, InputModesMustMatchTheColumns) {
    SLOS_V2 backend;
    backend.setUnitary(Matrix::Identity(2, 2));
    // A mismatched input is accepted when set, and the check runs only when a result is asked for.
    EXPECT_NO_THROW(backend.setInputState(FockState(std::vector<int>{1, 0, 0})));
    for (int query = 0; query < 3; ++query)
        test_support::expect_throw_message<std::runtime_error>(
            [&] {
                if (query == 0) backend.getAmplitudes();
                if (query == 1) backend.computeProbabilities();
                if (query == 2) backend.computeProbabilityDistribution();
            },
            "Matrix/input state sizes mismatch");
    backend.setInputState(FockState(std::vector<int>{1, 0}));
    // The identity leaves {1,0} in place, so all probability sits on the first state.
    EXPECT_EQ(backend.computeProbabilities(), (std::vector<double>{1.0, 0.0}));
}

TEST(SlosV2Test, IndicesComeFromTheLastCompilation) {
    SLOS_V2 backend;
    const FockState pair(std::vector<int>{1, 1});
    EXPECT_EQ(backend.get_index(pair), std::nullopt);
    EXPECT_EQ(backend.get_index(FockState(std::vector<int>{1})), std::nullopt);
    backend.setUnitary(beam_splitter());
    backend.setInputState(pair);
    // Setting the input compiles nothing, so indices appear only after a computation.
    EXPECT_EQ(backend.get_index(pair), std::nullopt);
    backend.computeProbabilities();
    // The pair sits between {2,0} and {0,2} in the two-photon ordering.
    EXPECT_EQ(backend.get_index(pair), 1u);
    EXPECT_EQ(backend.get_index(FockState(std::vector<int>{1, 0})), std::nullopt);
    EXPECT_EQ(backend.get_index(FockState(std::vector<int>{1, 1, 0})), std::nullopt);
    backend.set_predicate({});
    // A new predicate discards the compiled space until the next computation.
    EXPECT_EQ(backend.get_index(pair), std::nullopt);
}

}  // namespace
