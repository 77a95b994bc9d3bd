/*
 * Tests for AnnotatedFockState, a Fock state whose photons in each mode may carry annotations,
 * grouped into runs of equal text. The cases check printing in the shown and hidden forms and that
 * printed text parses back. They check the exact messages thrown when construction fails, and that
 * the map, text, parsed, count and plain-state constructors agree. Further cases cover per-mode
 * and per-photon access, the setters, conversion back to FockState, copies, and equality and
 * hashing of states built from text and from noise tags. Each parameterised suite names its cases
 * from the struct's name field, so those names must stay unique and valid as gtest identifiers.
 */
#include "states/annotated_fock_state.h"

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "state_builders.h"
#include "test_support.h"

#include "states/noisy_fock_state.h"
#include "states/parsed_basic_state.h"

namespace {

using Counts = std::vector<int>;
using Texts = std::map<int, std::list<std::string>>;

using test_support::afs;
using test_support::expect_throw_message;

// One printing case: counts and per-mode annotation texts build the state. shown is the expected
// text with annotations and hidden is the expected text with counts only.
struct TextFormCase {
    std::string name;
    Counts counts;
    Texts annotations;
    std::string shown;
    std::string hidden;
};

class AnnotatedFockStateTextForm : public testing::TestWithParam<TextFormCase> {};

// All five printing paths must agree: fmt's default format, to_str(true) and operator<< give the
// shown form, while to_str(false) and the "{:h}" spec give the hidden form.
TEST_P(AnnotatedFockStateTextForm, PrintsRunsAndPlainPhotons) {
    const TextFormCase& c = GetParam();
    const AnnotatedFockState s(c.counts, c.annotations);
    EXPECT_EQ(fmt::format("{}", s), c.shown);
    EXPECT_EQ(s.to_str(true), c.shown);
    EXPECT_EQ(s.to_str(false), c.hidden);
    EXPECT_EQ(fmt::format("{:h}", s), c.hidden);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), c.shown);
}

// Equal texts form one run with a count in front, and a count of 1 is left out; runs print in text
// order, and photons without an annotation come last as a bare count. For example,
// CountedRunThenPlain has 3 photons with two "a:0", which gives "2{a:0}" plus "1". In
// NormalisedText the text is parsed and printed again in canonical order. In EmptyEntry, mode 0
// has no photons, so its empty entry prints as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnotatedFockStateTextForm,
    testing::Values(
        TextFormCase{"Mixed",
                     {1, 0, 2},
                     {{0, {"P:H"}}, {2, {"a:0", "a:1"}}},
                     "|{P:H},0,{a:0}{a:1}>",
                     "|1,0,2>"},
        TextFormCase{"SameTextOneRun", {2}, {{0, {"a:1", "a:1"}}}, "|2{a:1}>", "|2>"},
        TextFormCase{"RunsInTextOrder", {2}, {{0, {"b:0", "a:0"}}}, "|{a:0}{b:0}>", "|2>"},
        TextFormCase{"PlainPhotonsLast", {3}, {{0, {"a:0"}}}, "|{a:0}2>", "|3>"},
        TextFormCase{"CountedRunThenPlain", {3}, {{0, {"a:0", "a:0"}}}, "|2{a:0}1>", "|3>"},
        TextFormCase{"Polarised", {2}, {{0, {"P:V", "P:V"}}}, "|2{P:V}>", "|2>"},
        TextFormCase{"EmptyAnnotationRun", {2}, {{0, {""}}}, "|{}1>", "|2>"},
        TextFormCase{"NormalisedText", {1}, {{0, {"b:1+2j,P:0"}}}, "|{P:H,b:(1,2)}>", "|1>"},
        TextFormCase{"EmptyEntry", {0, 1}, {{0, {}}}, "|0,1>", "|0,1>"},
        TextFormCase{"NoMode", {}, {}, "|>", "|>"}),
    [](const testing::TestParamInfo<TextFormCase>& info) { return info.param.name; });

// What the text form prints parses back to an equal state.
TEST(AnnotatedFockState, TextFormReadsBack) {
    // Each text is already canonical, so to_str reproduces it exactly. In "|{_:10}{_:9}>" the runs
    // stay in string order, where "10" sorts before "9".
    for (const char* s : {"|{P:H},0,{a:0}{a:1}>", "|2{a:0}1,{b:(1,2)}>", "|{a:0}{b:0}>",
                          "|0,{lambda:625.2},{lambda:625.3}>", "|0,0>", "|{_:10}{_:9}>"}) {
        const AnnotatedFockState state = afs(s);
        EXPECT_EQ(state.to_str(), s);
        EXPECT_EQ(afs(state.to_str()), state) << s;
    }
}

// build wraps the throwing construction in a closure, so creating the parameter list at
// instantiation does not throw.
struct ConstructionErrorCase {
    std::string name;
    std::function<void()> build;
    std::string message;
};

class AnnotatedFockStateConstructionError : public testing::TestWithParam<ConstructionErrorCase> {};

// Any exception derived from std::exception is accepted, and only its message is compared.
TEST_P(AnnotatedFockStateConstructionError, Throws) {
    test_support::expect_throw_message<std::exception>(GetParam().build, GetParam().message);
}

// The messages show what each check rejects: two annotations on a single photon, mode keys outside
// 0..m-1 (including -1), an annotation name made only of digits, a count of 300, and 257 modes.
// afs refuses text with no annotation and text with noise tags such as "{0}". In CountsBeforeKind
// the count error names mode 1, counting from 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnotatedFockStateConstructionError,
    testing::Values(
        ConstructionErrorCase{"MoreAnnotationsThanPhotons",
                              [] {
                                  AnnotatedFockState({1}, {{0, {"a:0", "b:0"}}});
                              },
                              "invalid mode annotations"},
        ConstructionErrorCase{"ModeOutOfRange",
                              [] {
                                  AnnotatedFockState({1}, {{1, {"a:0"}}});
                              },
                              "invalid mode index"},
        ConstructionErrorCase{"NegativeMode",
                              [] {
                                  AnnotatedFockState({1}, {{-1, {}}});
                              },
                              "invalid mode index"},
        ConstructionErrorCase{"BadAnnotationText",
                              [] {
                                  AnnotatedFockState({1}, {{0, {"12:1"}}});
                              },
                              "invalid annotation (digit only name is forbidden: 12)"},
        ConstructionErrorCase{"BadCount", [] { AnnotatedFockState(Counts{300}); },
                              "invalid photon count '300' for mode 0"},
        ConstructionErrorCase{"TooManyModes", [] { AnnotatedFockState(257); },
                              "Fock state size is capped from 0 to 256 modes"},
        ConstructionErrorCase{"PlainText", [] { afs("|1,0>"); },
                              "Cannot initialise annotated FockState from simple or noisy Fock "
                              "state."},
        ConstructionErrorCase{"NoisyText", [] { afs("|{0},{a:0}>"); },
                              "Cannot initialise annotated FockState from simple or noisy Fock "
                              "state."},
        ConstructionErrorCase{"SyntaxError", [] { afs("|1,x>"); },
                              "Invalid character. Should be a digit.\n|1,x>\n  ^"},
        ConstructionErrorCase{"CountsBeforeKind", [] { afs("|{a:0},300>"); },
                              "invalid photon count '300' for mode 1"}),
    [](const testing::TestParamInfo<ConstructionErrorCase>& info) { return info.param.name; });

// The map constructor sorts the texts of a mode, and ParsedBasicState accepts spaces around
// tokens, so all three forms build the same state.
TEST(AnnotatedFockState, ConstructorsAgree) {
    const AnnotatedFockState from_map({1, 0, 2}, {{0, {"P:H"}}, {2, {"a:1", "a:0"}}});
    EXPECT_EQ(afs("|{P:H},0,{a:0}{a:1}>"), from_map);
    EXPECT_EQ(AnnotatedFockState(ParsedBasicState(" | {P:H} , 0 , {a:1} {a:0} > ")), from_map);
    EXPECT_EQ(afs("|2{a:1}>"), AnnotatedFockState({2}, {{0, {"a:1", "a:1"}}}));
    EXPECT_EQ(afs("|{a:1}1,0>").to_str(), "|{a:1}1,0>");

    EXPECT_EQ(AnnotatedFockState(), AnnotatedFockState(Counts{}));
    EXPECT_EQ(AnnotatedFockState(0), AnnotatedFockState());
    // AnnotatedFockState(3, 2) means 3 modes with 2 photons placed in mode 0, as the comparison
    // with Counts{2, 0, 0} shows.
    EXPECT_EQ(AnnotatedFockState(3, 2), AnnotatedFockState(Counts{2, 0, 0}));
    EXPECT_EQ(AnnotatedFockState(FockState(Counts{1, 2})), AnnotatedFockState(Counts{1, 2}));
    EXPECT_FALSE(AnnotatedFockState(Counts{1, 2}).has_annotations());

    // Texts without photons need no annotation, and any they hold is dropped.
    for (const char* s : {"|0,0>", "|>", "|0{1}>", "|0{a:1},0>"}) {
        const AnnotatedFockState vacuum = afs(s);
        EXPECT_EQ(vacuum, AnnotatedFockState(vacuum.m())) << s;
        EXPECT_FALSE(vacuum.has_annotations()) << s;
    }
    EXPECT_EQ(afs("|0,0>").m(), 2);
}

// Mode 0 holds runs {b:0} and {a:0} plus one plain photon (3 in all), mode 1 holds none, and mode
// 2 holds 2{c:1} and {d:2} (3 in all), so there are 6 photons.
TEST(AnnotatedFockState, PhotonAndModeAnnotationsAgree) {
    const AnnotatedFockState s = afs("|{b:0}{a:0}1,0,2{c:1}{d:2}>");
    std::vector<std::string> by_mode;
    // For each mode, the annotations come back in run text order, a run is expanded to one entry
    // per photon, and a plain photon appears as an empty Annotation. The list size therefore
    // equals the mode's count.
    for (int k = 0; k < s.m(); ++k) {
        const std::list<Annotation> annotations = s.get_mode_annotations(k);
        EXPECT_EQ(static_cast<int>(annotations.size()), s[k]);
        for (const Annotation& a : annotations) by_mode.push_back(a.to_str());
    }
    EXPECT_EQ(by_mode, (std::vector<std::string>{"a:0", "b:0", "", "c:1", "c:1", "d:2"}));
    // Photon index i walks the modes in order and, within a mode, the same sequence, so it matches
    // the flattened by_mode list.
    for (int i = 0; i < s.n(); ++i)
        EXPECT_EQ(s.get_photon_annotation(i).to_str(), by_mode[static_cast<std::size_t>(i)]) << i;

    const AnnotatedFockState plain(Counts{2, 1});
    // A state without annotations still returns one default Annotation per photon.
    EXPECT_EQ(plain.get_mode_annotations(0), std::list<Annotation>(2));
    EXPECT_TRUE(plain.get_photon_annotation(2).empty());

    // The getters report bad indexes with std::out_of_range, while set_mode_annotations reports
    // them with std::invalid_argument. Index 6 is one past the last of the 6 photons.
    expect_throw_message<std::out_of_range>([&] { s.get_mode_annotations(3); }, "invalid mode");
    expect_throw_message<std::out_of_range>([&] { s.get_mode_annotations(-1); }, "invalid mode");
    expect_throw_message<std::out_of_range>([&] { s.get_photon_annotation(6); },
                                            "photon index out of range");
    expect_throw_message<std::out_of_range>([&] { s.get_photon_annotation(-1); },
                                            "photon index out of range");
}

// A rejected set_mode_annotations still leaves an empty entry on mode 0. It prints like "|1>", yet
// has_annotations is true and the state differs from the plain one. Mode index 1 is then rejected
// without changing the state.
TEST(AnnotatedFockState, FailedModeAnnotationsLeaveAnEmptyEntry) {
    AnnotatedFockState s({1}, {{0, {"a:0"}}});
    expect_throw_message<std::invalid_argument>(
        [&] {
            s.set_mode_annotations(0, {Annotation("a:0"), Annotation("b:0")});
        },
        "invalid mode annotations");
    EXPECT_EQ(s.to_str(), "|1>");
    EXPECT_TRUE(s.has_annotations());
    EXPECT_NE(s, AnnotatedFockState(Counts{1}));

    expect_throw_message<std::invalid_argument>([&] { s.set_mode_annotations(1, {}); },
                                                "invalid mode index");
    EXPECT_EQ(s, AnnotatedFockState({1}, {{0, {}}}));
}

// inject_annotation gives every photon of every occupied mode the same annotation and removes the
// old entries, including the empty one on mode 1. Modes without photons get nothing, so the vacuum
// stays unannotated.
TEST(AnnotatedFockState, InjectAnnotationReplacesEverything) {
    AnnotatedFockState s({2, 0, 1}, {{0, {"a:0"}}, {1, {}}});
    s.inject_annotation(Annotation("P:H"));
    EXPECT_EQ(s.to_str(), "|2{P:H},0,{P:H}>");
    EXPECT_TRUE(s.has_polarization());
    EXPECT_EQ(s, afs("|2{P:H},0,{P:H}>"));  // the empty entry of mode 1 is gone too

    s.inject_annotation(Annotation("a:1"));
    EXPECT_EQ(s.to_str(), "|2{a:1},0,{a:1}>");
    EXPECT_FALSE(s.has_polarization());

    AnnotatedFockState vacuum({0, 0}, {{0, {}}});
    vacuum.inject_annotation(Annotation("a:1"));
    EXPECT_FALSE(vacuum.has_annotations());
}

// has_polarization is true when any run in any mode holds the name "P". The name check is
// case-sensitive, so "p:1" does not count.
TEST(AnnotatedFockState, HasPolarizationLooksAtEveryRun) {
    EXPECT_TRUE(afs("|{a:0},{b:1}{P:V}>").has_polarization());
    EXPECT_TRUE(afs("|{a:0,P:D}>").has_polarization());
    EXPECT_FALSE(afs("|{a:0},{p:1}>").has_polarization());
    EXPECT_FALSE(AnnotatedFockState(Counts{3}).has_polarization());
}

// threshold_detection(k) caps each count at k: {3,0,2} becomes {1,0,1} with the default and
// {2,0,2} with k=2. prodnfact is 3!·0!·2! = 12.
TEST(AnnotatedFockState, DroppingAnnotations) {
    const AnnotatedFockState s = afs("|3{a:0},0,{b:0}1>");
    EXPECT_EQ(s.clear_annotations(), FockState(Counts{3, 0, 2}));
    EXPECT_EQ(s.threshold_detection(), FockState(Counts{1, 0, 1}));
    EXPECT_EQ(s.threshold_detection(2), FockState(Counts{2, 0, 2}));
    expect_throw_message<std::invalid_argument>([&] { s.threshold_detection(0); },
                                                "detections must be positive");
    EXPECT_EQ(s.to_vect(), (Counts{3, 0, 2}));
    EXPECT_DOUBLE_EQ(s.prodnfact(), 12.0);
    EXPECT_EQ(s[0], 3);
    expect_throw_message<std::out_of_range>([&] { (void)s[3]; }, "invalid mode");
}

// _set_fs_vect replaces the counts but keeps the runs. Mode 0 now has 2 photons for its one {a:0},
// so one plain photon follows; mode 1 gets 1 plain photon.
TEST(AnnotatedFockState, SetFsVectKeepsTheRuns) {
    AnnotatedFockState s = afs("|{a:0},0>");
    s._set_fs_vect({2, 1});
    EXPECT_EQ(s.to_str(), "|{a:0}1,1>");
}

// Mutating a copy leaves the source unchanged. Self-assignment through a reference, move
// construction and assignment into a moved-from object must all yield a state equal to the source.
TEST(AnnotatedFockState, CopiesAreIndependent) {
    const AnnotatedFockState s = afs("|{a:0},1>");
    AnnotatedFockState copy = s;
    copy.inject_annotation(Annotation("b:1"));
    EXPECT_EQ(s.to_str(), "|{a:0},1>");
    copy = s;
    EXPECT_EQ(copy, s);
    EXPECT_EQ(copy.hash(), s.hash());
    AnnotatedFockState& alias = copy;
    copy = alias;
    EXPECT_EQ(copy, s);
    AnnotatedFockState moved = std::move(copy);
    EXPECT_EQ(moved, s);
    copy = moved;  // a moved-from state can be assigned again
    EXPECT_EQ(copy, s);
}

// Spec checking matches FockState: only a single "h" is accepted, and the error names FockState
// followed by the rest of the spec.
TEST(AnnotatedFockState, FormatSpecificationIsCheckedTheSameWay) {
    const AnnotatedFockState s = afs("|{a:0}>");
    expect_throw_message<fmt::format_error>([&] { (void)fmt::format(fmt::runtime("{:x}"), s); },
                                            "invalid format for FockState x}");
    expect_throw_message<fmt::format_error>([&] { (void)fmt::format(fmt::runtime("{:hh}"), s); },
                                            "invalid format for FockState hh}");
}

// Pairs of states with the expected equality; equality must be symmetric and equal states must
// hash alike.
using AnnotatedFockStateEqualityCase = test_support::EqualityCase<AnnotatedFockState>;

// Builds the counts first, then assigns one tag per photon from the raw array, read in mode order.
// tags is a by-value copy, so the pointer stays valid during the call.
AnnotatedFockState from_noise(Counts counts, std::vector<unsigned char> tags) {
    AnnotatedFockState s(counts);
    s._annotations_from_noise(tags.data());
    return s;
}

class AnnotatedFockStateEquality : public testing::TestWithParam<AnnotatedFockStateEqualityCase> {};

TEST_P(AnnotatedFockStateEquality, IsSymmetricAndAgreesWithHash) {
    test_support::expect_equality(GetParam().a(), GetParam().b(), GetParam().equal);
}

// In RunOrderDiffers the noise state orders its runs by numeric tag (9 before 10), while the text
// orders them as strings. They still compare equal. An empty entry counts only on a mode that has
// photons, and a "0{…}" run adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnotatedFockStateEquality,
    testing::Values(
        AnnotatedFockStateEqualityCase{"SameText", [] { return afs("|{a:0}{b:0},1>"); },
                                       [] {
                                           return AnnotatedFockState({2, 1}, {{0, {"b:0", "a:0"}}});
                                       },
                                       true},
        // Runs ordered by tag from noise, by text otherwise.
        AnnotatedFockStateEqualityCase{"RunOrderDiffers",
                                       [] {
                                           return from_noise({2, 1}, {10, 9, 3});
                                       },
                                       [] { return afs("|{_:10}{_:9},{_:3}>"); }, true},
        // One run of `a` is in `b`, which holds one more: different in both directions.
        AnnotatedFockStateEqualityCase{"ExtraRun",
                                       [] {
                                           return AnnotatedFockState({2}, {{0, {"a:0"}}});
                                       },
                                       [] { return afs("|{a:0}{b:0}>"); }, false},
        AnnotatedFockStateEqualityCase{"CountDiffers", [] { return afs("|2{a:0}1>"); },
                                       [] { return afs("|{a:0}2>"); }, false},
        // Both print |1,0>: a photon-free mode carries no annotation.
        AnnotatedFockStateEqualityCase{"EmptyEntryOnPhotonFreeMode",
                                       [] {
                                           return AnnotatedFockState({1, 0}, {{1, {}}});
                                       },
                                       [] {
                                           return AnnotatedFockState(Counts{1, 0});
                                       },
                                       true},
        AnnotatedFockStateEqualityCase{"ZeroTimesAnnotationInText",
                                       [] { return afs("|0{a:1},{b:1}>"); },
                                       [] { return afs("|0,{b:1}>"); }, true},
        AnnotatedFockStateEqualityCase{"ZeroTimesAnnotationOnOccupiedMode",
                                       [] { return afs("|0{a:1}1,{b:1}>"); },
                                       [] { return afs("|1,{b:1}>"); }, true},
        AnnotatedFockStateEqualityCase{"EmptyEntryOnOccupiedMode",
                                       [] {
                                           return AnnotatedFockState({1, 0}, {{0, {}}});
                                       },
                                       [] {
                                           return AnnotatedFockState(Counts{1, 0});
                                       },
                                       false},
        AnnotatedFockStateEqualityCase{"EntryOnAnotherMode", [] { return afs("|{a:0},1>"); },
                                       [] { return afs("|1,{a:0}>"); }, false},
        AnnotatedFockStateEqualityCase{"ValueDiffers", [] { return afs("|{a:0}>"); },
                                       [] { return afs("|{a:1}>"); }, false},
        AnnotatedFockStateEqualityCase{"PhotonsDiffer", [] { return afs("|{a:0},0>"); },
                                       [] { return afs("|{a:0},1>"); }, false},
        AnnotatedFockStateEqualityCase{"NoAnnotation",
                                       [] {
                                           return AnnotatedFockState(Counts{1, 2});
                                       },
                                       [] {
                                           return AnnotatedFockState(FockState(Counts{1, 2}));
                                       },
                                       true}),
    [](const testing::TestParamInfo<AnnotatedFockStateEqualityCase>& info) {
        return info.param.name;
    });

// States built from noise tags in any order and from the text of the same runs are equal keys.
TEST(AnnotatedFockState, NoiseAndTextBuildTheSameKeys) {
    // A fixed seed keeps the 200 trials repeatable: 1 to 12 photons with tags from 0 to 12.
    std::mt19937 rng(11);
    std::unordered_set<AnnotatedFockState> keys;
    std::set<std::string> tag_multisets;  // sorted tags as bytes
    for (int trial = 0; trial < 200; ++trial) {
        const int photons = std::uniform_int_distribution<int>(1, 12)(rng);
        std::vector<unsigned char> tags;
        for (int i = 0; i < photons; ++i)
            tags.push_back(
                static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 12)(rng)));
        // The texts keep the order in which the tags were drawn, while the tags are shuffled
        // before from_noise. Equality and hashing must therefore ignore order.
        std::list<std::string> texts;
        for (unsigned char t : tags) texts.push_back(fmt::format("_:{}", t));
        std::shuffle(tags.begin(), tags.end(), rng);
        // The sorted tag bytes form a string that identifies the multiset, so equal multisets give
        // equal strings.
        std::string sorted(tags.begin(), tags.end());
        std::sort(sorted.begin(), sorted.end());
        tag_multisets.insert(sorted);
        // All three states for a multiset must collapse into one set key, and different multisets
        // must stay separate. That is why the key count must equal the number of distinct
        // multisets.
        const AnnotatedFockState noisy = from_noise({photons}, tags);
        const AnnotatedFockState written({photons}, {{0, texts}});
        ASSERT_EQ(noisy, written) << noisy.to_str() << " " << written.to_str();
        ASSERT_EQ(written, noisy);
        ASSERT_EQ(noisy.hash(), written.hash());
        // std::hash<AnnotatedFockState> must give the same value as hash().
        ASSERT_EQ(std::hash<AnnotatedFockState>()(noisy), noisy.hash());
        keys.insert(noisy);
        keys.insert(written);
        keys.insert(afs(written.to_str()));
    }
    EXPECT_EQ(keys.size(), tag_multisets.size());
}

TEST(AnnotatedFockState, NoiseTagsBecomeUnderscoreAnnotations) {
    // Tags are handed out to photons in mode order: mode 0 gets tag 0, and mode 2 gets tags 1 and
    // 0.
    const AnnotatedFockState s = from_noise({1, 0, 2}, {0, 1, 0});
    EXPECT_EQ(s.to_str(), "|{_:0},0,{_:0}{_:1}>");
    // Mode 0 gets tags 5, 2 and 5 and mode 1 gets tag 7. Runs print in tag order, so photon 1 is
    // the first "_:5", whose value get returns as (5,0).
    const AnnotatedFockState many = from_noise({3, 1}, {5, 2, 5, 7});
    EXPECT_EQ(many.to_str(), "|{_:2}2{_:5},{_:7}>");
    EXPECT_EQ(many.get_photon_annotation(1).get("_", -1), std::complex<float>(5, 0));
    EXPECT_FALSE(from_noise({0, 0}, {}).has_annotations());
}

TEST(AnnotatedFockState, FromNoisyState) {
    NoisyFockState noisy(std::string("|{0}{1},{0}>"));
    EXPECT_EQ(AnnotatedFockState(noisy).to_str(), "|{_:0}{_:1},{_:0}>");
    EXPECT_EQ(AnnotatedFockState(std::move(noisy)), afs("|{_:0}{_:1},{_:0}>"));
    // Tags of several digits: tag order and text order differ, the states do not.
    const NoisyFockState tens(FockState(Counts{3}), {10, 9, 10}, false);
    EXPECT_EQ(AnnotatedFockState(tens).to_str(), "|{_:9}2{_:10}>");
    EXPECT_EQ(AnnotatedFockState(tens), afs("|2{_:10}{_:9}>"));
    EXPECT_EQ(AnnotatedFockState(tens).hash(), afs("|2{_:10}{_:9}>").hash());
    // A noisy state without photons converts to an unannotated state with the same number of
    // modes.
    EXPECT_FALSE(AnnotatedFockState(NoisyFockState()).has_annotations());
    EXPECT_EQ(AnnotatedFockState(NoisyFockState(FockState(Counts{0, 0}))), AnnotatedFockState(2));
}

}  // namespace
