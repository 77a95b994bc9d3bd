/*
 * Rebuilds a composite circuit from its protobuf message: the message's mode count and name create
 * the CompositeCircuit, then each component entry is turned into a circuit object chosen by its
 * type and added at its starting mode, in message order. A nested circuit entry recurses back into
 * deserialize, so components may themselves be composites. The stream and file overloads parse the
 * whole input into a message and then take the message path. Every refusal is a
 * std::runtime_error, except the matrix size limit, which throws std::bad_alloc.
 */
#include "serialisation/circuit_deserializer.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "circuits/barrier.h"
#include "circuits/beam_splitter.h"
#include "circuits/permutation.h"
#include "circuits/phase_shifter.h"
#include "circuits/unitary.h"
#include "serialisation/matrix_serialization.h"
#include "serialisation/message_io.h"
#include "serialisation/parameter_serializer.h"
#include "serialisation/proto/circuit.pb.h"

namespace Serial {

namespace {

namespace schema = galvorne::schema;

// Mode counts and positions are unsigned in the circuit model: a negative one would wrap.
unsigned non_negative(std::int32_t value, const char* what) {
    // For example, a mode count of -2 gives "Negative mode count -2".
    if (value < 0) throw std::runtime_error(fmt::format("Negative {} {}", what, value));
    return static_cast<unsigned>(value);
}

std::shared_ptr<Circuit::ACircuit> deserializeBeamSplitter(schema::BeamSplitter const& message) {
    // Only theta is checked for presence; the four phases are read as the message holds them.
    if (!message.has_theta()) throw std::runtime_error("BS needs theta parameter");
    // Every parameter is read before the convention is looked at.
    auto theta = ParameterSerializer::deserialize(message.theta());
    auto phi_tl = ParameterSerializer::deserialize(message.phi_tl());
    auto phi_bl = ParameterSerializer::deserialize(message.phi_bl());
    auto phi_tr = ParameterSerializer::deserialize(message.phi_tr());
    auto phi_br = ParameterSerializer::deserialize(message.phi_br());
    // Each convention builds its own class from the same five parameters in the same order.
    switch (message.convention()) {
        case schema::BeamSplitter::Rx:
            return std::make_shared<Circuit::BeamSplitter_Rx>(theta, phi_tl, phi_bl, phi_tr,
                                                              phi_br);
        case schema::BeamSplitter::Ry:
            return std::make_shared<Circuit::BeamSplitter_Ry>(theta, phi_tl, phi_bl, phi_tr,
                                                              phi_br);
        case schema::BeamSplitter::H:
            return std::make_shared<Circuit::BeamSplitter_H>(theta, phi_tl, phi_bl, phi_tr, phi_br);
        // Any convention value other than the three listed is refused.
        default:
            throw std::runtime_error("Unknown beam splitter convention");
    }
}

// Dispatches on which member of the component's oneof is set; the caller applies the entry's
// starting mode.
std::shared_ptr<Circuit::ACircuit> deserializeComponent(schema::Component const& message) {
    switch (message.type_case()) {
        case schema::Component::kCircuit:
            // A nested circuit goes through the full circuit path, including its own mode-count
            // check.
            return CircuitDeserializer::deserialize(message.circuit());
        case schema::Component::kPhaseShifter:
            return std::make_shared<Circuit::PhaseShifter>(
                ParameterSerializer::deserialize(message.phase_shifter().phi()));
        case schema::Component::kBeamSplitter:
            return deserializeBeamSplitter(message.beam_splitter());
        // The target list is copied in message order into the vector the Permutation takes.
        case schema::Component::kPermutation: {
            const auto& targets = message.permutation().permutations();
            return std::make_shared<Circuit::Permutation>(
                std::vector<int>(targets.begin(), targets.end()));
        }
        case schema::Component::kUnitary: {
            const auto& unitary = message.unitary();
            // Matrix deserialization refuses negative sizes, symbolic matrices and an entry count
            // other than rows times columns.
            return std::make_shared<Circuit::Unitary>(
                MatrixSerialization::deserialize(unitary.mat()), unitary.name(),
                unitary.use_polarization());
        }
        case schema::Component::kBarrier:
            // The barrier width comes from the entry's n_mode, not from the barrier submessage.
            return std::make_shared<Circuit::Barrier>(
                non_negative(message.n_mode(), "barrier width"), message.barrier().visible());
        // An unset oneof lands here as well as any unhandled type.
        default:
            throw std::runtime_error("Component type not supported by serialization");
    }
}

}  // namespace

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    schema::Circuit const& message) {
    // A negative mode count throws before any component is read.
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(
        non_negative(message.n_mode(), "mode count"), message.name());
    for (const auto& entry : message.components()) {
        // The component is built before its starting mode is checked, so a negative starting mode
        // throws only after that work.
        auto component = deserializeComponent(entry);
        circuit->add(non_negative(entry.starting_mode(), "starting mode"), std::move(component));
    }
    return circuit;
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(std::istream& stream) {
    schema::Circuit message;
    detail::parse_whole(stream, message);
    return deserialize(message);
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    std::filesystem::path const& path) {
    std::ifstream file = detail::open_for_reading(path);
    return deserialize(file);
}

}  // namespace Serial
