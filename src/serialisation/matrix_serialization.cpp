/*
 * Converts a complex matrix to and from its protobuf message: the row count, the column count, and
 * the numeric entries as real and imaginary pairs. The entries are written in matrix.data()
 * storage order and read back in that same order, so a round trip keeps the layout.
 * Deserialization validates sizes before allocating and refuses symbolic matrices; the stream and
 * file overloads parse the whole input first.
 */
#include "serialisation/matrix_serialization.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "serialisation/message_io.h"
#include "serialisation/proto/circuit.pb.h"

namespace Serial {

std::unique_ptr<galvorne::schema::Matrix> MatrixSerialization::serialize(Matrix const& matrix) {
    auto message = std::make_unique<galvorne::schema::Matrix>();
    message->set_rows(static_cast<std::int32_t>(matrix.rows()));
    message->set_cols(static_cast<std::int32_t>(matrix.cols()));
    // The numeric submessage is allocated here, and set_allocated_numeric below hands its
    // ownership to the message.
    auto* numeric = new galvorne::schema::MatrixDouble();
    // Reserving once avoids regrowing the repeated field for each entry.
    numeric->mutable_data()->Reserve(static_cast<int>(matrix.size()));
    for (Eigen::Index k = 0; k < matrix.size(); ++k) {
        auto* entry = numeric->add_data();
        entry->set_real_value(matrix.data()[k].real());
        entry->set_imaginary_value(matrix.data()[k].imag());
    }
    message->set_allocated_numeric(numeric);
    return message;
}

void MatrixSerialization::toStream(Matrix const& matrix, std::ostream& stream) {
    serialize(matrix)->SerializePartialToOstream(&stream);
}

void MatrixSerialization::toFile(Matrix const& matrix, std::filesystem::path const& path) {
    detail::write_file(path, [&](std::ostream& stream) { toStream(matrix, stream); });
}

Matrix MatrixSerialization::deserialize(galvorne::schema::Matrix const& message) {
    // Widening to 64 bits keeps rows * cols exact, because the product of two 32-bit values never
    // exceeds 2^62.
    const std::int64_t rows = message.rows();
    const std::int64_t cols = message.cols();
    if (rows < 0 || cols < 0)
        throw std::runtime_error(fmt::format("Invalid matrix size {} x {}", rows, cols));
    // The size is checked against the entries before anything is allocated, so that a few bytes
    // claiming a huge matrix cost nothing; a size beyond any allocation still fails as one.
    const std::int64_t count = rows * cols;
    // With a 64-bit ptrdiff_t the limit is 2^63 / 16 = 2^59 entries; a 2^30 x 2^30 claim needs
    // 2^60 entries and so throws std::bad_alloc.
    if (static_cast<std::uint64_t>(count) >
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
            sizeof(std::complex<double>))
        throw std::bad_alloc();
    if (message.has_symbolic())
        throw std::runtime_error("Deserialization of symbolic matrices is not yet supported");
    const auto& data = message.numeric().data();
    // For example, a 2 x 3 matrix needs exactly 6 entries; 5 or 7 are refused.
    if (data.size() != count)
        throw std::runtime_error(
            fmt::format("Matrix of {} x {} cannot hold {} entries", rows, cols, data.size()));
    // Allocation happens only after every check has passed.
    Matrix matrix(rows, cols);
    for (int k = 0; k < data.size(); ++k)
        matrix.data()[k] = {data[k].real_value(), data[k].imaginary_value()};
    return matrix;
}

Matrix MatrixSerialization::deserialize(std::istream& stream) {
    galvorne::schema::Matrix message;
    detail::parse_whole(stream, message);
    return deserialize(message);
}

Matrix MatrixSerialization::deserialize(std::filesystem::path const& path) {
    std::ifstream file = detail::open_for_reading(path);
    return deserialize(file);
}

}  // namespace Serial
