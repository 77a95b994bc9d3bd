/*
 * Checks that accept on each circuit component class reaches exactly the visitor overload of that
 * class, and that it passes the component itself. Each parameter pairs a factory with the label of
 * the overload it should reach. VisitRecorder logs every call's label and argument address, so one
 * accept must leave exactly one entry of each. A clone must dispatch to the same overload. The
 * composite case shows that visiting a composite does not visit the components it holds.
 */
#include "circuits/i_circuit_visitor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuits/barrier.h"
#include "circuits/beam_splitter.h"
#include "circuits/composite_circuit.h"
#include "circuits/permutation.h"
#include "circuits/phase_shifter.h"
#include "circuits/unitary.h"

namespace {

using Circuit::ACircuit;
using Circuit::Barrier;
using Circuit::BeamSplitter_H;
using Circuit::BeamSplitter_Rx;
using Circuit::BeamSplitter_Ry;
using Circuit::CompositeCircuit;
using Circuit::ICircuitVisitor;
using Circuit::Permutation;
using Circuit::PhaseShifter;
using Circuit::Unitary;

// Records the overload each call reached and the address of its argument.
class VisitRecorder : public ICircuitVisitor {
  public:
    // Overload labels in call order. record appends here and to seen at once, so the two lists
    // grow together.
    std::vector<std::string> kinds;
    // Argument addresses, compared with the component's own pointer.
    std::vector<const void*> seen;

    void process(const BeamSplitter_Rx& c) override { record("Rx", &c); }
    void process(const BeamSplitter_Ry& c) override { record("Ry", &c); }
    void process(const BeamSplitter_H& c) override { record("H", &c); }
    void process(const PhaseShifter& c) override { record("PhaseShifter", &c); }
    void process(const CompositeCircuit& c) override { record("CompositeCircuit", &c); }
    void process(const Unitary& c) override { record("Unitary", &c); }
    void process(const Permutation& c) override { record("Permutation", &c); }
    void process(const Barrier& c) override { record("Barrier", &c); }

  private:
    void record(const std::string& kind, const void* c) {
        kinds.push_back(kind);
        seen.push_back(c);
    }
};

struct DispatchCase {
    std::string kind;
    // Called once per test to build a fresh component. Its dynamic class must match the overload
    // named by kind.
    std::function<std::shared_ptr<ACircuit>()> make;
};

class VisitorDispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(VisitorDispatchTest, AcceptCallsTheOverloadOfItsOwnClassOnce) {
    const auto component = GetParam().make();
    VisitRecorder recorder;
    component->accept(recorder);
    EXPECT_EQ(recorder.kinds, std::vector<std::string>{GetParam().kind});
    // This equality holds only if accept hands the visitor the object itself, not a temporary or a
    // copy.
    EXPECT_EQ(recorder.seen, std::vector<const void*>{component.get()});
    // A clone keeps its class.
    VisitRecorder on_clone;
    // Dispatch depends on the dynamic class, so matching labels show the clone's class equals the
    // original's.
    component->clone()->accept(on_clone);
    EXPECT_EQ(on_clone.kinds, recorder.kinds);
}

// The last argument names each instance after its label, e.g.
// Kinds/VisitorDispatchTest.AcceptCallsTheOverloadOfItsOwnClassOnce/Rx.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VisitorDispatchTest,
    ::testing::Values(
        DispatchCase{"Rx", [] { return std::make_shared<BeamSplitter_Rx>(0.1); }},
        DispatchCase{"Ry", [] { return std::make_shared<BeamSplitter_Ry>(0.1); }},
        DispatchCase{"H", [] { return std::make_shared<BeamSplitter_H>(0.1); }},
        DispatchCase{"PhaseShifter", [] { return std::make_shared<PhaseShifter>(0.1); }},
        DispatchCase{"Unitary",
                     [] { return std::make_shared<Unitary>(Matrix::Identity(2, 2), "", false); }},
        DispatchCase{"Permutation",
                     [] {
                         return std::make_shared<Permutation>(std::vector<int>{1, 0});
                     }},
        DispatchCase{"Barrier", [] { return std::make_shared<Barrier>(2, true); }},
        // The composite's own overload only: accept does not descend.
        DispatchCase{"CompositeCircuit",
                     [] {
                         // Two children on different ports. If accept descended, kinds would also
                         // hold Rx and PhaseShifter entries.
                         auto c = std::make_shared<CompositeCircuit>(2, "c");
                         c->add(0, std::make_shared<BeamSplitter_Rx>(0.1));
                         c->add(1, std::make_shared<PhaseShifter>(0.1));
                         return c;
                     }}),
    [](auto const& info) { return info.param.kind; });

}  // namespace
