/*
 * Tests CircuitOptimizer, which runs multi-start descents of a circuit-fitting problem from a seed
 * and keeps the best converged trial as its result. Most tests wrap a CircuitOptimizationFidelity
 * problem around a small circuit with free parameters. They call optimize with a trial count or a
 * first guess, then read result() or build the fitted circuit with generateBestCircuit.
 * ScriptedProblem swaps in a one-variable fitness the test controls, so trial counts, thresholds
 * and thrown errors can be checked exactly. The fixture clears the global interrupt flag around
 * each test, and ThreadCount sets the worker count for its scope.
 */
#include "circuits/circuit_optimizer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "circuit_test_support.h"
#include "circuits/beam_splitter.h"
#include "circuits/circuit_optimization_fidelity.h"
#include "circuits/circuit_optimizer_incompatibility.h"
#include "circuits/parameter.h"
#include "circuits/phase_shifter.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/keyboard_interrupt_exception.h"
#include "test_support.h"

namespace {

using Circuit::ABeamSplitter;
using Circuit::ACircuit;
using Circuit::ACircuitOptimizationProblem;
using Circuit::BeamSplitter_Rx;
using Circuit::CircuitOptimizationFidelity;
using Circuit::CircuitOptimizer;
using Circuit::CircuitOptimizerIncompatibility;
using Circuit::CompositeCircuit;
using circuit_test::cx;
using circuit_test::haar_unitary;
using circuit_test::pi;
using Symb::Parameter;
using test_support::expect_throw_message;
using test_support::ThreadCount;

using Composite = std::shared_ptr<CompositeCircuit>;

// Message of the CircuitOptimizerIncompatibility thrown when an optimize call ends with no
// converged trial, including a call asking for zero trials.
const std::string no_trial = "Circuit optimizer: No trial converged.";

// An Rx beam splitter whose first parameter is free and whose other four are fixed at zero, so it
// adds exactly one variable; each call builds new Parameter objects.
std::shared_ptr<ACircuit> variable_rx() {
    auto zero = [] { return std::make_shared<Parameter>(0.0); };
    return std::make_shared<BeamSplitter_Rx>(std::make_shared<Parameter>(), zero(), zero(), zero(),
                                             zero());
}

using circuit_test::variable_ps;

// A 2-mode circuit holding one variable Rx on modes 0 and 1, the smallest problem with a single
// free parameter.
Composite one_rx() {
    auto c = std::make_shared<CompositeCircuit>(2, "");
    c->add(0, variable_rx());
    return c;
}

// A universal rectangular mesh of m modes: every interferometer a phase shifter and an Rx.
Composite mesh(std::uint32_t m) {
    auto c = std::make_shared<CompositeCircuit>(m, "");
    for (std::uint32_t layer = 0; layer < m; ++layer)
        for (std::uint32_t mode = layer % 2; mode + 1 < m; mode += 2) {
            c->add(mode, variable_ps());
            c->add(mode, variable_rx());
        }
    for (std::uint32_t mode = 0; mode < m; ++mode) c->add(mode, variable_ps());
    return c;
}

// Wraps a fidelity problem for target on circuit, passing `empty` through as the problem's third
// argument, and uses seed as the optimizer's random seed.
CircuitOptimizer optimizer(const Matrix& target, const Composite& circuit, unsigned long seed,
                           const std::vector<int>& empty = {}) {
    return CircuitOptimizer(std::make_unique<CircuitOptimizationFidelity>(target, circuit, empty),
                            seed);
}

// Scores c apart from any optimizer: a new fidelity problem is built on a copy of c and asked for
// the fitness of c's own unitary; lower means closer, as the tests below use it.
double fitness_of(const CompositeCircuit& c, const Matrix& target) {
    return CircuitOptimizationFidelity(target, std::make_shared<CompositeCircuit>(c), {})
        .computeFitness(c.unitary());
}

// Reads theta of the first component, which must be a beam splitter whose theta holds a value, as
// in one_rx after fitting.
double theta_of(const CompositeCircuit& c) {
    auto bs = std::dynamic_pointer_cast<ABeamSplitter>(c.components().front().component);
    return bs->theta()->value();
}

// Runs every test without a leftover interruption.
class CircuitOptimizerTest : public ::testing::Test {
  protected:
    // interrupted is a global flag; clearing it before and after each test keeps
    // StopsOnInterruption from making later optimize calls throw.
    void SetUp() override { InterruptSignalHandler::interrupted = false; }
    void TearDown() override { InterruptSignalHandler::interrupted = false; }
};

// The fitted circuit has no free variable left, and its own unitary gives the reported fitness.
TEST_F(CircuitOptimizerTest, FitsRx) {
    // The target is itself an Rx unitary at theta 1.0, so an exact fit exists.
    const Matrix target = BeamSplitter_Rx(1.0).unitary();
    auto opt = optimizer(target, one_rx(), 7);
    EXPECT_TRUE(opt.optimize(4u));
    EXPECT_LT(opt.result().getFitness(), 1e-6);
    const auto best = opt.generateBestCircuit();
    // Every variable of the best circuit is bound to the fitted values, leaving none free.
    EXPECT_EQ(best->variableCount(), 0u);
    // Theta is compared modulo 2π: std::remainder maps (1.0 + 2π) - 1.0 to 0, so an angle a full
    // turn away still passes.
    EXPECT_NEAR(std::remainder(theta_of(*best) - 1.0, 2 * pi), 0.0, 2e-3);
    EXPECT_NEAR(fitness_of(*best, target), opt.result().getFitness(), 1e-12);
}

// A one-mode circuit with a single variable phase shifter against the 1x1 target e^{2i}. The same
// optimizer is reused, and each explicit start runs from that value and must reach fitness 0.
TEST_F(CircuitOptimizerTest, GlobalPhaseIsFreeFromEveryStart) {
    auto c = std::make_shared<CompositeCircuit>(1, "");
    c->add(0, variable_ps());
    Matrix target(1, 1);
    target(0, 0) = std::polar(1.0, 2.0);
    auto opt = optimizer(target, c, 1);
    for (double start : {0.0, 1.0, 4.0}) {
        EXPECT_TRUE(opt.optimize(std::vector<double>{start}));
        EXPECT_NEAR(opt.result().getFitness(), 0.0, 1e-12);
    }
}

// The problem's template stays free, so a second call after generateBestCircuit works.
TEST_F(CircuitOptimizerTest, OptimizesAgainAfterBuildingTheBestCircuit) {
    std::mt19937 rng(2);
    const Matrix target = haar_unitary(3, rng);
    auto opt = optimizer(target, mesh(3), 3);
    // Three rounds on one optimizer show that building the best circuit leaves the problem able to
    // optimize again.
    for (int call = 0; call < 3; ++call) {
        EXPECT_TRUE(opt.optimize(2u)) << "call " << call;
        EXPECT_LT(fitness_of(*opt.generateBestCircuit(), target), 1e-6);
    }
}

// With one worker, the trials and their order depend only on the seed.
TEST_F(CircuitOptimizerTest, SeededSingleThreadRunsRepeat) {
    ThreadCount one(1);
    std::mt19937 rng(4);
    const Matrix target = haar_unitary(4, rng);
    // Both get the extra list {2, 3}. The second seed differs from the first only above bit 31, so
    // equal results show that only the low 32 bits of the seed count.
    auto first = optimizer(target, mesh(4), 12345, {2, 3});
    auto second = optimizer(target, mesh(4), 12345 + (1ul << 32), {2, 3});
    // At a threshold of -1, early stopping would need a negative fitness, so both optimizers run
    // the full trial count.
    first.setThreshold(-1);
    second.setThreshold(-1);
    for (int call = 0; call < 2; ++call) {
        first.optimize(3u);
        second.optimize(3u);
        EXPECT_EQ(first.result().getFitness(), second.result().getFitness());
        EXPECT_EQ(first.result().getParameters(), second.result().getParameters());
    }
    // generateRandomGuess takes its own seed, as the next test shows, so equal problems give equal
    // guesses for seed 9.
    EXPECT_EQ(first.generateRandomGuess(9), second.generateRandomGuess(9));
}

TEST_F(CircuitOptimizerTest, RandomGuessIsUniformOverOneTurn) {
    // The target plays no part here; mesh(4) has 16 variables, hence 16 values.
    auto opt = optimizer(Matrix::Identity(4, 4), mesh(4), 0);
    const auto guess = opt.generateRandomGuess(42);
    std::mt19937 engine(42);
    ASSERT_EQ(guess.size(), 16u);
    for (double v : guess) {
        const double x1 = engine(), x2 = engine();
        // Each value takes two consecutive draws of a 32-bit Mersenne Twister seeded 42, the first
        // as the low word and the second as the high word of a 64-bit integer. That integer is
        // divided by 2^64 and scaled by 2π, giving a fraction of one turn.
        EXPECT_DOUBLE_EQ(v, 6.283185307179586 * (x1 + x2 * 4294967296.0) / 18446744073709551616.0);
    }
}

TEST_F(CircuitOptimizerTest, ReportsWhenNoTrialConverged) {
    auto opt = optimizer(BeamSplitter_Rx(1.0).unitary(), one_rx(), 0);
    // One trial on a reachable target succeeds, so a result exists before the failing call.
    EXPECT_TRUE(opt.optimize(1u));
    // With zero trials nothing can converge, and the call throws.
    expect_throw_message<CircuitOptimizerIncompatibility>([&] { opt.optimize(0u); }, no_trial);
    // The failed call resets the result to fitness 1.0 with no parameters; the earlier fit is not
    // kept.
    EXPECT_EQ(opt.result().getFitness(), 1.0);
    EXPECT_TRUE(opt.result().getParameters().empty());
    // Without variables, an empty first guess has nothing to descend either.

    auto fixed = std::make_shared<CompositeCircuit>(2, "");
    // An Rx with the fixed value 0.5, so the circuit has no variables at all.
    fixed->add(0, std::make_shared<BeamSplitter_Rx>(0.5));
    auto without_variables = optimizer(Matrix::Identity(2, 2), fixed, 0);
    // No trial converges for it, whether the start is drawn at random or is the empty guess below.
    expect_throw_message<CircuitOptimizerIncompatibility>([&] { without_variables.optimize(3u); },
                                                          no_trial);
    expect_throw_message<CircuitOptimizerIncompatibility>(
        [&] { without_variables.optimize(std::vector<double>{}); }, no_trial);
}

// An empty first guess is one descent from the start the next multi-start trial would take.
TEST_F(CircuitOptimizerTest, AnEmptyFirstGuessStartsAtRandom) {
    std::mt19937 rng(5);
    const Matrix target = haar_unitary(3, rng);
    auto guessed = optimizer(target, mesh(3), 17);
    auto drawn = optimizer(target, mesh(3), 17);
    // Both optimizers share seed 17 and the target, so the empty guess must draw the same start as
    // the first trial of optimize(1u).
    guessed.optimize(std::vector<double>{});
    drawn.optimize(1u);
    EXPECT_EQ(guessed.result().getParameters().size(), 9u);
    // Exact equality needs the same start and the same deterministic descent.
    EXPECT_EQ(guessed.result().getParameters(), drawn.result().getParameters());
    // The generator moved on: the next random start is another one.
    guessed.optimize(std::vector<double>{});
    EXPECT_NE(guessed.result().getParameters(), drawn.result().getParameters());
}

TEST_F(CircuitOptimizerTest, RefusesAFirstGuessOfTheWrongSize) {
    auto opt = optimizer(BeamSplitter_Rx(1.0).unitary(), one_rx(), 0);
    // A one-value guess matches one_rx's single variable.
    EXPECT_TRUE(opt.optimize(std::vector<double>{0.3}));
    const double fitness = opt.result().getFitness();
    expect_throw_message<std::runtime_error>(
        [&] {
            // Two values for one variable are refused before any descent.
            opt.optimize(std::vector<double>{0.3, 0.4});
        },
        "First guess size does not match the number of parameters");
    // The refused call leaves the earlier result untouched, unlike the no-trial failure, which
    // resets it.
    EXPECT_EQ(opt.result().getFitness(), fitness);
}

// Rx(θ) stays orthogonal to Z: nothing beats the reset fitness 1.0, yet the converged trial is
// kept.
TEST_F(CircuitOptimizerTest, KeepsTheFirstConvergedTrialEvenAtFitnessOne) {
    // Z = diag(1, -1).
    const Matrix z = Eigen::Vector2cd(1, -1).asDiagonal();
    auto opt = optimizer(z, one_rx(), 0);
    // False means the threshold was not reached, not that nothing was kept.
    EXPECT_FALSE(opt.optimize(2u));
    EXPECT_EQ(opt.result().getFitness(), 1.0);
    // A fully bound best circuit shows that a parameter vector was stored even though its fitness
    // did not improve on 1.0.
    EXPECT_EQ(opt.generateBestCircuit()->variableCount(), 0u);
}

TEST_F(CircuitOptimizerTest, BestCircuitNeedsAResult) {
    // Before any optimize call the result has no parameters, so binding them to the one variable
    // fails the size check inside generateBestCircuit.
    auto opt = optimizer(BeamSplitter_Rx(1.0).unitary(), one_rx(), 0);
    expect_throw_message<std::runtime_error>([&] { opt.generateBestCircuit(); },
                                             "ACircuit::setAllVariableValues: invalid values size");
}

// A one-mode, one-variable problem whose fitness floor + |u - 1|² is scripted by the test:
// it counts its trials (one clone each) and can throw from its evaluation.
class ScriptedProblem : public ACircuitOptimizationProblem {
  public:
    // The target is the 1x1 identity and the template comes from template_(). The trial counter is
    // shared, so every clone adds to the same count.
    ScriptedProblem(double floor, bool throws, std::shared_ptr<std::atomic<int>> trials)
        : ACircuitOptimizationProblem(Matrix::Identity(1, 1), template_()),
          floor_(floor),
          throws_(throws),
          trials_(std::move(trials)) {}

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override {
        // optimize clones once per trial, so this counts started trials; the copy points at the
        // same counter.
        ++*trials_;
        return std::make_unique<ScriptedProblem>(*this);
    }
    double computeFitness(const Matrix& u) const override {
        // Throws on every evaluation, before any value is computed.
        if (throws_) throw std::domain_error("scripted failure");
        // For the phase shifter u(0,0) = e^{iφ}, so the fitness is floor + 2 - 2cos φ, with its
        // minimum, floor, at φ = 0.
        return floor_ + std::norm(u(0, 0) - 1.0);
    }
    const std::vector<double>& computeGradient(const Matrix& u) override {
        // The derivative of 2 - 2cos φ is 2 sin φ = 2 Im u(0,0); for φ = 0.5 that is about 0.959.
        // The value is kept in gradient_ because a reference to it is returned.
        gradient_ = {2 * u(0, 0).imag()};
        return gradient_;
    }

    // clone relies on this copy. floor, the throw flag and the counter pointer are copied, so all
    // copies count into one atomic.
    ScriptedProblem(const ScriptedProblem&) = default;

  private:
    // One mode and one variable phase shifter, so every scripted problem has exactly one
    // parameter.
    static Composite template_() {
        auto c = std::make_shared<CompositeCircuit>(1, "");
        c->add(0, variable_ps());
        return c;
    }

    double floor_;
    bool throws_;
    std::shared_ptr<std::atomic<int>> trials_;
    std::vector<double> gradient_;
};

struct Scripted {
    // trials is declared before optimizer, so it is already built when the initialiser list passes
    // it to ScriptedProblem.
    std::shared_ptr<std::atomic<int>> trials = std::make_shared<std::atomic<int>>(0);
    CircuitOptimizer optimizer;
    Scripted(double floor, bool throws)
        : optimizer(std::make_unique<ScriptedProblem>(floor, throws, trials), 0) {}
};

// Below the threshold nothing stops early: exactly maxTrials trials start, however many workers.
TEST_F(CircuitOptimizerTest, StartsEveryTrialWhenTheThresholdIsNotReached) {
    // Runs with one and with four workers. With floor 0.5 the threshold is not reached, so
    // optimize returns false.
    for (std::uint32_t threads : {1u, 4u}) {
        ThreadCount count(threads);
        Scripted s(0.5, false);
        EXPECT_FALSE(s.optimizer.optimize(10u));
        // Exactly 10 clones: no extra trial starts, even with four workers racing.
        EXPECT_EQ(s.trials->load(), 10);
        // The best fitness converges to the floor.
        EXPECT_NEAR(s.optimizer.result().getFitness(), 0.5, 1e-9);
    }
}

TEST_F(CircuitOptimizerTest, StopsStartingTrialsOnceTheThresholdIsReached) {
    ThreadCount one(1);
    Scripted s(0.5, false);
    // A fitness of 0.5 reaches the threshold 1.0, so the first trial ends the run.
    s.optimizer.setThreshold(1.0);
    EXPECT_TRUE(s.optimizer.optimize(50u));
    // With one worker no second trial had started, although 50 were allowed.
    EXPECT_EQ(s.trials->load(), 1);
}

// An evaluation's exception comes back as it was thrown, not through NLopt's codes.
TEST_F(CircuitOptimizerTest, RethrowsWhatAnEvaluationThrew) {
    for (std::uint32_t threads : {1u, 3u}) {
        ThreadCount count(threads);
        Scripted s(0.0, true);
        // The thrown domain_error itself reaches the caller, with its message.
        expect_throw_message<std::domain_error>([&] { s.optimizer.optimize(20u); },
                                                "scripted failure");
        // Each worker may start at most one trial before the failure stops new ones.
        EXPECT_LE(s.trials->load(), static_cast<int>(threads));
        // The single-start path rethrows the same way.
        expect_throw_message<std::domain_error>(
            [&] { s.optimizer.optimize(std::vector<double>{0.5}); }, "scripted failure");
    }
}

TEST_F(CircuitOptimizerTest, EvaluationLimitDiscardsTrials) {
    std::mt19937 rng(8);
    auto opt = optimizer(haar_unitary(4, rng), mesh(4), 1);
    // Two evaluations per trial are too few to converge on 16 variables, so every trial is
    // discarded and the call throws.
    opt.setMaxEvalPerTrial(2);
    expect_throw_message<CircuitOptimizerIncompatibility>([&] { opt.optimize(3u); }, no_trial);
}

TEST_F(CircuitOptimizerTest, StopsOnInterruption) {
    std::mt19937 rng(6);
    auto opt = optimizer(haar_unitary(8, rng), mesh(8), 1);
    opt.setThreshold(-1);
    // Inside a call scope, a flag that is already set makes optimize throw
    // KeyboardInterruptException.
    Calls::CallScope call(true);
    InterruptSignalHandler::interrupted = true;
    expect_throw_message<KeyboardInterruptException>([&] { opt.optimize(100u); },
                                                     "Process interrupted by user.");

    InterruptSignalHandler::interrupted = false;
    const auto start = std::chrono::steady_clock::now();
    // A second thread raises the flag after 100 ms, while a call asking for a million trials is
    // running.
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        InterruptSignalHandler::interrupted = true;
    });
    // More trials than any machine runs in the 100 ms before the Ctrl-C.
    expect_throw_message<KeyboardInterruptException>([&] { opt.optimize(1'000'000u); },
                                                     "Process interrupted by user.");
    // Join before the timing check so the thread has finished.
    ctrl_c.join();
    // The call must stop at the interruption, well before its trials would finish, and within 10
    // s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
