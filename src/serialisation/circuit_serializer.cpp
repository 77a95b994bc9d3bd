/*
 * Turns a composite circuit into its protobuf message: the name and mode count first, then one
 * entry per component with its starting mode and width, whose type-specific part a
 * ComponentSerializer visitor fills in. A poll runs before each component, so a long serialization
 * can be interrupted. Messages with many components are handed to a shared release worker to be
 * freed, both after writing and when serialization throws. toFile goes through the shared file
 * writer.
 */
#include "serialisation/circuit_serializer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "serialisation/component_serializer.h"
#include "serialisation/message_io.h"
#include "serialisation/proto/circuit.pb.h"

namespace Serial {

namespace {

// Hundreds of thousands of components take a second to free, without a poll.
void release_message_if_large(std::unique_ptr<galvorne::schema::Circuit>& message) {
    // Below ReleaseWorker::large components the message is simply freed when its unique_ptr goes
    // out of scope; after the move it is null.
    if (message &&
        static_cast<std::size_t>(message->components_size()) >= Calls::ReleaseWorker::large)
        Calls::ReleaseWorker::shared().release(std::move(message));
}

}  // namespace

std::unique_ptr<galvorne::schema::Circuit> CircuitSerializer::serialize(
    Circuit::CompositeCircuit const& circuit) {
    auto message = std::make_unique<galvorne::schema::Circuit>();
    message->set_name(circuit.name());
    message->set_n_mode(static_cast<std::int32_t>(circuit.m));
    // A decomposed interferometer of hundreds of modes holds hundreds of thousands of components.
    Calls::Poll poll(256);
    try {
        for (const auto& [port, component] : circuit.components()) {
            // The poll may throw; the catch below releases the partial message before the
            // exception goes on.
            poll();
            auto* entry = message->add_components();
            entry->set_starting_mode(static_cast<std::int32_t>(port));
            entry->set_n_mode(static_cast<std::int32_t>(component->m));
            ComponentSerializer visitor(*entry);
            // The visitor writes the component's own fields into the entry just added.
            component->accept(visitor);
        }
    } catch (...) {
        release_message_if_large(message);
        throw;
    }
    return message;
}

void CircuitSerializer::toStream(Circuit::CompositeCircuit const& circuit, std::ostream& stream) {
    auto message = serialize(circuit);
    // Write failures stay in the stream's state; write_file checks them when it closes the file.
    message->SerializePartialToOstream(&stream);
    release_message_if_large(message);
}

void CircuitSerializer::toFile(Circuit::CompositeCircuit const& circuit,
                               std::filesystem::path const& path) {
    detail::write_file(path, [&](std::ostream& stream) { toStream(circuit, stream); });
}

}  // namespace Serial
