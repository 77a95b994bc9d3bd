/*
 * Tests RectangularDecomposer, which turns a unitary matrix into a mesh of four-component
 * interferometers. A phase-correction layer of one phase shifter per mode can optionally follow
 * the mesh. decompose validates the matrix and solves. getInterferometer(false) hands out the
 * stored mesh, and getInterferometer(true) builds a corrected circuit around it, so one decompose
 * must succeed before either is asked for. The tests fix the nulling order per size, check rebuild
 * accuracy on random targets from haar_unitary, and show that refusal, solver failure and Ctrl-C
 * interruption each keep the last good result.
 */
#include "circuits/rectangular_decomposer.h"

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "circuit_test_support.h"
#include "circuits/beam_splitter.h"
#include "circuits/phase_shifter.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/rng.h"
#include "test_support.h"

namespace {

using Circuit::CompositeCircuit;
using Circuit::PhaseShifter;
using Circuit::RectangularDecomposer;
using circuit_test::expect_near;
using circuit_test::expi;
using circuit_test::haar_unitary;
using test_support::expect_throw_message;

const std::string decomposition_not_unitary =
    "Rectangular decomposition only works for unitary matrices";
const std::string failed = "RectangularDecomposer: decomposition failed";

using test_support::GeneralLog;

// The modes of the mesh's interferometers: each is four components placed on its upper mode.
std::vector<std::uint32_t> mesh_modes(const CompositeCircuit& mesh) {
    std::vector<std::uint32_t> modes;
    std::size_t i = 0;
    // Components 0, 4, 8, ... each open an interferometer. For n = 3 this keeps 3 ports out of 12
    // components.
    for (auto const& pc : mesh.components())
        if (i++ % 4 == 0) modes.push_back(pc.port);
    return modes;
}

struct MeshCase {
    int n;
    std::vector<std::uint32_t> modes;
};

class MeshOrderTest : public ::testing::TestWithParam<MeshCase> {};

TEST_P(MeshOrderTest, NullsInTheFixedOrder) {
    const MeshCase& c = GetParam();
    // Seeding with the size fixes each size's target, so the expected mode lists stay valid.
    std::mt19937 rng(static_cast<unsigned>(c.n));
    RectangularDecomposer decomposer(1e-6);
    decomposer.decompose(haar_unitary(c.n, rng));
    const auto mesh = decomposer.getInterferometer(false);
    EXPECT_EQ(mesh->name(), "Rectangular interferometer");
    // n(n-1)/2 interferometers of four components each: for n = 4, 6 × 4 = 24.
    EXPECT_EQ(mesh->componentCount(), 2u * c.n * (c.n - 1));
    EXPECT_EQ(mesh_modes(*mesh), c.modes);
}

// One upper mode per interferometer, so the lists hold n(n-1)/2 entries: 1, 3, 6 and 10.
INSTANTIATE_TEST_SUITE_P(Sizes, MeshOrderTest,
                         ::testing::Values(MeshCase{2, {0}}, MeshCase{3, {0, 1, 0}},
                                           MeshCase{4, {0, 2, 1, 0, 2, 1}},
                                           MeshCase{5, {0, 2, 1, 0, 3, 2, 1, 0, 3, 2}}),
                         [](const auto& info) { return fmt::format("N{}", info.param.n); });

class RebuildTest : public ::testing::TestWithParam<int> {};

// Each nulled element ends below the precision in squared modulus; the rebuilt unitary follows.
TEST_P(RebuildTest, RebuildsTheTargetWithThePhaseCorrection) {
    const int n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(100 + n));
    const Matrix target = haar_unitary(n, rng);
    RectangularDecomposer decomposer(1e-10);
    decomposer.decompose(target);
    const auto circuit = decomposer.getInterferometer(true);
    EXPECT_EQ(circuit->name(), "Rectangular interferometer with phase correction");
    // The n extra components are the output phase shifters, so n = 3 gives 12 + 3 = 15.
    EXPECT_EQ(circuit->componentCount(), 2u * n * (n - 1) + n);
    EXPECT_LT((circuit->unitary() - target).norm(), 1e-4);
    // Without the correction, the mesh is the target up to output phases.
    const Matrix mesh = decomposer.getInterferometer(false)->unitary();
    // Comparing moduli ignores the output phases that only the correction supplies.
    EXPECT_LT((mesh.cwiseAbs() - target.cwiseAbs()).norm(), 1e-4);
}

// Range(1, 13) runs n = 1 through 12, which includes the one-mode case with an empty mesh.
INSTANTIATE_TEST_SUITE_P(Sizes, RebuildTest, ::testing::Range(1, 13));

TEST(RectangularDecomposer, SeededDecompositionsRepeat) {
    std::mt19937 rng(9);
    const Matrix target = haar_unitary(6, rng);
    RectangularDecomposer decomposer(1e-8);
    std::vector<std::string> texts;
    for (int run = 0; run < 2; ++run) {
        // Reseeding the shared RNG::rng before each run makes any draws decompose takes from it
        // repeat. Both descriptions must then match character for character.
        RNG::rng.seed(77);
        decomposer.decompose(target);
        texts.push_back(decomposer.getInterferometer(true)->describe());
    }
    EXPECT_EQ(texts[0], texts[1]);
}

TEST(RectangularDecomposer, OneModeIsItsPhase) {
    Matrix target(1, 1);
    // expi(0.7) is a pure phase, so the 1×1 target is unitary and the mesh has nothing to null.
    target(0, 0) = expi(0.7);
    RectangularDecomposer decomposer(1e-6);
    decomposer.decompose(target);
    EXPECT_EQ(decomposer.getInterferometer(false)->componentCount(), 0u);
    const auto circuit = decomposer.getInterferometer(true);
    ASSERT_EQ(circuit->componentCount(), 1u);
    auto ps = std::dynamic_pointer_cast<PhaseShifter>(circuit->components().front().component);
    ASSERT_TRUE(ps);
    // The corrected circuit's single component must be a phase shifter that carries the target's
    // phase, 0.7.
    EXPECT_NEAR(ps->phi()->value(), 0.7, 1e-15);
}

// No element is skipped for being zero already.
TEST(RectangularDecomposer, IdentityStillHasEveryInterferometer) {
    RectangularDecomposer decomposer(1e-6);
    decomposer.decompose(Matrix::Identity(4, 4));
    // 2·4·3 = 24 components, the same count as a random 4×4 target gets.
    EXPECT_EQ(decomposer.getInterferometer(false)->componentCount(), 24u);
    expect_near(decomposer.getInterferometer(true)->unitary(), Matrix::Identity(4, 4), 1e-3);
}

TEST(RectangularDecomposer, RefusesWhatIsNotUnitaryWithoutLogging) {
    GeneralLog log;
    RectangularDecomposer decomposer(1e-6);
    Matrix scaled = Matrix::Identity(3, 3);
    scaled(1, 1) = 1.1;
    // The 2×3 identity fails by shape. The 1.1 diagonal entry keeps the matrix square but breaks
    // unitarity.
    for (const Matrix& m : {Matrix(Matrix::Identity(2, 3)), scaled})
        expect_throw_message<std::runtime_error>([&] { decomposer.decompose(m); },
                                                 decomposition_not_unitary);
    // Refused input raises without writing to the general log, unlike the solver failure below.
    EXPECT_EQ(log.text(), "");
    expect_throw_message<std::runtime_error>(
        [&] { decomposer.getInterferometer(false); },
        "RectangularDecomposer must be computed before giving the resulting interferometer");
}

// A failed solve is logged and reported, and the last good result stays, with its size.
TEST(RectangularDecomposer, FailureKeepsThePreviousResult) {
    std::mt19937 rng(1);
    RectangularDecomposer decomposer(1e-8);
    const Matrix first = haar_unitary(3, rng);
    decomposer.decompose(first);
    const auto mesh = decomposer.getInterferometer(false);

    GeneralLog log;
    // A precision of 0 cannot be reached, so the solver runs out of iterations, logs one error
    // line and throws.
    decomposer.setPrecision(0);
    EXPECT_EQ(decomposer.getPrecision(), 0.0);
    expect_throw_message<std::runtime_error>([&] { decomposer.decompose(haar_unitary(4, rng)); },
                                             failed);
    EXPECT_EQ(
        log.text(),
        "[error] RectangularDecomposer::decompose(): max iteration reach for optimisation.\n");
    // The same pointer as before, so the failed call replaced nothing.
    EXPECT_EQ(decomposer.getInterferometer(false), mesh);
    const auto rebuilt = decomposer.getInterferometer(true);
    // The corrected circuit is still built for the first 3×3 matrix, not for the 4×4 one that
    // failed.
    EXPECT_EQ(rebuilt->m, 3u);
    EXPECT_LT((rebuilt->unitary() - first).norm(), 1e-3);
}

TEST(RectangularDecomposer, CtrlCEndsTheCallWithoutLoggingAndKeepsThePreviousResult) {
    std::mt19937 rng(3);
    RectangularDecomposer decomposer(1e-8);
    decomposer.decompose(haar_unitary(3, rng));
    const auto mesh = decomposer.getInterferometer(false);
    GeneralLog log;
    {
        // While ctrl_c lives, decompose ends with KeyboardInterruptException. The block closes it
        // before the later call.
        test_support::CtrlC ctrl_c;
        expect_throw_message<KeyboardInterruptException>(
            [&] { decomposer.decompose(haar_unitary(8, rng)); }, "Process interrupted by user.");
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(decomposer.getInterferometer(false), mesh);
    // With the guard gone, the same size decomposes normally and replaces the stored mesh.
    decomposer.decompose(haar_unitary(8, rng));
    EXPECT_EQ(decomposer.getInterferometer(false)->m, 8u);
}

TEST(RectangularDecomposer, SharesTheMeshAndBuildsNewCorrectedCircuits) {
    std::mt19937 rng(2);
    RectangularDecomposer decomposer(1e-8);
    decomposer.decompose(haar_unitary(3, rng));
    // The uncorrected mesh is one shared object, handed out again on each call.
    EXPECT_EQ(decomposer.getInterferometer(false), decomposer.getInterferometer(false));
    const auto a = decomposer.getInterferometer(true);
    const auto b = decomposer.getInterferometer(true);
    // Each corrected request builds a new circuit.
    EXPECT_NE(a, b);
    auto ia = a->components().begin();
    // Every component, phase shifters included, is the same object in both circuits, in the same
    // order.
    for (auto const& pc : b->components()) EXPECT_EQ((ia++)->component, pc.component);
}

TEST(RectangularDecomposer, SecondDecompositionDescribesTheSecondMatrix) {
    std::mt19937 rng(3);
    RectangularDecomposer decomposer(1e-10);
    decomposer.decompose(haar_unitary(4, rng));
    const auto old_mesh = decomposer.getInterferometer(false);
    const std::string old_text = old_mesh->describe();
    const Matrix second = haar_unitary(2, rng);
    decomposer.decompose(second);
    // A 2×2 target needs one interferometer of 4 components, so nothing of the earlier 4×4 mesh
    // remains.
    EXPECT_EQ(decomposer.getInterferometer(false)->componentCount(), 4u);
    EXPECT_LT((decomposer.getInterferometer(true)->unitary() - second).norm(), 1e-4);
    // The earlier mesh still describes itself as before, so a new decomposition builds a new mesh
    // rather than editing the one handed out.
    EXPECT_EQ(old_mesh->describe(), old_text);
}

}  // namespace
