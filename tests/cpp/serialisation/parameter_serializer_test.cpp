/*
 * Tests ParameterSerializer, which turns a Symb::Parameter into a schema Parameter message and
 * back. A fixed value travels as its real value alone; a named value adds the name; a free
 * variable travels as symbol and name. An anonymous variable comes back with a new generated name.
 * The ParameterReading suite reads hand-written messages to fix the precedence between name and
 * symbol, which names are kept as given, and what an empty message means. Expressions are refused
 * whatever else the message holds.
 */
#include "serialisation/parameter_serializer.h"

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "serialisation/proto/circuit.pb.h"
#include "serialisation/wire_bytes.h"
#include "test_support.h"

namespace {

namespace schema = galvorne::schema;
using Serial::ParameterSerializer;
using wire_bytes::from_hex;
using wire_bytes::to_hex;

std::string write_parameter(const Symb::Parameter& parameter) {
    // The test takes ownership of the message that serialize returns.
    const std::unique_ptr<schema::Parameter> message(ParameterSerializer::serialize(parameter));
    return message->SerializeAsString();
}

std::shared_ptr<Symb::Parameter> read_parameter(const std::string& bytes) {
    schema::Parameter message;
    // A helper that returns a value cannot use ASSERT, so a parse failure is only recorded and
    // deserialize still runs.
    EXPECT_TRUE(message.ParseFromString(bytes));
    return ParameterSerializer::deserialize(message);
}

TEST(ParameterSerializer, FixedValueTravelsAlone) {
    const std::string bytes = write_parameter(Symb::Parameter(0.5));
    EXPECT_EQ(to_hex(bytes), "09 00 00 00 00 00 00 E0 3F");
    const auto back = read_parameter(bytes);
    // ASSERT stops before value() is called on a parameter that has none.
    ASSERT_TRUE(back->hasValue());
    EXPECT_EQ(back->value(), 0.5);
    EXPECT_EQ(back->name(), "");
    // A value-only parameter has an empty name but is not anonymous, unlike the
    // default-constructed variable below.
    EXPECT_FALSE(back->isAnonymous());
}

TEST(ParameterSerializer, NamedValueKeepsItsName) {
    Symb::Parameter x("x");
    x.setValue(0.5);
    const std::string bytes = write_parameter(x);
    EXPECT_EQ(to_hex(bytes), "09 00 00 00 00 00 00 E0 3F 22 01 78");
    const auto back = read_parameter(bytes);
    EXPECT_EQ(back->name(), "x");
    EXPECT_EQ(back->value(), 0.5);
}

TEST(ParameterSerializer, VariableTravelsAsSymbolAndName) {
    const std::string bytes = write_parameter(Symb::Parameter("x"));
    // A variable has no value, so its name is written twice, as symbol and as name.
    EXPECT_EQ(to_hex(bytes), "12 01 78 22 01 78");
    const auto back = read_parameter(bytes);
    EXPECT_EQ(back->name(), "x");
    EXPECT_FALSE(back->hasValue());
    EXPECT_FALSE(back->isAnonymous());
}

TEST(ParameterSerializer, AnonymousVariableComesBackWithAFreshName) {
    const Symb::Parameter anonymous;
    schema::Parameter message;
    ASSERT_TRUE(message.ParseFromString(write_parameter(anonymous)));
    // The generated name is written into both fields.
    EXPECT_EQ(message.symbol(), anonymous.name());
    EXPECT_EQ(message.name(), anonymous.name());
    const auto back = ParameterSerializer::deserialize(message);
    EXPECT_TRUE(back->isAnonymous());
    EXPECT_FALSE(back->hasValue());
    // Reading does not reuse the generated name it finds; it makes a fresh one.
    EXPECT_NE(back->name(), anonymous.name());
}

struct ReadCase {
    const char* label;
    const char* hex;
    const char* name;  // nullptr: a fresh anonymous name
    bool has_value;
    double value;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.label;
}

class ParameterReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ParameterReading, BuildsTheParameterTheMessageNames) {
    const ReadCase& c = GetParam();
    // read_parameter also checks that the hex parses.
    const auto parameter = read_parameter(from_hex(c.hex));
    if (c.name != nullptr) {
        EXPECT_EQ(parameter->name(), c.name);
        EXPECT_FALSE(parameter->isAnonymous());
    } else {
        EXPECT_TRUE(parameter->isAnonymous());
    }
    // ASSERT keeps value() from being reached when presence differs.
    ASSERT_EQ(parameter->hasValue(), c.has_value);
    if (c.has_value) {
        EXPECT_EQ(parameter->value(), c.value);
    }
}

// NameOverSymbol shows that the name field wins when both are set. '__' and '__12a' are kept as
// plain names. ZeroValue shows that an explicit 0.0 still counts as a value, with an empty,
// non-anonymous name. Nothing gives an anonymous parameter without a value.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParameterReading,
    testing::Values(ReadCase{"NameOverSymbol", "12 01 79 22 01 78", "x", false, 0},
                    ReadCase{"SymbolAlone", "12 01 79", "y", false, 0},
                    ReadCase{"UnderscoresAlone", "22 02 5F 5F", "__", false, 0},
                    ReadCase{"DigitsThenLetter", "22 05 5F 5F 31 32 61", "__12a", false, 0},
                    ReadCase{"GeneratedNameWithValue",
                             "09 00 00 00 00 00 00 00 40 22 04 5F 5F 31 32", nullptr, true, 2.0},
                    ReadCase{"GeneratedSymbol", "12 03 5F 5F 37", nullptr, false, 0},
                    ReadCase{"Nothing", "", nullptr, false, 0},
                    ReadCase{"ZeroValue", "09 00 00 00 00 00 00 00 00", "", true, 0.0},
                    ReadCase{"ExprParametersIgnored", "12 01 79 2A 03 12 01 7A", "y", false, 0}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

TEST(ParameterSerializer, RefusesExpressionsEvenWithAName) {
    // Each of these is refused with the expression message, with or without a name beside it.
    for (const char* hex : {"1A 03 61 2B 62", "1A 03 61 2B 62 22 01 78", "1A 00"})
        test_support::expect_throw_message<std::runtime_error>(
            [&] { read_parameter(from_hex(hex)); },
            "Symbolic expression deserialization has not been implemented yet");
}

}  // namespace
