/*
 * Tests MatrixSerialization, which writes a complex Matrix as a schema Matrix message and reads it
 * back from a message, a stream or a file. The message holds the row and column counts and a
 * numeric list of entries in row order. Round trips are judged with same_bits, so signed zeros,
 * NaN and infinities must come back unchanged. The InconsistentSize suite gives counts that
 * disagree with the entries and requires a quick runtime_error. Other tests cover symbolic
 * matrices, allocation failure, unparsable bytes, and the error messages for files that are
 * missing, unreadable or unwritable.
 */
#include "serialisation/matrix_serialization.h"

#include <chrono>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "serialisation/proto/circuit.pb.h"
#include "serialisation/same_bits.h"
#include "serialisation/temp_path.h"
#include "serialisation/wire_bytes.h"
#include "test_support.h"

namespace {

namespace schema = galvorne::schema;
using Serial::MatrixSerialization;
using test_support::expect_throw_message;
using wire_bytes::from_hex;
using wire_bytes::to_hex;

// These helpers pair toStream with the stream overload of deserialize, so a test can compare raw
// bytes or make a round trip.
std::string write_matrix(const Matrix& m) {
    std::ostringstream out;
    MatrixSerialization::toStream(m, out);
    return out.str();
}

Matrix read_matrix(const std::string& bytes) {
    std::istringstream in(bytes);
    return MatrixSerialization::deserialize(in);
}

using serialisation_test::same_bits;

TEST(MatrixSerialization, WritesEntriesRowByRow) {
    Matrix m(2, 2);
    // The comma initializer fills rows first, so (0,0)=1, (0,1)=2, (1,0)=3 and (1,1)=4i.
    m << 1.0, 2.0, 3.0, std::complex<double>(0, 4);
    const std::string c1 = "0A 09 09 00 00 00 00 00 00 F0 3F";
    const std::string c2 = "0A 09 09 00 00 00 00 00 00 00 40";
    const std::string c3 = "0A 09 09 00 00 00 00 00 00 08 40";
    // A part equal to zero is left out of its element, so each of these four elements carries a
    // single double: the real part for the first three, the imaginary part for the last.
    const std::string c4i = "0A 09 11 00 00 00 00 00 00 10 40";
    EXPECT_EQ(to_hex(write_matrix(m)), "08 02 10 02 1A 2C " + c1 + " " + c2 + " " + c3 + " " + c4i);
    EXPECT_TRUE(same_bits(read_matrix(write_matrix(m)), m));
}

TEST(MatrixSerialization, ReadsBackBitForBit) {
    Matrix m(2, 3);
    // These entries defeat value comparison: NaN never equals itself and -0.0 equals 0.0, so only
    // a bitwise compare shows that the round trip kept them.
    m << std::complex<double>(-0.0, 1e-300), std::numeric_limits<double>::quiet_NaN(),
        std::complex<double>(0, -0.0), std::numeric_limits<double>::infinity(), 0.1, -2.5;
    EXPECT_TRUE(same_bits(read_matrix(write_matrix(m)), m));
    // A 3 by 1 column catches rows and columns swapped on the way back.
    const Matrix column = Matrix::Constant(3, 1, {0.5, -0.25});
    EXPECT_TRUE(same_bits(read_matrix(write_matrix(column)), column));
}

TEST(MatrixSerialization, EmptyMatrixIsAnEmptyNumericMember) {
    // An empty matrix leaves out its zero counts but still writes the numeric member, which is
    // empty.
    EXPECT_EQ(to_hex(write_matrix(Matrix(0, 0))), "1A 00");
    EXPECT_EQ(read_matrix(from_hex("1A 00")).size(), 0);
    // Zero bytes are a valid empty message and read as a 0 by 0 matrix.
    const Matrix nothing = read_matrix("");
    EXPECT_EQ(nothing.rows(), 0);
    EXPECT_EQ(nothing.cols(), 0);
    // Rows without columns hold no entry either.
    EXPECT_EQ(read_matrix(from_hex("08 03 1A 00")).rows(), 3);
}

TEST(MatrixSerialization, RefusesSymbolicMatrices) {
    // mutable_symbolic alone selects the symbolic form, even though it holds nothing, and that is
    // enough to be refused.
    schema::Matrix message;
    message.mutable_symbolic();
    expect_throw_message<std::runtime_error>(
        [&] { MatrixSerialization::deserialize(message); },
        "Deserialization of symbolic matrices is not yet supported");
}

// One malformed size: the two counts, how many entries to add, and whether the numeric member
// exists at all.
struct SizeCase {
    const char* label;
    int rows;
    int cols;
    int entries;
    bool numeric;
};

// gtest calls this to print a parameter, so failure output shows the label instead of the struct's
// raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.label;
}

class InconsistentSize : public testing::TestWithParam<SizeCase> {};

// Each of these, unchecked, writes past the matrix or reads past the entries.
TEST_P(InconsistentSize, IsRefusedBeforeAnyEntryIsStored) {
    const SizeCase& c = GetParam();
    schema::Matrix message;
    message.set_rows(c.rows);
    message.set_cols(c.cols);
    if (c.numeric) {
        auto* numeric = message.mutable_numeric();
        // The values 0, 1, 2 and so on only fill the list; its length is what each case gets
        // wrong.
        for (int k = 0; k < c.entries; ++k) numeric->add_data()->set_real_value(k);
    }
    // The one-second bound catches a reader that allocates or loops over rows times cols before
    // checking. For HugeWithoutEntries that is 2^20 times 2^20, or 2^40 entries.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(MatrixSerialization::deserialize(message), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// For example, 1 by 1 needs 1 entry but gets 4, and 2 by 2 needs 4 but gets 3. BothNegative gives
// 4 entries, matching (-2)(-2), so it is refused only if the signs are checked on their own.
INSTANTIATE_TEST_SUITE_P(Sizes, InconsistentSize,
                         testing::Values(SizeCase{"TooManyEntries", 1, 1, 4, true},
                                         SizeCase{"TooFewEntries", 2, 2, 3, true},
                                         SizeCase{"NoDataMember", 2, 2, 0, false},
                                         SizeCase{"NegativeRows", -1, 2, 0, true},
                                         SizeCase{"NegativeColumns", 1, -3, 0, true},
                                         SizeCase{"BothNegative", -2, -2, 4, true},
                                         SizeCase{"HugeWithoutEntries", 1 << 20, 1 << 20, 1, true}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.label);
                         });

// At INT_MAX by INT_MAX, bad_alloc is required even with no entries and even in symbolic form, so
// at this size the allocation fails before either of those refusals is reached.
TEST(MatrixSerialization, SizeBeyondAnyAllocationIsBadAlloc) {
    schema::Matrix message;
    message.set_rows(std::numeric_limits<int>::max());
    message.set_cols(std::numeric_limits<int>::max());
    EXPECT_THROW(MatrixSerialization::deserialize(message), std::bad_alloc);
    message.mutable_symbolic();
    EXPECT_THROW(MatrixSerialization::deserialize(message), std::bad_alloc);
}

TEST(MatrixSerialization, RefusesBytesThatAreNoMatrix) {
    // None of these parse as a Matrix, so the stream overload must give the parse error rather
    // than a size error.
    for (const char* hex : {"08", "1A 05 0A", "0B", "FF FF FF FF FF FF FF FF FF FF 01"})
        expect_throw_message<std::runtime_error>([&] { read_matrix(from_hex(hex)); },
                                                 "Could not parse serialized content");
}

TEST(MatrixSerialization, FileRoundTrip) {
    const TempPath path("matrix.bin");
    Matrix m(1, 2);
    m << std::complex<double>(0.5, -1), 7;
    // toFile and the path overload of deserialize make the round trip through a real temporary
    // file.
    MatrixSerialization::toFile(m, *path);
    EXPECT_TRUE(same_bits(MatrixSerialization::deserialize(*path), m));
    // An existing file is truncated.
    MatrixSerialization::toFile(Matrix(0, 0), *path);
    // Two bytes is the whole empty-matrix encoding checked above, so none of the earlier, longer
    // content is left.
    EXPECT_EQ(std::filesystem::file_size(*path), 2u);
}

TEST(MatrixSerialization, FileRefusals) {
    const TempPath dir("folder");
    std::filesystem::create_directory(*dir);
    // A file missing from an existing folder, and then the folder itself, which is also reported
    // as not found.
    const std::string missing = (*dir / "missing.bin").string();
    expect_throw_message<std::runtime_error>(
        [&] { MatrixSerialization::deserialize(std::filesystem::path(missing)); },
        "File not found: " + missing);
    expect_throw_message<std::runtime_error>([&] { MatrixSerialization::deserialize(*dir); },
                                             "File not found: " + (*dir).string());
    // Writing into a folder that does not exist must fail with the path in the message.
    const std::string nowhere = (*dir / "no" / "such.bin").string();
    expect_throw_message<std::runtime_error>(
        [&] { MatrixSerialization::toFile(Matrix(1, 1), nowhere); },
        "Could not serialize circuit to file: " + nowhere);
}

// Permissions do not bind root, but a write-only sysctl refuses to be read by root too.
TEST(MatrixSerialization, FileThatCannotBeOpened) {
    const TempPath locked("locked.bin");
    std::vector<std::filesystem::path> unreadable;
    // Root ignores permission bits, so a locked file is only a usable case when running as another
    // user.
    if (::geteuid() != 0) {
        MatrixSerialization::toFile(Matrix(0, 0), *locked);
        std::filesystem::permissions(*locked, std::filesystem::perms::none);
        unreadable.push_back(*locked);
    }
    const std::filesystem::path write_only("/proc/sys/vm/drop_caches");
    // drop_caches is used only if it exists as a regular file and access reports that this process
    // cannot read it.
    if (std::filesystem::is_regular_file(write_only) && ::access(write_only.c_str(), R_OK) != 0)
        unreadable.push_back(write_only);
    // Neither route may be open, for example root on a system without that file; then there is
    // nothing to check.
    if (unreadable.empty()) GTEST_SKIP() << "no regular file that this user cannot read";
    for (const auto& path : unreadable)
        expect_throw_message<std::runtime_error>([&] { MatrixSerialization::deserialize(path); },
                                                 "Could not open file: " + path.string());
}

TEST(MatrixSerialization, FileWriterReportsBytesThatNeverReachTheFile) {
    // /dev/full lets the open succeed but fails every write, so this error shows only if the
    // writer checks the stream after writing the 16 entries.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    expect_throw_message<std::runtime_error>(
        [&] { MatrixSerialization::toFile(Matrix::Identity(4, 4), "/dev/full"); },
        "Could not serialize circuit to file: /dev/full");
}

}  // namespace
