/*
 * Tests the BasicState variant and the AnyFSUtils helpers that parse text into one of three
 * Fock-state kinds and combine states of mixed kinds. Parsing picks the variant index from the
 * text alone. Merge, tensor product and set_slice promote both operands to the richer kind before
 * they work on the modes. Each result is checked by its index, by its printed form, and by
 * equality with a reparse of the expected text. Further tests cover hashing, the `h` format spec,
 * and how a valueless variant behaves: formatting and the operations throw, while hashing returns
 * the largest 64-bit value.
 */
#include "states/any_fs_utils.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::expect_throw_message;

// Shortens the call sites; the result is the variant, whose index tells which kind the text chose.
BasicState parse(const std::string& text) {
    return AnyFSUtils::parse(text);
}

// One row per case: the input text, the variant index it must give (0 for FockState, 1 for
// NoisyFockState, 2 for AnnotatedFockState, as the hash test below relies on) and its canonical
// printed form.
struct AnyFSUtilsParseCase {
    std::string name;
    std::string text;
    std::size_t index;
    std::string printed;
};

class AnyFSUtilsParse : public testing::TestWithParam<AnyFSUtilsParseCase> {};

// The printed form is normalised, so it can differ from the input. Whitespace is dropped, and
// "|{3}1>" prints as "|{0}{3}>". A noisy text stays at index 1 even when it prints like a plain
// state, as "|0{1}>" does.
TEST_P(AnyFSUtilsParse, ChoosesTheKind) {
    const BasicState state = parse(GetParam().text);
    EXPECT_EQ(state.index(), GetParam().index);
    EXPECT_EQ(fmt::format("{}", state), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnyFSUtilsParse,
    testing::Values(AnyFSUtilsParseCase{"Perfect", "|1,0>", 0, "|1,0>"},
                    AnyFSUtilsParseCase{"NoModes", "|>", 0, "|>"},
                    AnyFSUtilsParseCase{"Noisy", "|{0},0>", 1, "|{0},0>"},
                    AnyFSUtilsParseCase{"NoisyUntaggedFirst", "|{3}1>", 1, "|{0}{3}>"},
                    AnyFSUtilsParseCase{"NoisyWithoutPhotons", "|0{1}>", 1, "|0>"},
                    AnyFSUtilsParseCase{"Annotated", "|{a:0},0>", 2, "|{a:0},0>"},
                    AnyFSUtilsParseCase{"AnnotatedMixed", " |0, {P:H}2 > ", 2, "|0,{P:H}2>"}),
    [](const testing::TestParamInfo<AnyFSUtilsParseCase>& info) { return info.param.name; });

// Errors from the kind-specific parsers reach the caller unchanged, including the message text
// and, for a bad character, the echoed input with a caret under the offending position.
TEST(AnyFSUtils, ParseErrorsPropagate) {
    expect_throw_message<std::runtime_error>(
        [] { parse("|{0},{a:0}>"); },
        "Cannot initialise noisy FockState from simple or annotated Fock state.");
    expect_throw_message<std::runtime_error>([] { parse("|1,300>"); },
                                             "invalid photon count '300' for mode 1");
    expect_throw_message<std::invalid_argument>(
        [] { parse("|1,x>"); }, "Invalid character. Should be a digit.\n|1,x>\n  ^");
    // Only the exception type is fixed here, not the message.
    EXPECT_THROW(parse("|{a:(1, 2)}>"), std::invalid_argument);
}

// Expected results of the mixed-kind operations written as text, so each row is checked against
// an independent form of the promoted result.
struct AnyFSUtilsOperationCase {
    std::string name;
    std::string a, b;
    bool product;  // else merge
    // The variant index of the promoted result.
    std::size_t index;
    std::string expected;
};

class AnyFSUtilsOperation : public testing::TestWithParam<AnyFSUtilsOperationCase> {};

// The expected text is compared twice: once as printed text and once as a reparsed state, so a
// formatting bug and an operation bug cannot hide each other.
TEST_P(AnyFSUtilsOperation, PromotesAndKeepsTheOrder) {
    const AnyFSUtilsOperationCase& c = GetParam();
    const BasicState a = parse(c.a), b = parse(c.b);
    const BasicState result = c.product ? a * b : merge(a, b);
    EXPECT_EQ(result.index(), c.index);
    EXPECT_EQ(fmt::format("{}", result), c.expected);
    EXPECT_EQ(result, parse(c.expected));
    // The operands are left as they were.
    EXPECT_EQ(a, parse(c.a));
    EXPECT_EQ(b, parse(c.b));
}

// Merge gives the same result in either operand order. Plain photons promoted to noisy print as
// {0}, and noisy tags promoted to annotated become {_:n} (tag 2 gives {_:2}). Plain photons beside
// annotated ones stay plain, as in "|{a:0}1,0>". Equal annotations combine with a count, so {a:0}
// merged with {a:0} gives "2{a:0}". The tensor product concatenates the modes, a's modes first,
// then b's.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnyFSUtilsOperation,
    testing::Values(
        AnyFSUtilsOperationCase{"MergePerfect", "|1,0>", "|0,2>", false, 0, "|1,2>"},
        AnyFSUtilsOperationCase{"MergePerfectNoisy", "|1,0>", "|{2},{2}>", false, 1,
                                "|{0}{2},{2}>"},
        AnyFSUtilsOperationCase{"MergeNoisyPerfect", "|{2},{2}>", "|1,0>", false, 1,
                                "|{0}{2},{2}>"},
        AnyFSUtilsOperationCase{"MergeNoisy", "|{1},0>", "|{0},{4}>", false, 1, "|{0}{1},{4}>"},
        AnyFSUtilsOperationCase{"MergePerfectAnnotated", "|1,0>", "|{a:0},0>", false, 2,
                                "|{a:0}1,0>"},
        AnyFSUtilsOperationCase{"MergeAnnotatedPerfect", "|{a:0},0>", "|1,0>", false, 2,
                                "|{a:0}1,0>"},
        AnyFSUtilsOperationCase{"MergeNoisyAnnotated", "|{0}>", "|{a:0}>", false, 2,
                                "|{_:0}{a:0}>"},
        AnyFSUtilsOperationCase{"MergeAnnotatedNoisy", "|{a:0},1>", "|{2},0>", false, 2,
                                "|{_:2}{a:0},1>"},
        AnyFSUtilsOperationCase{"MergeAnnotatedOrder", "|{b:0}>", "|{a:0}>", false, 2,
                                "|{a:0}{b:0}>"},
        AnyFSUtilsOperationCase{"MergeAnnotatedSame", "|{a:0}>", "|{a:0}>", false, 2, "|2{a:0}>"},
        AnyFSUtilsOperationCase{"ProductPerfect", "|1,0>", "|0,2>", true, 0, "|1,0,0,2>"},
        AnyFSUtilsOperationCase{"ProductPerfectNoisy", "|1>", "|{3}>", true, 1, "|{0},{3}>"},
        AnyFSUtilsOperationCase{"ProductNoisyPerfect", "|{3}>", "|1>", true, 1, "|{3},{0}>"},
        AnyFSUtilsOperationCase{"ProductPerfectAnnotated", "|1>", "|{a:1}>", true, 2, "|1,{a:1}>"},
        AnyFSUtilsOperationCase{"ProductAnnotatedPerfect", "|{a:1}>", "|2>", true, 2, "|{a:1},2>"},
        AnyFSUtilsOperationCase{"ProductNoisyAnnotated", "|{1}>", "|{a:0}>", true, 2,
                                "|{_:1},{a:0}>"},
        AnyFSUtilsOperationCase{"ProductAnnotatedNoisy", "|{a:0}>", "|{1}{2}>", true, 2,
                                "|{a:0},{_:1}{_:2}>"},
        AnyFSUtilsOperationCase{"ProductAnnotated", "|{a:0},1>", "|{b:1}>", true, 2,
                                "|{a:0},1,{b:1}>"}),
    [](const testing::TestParamInfo<AnyFSUtilsOperationCase>& info) { return info.param.name; });

// The typed operations give the richer kind statically, whatever the operands' order.
static_assert(
    std::is_same_v<decltype(AnyFSUtils::merge(FockState(), NoisyFockState())), NoisyFockState>);
// The richer kind is still returned when it comes first, as here with annotated before noisy.
static_assert(
    std::is_same_v<decltype(AnyFSUtils::tensor_product(AnnotatedFockState(), NoisyFockState())),
                   AnnotatedFockState>);
// Two plain states give a plain state, even for an empty slice.
static_assert(
    std::is_same_v<decltype(AnyFSUtils::set_slice(FockState(), FockState(), 0, 0)), FockState>);

// start and end are mode bounds passed straight to set_slice; index is the kind of the result.
struct SetSliceCase {
    std::string name;
    std::string self, other;
    int start, end;
    std::size_t index;
    std::string expected;
};

class AnyFSUtilsSetSlice : public testing::TestWithParam<SetSliceCase> {};

TEST_P(AnyFSUtilsSetSlice, PromotesThenReplacesTheModes) {
    const SetSliceCase& c = GetParam();
    // std::visit over two variants calls the typed overload for whichever pair of kinds was
    // parsed. The typed result is wrapped back into BasicState so one comparison serves every
    // pair.
    const BasicState result = std::visit(
        [&](const auto& self, const auto& other) {
            return BasicState(AnyFSUtils::set_slice(self, other, c.start, c.end));
        },
        parse(c.self), parse(c.other));
    EXPECT_EQ(result.index(), c.index);
    EXPECT_EQ(result, parse(c.expected)) << fmt::format("{}", result);
}

// In "NoisyIntoPerfect", "|1,0,2>" is promoted to noisy ({0}, nothing, {0}{0}), and then mode 1
// becomes {4}. In "NoisyIntoAnnotated", the other state "|{2},1>" is promoted to annotated, so its
// plain photon becomes {_:0} and its tag 2 becomes {_:2}. Both of them then replace modes 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnyFSUtilsSetSlice,
    testing::Values(
        SetSliceCase{"Perfect", "|1,0,2>", "|3>", 1, 2, 0, "|1,3,2>"},
        SetSliceCase{"NoisyIntoPerfect", "|1,0,2>", "|{4}>", 1, 2, 1, "|{0},{4},{0}{0}>"},
        SetSliceCase{"PerfectIntoNoisy", "|{1},0>", "|2>", 1, 2, 1, "|{1},{0}{0}>"},
        SetSliceCase{"AnnotatedIntoNoisy", "|{1},0>", "|{a:0}>", 1, 2, 2, "|{_:1},{a:0}>"},
        SetSliceCase{"NoisyIntoAnnotated", "|{a:0},0>", "|{2},1>", 0, 2, 2, "|{_:2},{_:0}>"}),
    [](const testing::TestParamInfo<SetSliceCase>& info) { return info.param.name; });

TEST(AnyFSUtils, OperationErrorsPropagate) {
    // Each pair differs in mode count, across all three kind pairings, and every one gives the
    // same message.
    for (const auto& [a, b] : {std::pair{"|1,0>", "|{0},0,0>"}, std::pair{"|{a:0},0>", "|1,0,0>"},
                               std::pair{"|{0},0>", "|{a:0},0,0>"}}) {
        expect_throw_message<std::runtime_error>([&] { merge(parse(a), parse(b)); },
                                                 "Cannot merge fock states of different length");
    }
    const BasicState crowded = parse("|200{0}>");
    BasicState big = crowded;
    // The loop runs 39 times, so big holds 40 copies of crowded, and each copy adds 200 photons
    // (8000 in all). One more product would give 8200, and it throws.
    for (int i = 0; i < 39; ++i) big = big * crowded;
    EXPECT_EQ(std::get<NoisyFockState>(big).n(), 8000);
    EXPECT_THROW(big * crowded, std::runtime_error);
}

TEST(AnyFSUtils, MergePolicyIsTheMerge) {
    const BasicState a = parse("|1,0>"), b = parse("|{a:1},2>");
    // The generic merge policy, applied to BasicState, dispatches to the same merge; the mixed
    // kinds here force a promotion.
    EXPECT_EQ(MathUtils::detail::Merge::apply<BasicState>(a, b), merge(a, b));
}

// A variant hashes as its kind's own hash plus its index. The same photons held as two different
// kinds therefore give different hashes.
TEST(BasicState, HashIsTheKindHashPlusTheIndex) {
    const BasicState perfect = parse("|1,0,2>"), noisy = parse("|{0},0,{0}{1}>"),
                     annotated = parse("|{a:0},0,2>");
    const std::hash<BasicState> hash;
    EXPECT_EQ(hash(perfect), std::get<FockState>(perfect).hash());
    EXPECT_EQ(hash(noisy), std::get<NoisyFockState>(noisy).hash() + 1);
    // Pins the noisy hash to a fixed value, so any change to the hashing shows here.
    EXPECT_EQ(hash(noisy), 0x6b9ea42d22021903ULL + 1);
    EXPECT_EQ(hash(annotated), std::get<AnnotatedFockState>(annotated).hash() + 2);

    // The same photons as different kinds are different keys.
    const std::unordered_set<BasicState> keys{
        perfect, parse("|1,0,2>"), BasicState(AnnotatedFockState(std::get<FockState>(perfect))),
        BasicState(NoisyFockState(std::get<FockState>(perfect)))};
    // Four states are inserted but only three are kept, because the two plain copies are equal.
    EXPECT_EQ(keys.size(), 3u);
}

struct FormatCase {
    std::string name;
    std::string text;
    std::string shown, hidden;
};

class BasicStateFormat : public testing::TestWithParam<FormatCase> {};

// "{:h}" hides noise tags and annotations and prints only the per-mode counts; streaming matches
// the default format. Any other spec throws. The message quotes the spec from the third character
// on, so "{:x}" gives "invalid format for FockState x}".
TEST_P(BasicStateFormat, ShowsOrHidesTheExtras) {
    const BasicState state = parse(GetParam().text);
    EXPECT_EQ(fmt::format("{}", state), GetParam().shown);
    EXPECT_EQ(fmt::format("{:h}", state), GetParam().hidden);
    std::ostringstream os;
    os << state;
    EXPECT_EQ(os.str(), GetParam().shown);
    for (const char* spec : {"{:hh}", "{:x}", "{:h }"})
        expect_throw_message<fmt::format_error>(
            [&] { (void)fmt::format(fmt::runtime(spec), state); },
            std::string("invalid format for FockState ") + (spec + 2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BasicStateFormat,
    testing::Values(FormatCase{"Perfect", "|1,0,2>", "|1,0,2>", "|1,0,2>"},
                    FormatCase{"Noisy", "|{0},0,{0}{1}>", "|{0},0,{0}{1}>", "|1,0,2>"},
                    FormatCase{"Annotated", "|{P:H},0,{a:0}{a:1}>", "|{P:H},0,{a:0}{a:1}>",
                               "|1,0,2>"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(BasicState, ValuelessStateThrowsEverywhere) {
    BasicState state = parse("|1>");
    // The constructor throws inside emplace after the old value has been destroyed, which leaves
    // the std::variant valueless.
    EXPECT_THROW(state.emplace<AnnotatedFockState>(std::string("|1,0>")), std::runtime_error);
    ASSERT_TRUE(state.valueless_by_exception());
    // Hashing does not throw on a valueless state; it gives the largest 64-bit value.
    EXPECT_EQ(std::hash<BasicState>()(state), std::numeric_limits<std::uint64_t>::max());
    const BasicState other = parse("|1>");
    expect_throw_message<std::bad_variant_access>([&] { (void)fmt::format("{}", state); },
                                                  "std::visit: variant is valueless");
    EXPECT_THROW(merge(state, other), std::bad_variant_access);
    EXPECT_THROW(other * state, std::bad_variant_access);
    // Assigning a valid state makes the variant usable again.
    state = other;
    EXPECT_EQ(state, other);
}

}  // namespace
