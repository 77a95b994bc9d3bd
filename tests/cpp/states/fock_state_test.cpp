/*
 * Exercises FockState, a photon-count state over at most 256 modes whose code holds the mode index
 * of each photon, with modes in ascending order. States are built from counts through fs, from a
 * mode count and a photon count, from text and from ParsedBasicState, and the results are compared
 * with each other. Error cases form a table checked by exact message, so the order in which
 * length, each count and then the total are validated is pinned. Enumeration through increment is
 * checked against all_counts. Ordering, hashing, formatting and inline, owned and borrowed code
 * storage are tested at 8 photons or fewer and again at 9 or more, where storage switches.
 */
#include "states/fock_state.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "state_builders.h"
#include "test_support.h"

#include "states/parsed_basic_state.h"

namespace {

using Counts = std::vector<int>;

using test_support::fs;

// Copies the code's byte range into a vector so gtest can compare and print it; for example fs({1,
// 0, 2}) gives {0, 2, 2}, one mode index per photon.
std::vector<unsigned char> code_of(FockState const& s) {
    return {s.code().begin(), s.code().end()};
}

using test_support::all_counts;
using test_support::expect_throw_message;

// One row of the error table; name becomes the gtest suffix, so it must be a unique identifier,
// and build must throw std::runtime_error with message.
struct FockStateConstructorErrorCase {
    const char* name;
    std::function<void()> build;
    const char* message;
};

class FockStateConstructorError : public testing::TestWithParam<FockStateConstructorErrorCase> {};

// Runs the row's builder through test_support and checks both the exception type and its text
// against the row.
TEST_P(FockStateConstructorError, ThrowsRuntimeErrorWithMessage) {
    expect_throw_message<std::runtime_error>(GetParam().build, GetParam().message);
}

// Both caps allow 0 to 256, and PairModes shows the mode limit is tested before the photon limit,
// so a row with two bad values always reports the mode count.
INSTANTIATE_TEST_SUITE_P(
    Cases, FockStateConstructorError,
    testing::Values(FockStateConstructorErrorCase{"Modes257", [] { FockState(257); },
                                                  "Fock state size is capped from 0 to 256 modes"},
                    FockStateConstructorErrorCase{"NegativeModes", [] { FockState(-1); },
                                                  "Fock state size is capped from 0 to 256 modes"},
                    FockStateConstructorErrorCase{"PairModes", [] { FockState(300, 1); },
                                                  "Fock state size is capped from 0 to 256 modes"},
                    FockStateConstructorErrorCase{"Photons257", [] { FockState(3, 257); },
                                                  "Fock state number of photons is capped to 256"},
                    FockStateConstructorErrorCase{"NegativePhotons", [] { FockState(3, -1); },
                                                  "Fock state number of photons is capped to 256"},
                    FockStateConstructorErrorCase{
                        "PhotonsWithoutModes", [] { FockState(0, 2); },
                        "cannot place 2 photons in a Fock state of 0 modes"},
                    FockStateConstructorErrorCase{"CountTooLarge",
                                                  [] {
                                                      // Mode 1 holds 300, above the per-mode limit of 256,
                                                      // and the message quotes the value and its mode
                                                      // index.
                                                      fs({1, 300});
                                                  },
                                                  "invalid photon count '300' for mode 1"},
                    FockStateConstructorErrorCase{"NegativeCount", [] { fs({-1}); },
                                                  "invalid photon count '-1' for mode 0"},
                    // Counts are checked in index order before their sum.
                    FockStateConstructorErrorCase{"FirstBadCountWins",
                                                  [] {
                                                      // Modes 0 and 1 hold valid counts (200 and 100), so
                                                      // the -3 in mode 2 is reported and the 999 after it
                                                      // is never examined.
                                                      fs({200, 100, -3, 999});
                                                  },
                                                  "invalid photon count '-3' for mode 2"},
                    FockStateConstructorErrorCase{"SumTooLarge",
                                                  [] {
                                                      // Each count is within 256 on its own, but 200 + 100
                                                      // = 300 is over the total cap, so only the sum check
                                                      // fires.
                                                      fs({200, 100});
                                                  },
                                                  "Fock state number of photons is capped to 256"},
                    FockStateConstructorErrorCase{"VectorTooLong", [] { fs(Counts(257, 0)); },
                                                  "Fock state size is capped from 0 to 256 modes"},
                    FockStateConstructorErrorCase{"LengthBeforeCounts", [] { fs(Counts(257, -1)); },
                                                  "Fock state size is capped from 0 to 256 modes"},
                    FockStateConstructorErrorCase{"TextCountTooLarge",
                                                  [] { FockState(std::string("|1,300>")); },
                                                  "invalid photon count '300' for mode 1"},
                    FockStateConstructorErrorCase{"TextTooManyPhotons",
                                                  [] { FockState(std::string("|200,100>")); },
                                                  "Fock state number of photons is capped to 256"},
                    FockStateConstructorErrorCase{
                        "TextWithTags", [] { FockState(std::string("|{0}>")); },
                        "Cannot initialise simple FockState from noisy or annotated Fock state."},
                    FockStateConstructorErrorCase{
                        "TextWithEmptyTaggedMode", [] { FockState(std::string("|1,0{1}>")); },
                        "Cannot initialise simple FockState from noisy or annotated Fock state."},
                    FockStateConstructorErrorCase{
                        "TextWithAnnotations", [] { FockState(std::string("|{a:1},0>")); },
                        "Cannot initialise simple FockState from noisy or annotated Fock state."},
                    // Counts are checked before the tags.
                    FockStateConstructorErrorCase{"ParsedCountsFirst",
                                                  [] { FockState(ParsedBasicState("|{0},300>")); },
                                                  "invalid photon count '300' for mode 1"}),
    [](const testing::TestParamInfo<FockStateConstructorErrorCase>& info) {
        // Each row's name becomes the instance suffix, such as
        // Cases/FockStateConstructorError.Modes257.
        return info.param.name;
    });

// Both caps are inclusive: 256 empty modes, 256 photons all put in mode 0 by the (m, n)
// constructor, and 256 modes holding one photon each.
TEST(FockState, LimitsAreInclusive) {
    EXPECT_EQ(FockState(256).m(), 256);
    const FockState full(256, 256);
    EXPECT_EQ(full.n(), 256);
    EXPECT_EQ(full[0], 256);
    EXPECT_EQ(fs(Counts(256, 1)).n(), 256);
    // FockState(0, 0), with no modes and no photons, equals the default state.
    EXPECT_EQ(FockState(0, 0), FockState());
}

// A state with zero modes prints as "|>" however it is built, while FockState(m) is the vacuum of
// m modes and prints one 0 per mode.
TEST(FockState, EmptyStatesAreEqual) {
    const FockState empty = fs({});
    EXPECT_EQ(empty.m(), 0);
    EXPECT_EQ(empty.n(), 0);
    EXPECT_EQ(empty.to_str(), "|>");
    EXPECT_EQ(empty, FockState());
    EXPECT_EQ(empty, FockState(0));
    EXPECT_EQ(FockState(3).to_str(), "|0,0,0>");
}

TEST(FockState, AccessorsReadTheCode) {
    const FockState s = fs({1, 0, 2});
    EXPECT_EQ(s.to_str(), "|1,0,2>");
    EXPECT_EQ(code_of(s), (std::vector<unsigned char>{0, 2, 2}));
    EXPECT_EQ(s.m(), 3);
    EXPECT_EQ(s.n(), 3);
    // photon2mode reads the code entry directly: photon 1 is stored at code[1] = 2.
    EXPECT_EQ(s.photon2mode(1), 2);
    // mode2photon gives the first photon in a mode: 0 for mode 0 and 1 for mode 2, because code
    // {0, 2, 2} puts photons 1 and 2 in mode 2. The empty mode 1 gives -1.
    EXPECT_EQ(s.mode2photon(0), 0);
    EXPECT_EQ(s.mode2photon(2), 1);
    EXPECT_EQ(s.mode2photon(1), -1);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(s[2], 2);
    EXPECT_EQ(s.to_vect(), (Counts{1, 0, 2}));
    // Indexing is bounds-checked against m = 3, photon2mode against n = 3 and mode2photon against
    // m, and each check has its own out_of_range message.
    expect_throw_message<std::out_of_range>([&] { (void)s[3]; }, "invalid mode");
    expect_throw_message<std::out_of_range>([&] { (void)s[-1]; }, "invalid mode");
    expect_throw_message<std::out_of_range>([&] { s.photon2mode(3); }, "photon index out of range");
    expect_throw_message<std::out_of_range>([&] { s.photon2mode(-1); },
                                            "photon index out of range");
    expect_throw_message<std::out_of_range>([&] { s.mode2photon(-1); }, "mode index out of range");
    expect_throw_message<std::out_of_range>([&] { s.mode2photon(3); }, "mode index out of range");
}

TEST(FockState, TextGivesTheSameStateAsCounts) {
    // The cases cover whitespace around the bars and separators, both spellings of zero modes, and
    // "|9,0>", whose 9 photons go past the inline code.
    const std::vector<std::pair<std::string, Counts>> cases{{"|1,0,2>", {1, 0, 2}},
                                                            {"  |  1 , 0 ,2 >  ", {1, 0, 2}},
                                                            {"|>", {}},
                                                            {"| >", {}},
                                                            {"|1 2>", {2}},
                                                            {"|9,0>", {9, 0}}};
    // Each text must agree with the counts along both parsing paths, the string constructor and
    // ParsedBasicState.
    for (const auto& [text, counts] : cases) {
        EXPECT_EQ(FockState(text), fs(counts)) << text;
        EXPECT_EQ(FockState(ParsedBasicState(text.c_str())), fs(counts)) << text;
    }
    // Text gives the same hash that HashReproducesKnownValues pins for fs({1, 0, 2}).
    EXPECT_EQ(FockState(std::string("|1,0,2>")).hash(), 0xcd5d99c015f881e1ULL);
    // The parse error quotes the whole input and adds a caret line underneath.
    expect_throw_message<std::invalid_argument>(
        [] { FockState(std::string("|1,x>")); },
        "Invalid character. Should be a digit.\n|1,x>\n  ^");
    // A text without the opening bar is rejected, and only the exception type is checked here.
    EXPECT_THROW(FockState(std::string("1>")), std::invalid_argument);
}

// to_vect(out) replaces the caller's contents and size: six 7s become the three counts, and a
// state with zero modes leaves the vector empty.
TEST(FockState, ToVectReusesTheCallersVector) {
    std::vector<int> out{7, 7, 7, 7, 7, 7};
    fs({0, 3, 1}).to_vect(out);
    EXPECT_EQ(out, (Counts{0, 3, 1}));
    FockState().to_vect(out);
    EXPECT_TRUE(out.empty());
}

// "{}", "{:h}" and operator<< all print the plain ket. Any other spec, a doubled h included,
// throws format_error, whose text carries the rest of the spec with its closing brace.
TEST(FockState, TextFormAndFormatSpecifications) {
    const FockState s = fs({12, 0, 3});
    EXPECT_EQ(fmt::format("{}", s), "|12,0,3>");
    EXPECT_EQ(fmt::format("{:h}", s), "|12,0,3>");
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "|12,0,3>");
    expect_throw_message<fmt::format_error>([&] { (void)fmt::format(fmt::runtime("{:x}"), s); },
                                            "invalid format for FockState x}");
    expect_throw_message<fmt::format_error>([&] { (void)fmt::format(fmt::runtime("{:hh}"), s); },
                                            "invalid format for FockState hh}");
}

// For m = 3 and n = 2, increment moves photons toward higher modes, starting from all photons in
// mode 0. After the last state, with both photons in mode 2, it returns false and resets to the
// first state. The vacuum is the only state of its space, so increment returns false and changes
// nothing.
TEST(FockState, IncrementWalksTheNaturalOrder) {
    FockState s(3, 2);
    std::vector<std::string> seen{s.to_str()};
    while (s.increment()) seen.push_back(s.to_str());
    EXPECT_EQ(seen, (std::vector<std::string>{"|2,0,0>", "|1,1,0>", "|1,0,1>", "|0,2,0>", "|0,1,1>",
                                              "|0,0,2>"}));
    EXPECT_EQ(s, fs({2, 0, 0}));

    FockState vacuum(4);
    EXPECT_FALSE(vacuum.increment());
    EXPECT_EQ(vacuum, FockState(4));
}

class FockStateNaturalOrder : public testing::TestWithParam<std::pair<int, int>> {};

// Against a brute-force enumeration; 9 and more photons exercise the owned heap code.
TEST_P(FockStateNaturalOrder, MatchesDescendingCountOrder) {
    // Each parameter is a pair (m, n); {4, 8} stays inline, while {4, 9} and {3, 12} go past 8
    // photons.
    const auto [m, n] = GetParam();
    const std::vector<Counts> expected = all_counts(m, n);
    FockState s(m, n);
    std::size_t i = 0;
    FockState previous;
    do {
        // This fails fatally if increment yields more states than all_counts, so expected is never
        // indexed past its end.
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(s.to_vect(), expected[i]) << i;
        if (i > 0) {
            // Each step must compare strictly greater than the previous state, so the walk follows
            // operator< and never repeats a state.
            EXPECT_LT(previous, s);
        }
        previous = s;
        ++i;
    } while (s.increment());
    EXPECT_EQ(i, expected.size());
    // Once it returns false, increment has wrapped back to the first state, all photons in mode 0.
    EXPECT_EQ(s, FockState(m, n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FockStateNaturalOrder,
                         testing::Values(std::pair{1, 3}, std::pair{2, 1}, std::pair{3, 2},
                                         std::pair{4, 8}, std::pair{4, 9}, std::pair{3, 12},
                                         std::pair{5, 4}));

// m is compared first, then n. For equal m and n, the cases agree with comparing the code bytes in
// order: {2, 0} has code {0, 0} and {1, 1} has {0, 1}.
TEST(FockState, OrderComparesModesThenPhotonsThenCode) {
    struct Case {
        FockState smaller, larger;
    };
    const std::vector<Case> cases{
        {fs({1}), fs({0, 0})},     // fewer modes first, whatever the photons
        {fs({0, 0}), fs({1, 0})},  // fewer photons first
        {fs({2, 0}), fs({1, 1})},  // photons in lower modes first
        {fs({1, 1}), fs({0, 2})},    {fs({9, 0}), fs({8, 1})},  // heap codes
        {FockState(), FockState(1)},
    };
    for (const auto& [a, b] : cases) {
        SCOPED_TRACE(a.to_str() + " < " + b.to_str());
        // spaceship returns a negative, zero or positive result, and every relational operator
        // must agree with it in both directions and on self-comparison.
        EXPECT_LT(a.spaceship(b), 0);
        EXPECT_GT(b.spaceship(a), 0);
        EXPECT_TRUE(a < b && a <= b && b > a && b >= a);
        EXPECT_FALSE(a == b || b < a || a >= b);
        EXPECT_TRUE(a != b);
        EXPECT_EQ(a.spaceship(a), 0);
        EXPECT_TRUE(a <= a && a >= a);
    }
}

// These are fixed 64-bit values, so any change to the hash function or to the code layout breaks
// them. std::hash must return exactly hash().
TEST(FockState, HashReproducesKnownValues) {
    EXPECT_EQ(fs({1, 0, 2}).hash(), 0xcd5d99c015f881e1ULL);
    EXPECT_EQ(FockState().hash(), 0xd53e17e9696627e0ULL);
    EXPECT_EQ(fs({9, 0}).hash(), 0xa3b8abfa9e1bdc0dULL);
    EXPECT_EQ(std::hash<FockState>{}(fs({1, 0, 2})), 0xcd5d99c015f881e1ULL);
}

TEST(FockState, HashSeparatesTheStatesOfASpace) {
    // The (5, 4) space has C(8, 4) = 70 states. Both sets reaching 70 shows that increment visits
    // distinct states and that no two of them share a hash.
    std::unordered_set<FockState> seen;
    std::unordered_set<std::uint64_t> hashes;
    FockState s(5, 4);
    do {
        seen.insert(s);
        hashes.insert(s.hash());
    } while (s.increment());
    EXPECT_EQ(seen.size(), 70u);
    EXPECT_EQ(hashes.size(), 70u);
    // Same code, different mode count.
    EXPECT_NE(fs({1, 0}).hash(), fs({1, 0, 0}).hash());
}

class FockStateStorage : public testing::TestWithParam<int> {};

// 8 photons stay inline; from 9 the code is an owned array. Both behave the same.
TEST_P(FockStateStorage, CopiesAndMovesKeepTheValue) {
    const int n = GetParam();
    // The counts total n photons: 3 gives {0, 1, 2}, 8 gives {5, 1, 2}, 9 gives {6, 1, 2} and 40
    // gives {37, 1, 2}.
    const FockState s = fs({n - 3, 1, 2});
    EXPECT_EQ(s.code().is_inline(), n <= 8);
    EXPECT_EQ(s.code().is_owned(), n > 8);
    // The expected word is n when the code is inline and n with bit 0x2000 set when it is owned;
    // for example, 40 expects 0x2028.
    EXPECT_EQ(s.code().word(),
              n <= 8 ? static_cast<std::uint32_t>(n) : (static_cast<std::uint32_t>(n) | 0x2000u));

    FockState copy = s;
    EXPECT_EQ(copy, s);
    EXPECT_EQ(copy.hash(), s.hash());
    if (n > 8) {
        // A copy of an owned code gets its own buffer rather than sharing the source's.
        EXPECT_NE(copy.data(), s.data());
    }

    FockState moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_EQ(copy.m(), 0);  // NOLINT(bugprone-use-after-move): a moved-from state is empty
    EXPECT_EQ(copy.n(), 0);

    FockState assigned(2, 1);
    assigned = moved;
    EXPECT_EQ(assigned, s);
    // Self-assignment must keep the value.
    assigned = assigned;
    EXPECT_EQ(assigned, s);
    // Assigning a temporary replaces the longer code with a state of one mode.
    assigned = FockState(1, 1);
    EXPECT_EQ(assigned, fs({1}));
    assigned = std::move(moved);
    EXPECT_EQ(assigned, s);
    EXPECT_EQ(assigned.to_str(), fmt::format("|{},1,2>", n - 3));
}

INSTANTIATE_TEST_SUITE_P(PhotonCounts, FockStateStorage, testing::Values(3, 8, 9, 40));

// A borrowed code points at the caller's bytes without copying them, yet compares and hashes like
// an owned state with the same counts. Copy, move, move-assignment and increment each give an
// owned code, so the result no longer depends on the caller's buffer.
TEST(FockState, BorrowedCodeIsDetachedByCopyMoveAndIncrement) {
    const std::vector<unsigned char> bytes{0, 0, 0, 0, 1, 1, 1, 2, 2, 3};  // |4,3,2,1>
    auto borrowed = [&] {
        return FockState(4, FockState::code_t::borrow(bytes.data(), bytes.size()));
    };

    const FockState view = borrowed();
    EXPECT_TRUE(view.code().is_borrowed());
    EXPECT_EQ(view.data(), bytes.data());
    EXPECT_EQ(view, fs({4, 3, 2, 1}));
    EXPECT_EQ(view.hash(), fs({4, 3, 2, 1}).hash());

    const FockState copy = view;
    EXPECT_TRUE(copy.code().is_owned());
    EXPECT_EQ(copy, view);

    FockState source = borrowed();
    const FockState moved = std::move(source);
    EXPECT_TRUE(moved.code().is_owned());
    EXPECT_EQ(moved, view);

    FockState assigned;
    assigned = borrowed();
    EXPECT_TRUE(assigned.code().is_owned());
    EXPECT_EQ(assigned, view);

    FockState cursor = borrowed();
    EXPECT_TRUE(cursor.increment());
    EXPECT_TRUE(cursor.code().is_owned());
    // Increment moved one photon from mode 2 to mode 3 inside the state's own buffer, and the
    // check on the next line shows that the caller's bytes were left unchanged.
    EXPECT_EQ(cursor, fs({4, 3, 1, 2}));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0, 0, 1, 1, 1, 2, 2, 3}));

    // Short codes are copied inline rather than borrowed.
    const FockState small(4, FockState::code_t::borrow(bytes.data() + 5, 5));
    // The five bytes fall within the 8-photon inline limit, so they are stored inline.
    EXPECT_TRUE(small.code().is_inline());
    EXPECT_EQ(small, fs({0, 2, 2, 1}));
}

// code_t(10) gives a 10-byte buffer; filling it with 1 puts all ten photons in mode 1, which gives
// {0, 10}.
TEST(FockState, BufferTakingConstructorKeepsTheBuffer) {
    FockState::code_t code(10);
    std::fill_n(code.mutable_data(), 10, 1);
    const unsigned char* bytes = code.data();
    const FockState s(2, std::move(code));
    // Moving the buffer into the constructor keeps the same data pointer and resets the source's
    // word to 0.
    EXPECT_EQ(code.word(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(s.data(), bytes);
    EXPECT_EQ(s, fs({0, 10}));
}

TEST(FockState, CodeBufferRejectsMoreThan8191Bytes) {
    // The code buffer allows at most 8191 bytes, and NoisyFockState reports the same limit in
    // photons.
    EXPECT_EQ(FockState::code_t(8191).size(), 8191u);
    EXPECT_THROW(FockState::code_t(8192), std::runtime_error);
}

}  // namespace
