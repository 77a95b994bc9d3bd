/*
 * Writes CompositeCircuit objects with CircuitSerializer and reads them back with
 * CircuitDeserializer, through strings, files and galvorne::schema messages. The tests pin the
 * exact bytes of a one-component circuit and check that a round trip keeps every component kind
 * and parameter, except the names of anonymous parameters. They check that messages built by hand
 * are refused with set texts, that fields without a counterpart are dropped, and that concatenated
 * messages merge. They also check that deep nesting stops the reader. The helpers
 * expect_same_circuit and expect_same_component recurse into each other to compare two trees.
 */
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "circuits/barrier.h"
#include "circuits/beam_splitter.h"
#include "circuits/composite_circuit.h"
#include "circuits/permutation.h"
#include "circuits/phase_shifter.h"
#include "circuits/unitary.h"
#include "serialisation/circuit_deserializer.h"
#include "serialisation/circuit_serializer.h"
#include "serialisation/proto/circuit.pb.h"
#include "serialisation/same_bits.h"
#include "serialisation/temp_path.h"
#include "serialisation/wire_bytes.h"
#include "test_support.h"

namespace {

namespace schema = galvorne::schema;
using Circuit::CompositeCircuit;
using Serial::CircuitDeserializer;
using Serial::CircuitSerializer;
using test_support::expect_throw_message;
using wire_bytes::from_hex;
using wire_bytes::to_hex;
using ParameterPtr = std::shared_ptr<Symb::Parameter>;

// The bytes toStream writes for a one-mode circuit named "c" holding one phase shifter of 0.5 at
// mode 0; the tests check them in both directions.
const char* const one_phase_shifter =
    "0A 01 63 10 01 22 0F 10 01 5A 0B 0A 09 09 00 00 00 00 00 00 E0 3F";

// Writes to a string so that tests can compare exact bytes or parse them into a schema message.
std::string write_circuit(const CompositeCircuit& circuit) {
    std::ostringstream out;
    CircuitSerializer::toStream(circuit, out);
    return out.str();
}

std::shared_ptr<CompositeCircuit> read_circuit(const std::string& bytes) {
    std::istringstream in(bytes);
    return CircuitDeserializer::deserialize(in);
}

// Reads a message directly, so tests can build or change a message without going through bytes.
std::shared_ptr<CompositeCircuit> read_circuit(const schema::Circuit& message) {
    return CircuitDeserializer::deserialize(message);
}

// Without a value the parameter stays a free variable; with one, hasValue() holds on both sides of
// a round trip.
ParameterPtr named(const std::string& name, std::optional<double> value = std::nullopt) {
    auto p = std::make_shared<Symb::Parameter>(name);
    if (value) p->setValue(*value);
    return p;
}

ParameterPtr fixed(double value) {
    return std::make_shared<Symb::Parameter>(value);
}

TEST(CircuitSerialization, EmptyCircuitIsNoBytes) {
    // An empty circuit writes no bytes at all, and reading no bytes gives a circuit with zero
    // modes, no name and no components.
    EXPECT_EQ(write_circuit(CompositeCircuit(0, std::string())), "");
    const auto circuit = read_circuit("");
    EXPECT_EQ(circuit->m, 0u);
    EXPECT_EQ(circuit->name(), "");
    EXPECT_EQ(circuit->componentCount(), 0u);
}

TEST(CircuitSerialization, OnePhaseShifterInTwentyTwoBytes) {
    CompositeCircuit circuit(1, "c");
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(0.5));
    EXPECT_EQ(to_hex(write_circuit(circuit)), one_phase_shifter);
    const auto back = read_circuit(from_hex(one_phase_shifter));
    // Writing what was read gives the same bytes again, so the reader keeps everything this writer
    // puts out.
    EXPECT_EQ(write_circuit(*back), from_hex(one_phase_shifter));
}

// Reading creates anonymous parameters afresh, so for those the names must differ; for named ones
// they must match.
void expect_same_parameter(const Symb::Parameter& a, const Symb::Parameter& b) {
    // ASSERT returns before value() is called on a side that has no value.
    ASSERT_EQ(a.hasValue(), b.hasValue());
    if (a.hasValue()) {
        EXPECT_EQ(a.value(), b.value());
    }
    EXPECT_EQ(a.isAnonymous(), b.isAnonymous());
    if (a.isAnonymous())
        EXPECT_NE(a.name(), b.name());
    else
        EXPECT_EQ(a.name(), b.name());
}

using serialisation_test::same_bits;

// Declared ahead because a composite component compares as a circuit and a circuit compares each
// of its components.
void expect_same_circuit(const CompositeCircuit& a, const CompositeCircuit& b);

void expect_same_component(const Circuit::ACircuit& a, const Circuit::ACircuit& b) {
    // The typeid check makes the reference dynamic_casts on b below match a's type; without it a
    // mismatch would throw std::bad_cast instead of failing the test.
    ASSERT_EQ(typeid(a), typeid(b));
    EXPECT_EQ(a.m, b.m);
    using Location = Circuit::ABeamSplitter::PhaseLocation;
    // ABeamSplitter covers Rx, Ry and H alike; typeid above already keeps the convention the same.
    // The final branch treats anything else as a CompositeCircuit.
    if (const auto* bs = dynamic_cast<const Circuit::ABeamSplitter*>(&a)) {
        const auto& other = dynamic_cast<const Circuit::ABeamSplitter&>(b);
        expect_same_parameter(*bs->theta(), *other.theta());
        for (Location l :
             {Location::TopLeft, Location::BottomLeft, Location::TopRight, Location::BottomRight})
            expect_same_parameter(*bs->phi(l), *other.phi(l));
    } else if (const auto* ps = dynamic_cast<const Circuit::PhaseShifter*>(&a)) {
        expect_same_parameter(*ps->phi(), *dynamic_cast<const Circuit::PhaseShifter&>(b).phi());
    } else if (const auto* perm = dynamic_cast<const Circuit::Permutation*>(&a)) {
        EXPECT_EQ(perm->getPermutationVector(),
                  dynamic_cast<const Circuit::Permutation&>(b).getPermutationVector());
    } else if (const auto* u = dynamic_cast<const Circuit::Unitary*>(&a)) {
        const auto& other = dynamic_cast<const Circuit::Unitary&>(b);
        EXPECT_TRUE(same_bits(u->unitary(), other.unitary()));
        EXPECT_EQ(u->getName(), other.getName());
        EXPECT_EQ(u->supportsPolarization(), other.supportsPolarization());
    } else if (const auto* barrier = dynamic_cast<const Circuit::Barrier*>(&a)) {
        EXPECT_EQ(barrier->isVisible(), dynamic_cast<const Circuit::Barrier&>(b).isVisible());
    } else {
        expect_same_circuit(dynamic_cast<const CompositeCircuit&>(a),
                            dynamic_cast<const CompositeCircuit&>(b));
    }
}

// The ASSERT on counts keeps `it` from running past the end of b's list while the two lists are
// walked in step.
void expect_same_circuit(const CompositeCircuit& a, const CompositeCircuit& b) {
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.m, b.m);
    ASSERT_EQ(a.componentCount(), b.componentCount());
    auto it = b.components().begin();
    for (const auto& [port, component] : a.components()) {
        EXPECT_EQ(port, it->port);
        expect_same_component(*component, *it->component);
        ++it;
    }
}

// Gives [[cos a, i sin a], [i sin a, cos a]], which is unitary for any angle, so Unitary accepts
// it.
Matrix rotation(double angle) {
    Matrix u(2, 2);
    u << std::cos(angle), std::complex<double>(0, std::sin(angle)),
        std::complex<double>(0, std::sin(angle)), std::cos(angle);
    return u;
}

// Builds one of each component kind the serializer writes. It mixes fixed, named, valued and
// anonymous parameters, a polarised and a plain unitary, visible and invisible barriers, and a
// nested circuit.
std::shared_ptr<CompositeCircuit> every_kind() {
    auto inner = std::make_shared<CompositeCircuit>(3, "inner");
    inner->add(1, std::make_shared<Circuit::PhaseShifter>(named("phi")));
    inner->add(0, std::make_shared<Circuit::Permutation>(std::vector<int>{2, 0, 1}));

    auto circuit = std::make_shared<CompositeCircuit>(6, "every kind");
    // The arguments give, in order: a fixed theta, a named free phase, an anonymous phase, a named
    // phase valued 0.5 and a fixed -0.0.
    circuit->add(0, std::make_shared<Circuit::BeamSplitter_Rx>(fixed(1.25), named("a"),
                                                               std::make_shared<Symb::Parameter>(),
                                                               named("b", 0.5), fixed(-0.0)));
    circuit->add(4, std::make_shared<Circuit::BeamSplitter_Ry>(0.3));
    circuit->add(2, std::make_shared<Circuit::BeamSplitter_H>(named("t"), fixed(0.1), fixed(0.2),
                                                              fixed(0.3), fixed(0.4)));
    circuit->add(5, std::make_shared<Circuit::PhaseShifter>(std::make_shared<Symb::Parameter>()));
    circuit->add(1, std::make_shared<Circuit::Unitary>(rotation(0.7), "U", false));
    // A rotation in the top-left 2x2 of a 4x4 identity stays unitary; the 4x4 size goes with the
    // polarised flag passed below.
    Matrix polarised = Matrix::Identity(4, 4);
    polarised.block(0, 0, 2, 2) = rotation(0.2);
    circuit->add(3, std::make_shared<Circuit::Unitary>(polarised, "", true));
    circuit->add(0, std::make_shared<Circuit::Barrier>(6, true));
    circuit->add(2, std::make_shared<Circuit::Barrier>(2, false));
    // The nested circuit is added last, at port 3, which SubCircuitStaysOneNestedComponent relies
    // on when it reads back().
    circuit->add(3, inner);
    return circuit;
}

TEST(CircuitSerialization, RoundTripKeepsEverythingButAnonymousNames) {
    const auto circuit = every_kind();
    const auto back = read_circuit(write_circuit(*circuit));
    expect_same_circuit(*circuit, *back);
}

TEST(CircuitSerialization, SubCircuitStaysOneNestedComponent) {
    const auto back = read_circuit(write_circuit(*every_kind()));
    // The sub-circuit is not flattened into its parent: it comes back as one component at port 3
    // that still holds its own two.
    const auto& last = back->components().back();
    EXPECT_EQ(last.port, 3u);
    const auto* inner = dynamic_cast<const CompositeCircuit*>(last.component.get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->name(), "inner");
    EXPECT_EQ(inner->componentCount(), 2u);
}

TEST(CircuitSerialization, SharedSymbolIsWrittenTwiceAndRegroupedOnReading) {
    CompositeCircuit circuit(2, "");
    const auto x = named("x");
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(x));
    circuit.add(1, std::make_shared<Circuit::PhaseShifter>(x));
    schema::Circuit message;
    // Parsing the written bytes shows the wire form: each phase shifter carries the symbol "x" on
    // its own.
    ASSERT_TRUE(message.ParseFromString(write_circuit(circuit)));
    for (const auto& component : message.components())
        EXPECT_EQ(component.phase_shifter().phi().symbol(), "x");
    const auto back = read_circuit(message);
    // The reader joins equal symbol names into one variable, so one setVariableValue call reaches
    // both phase shifters.
    EXPECT_EQ(back->variableCount(), 1u);
    back->setVariableValue("x", 0.25);
    for (const auto& [port, component] : back->components())
        EXPECT_EQ(dynamic_cast<const Circuit::PhaseShifter&>(*component).phi()->value(), 0.25);
}

// A one-component circuit message of `m` modes whose component is filled by `fill`.
schema::Circuit one_component(int m, const std::function<void(schema::Component&)>& fill) {
    schema::Circuit message;
    message.set_n_mode(m);
    fill(*message.add_components());
    return message;
}

TEST(CircuitSerialization, ComponentWidthMattersOnlyForBarriers) {
    // The beam splitter's declared width of 5 is ignored and it reads as two modes, while a
    // barrier takes its width from n_mode. A barrier with no n_mode reads as zero modes wide.
    const auto bs = read_circuit(one_component(6, [](auto& c) {
        c.set_n_mode(5);
        c.mutable_beam_splitter()->mutable_theta()->set_real_value(1.0);
    }));
    EXPECT_EQ(bs->components().front().component->m, 2u);
    const auto barrier = read_circuit(one_component(6, [](auto& c) {
        c.set_n_mode(3);
        c.mutable_barrier();
    }));
    EXPECT_EQ(barrier->components().front().component->m, 3u);
    const auto empty = read_circuit(one_component(6, [](auto& c) { c.mutable_barrier(); }));
    EXPECT_EQ(empty->components().front().component->m, 0u);
}

// label names the test instance, fill writes the bad component, and message is the exact what()
// text expected.
struct ComponentRefusalCase {
    const char* label;
    std::function<void(schema::Component&)> fill;
    const char* message;
};

// Lets gtest print a case by its label rather than dumping the struct's bytes.
void PrintTo(const ComponentRefusalCase& c, std::ostream* os) {
    *os << c.label;
}

class ComponentRefusal : public testing::TestWithParam<ComponentRefusalCase> {};

// The bad component sits between a valid phase shifter and a barrier, so the refusal must come
// from a middle component and not only the first or the last.
TEST_P(ComponentRefusal, IsReportedWhereverTheComponentSits) {
    schema::Circuit message;
    message.set_n_mode(4);
    message.add_components()->mutable_phase_shifter()->mutable_phi()->set_real_value(1.0);
    GetParam().fill(*message.add_components());
    message.add_components()->mutable_barrier();
    expect_throw_message<std::runtime_error>([&] { read_circuit(message); }, GetParam().message);
}

// Shared by every schema member the reader has no counterpart for, and by a component with no
// member set.
const char* const unsupported = "Component type not supported by serialization";

INSTANTIATE_TEST_SUITE_P(
    Members, ComponentRefusal,
    testing::Values(
        ComponentRefusalCase{"WavePlate", [](auto& c) { c.mutable_wave_plate(); }, unsupported},
        ComponentRefusalCase{"HalfWavePlate", [](auto& c) { c.mutable_half_wave_plate(); },
                             unsupported},
        ComponentRefusalCase{"TimeDelay", [](auto& c) { c.mutable_time_delay(); }, unsupported},
        ComponentRefusalCase{"LossChannel", [](auto& c) { c.mutable_loss_channel(); }, unsupported},
        ComponentRefusalCase{"PolarizedBS", [](auto& c) { c.mutable_polarized_beam_splitter(); },
                             unsupported},
        ComponentRefusalCase{"CompiledCircuit", [](auto& c) { c.mutable_compiled_circuit(); },
                             unsupported},
        ComponentRefusalCase{"FFConfigurator", [](auto& c) { c.mutable_ff_configurator(); },
                             unsupported},
        ComponentRefusalCase{"FFCircuitProvider", [](auto& c) { c.mutable_ff_circuit_provider(); },
                             unsupported},
        ComponentRefusalCase{"NoMember", [](auto&) {}, unsupported},
        ComponentRefusalCase{"NoTheta",
                             [](auto& c) {
                                 // The convention is the unknown value 3 and theta is absent; the
                                 // theta message wins, so theta is checked before the convention.
                                 c.mutable_beam_splitter()->set_convention(
                                     static_cast<schema::BeamSplitter::Convention>(3));
                             },
                             "BS needs theta parameter"},
        ComponentRefusalCase{"UnknownConvention",
                             [](auto& c) {
                                 auto* bs = c.mutable_beam_splitter();
                                 bs->mutable_theta()->set_real_value(1.0);
                                 // With theta present, the same convention value is now the one
                                 // refused.
                                 bs->set_convention(
                                     static_cast<schema::BeamSplitter::Convention>(3));
                             },
                             "Unknown beam splitter convention"},
        ComponentRefusalCase{"ExpressionBeforeConvention",
                             [](auto& c) {
                                 auto* bs = c.mutable_beam_splitter();
                                 bs->mutable_theta()->set_real_value(1.0);
                                 // An expression in a phase wins over the unknown convention, so
                                 // phases are read before the convention is checked.
                                 bs->mutable_phi_tl()->set_expression("a+b");
                                 bs->set_convention(
                                     static_cast<schema::BeamSplitter::Convention>(3));
                             },
                             "Symbolic expression deserialization has not been implemented yet"},
        ComponentRefusalCase{"NegativeStartingMode",
                             [](auto& c) {
                                 c.set_starting_mode(-1);
                                 c.mutable_barrier();
                             },
                             "Negative starting mode -1"},
        ComponentRefusalCase{"NegativeBarrierWidth",
                             [](auto& c) {
                                 c.set_n_mode(-2);
                                 c.mutable_barrier();
                             },
                             "Negative barrier width -2"},
        ComponentRefusalCase{"NegativeSubCircuitModes",
                             [](auto& c) { c.mutable_circuit()->set_n_mode(-3); },
                             "Negative mode count -3"},
        ComponentRefusalCase{"MatrixEntriesMissing",
                             [](auto& c) {
                                 // The matrix declares 2 x 2 but holds one entry; the count is
                                 // checked and reported with both sizes.
                                 auto* mat = c.mutable_unitary()->mutable_mat();
                                 mat->set_rows(2);
                                 mat->set_cols(2);
                                 mat->mutable_numeric()->add_data()->set_real_value(1.0);
                             },
                             "Matrix of 2 x 2 cannot hold 1 entries"}),
    [](const testing::TestParamInfo<ComponentRefusalCase>& info) {
        // The label becomes the instance name, so each label must be unique and fit a test name.
        return std::string(info.param.label);
    });

TEST(CircuitSerialization, NegativeModeCountIsRefused) {
    schema::Circuit message;
    message.set_n_mode(-1);
    expect_throw_message<std::runtime_error>([&] { read_circuit(message); },
                                             "Negative mode count -1");
}

// A missing phase reads as an anonymous free variable; the set of size 4 shows that the four
// phases got four distinct names. A beam splitter with no convention set reads as BeamSplitter_Rx.
TEST(CircuitSerialization, AbsentParametersReadAsFreshVariables) {
    const auto bs = read_circuit(one_component(
        2, [](auto& c) { c.mutable_beam_splitter()->mutable_theta()->set_real_value(1.0); }));
    const auto* rx =
        dynamic_cast<const Circuit::BeamSplitter_Rx*>(bs->components().front().component.get());
    ASSERT_NE(rx, nullptr);
    using Location = Circuit::ABeamSplitter::PhaseLocation;
    std::set<std::string> names;
    for (Location l :
         {Location::TopLeft, Location::BottomLeft, Location::TopRight, Location::BottomRight}) {
        EXPECT_TRUE(rx->phi(l)->isAnonymous());
        EXPECT_FALSE(rx->phi(l)->hasValue());
        names.insert(rx->phi(l)->name());
    }
    EXPECT_EQ(names.size(), 4u);

    // A phase shifter with no phi likewise gets an anonymous, valueless parameter.
    const auto ps = read_circuit(one_component(1, [](auto& c) { c.mutable_phase_shifter(); }));
    const auto& phi =
        dynamic_cast<const Circuit::PhaseShifter&>(*ps->components().front().component).phi();
    EXPECT_TRUE(phi->isAnonymous());
    EXPECT_FALSE(phi->hasValue());
}

// Errors from the component checks reach the caller unchanged. An empty unitary and the
// permutation {0, -1} give invalid_argument. A two-mode beam splitter placed at mode 1 of a
// two-mode circuit gives out_of_range.
TEST(CircuitSerialization, ComponentChecksPassThrough) {
    expect_throw_message<std::invalid_argument>(
        [] { read_circuit(one_component(2, [](auto& c) { c.mutable_unitary(); })); },
        "Matrix must be unitary and not null");
    expect_throw_message<std::invalid_argument>(
        [] {
            read_circuit(one_component(2, [](auto& c) {
                c.mutable_permutation()->add_permutations(0);
                c.mutable_permutation()->add_permutations(-1);
            }));
        },
        "permutationVector is not a permutation");
    EXPECT_THROW(read_circuit(one_component(2,
                                            [](auto& c) {
                                                c.set_starting_mode(1);
                                                c.mutable_beam_splitter()->mutable_theta();
                                            })),
                 std::out_of_range);
}

// Annotations and offset_x have no counterpart in the circuit, so writing back what was read gives
// the original 22 bytes.
TEST(CircuitSerialization, DropsFieldsWithoutCounterpart) {
    schema::Circuit message;
    ASSERT_TRUE(message.ParseFromString(from_hex(one_phase_shifter)));
    message.set_annotation("note");
    message.mutable_components(0)->set_offset_x(2.5);
    message.mutable_components(0)->set_annotation("a");
    const auto circuit = read_circuit(message);
    EXPECT_EQ(write_circuit(*circuit), from_hex(one_phase_shifter));
}

// Concatenated messages merge as one: the later name and mode count win and the component lists
// join. The result is the one-mode phase shifter followed by the beam splitter at port 1.
TEST(CircuitSerialization, ConcatenatedCircuitsMergeIntoOne) {
    CompositeCircuit second(3, "second");
    second.add(1, std::make_shared<Circuit::BeamSplitter_Rx>(0.2));
    const auto circuit = read_circuit(from_hex(one_phase_shifter) + write_circuit(second));
    EXPECT_EQ(circuit->name(), "second");
    EXPECT_EQ(circuit->m, 3u);
    ASSERT_EQ(circuit->componentCount(), 2u);
    EXPECT_EQ(circuit->components().front().component->m, 1u);
    EXPECT_EQ(circuit->components().back().port, 1u);
}

// Wraps a one-mode circuit holding a single phase shifter in depth further one-mode circuits, each
// holding the one before.
std::shared_ptr<CompositeCircuit> nested(int depth) {
    auto circuit = std::make_shared<CompositeCircuit>(1, "");
    circuit->add(0, std::make_shared<Circuit::PhaseShifter>(0.5));
    for (int i = 0; i < depth; ++i) {
        auto outer = std::make_shared<CompositeCircuit>(1, "");
        outer->add(0, circuit);
        circuit = outer;
    }
    return circuit;
}

// 48 wrappers read back, but 49 are refused with the generic parse error, although writing them
// succeeds.
TEST(CircuitSerialization, NestingBeyondTheParseLimitWritesButDoesNotRead) {
    EXPECT_EQ(read_circuit(write_circuit(*nested(48)))->componentCount(), 1u);
    const std::string deep = write_circuit(*nested(49));
    expect_throw_message<std::runtime_error>([&] { read_circuit(deep); },
                                             "Could not parse serialized content");
}

TEST(CircuitSerialization, RefusesBytesThatAreNoCircuit) {
    // Each malformed input is refused with the same generic parse error rather than a partial
    // circuit.
    for (const char* hex : {"0A 05 63", "22 03 5A 01", "0A 01 FF", "23", "10 80 80 80 80 80 80"})
        expect_throw_message<std::runtime_error>([&] { read_circuit(from_hex(hex)); },
                                                 "Could not parse serialized content");
}

TEST(CircuitSerialization, Files) {
    const TempPath path("circuit.bin");
    CompositeCircuit circuit(1, "c");
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(0.5));
    CircuitSerializer::toFile(circuit, *path);
    // The file holds the same 22 bytes as the stream form.
    EXPECT_EQ(std::filesystem::file_size(*path), 22u);
    const auto back = CircuitDeserializer::deserialize(*path);
    EXPECT_EQ(back->name(), "c");
    EXPECT_EQ(back->componentCount(), 1u);

    const TempPath dir("folder");
    std::filesystem::create_directory(*dir);
    // A directory is reported with the "File not found" message and its path.
    expect_throw_message<std::runtime_error>([&] { CircuitDeserializer::deserialize(*dir); },
                                             "File not found: " + (*dir).string());
    const std::string nowhere = (*dir / "no" / "such.bin").string();
    // A missing parent directory makes writing fail, with the target path in the message.
    expect_throw_message<std::runtime_error>([&] { CircuitSerializer::toFile(circuit, nowhere); },
                                             "Could not serialize circuit to file: " + nowhere);
    // /dev/full opens but fails every write, so this checks that failed writes are reported and
    // not only failed opens; it is skipped where the device is absent.
    if (std::filesystem::exists("/dev/full"))
        expect_throw_message<std::runtime_error>(
            [&] { CircuitSerializer::toFile(circuit, "/dev/full"); },
            "Could not serialize circuit to file: /dev/full");
}

}  // namespace
