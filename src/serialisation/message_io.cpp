/*
 * Holds the input and output steps that every converter shares. One helper parses a whole stream
 * into a message. Another opens an existing regular file for binary reading. A third creates or
 * truncates a file, lets a callback write it, and turns any open or write failure into a
 * std::runtime_error.
 */
#include "serialisation/message_io.h"

#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/message.h>

namespace Serial::detail {

void parse_whole(std::istream& stream, google::protobuf::Message& message) {
    // A failed parse leaves the message in an unspecified state, so the caller gets only the
    // exception.
    if (!message.ParseFromIstream(&stream))
        throw std::runtime_error("Could not parse serialized content");
}

std::ifstream open_for_reading(std::filesystem::path const& path) {
    // The status is fetched once, and both the existence test and the regular-file test read it.
    const auto status = std::filesystem::status(path);
    if (!std::filesystem::exists(status) || !std::filesystem::is_regular_file(status))
        throw std::runtime_error(fmt::format("File not found: {}", path.string()));
    // Binary mode passes the serialized bytes through unchanged.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error(fmt::format("Could not open file: {}", path.string()));
    return file;
}

void write_file(std::filesystem::path const& path,
                std::function<void(std::ostream&)> const& write) {
    // Truncates any existing file before writing.
    std::ofstream file(path, std::ios::out | std::ios::binary);
    if (file.is_open()) {
        write(file);
        // A full disk shows only once the buffer reaches the file.
        file.close();
        if (!file.fail()) return;
    }
    // Reached when the file could not be opened or when closing it left the fail bit set.
    throw std::runtime_error(fmt::format("Could not serialize circuit to file: {}", path.string()));
}

}  // namespace Serial::detail
