/*
 * Tests the fmt text of BSSamples and BSCount, and the all-or-nothing behaviour of the polled
 * append and push-back edits when a keyboard interrupt stops them. samples_of and joined build the
 * same run of states |i,1> as a list and as its expected text, so each formatting case needs only
 * a size. The edit tests hand each edit and a check to test_support::interrupt_at_each_poll. The
 * check receives the list and a poll index k; the call returns the finished list and an
 * interruption count.
 */
#include "fockspace/sample_containers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/polled_edits.h"
#include "test_support.h"

using test_support::Counts;
using test_support::expect_throw_message;

namespace {

// Builds count two-mode states |i,1>, i from 0, matching the text that joined produces.
BSSamples samples_of(std::size_t count) {
    BSSamples samples;
    for (std::size_t i = 0; i < count; ++i) samples.emplace_back(Counts{static_cast<int>(i), 1});
    return samples;
}

// Only the first state lacks the ", " separator, giving "|0,1>, |1,1>, ..." as the formatter lays
// it out.
std::string joined(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i ? ", |" : "|") + std::to_string(i) + ",1>";
    return text;
}

struct SamplesTextCase {
    std::size_t size;
    std::string expected;
};

class SamplesText : public testing::TestWithParam<SamplesTextCase> {};

// The width in "{:10}" leaves the text unchanged: both forms show at most eleven states, and
// longer lists end in ", ... (size=N)".
TEST_P(SamplesText, ShowsAtMostElevenStates) {
    EXPECT_EQ(fmt::format("{:10}", samples_of(GetParam().size)), GetParam().expected);
    EXPECT_EQ(fmt::format("{}", samples_of(GetParam().size)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SamplesText,
    testing::Values(SamplesTextCase{0, "[  ]"}, SamplesTextCase{1, "[ |0,1> ]"},
                    SamplesTextCase{11, "[ " + joined(11) + " ]"},
                    SamplesTextCase{12, "[ " + joined(11) + ", ... (size=12) ]"},
                    SamplesTextCase{30, "[ " + joined(11) + ", ... (size=30) ]"}));

// The error message quotes the rest of the specification as it stands, trailing text included.
TEST(SamplesText, RejectsNonDigitSpecifications) {
    const auto samples = samples_of(2);
    expect_throw_message<fmt::format_error>(
        [&] { (void)fmt::format(fmt::runtime("{:x}"), samples); },
        "invalid format for BSSamples x}");
    expect_throw_message<fmt::format_error>(
        [&] { (void)fmt::format(fmt::runtime("{:1a} tail"), samples); },
        "invalid format for BSSamples 1a} tail");
}

// Hash-map order is unspecified, so with two entries either order is accepted; the second count is
// the largest 64-bit unsigned value and must print in full.
TEST(CountsText, ListsEveryEntryOnItsLine) {
    BSCount counts;
    EXPECT_EQ(fmt::format("{}", counts), "{\n}");
    counts[FockState(Counts{1, 0})] = 5;
    EXPECT_EQ(fmt::format("{}", counts), "{\n  |1,0>: 5\n}");
    counts[FockState(Counts{0, 1})] = 18446744073709551615UL;
    const std::string text = fmt::format("{}", counts);
    EXPECT_TRUE(text == "{\n  |1,0>: 5\n  |0,1>: 18446744073709551615\n}" ||
                text == "{\n  |0,1>: 18446744073709551615\n  |1,0>: 5\n}")
        << text;
}

// States of 1 to 15 photons: codes of more than 8 live on the heap, the others inline.
BSSamples mixed_samples(std::size_t count, int shift) {
    // The first mode cycles through 0 to 13, and shift moves where the cycle starts, so the added
    // list differs from the original one.
    BSSamples samples;
    for (std::size_t i = 0; i < count; ++i)
        samples.emplace_back(Counts{static_cast<int>((i + shift) % 14), 1});
    return samples;
}

// An append or a push back cut short at any poll leaves the list as it was, whichever part of it
// the undo moves: the kept head (onto an empty or short list), the tail's heap-held states (onto
// a long one, moved into a larger vector first), or the items not yet moved there.
TEST(SampleEdits, AnInterruptedAppendLeavesTheListAsItWas) {
    const BSSamples added = mixed_samples(100000, 5);
    // Each size exercises a different one of the undo cases described above.
    for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{150000}}) {
        const BSSamples original = mixed_samples(size, 0);
        BSSamples whole = original;
        whole.insert(whole.end(), added.begin(), added.end());
        const auto [edited, interrupted] = test_support::interrupt_at_each_poll(
            original, [&](BSSamples& v) { Calls::polled_append(v, added); },
            [&](BSSamples const& v, int k) {
                ASSERT_EQ(v, original) << size << " items, interrupted at check " << k;
            });
        EXPECT_EQ(edited, whole) << size;
        // More than one interruption shows that the edit polls several times, not just once.
        EXPECT_GT(interrupted, 1) << size;
    }
    // A single push back onto a long list must roll back just as fully; after it completes, only
    // the size is checked.
    const BSSamples full = mixed_samples(150000, 3);
    const auto [edited, interrupted] = test_support::interrupt_at_each_poll(
        full,
        [](BSSamples& v) {
            Calls::polled_push_back(v, FockState(Counts{12, 1}));
        },
        [&](BSSamples const& v, int k) { ASSERT_EQ(v, full) << "interrupted at check " << k; });
    EXPECT_EQ(edited.size(), full.size() + 1);
    EXPECT_GT(interrupted, 1);
}

}  // namespace
