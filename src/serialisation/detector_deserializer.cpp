/*
 * Builds detectors from their protobuf messages. The IDetector wrapper's oneof picks between the
 * layered-beam-splitter message and the plain detector message, each with its own overload that
 * passes the message fields straight to the constructor. The stream and file overloads parse a
 * whole IDetector message before dispatching.
 */
#include "serialisation/detector_deserializer.h"

#include <stdexcept>

#include "serialisation/message_io.h"
#include "serialisation/proto/circuit.pb.h"

namespace Serial {

std::shared_ptr<Detector::PPNRDetector> DetectorDeserializer::deserialize(
    galvorne::schema::Detector const& message) {
    // No field is checked here; validation is left to the detector's constructor.
    return std::make_shared<Detector::PPNRDetector>(message.n_wires(), message.max_detections(),
                                                    message.wire_efficiency(), message.name());
}

std::shared_ptr<Detector::BSLayeredDetector> DetectorDeserializer::deserialize(
    galvorne::schema::BSLayeredPPNR const& message) {
    return std::make_shared<Detector::BSLayeredDetector>(message.bs_layers(),
                                                         message.reflectivity(), message.name());
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(
    galvorne::schema::IDetector const& message) {
    // The ppnr member holds a BSLayeredPPNR message, so it builds a BSLayeredDetector, while the
    // detector member builds a PPNRDetector.
    switch (message.type_case()) {
        case galvorne::schema::IDetector::kPpnr:
            return deserialize(message.ppnr());
        case galvorne::schema::IDetector::kDetector:
            return deserialize(message.detector());
        default:
            // An unset oneof also throws here.
            throw std::runtime_error("Component type not supported by serialization");
    }
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(std::istream& stream) {
    galvorne::schema::IDetector message;
    detail::parse_whole(stream, message);
    return deserialize(message);
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(
    std::filesystem::path const& path) {
    std::ifstream file = detail::open_for_reading(path);
    return deserialize(file);
}

}  // namespace Serial
