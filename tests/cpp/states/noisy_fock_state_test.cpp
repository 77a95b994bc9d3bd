/*
 * Exercises NoisyFockState, a FockState paired with one noise tag byte per photon in photon order,
 * so that each mode's tags are contiguous and, in canonical form, ascending. Helpers convert
 * states to and from a reference model, a list of per-mode tag lists. With them, product, power,
 * merge, split, separate, slice, set_slice and remove_modes are checked against the same
 * operations done on plain vectors over seeded random states. Table-driven cases pin printing and
 * parsing and constructor errors by exact message. Other tests cover hashing that ignores input
 * tag order, ownership of the tag buffer on copy and move, and the 8191-photon cap, including an
 * in-place product that fails and must leave the state untouched.
 */
#include "states/noisy_fock_state.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_builders.h"
#include "test_support.h"

#include "states/parsed_basic_state.h"

namespace {

using NoiseTags = std::vector<unsigned char>;
using Counts = std::vector<int>;
// Reference model of a noisy state: the tags of every mode, in stored order.
using Modes = std::vector<NoiseTags>;

using test_support::fs;

// Tags are given in photon order; passing false makes the constructor sort each mode's tags, as
// TagListsAreSortedWithinModesUnlessSaidSorted shows.
NoisyFockState noisy(Counts counts, NoiseTags tags) {
    return NoisyFockState(FockState(counts), tags, false);
}

// A mode's list length becomes its count and the lists are joined in mode order. Passing true
// keeps that order, so a model compares equal to a canonical state only if each list is already
// ascending.
NoisyFockState from_model(Modes const& modes) {
    Counts counts;
    NoiseTags tags;
    for (const NoiseTags& mode : modes) {
        counts.push_back(static_cast<int>(mode.size()));
        tags.insert(tags.end(), mode.begin(), mode.end());
    }
    return NoisyFockState(FockState(counts), tags, true);
}

// Reads each mode's tags back; the cast to unsigned char is exact because m is at most 256, so k
// is at most 255.
Modes to_model(NoisyFockState const& s) {
    Modes modes;
    for (int k = 0; k < s.m(); ++k)
        modes.push_back(s.get_mode_annotations(static_cast<unsigned char>(k)));
    return modes;
}

// tags() points at n bytes, one per photon, laid out in photon order.
NoiseTags tags_of(NoisyFockState const& s) {
    return NoiseTags(s.tags(), s.tags() + s.n());
}

using test_support::expect_throw_message;

// Random canonical states (tags ascending within a mode), many with more than 8 photons.
std::vector<Modes> random_models(unsigned seed, int count) {
    // A fixed seed gives the same models on every run, so a failure can be reproduced. States have
    // 0 to 5 modes, 0 to 4 photons per mode and tags 0 to 3, for up to 20 photons.
    std::mt19937 rng(seed);
    std::vector<Modes> models;
    for (int i = 0; i < count; ++i) {
        Modes modes(std::uniform_int_distribution<std::size_t>(0, 5)(rng));
        for (NoiseTags& mode : modes) {
            mode.resize(std::uniform_int_distribution<std::size_t>(0, 4)(rng));
            for (unsigned char& t : mode)
                t = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 3)(rng));
            std::sort(mode.begin(), mode.end());
        }
        models.push_back(modes);
    }
    return models;
}

// Mode range normalisation of the Python-free native calls: negative bounds count from the end,
// then both are clamped below at 0 and the end above at m.
void normalise_slice(int& start, int& end, int m) {
    // Example with m = 3: start = -4 becomes -1 and then 0, and end = 4 is clamped to 3. The start
    // has no upper clamp, so start may exceed end, which gives an empty range.
    if (start < 0) start += m;
    if (end < 0) end += m;
    start = std::max(start, 0);
    end = std::clamp(end, 0, m);
}

// One row pairs a state with its text with tags and its text with counts only; the state is built
// when the suite is instantiated.
struct NoisyFockStateTextCase {
    const char* name;
    NoisyFockState state;
    const char* noisy_text;
    const char* plain_text;
};

class NoisyFockStateText : public testing::TestWithParam<NoisyFockStateTextCase> {};

TEST_P(NoisyFockStateText, PrintsRunsAndParsesBack) {
    const NoisyFockStateTextCase& c = GetParam();
    EXPECT_EQ(fmt::format("{}", c.state), c.noisy_text);
    EXPECT_EQ(c.state.to_str(), c.noisy_text);
    // to_str(false), "{:h}" and "{:hhh}" all drop the tags, while to_str(), "{}" and operator<<
    // keep them.
    EXPECT_EQ(c.state.to_str(false), c.plain_text);
    EXPECT_EQ(fmt::format("{:h}", c.state), c.plain_text);
    EXPECT_EQ(fmt::format("{:hhh}", c.state), c.plain_text);
    std::ostringstream os;
    os << c.state;
    EXPECT_EQ(os.str(), c.noisy_text);
    // Parsing the tagged text must rebuild an equal state.
    EXPECT_EQ(NoisyFockState(std::string(c.noisy_text)), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoisyFockStateText,
    testing::Values(
        NoisyFockStateTextCase{"Example", noisy({1, 0, 2}, {0, 0, 1}), "|{0},0,{0}{1}>", "|1,0,2>"},
        NoisyFockStateTextCase{"RunFirst", noisy({3}, {1, 0, 0}), "|2{0}{1}>", "|3>"},
        NoisyFockStateTextCase{"RunLast", noisy({3}, {1, 1, 0}), "|{0}2{1}>", "|3>"},
        NoisyFockStateTextCase{"AllZero", NoisyFockState(fs({12, 1})), "|12{0},{0}>", "|12,1>"},
        NoisyFockStateTextCase{"WideTags", noisy({2, 1}, {255, 9, 128}), "|{9}{255},{128}>",
                               "|2,1>"},
        NoisyFockStateTextCase{"HeapTags", noisy({5, 5}, {4, 4, 4, 4, 4, 3, 2, 3, 2, 3}),
                               "|5{4},2{2}3{3}>", "|5,5>"},
        NoisyFockStateTextCase{"Vacuum", NoisyFockState(FockState(2)), "|0,0>", "|0,0>"},
        NoisyFockStateTextCase{"Empty", NoisyFockState(), "|>", "|>"}),
    [](const testing::TestParamInfo<NoisyFockStateTextCase>& info) { return info.param.name; });

TEST(NoisyFockState, OtherFormatSpecificationsAreRefused) {
    const NoisyFockState s = noisy({1}, {0});
    for (const char* spec : {"{:x}", "{:hx}", "{:H}"}) {
        try {
            (void)fmt::format(fmt::runtime(spec), s);
            ADD_FAILURE() << spec;
        } catch (const fmt::format_error& e) {
            // spec + 2 skips the "{:", so the expected message names the rest of the spec, for
            // example "hx}".
            EXPECT_EQ(e.what(), std::string("invalid format for FockState ") + (spec + 2)) << spec;
        }
    }
}

// code holds the FockState's mode-per-photon bytes, and tags lists each mode's tags ascending.
struct NoisyFockStateParseCase {
    const char* text;
    int m;
    NoiseTags code;
    NoiseTags tags;
};

class NoisyFockStateParse : public testing::TestWithParam<NoisyFockStateParseCase> {};

TEST_P(NoisyFockStateParse, BuildsCanonicalTags) {
    const NoisyFockStateParseCase& c = GetParam();
    const NoisyFockState s{std::string(c.text)};
    EXPECT_EQ(s.m(), c.m);
    EXPECT_EQ(NoiseTags(s.state().code().begin(), s.state().code().end()), c.code);
    EXPECT_EQ(tags_of(s), c.tags);
    // The text and ParsedBasicState constructors must build the same state.
    EXPECT_EQ(NoisyFockState(ParsedBasicState(c.text)), s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoisyFockStateParse,
    testing::Values(NoisyFockStateParseCase{"|{1}2,{3}{0}>", 2, {0, 0, 0, 1, 1}, {0, 0, 1, 0, 3}},
                    NoisyFockStateParseCase{"|{0},0,{0}{1}>", 3, {0, 2, 2}, {0, 0, 1}},
                    NoisyFockStateParseCase{"|2{5}{1},1>", 2, {0, 0, 0, 1}, {1, 5, 5, 0}},
                    NoisyFockStateParseCase{"|{255}{0}>", 1, {0, 0}, {0, 255}},
                    NoisyFockStateParseCase{"|0,0>", 2, {}, {}},
                    NoisyFockStateParseCase{"|0{1}>", 1, {}, {}},
                    NoisyFockStateParseCase{"|>", 0, {}, {}}));

struct NoisyFockStateConstructorErrorCase {
    const char* name;
    std::function<void()> build;
    const char* message;
};

class NoisyFockStateConstructorError
    : public testing::TestWithParam<NoisyFockStateConstructorErrorCase> {};

TEST_P(NoisyFockStateConstructorError, ThrowsWithMessage) {
    // Rows throw different exception types, so the check catches the common base std::exception
    // and relies on the message.
    test_support::expect_throw_message<std::exception>(GetParam().build, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoisyFockStateConstructorError,
    testing::Values(NoisyFockStateConstructorErrorCase{"TooFewTags",
                                                       [] {
                                                           // Two photons need two tags, and the message gives
                                                           // the expected count, which is n.
                                                           noisy({1, 1}, {0});
                                                       },
                                                       "Wrong noise size (expected 2)"},
                    NoisyFockStateConstructorErrorCase{"TooManyTags",
                                                       [] {
                                                           noisy({1}, {0, 0});
                                                       },
                                                       "Wrong noise size (expected 1)"},
                    NoisyFockStateConstructorErrorCase{
                        "TagsWithoutPhotons",
                        [] { NoisyFockState(FockState(3), NoiseTags{0}, true); },
                        "Wrong noise size (expected 0)"},
                    NoisyFockStateConstructorErrorCase{
                        "PlainText", [] { NoisyFockState(std::string("|1,0>")); },
                        "Cannot initialise noisy FockState from simple or annotated Fock state."},
                    NoisyFockStateConstructorErrorCase{
                        "AnnotatedText", [] { NoisyFockState(std::string("|{0},{a:1}>")); },
                        "Cannot initialise noisy FockState from simple or annotated Fock state."},
                    NoisyFockStateConstructorErrorCase{
                        "CountsFirst", [] { NoisyFockState(std::string("|{0},300>")); },
                        "invalid photon count '300' for mode 1"},
                    // A tag past 255 would be cut to its low byte and break the order of the mode.
                    NoisyFockStateConstructorErrorCase{
                        "WideTag", [] { NoisyFockState(std::string("|{300}{50}>")); },
                        "Invalid noise tag. Should be between 0 and 255.\n|{300}{50}>\n ^"}),
    [](const testing::TestParamInfo<NoisyFockStateConstructorErrorCase>& info) {
        return info.param.name;
    });

TEST(NoisyFockState, TagListsAreSortedWithinModesUnlessSaidSorted) {
    const NoisyFockState sorted = noisy({2}, {1, 0});
    EXPECT_EQ(tags_of(sorted), (NoiseTags{0, 1}));
    EXPECT_EQ(sorted, NoisyFockState(std::string("|{0}{1}>")));

    // With true the tags keep their given order, so the state differs from the sorted one until
    // sort_noise puts it in canonical order.
    const NoisyFockState as_given(fs({2}), NoiseTags{1, 0}, true);
    EXPECT_EQ(tags_of(as_given), (NoiseTags{1, 0}));
    EXPECT_NE(as_given, sorted);
    as_given.sort_noise();
    EXPECT_EQ(as_given, sorted);

    // Sorting never moves a tag to another mode.
    EXPECT_EQ(tags_of(noisy({1, 2, 1}, {9, 5, 3, 0})), (NoiseTags{9, 3, 5, 0}));
    // A FockState given alone gets tag 0 on each photon.
    EXPECT_EQ(tags_of(NoisyFockState(fs({1, 0, 2}))), (NoiseTags{0, 0, 0}));
}

TEST(NoisyFockState, EqualStatesHashEqualWhateverTheTagOrder) {
    const Counts counts{3, 0, 2, 4};
    // The tags split by mode as {2, 0, 2}, none, {7, 1} and {1, 0, 3, 1}. Sorting from index 5
    // starts mode 3 at its first permutation, and the loop visits all 12 distinct orders of it
    // while also cycling the tags of mode 0.
    NoiseTags tags{2, 0, 2, 7, 1, 1, 0, 3, 1};
    const NoisyFockState reference = noisy(counts, tags);
    std::set<std::uint64_t> others;
    // Every order of the tags of mode 3 (and a few of mode 0) gives the same canonical state.
    std::sort(tags.begin() + 5, tags.end());
    do {
        const NoisyFockState s = noisy(counts, tags);
        EXPECT_EQ(s, reference);
        EXPECT_EQ(s.hash(), reference.hash());
        std::next_permutation(tags.begin(), tags.begin() + 3);
    } while (std::next_permutation(tags.begin() + 5, tags.end()));

    // A fixed value that pins the noisy hash.
    EXPECT_EQ(noisy({1, 0, 2}, {0, 0, 1}).hash(), 0x6b9ea42d22021903ULL);
    // Moving a tag to another photon, or a photon to another mode, changes the state.
    EXPECT_NE(noisy({1, 0, 2}, {1, 0, 0}), noisy({1, 0, 2}, {0, 0, 1}));
    EXPECT_NE(noisy({1, 0, 2}, {1, 0, 0}).hash(), noisy({1, 0, 2}, {0, 0, 1}).hash());
    // The tags match but the photons sit in different modes.
    EXPECT_NE(noisy({2, 0, 1}, {0, 1, 0}), noisy({1, 0, 2}, {0, 0, 1}));
    // The mode count is part of equality even when the added modes are empty.
    EXPECT_NE(NoisyFockState(fs({1})), NoisyFockState(fs({1, 0})));
    EXPECT_EQ(NoisyFockState(FockState(2)), NoisyFockState(std::string("|0,0>")));
    EXPECT_EQ(NoisyFockState(FockState(2)).hash(), NoisyFockState(std::string("|0,0>")).hash());
}

TEST(NoisyFockState, TagQueries) {
    const NoisyFockState s = noisy({1, 0, 2}, {0, 1, 0});
    // Mode 2's tags {1, 0} come back sorted.
    EXPECT_EQ(s.get_mode_annotations(2), (NoiseTags{0, 1}));
    EXPECT_EQ(s.get_mode_annotations(1), NoiseTags{});
    // A mode out of range, or a state with zero modes, gives an empty list rather than throwing.
    EXPECT_EQ(s.get_mode_annotations(200), NoiseTags{});
    EXPECT_EQ(NoisyFockState().get_mode_annotations(0), NoiseTags{});
    // Photon 2 is the second photon of mode 2, whose sorted tags are {0, 1}, so its tag is 1.
    EXPECT_EQ(s.get_photon_annotation(2), 1);
    expect_throw_message<std::invalid_argument>([&] { s.get_photon_annotation(3); },
                                                "Photon mode index out of range");
    EXPECT_EQ(s[2], 2);
    EXPECT_EQ(s.photon2mode(2), 2);
    EXPECT_EQ(s.mode2photon(1), -1);
    expect_throw_message<std::out_of_range>([&] { (void)s[3]; }, "invalid mode");
}

TEST(NoisyFockState, CopiesAreDeepAndMovesEmptyTheSource) {
    // Copying allocates a separate tag buffer, so changing b with *= leaves a as it was.
    NoisyFockState a = noisy({5, 5}, {1, 1, 1, 1, 2, 3, 3, 3, 3, 3});
    NoisyFockState b = a;
    EXPECT_NE(b.tags(), a.tags());
    b *= noisy({1}, {9});
    EXPECT_EQ(a.to_str(), "|4{1}{2},5{3}>");
    NoisyFockState& alias = a;
    // Self-assignment through a reference must keep the tags.
    a = alias;
    EXPECT_EQ(a.to_str(), "|4{1}{2},5{3}>");
    b = a;
    EXPECT_EQ(b, a);

    const unsigned char* tags = a.tags();
    // The move takes the buffer itself, so the pointer is unchanged and the source is left with n
    // = 0 and a null tags pointer.
    const NoisyFockState moved = std::move(a);
    EXPECT_EQ(moved.tags(), tags);
    EXPECT_EQ(moved, b);
    EXPECT_EQ(a.n(), 0);
    EXPECT_EQ(a.tags(), nullptr);
}

TEST(NoisyFockState, SeparateAndSplitByTag) {
    // Tag 0 sits on the photon in mode 0 and the first photon in mode 1, which gives {1, 1}, and
    // tag 1 gives {0, 1}. separate_state lists the states in ascending tag order, and split_state
    // keys them by tag.
    const NoisyFockState s = noisy({1, 2}, {0, 0, 1});
    EXPECT_EQ(s.separate_state(), (std::vector<FockState>{fs({1, 1}), fs({0, 1})}));
    EXPECT_EQ(s.split_state(),
              (std::map<unsigned char, FockState>{{0, fs({1, 1})}, {1, fs({0, 1})}}));
    // Without photons, separate_state returns the vacuum itself while split_state is empty.
    EXPECT_EQ(NoisyFockState(FockState(3)).separate_state(), std::vector<FockState>{FockState(3)});
    EXPECT_TRUE(NoisyFockState(FockState(3)).split_state().empty());
    EXPECT_EQ(noisy({1, 0, 2}, {0, 0, 1}).split_state(),
              (std::map<unsigned char, FockState>{{0, fs({1, 0, 1})}, {1, fs({0, 0, 1})}}));
}

// Every operation against the same operation done on per-mode tag lists.
TEST(NoisyFockStateOperations, MatchModelReferences) {
    const std::vector<Modes> models = random_models(11, 80);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const Modes& a = models[i];
        const NoisyFockState s = from_model(a);
        SCOPED_TRACE(s.to_str());
        const int m = s.m();

        Modes b = models[(i * 7 + 3) % models.size()];
        Modes product = a;
        product.insert(product.end(), b.begin(), b.end());
        // A product appends the right-hand modes after the left-hand ones, both as a new state and
        // in place.
        EXPECT_EQ(to_model(s * from_model(b)), product);
        NoisyFockState in_place = s;
        in_place *= from_model(b);
        EXPECT_EQ(to_model(in_place), product);
        EXPECT_EQ(in_place, from_model(product));

        for (unsigned k : {0u, 1u, 3u}) {
            Modes power;
            for (unsigned j = 0; j < k; ++j) power.insert(power.end(), a.begin(), a.end());
            // pow(k) repeats the modes k times, so pow(0) has zero modes.
            EXPECT_EQ(to_model(s.pow(k)), power) << k;
        }

        // merge needs equal mode counts, so b is padded to a's size with modes tagged {0, 2}. Each
        // mode's union is then sorted, and the merge must come out the same in either order.
        b.resize(a.size(), NoiseTags{0, 2});
        Modes merged = a;
        for (std::size_t k = 0; k < a.size(); ++k) {
            merged[k].insert(merged[k].end(), b[k].begin(), b[k].end());
            std::sort(merged[k].begin(), merged[k].end());
        }
        EXPECT_EQ(s.merge(from_model(b)), from_model(merged));
        EXPECT_EQ(from_model(b).merge(s), from_model(merged));

        // Each tag gets a count per mode, and std::map keeps the tags ascending, matching the
        // order of separate_state.
        std::map<unsigned char, Counts> batches;
        for (int k = 0; k < m; ++k)
            for (unsigned char t : a[k]) {
                batches.try_emplace(t, Counts(static_cast<std::size_t>(m), 0));
                ++batches[t][static_cast<std::size_t>(k)];
            }
        std::vector<FockState> separated;
        for (const auto& [tag, counts] : batches) {
            EXPECT_EQ(s.split_state().at(tag), fs(counts));
            separated.push_back(fs(counts));
        }
        EXPECT_EQ(s.split_state().size(), batches.size());
        if (separated.empty()) separated.push_back(FockState(m));
        EXPECT_EQ(s.separate_state(), separated);

        // Bounds from -m - 1 to m + 1 reach both negative wrapping and clamping, and the steps run
        // from 1 to 3.
        std::uniform_int_distribution<int> bound(-m - 1, m + 1);
        for (int trial = 0; trial < 4; ++trial) {
            int start = bound(rng), end = bound(rng);
            const int step = 1 + trial % 3;
            const int raw_start = start, raw_end = end;
            normalise_slice(start, end, m);
            Modes sliced;
            for (int k = start; k < end; k += step)
                sliced.push_back(a[static_cast<std::size_t>(k)]);
            EXPECT_EQ(to_model(s.slice(raw_start, raw_end, step)), sliced)
                << raw_start << ":" << raw_end << ":" << step;

            // check_slice applies the same normalisation in place, without a step.
            int checked_start = raw_start, checked_end = raw_end;
            s.check_slice(checked_start, checked_end);
            EXPECT_EQ(std::make_pair(checked_start, checked_end), std::make_pair(start, end));

            // set_slice needs a replacement with exactly end - start modes and refuses start >
            // end, which Errors covers. Here the first replacing mode is empty and the others hold
            // {3, 3}.
            if (start > end) continue;
            Modes other(static_cast<std::size_t>(end - start), NoiseTags{3, 3});
            if (!other.empty()) other.front() = NoiseTags{};
            Modes replaced = a;
            std::copy(other.begin(), other.end(), replaced.begin() + start);
            EXPECT_EQ(to_model(s.set_slice(from_model(other), raw_start, raw_end)), replaced)
                << raw_start << ":" << raw_end;
        }

        if (m > 0) {
            // The list repeats 0, and may also repeat m - 1 or m / 2, so duplicates must be
            // removed only once; with m = 1 every entry is 0.
            std::vector<unsigned char> listed{static_cast<unsigned char>(m - 1), 0,
                                              static_cast<unsigned char>(m / 2), 0};
            Modes kept;
            for (int k = 0; k < m; ++k)
                if (std::find(listed.begin(), listed.end(), k) == listed.end())
                    kept.push_back(a[static_cast<std::size_t>(k)]);
            EXPECT_EQ(to_model(s.remove_modes(listed)), kept);
        }
        // An empty removal list returns an equal state.
        EXPECT_EQ(s.remove_modes({}), s);
    }
}

TEST(NoisyFockStateOperations, WorkedExamples) {
    // Merging gives the same sorted tags in either operand order.
    EXPECT_EQ(noisy({1}, {0}).merge(noisy({1}, {1})).to_str(), "|{0}{1}>");
    EXPECT_EQ(noisy({1}, {1}).merge(noisy({1}, {0})).to_str(), "|{0}{1}>");
    EXPECT_EQ((noisy({1, 1}, {0, 1}) * noisy({1}, {2})).to_str(), "|{0},{1},{2}>");
    EXPECT_EQ(noisy({1}, {3}).pow(2).to_str(), "|{3},{3}>");
    EXPECT_EQ(noisy({1}, {3}).pow(0).to_str(), "|>");
    const NoisyFockState s = noisy({1, 1, 1}, {1, 2, 3});
    // The duplicated index removes mode 0 once.
    EXPECT_EQ(s.remove_modes({0, 0}).to_str(), "|{2},{3}>");
    EXPECT_EQ(s.slice(1, 3, 1).to_str(), "|{2},{3}>");
    EXPECT_EQ(s.set_slice(noisy({1}, {7}), 0, 1).to_str(), "|{7},{2},{3}>");
    // With start 2 above end 1, the slice is the empty state.
    EXPECT_EQ(s.slice(2, 1, 1), NoisyFockState());
    // An empty range takes a state of 0 modes and changes nothing.
    EXPECT_EQ(s.set_slice(NoisyFockState(), 1, 1), s);
}

TEST(NoisyFockStateOperations, Errors) {
    const NoisyFockState s = noisy({1, 1, 1}, {1, 2, 3});
    // merge needs equal mode counts, here 3 against 1.
    expect_throw_message<std::runtime_error>([&] { s.merge(noisy({1}, {0})); },
                                             "Cannot merge fock states of different length");
    // The range 0 to 2 spans two modes, but the replacement has one.
    expect_throw_message<std::invalid_argument>([&] { s.set_slice(noisy({1}, {0}), 0, 2); },
                                                "invalid NoisyFockState to replace in slice");
    expect_throw_message<std::invalid_argument>([&] { s.set_slice(NoisyFockState(), 2, 1); },
                                                "invalid NoisyFockState to replace in slice");
    expect_throw_message<std::runtime_error>(
        [&] {
            // Index 3 is past the last mode of a 3-mode state.
            s.remove_modes({1, 3});
        },
        "Mode index to remove out of bound");
    // A slice step must be positive.
    for (int step : {0, -1}) {
        EXPECT_THROW(s.slice(0, 3, step), std::invalid_argument) << step;
        EXPECT_THROW(s.slice(2, 0, step), std::invalid_argument) << step;
    }
}

TEST(NoisyFockStateOperations, ResultsAreCappedAt8191Photons) {
    // full is one mode holding 256 photons, all tagged 5, so pow(31) holds 31 × 256 = 7936.
    const NoisyFockState full(FockState(1, 256), NoiseTags(256, 5), true);
    const NoisyFockState big = full.pow(31);  // 7936 photons
    const std::string limit = "Fock state code is capped to 8191 photons";
    // pow(32) and big * full both reach 8192, and merging big with itself reaches 15872. The
    // set_slice replaces mode 30 (256 photons) and the empty mode 31 with 512, giving 7936 - 256 +
    // 512 = 8192.
    expect_throw_message<std::runtime_error>([&] { full.pow(32); }, limit);
    expect_throw_message<std::runtime_error>([&] { (void)(big * full); }, limit);
    expect_throw_message<std::runtime_error>([&] { big.merge(big); }, limit);
    expect_throw_message<std::runtime_error>(
        [&] { (big * NoisyFockState(FockState(1))).set_slice(full.pow(2), 30, 32); }, limit);
    // The largest code is still built, and mode removal has no per-mode limit.
    EXPECT_EQ((big * NoisyFockState(FockState(1, 255))).n(), 8191);
    const NoisyFockState removed = big.remove_modes({0});
    // Removing mode 0 leaves 7936 - 256 = 7680 photons in 30 modes, the last of them index 29.
    EXPECT_EQ(removed.n(), 7680);
    EXPECT_EQ(removed.get_mode_annotations(29), NoiseTags(256, 5));
}

TEST(NoisyFockStateOperations, FailedInPlaceProductLeavesTheStateUnchanged) {
    const NoisyFockState full(FockState(1, 256), NoiseTags(256, 5), true);
    NoisyFockState big = full.pow(31);
    const NoisyFockState before = big;
    const unsigned char* tags = big.tags();
    // 7936 + 256 = 8192 fails, and both the value and the tag buffer stay the same, so the result
    // is built before anything in the state is replaced.
    EXPECT_THROW(big *= full, std::runtime_error);
    EXPECT_EQ(big, before);
    EXPECT_EQ(big.tags(), tags);

    // 200 modes of one photon each doubled gives 400 modes, above the 256-mode cap.
    NoisyFockState wide(FockState(std::vector<int>(200, 1)));
    const NoisyFockState wide_before = wide;
    const unsigned char* wide_tags = wide.tags();
    expect_throw_message<std::runtime_error>([&] { wide *= wide_before; },
                                             "Fock state size is capped from 0 to 256 modes");
    EXPECT_EQ(wide, wide_before);
    EXPECT_EQ(wide.tags(), wide_tags);
}

TEST(NoisyFockStateOperations, InPlaceProductWithItself) {
    NoisyFockState s = noisy({2, 1}, {4, 1, 0});
    // The right operand aliases the left one, and the result must still be the original modes
    // twice. Mode 0's tags {4, 1} are stored sorted as {1, 4}.
    s *= s;
    EXPECT_EQ(s.to_str(), "|{1}{4},{0},{1}{4},{0}>");
}

}  // namespace
