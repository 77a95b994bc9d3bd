/*
 * Checks AnnotatedFockState's slicing, slice replacement, mode removal, product, power and merge.
 * First each is run on 150 random state pairs and compared with the same operation on a plain
 * per-mode model. random_model draws a model, build turns it into a state, and photons_or_vacuum
 * mirrors the rule that a photon-free result keeps no annotation entries. Named cases then check
 * the printed results and error messages, how _check_slice normalises bounds, and that a product
 * that throws leaves its operand as it was.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_builders.h"
#include "test_support.h"

#include "states/annotated_fock_state.h"

namespace {

using Counts = std::vector<int>;

using test_support::afs;
using test_support::expect_throw_message;

// Reference model: per mode, its plain photons and, when the mode has an entry, the annotation
// text of each annotated photon.
struct Mode {
    // Photons without annotation on this mode.
    int plain = 0;
    // Empty optional means the mode has no annotation entry; an empty vector means an entry with
    // no annotated photons.
    std::optional<std::vector<std::string>> texts;
    int photons() const { return plain + (texts ? static_cast<int>(texts->size()) : 0); }
};
using Model = std::vector<Mode>;

AnnotatedFockState build(const Model& model) {
    // The count of each mode is its plain photons plus its annotated ones, and only modes with
    // texts get a map entry.
    std::vector<int> counts;
    std::map<int, std::list<std::string>> annotations;
    for (std::size_t k = 0; k < model.size(); ++k) {
        counts.push_back(model[k].photons());
        if (model[k].texts)
            annotations[static_cast<int>(k)] = {model[k].texts->begin(), model[k].texts->end()};
    }
    return AnnotatedFockState(counts, annotations);
}

// A result without photons keeps no entry.
Model photons_or_vacuum(Model model) {
    // Entries on photon-free modes stay when another mode of the result holds a photon.
    int photons = 0;
    for (const Mode& mode : model) photons += mode.photons();
    if (photons == 0)
        for (Mode& mode : model) mode.texts.reset();
    return model;
}

Model random_model(std::mt19937& rng) {
    static const std::vector<std::string> pool{"a:0", "a:1", "b:0", "P:H", ""};
    auto draw = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    // From 0 to 4 modes (0 gives the empty state), each with up to 2 plain photons; one draw in
    // three leaves the mode without an entry, and the others add 0 to 3 texts.
    Model model(static_cast<std::size_t>(draw(0, 4)));
    for (Mode& mode : model) {
        mode.plain = draw(0, 2);
        if (draw(0, 2) == 0) continue;
        mode.texts.emplace();
        for (int i = draw(0, 3); i > 0; --i)
            mode.texts->push_back(pool[static_cast<std::size_t>(draw(0, 4))]);
        // A photon-free mode keeps no entry.
        if (mode.photons() == 0) mode.texts.reset();
    }
    return model;
}

void normalise_range(int m, int& start, int& end) {
    // Python-style bounds, e.g. for m = 4: start -6 becomes 0 and start -1 becomes 3, end -1
    // becomes 3 and end 7 becomes 4. A start past m stays as it is, and the loop below then
    // selects nothing.
    if (start < 0) start = std::max(start + m, 0);
    if (end < 0) end += m;
    end = std::clamp(end, 0, m);
}

// Every operation against the same operation on the model, on random states.
TEST(AnnotatedFockStateOperations, MatchModelReferences) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 150; ++trial) {
        const Model a = random_model(rng), b = random_model(rng);
        const AnnotatedFockState sa = build(a), sb = build(b);
        SCOPED_TRACE(sa.to_str() + " " + sb.to_str());
        const int m = static_cast<int>(a.size());

        // Bounds run one past each end in both signs, so that out-of-range and reversed ranges are
        // covered too.
        for (int start = -m - 1; start <= m + 1; ++start)
            for (int end = -m - 1; end <= m + 1; ++end)
                for (int step : {1, 2, 3}) {
                    int from = start, to = end;
                    normalise_range(m, from, to);
                    Model sliced;
                    for (int k = from; k < to; k += step)
                        sliced.push_back(a[static_cast<std::size_t>(k)]);
                    EXPECT_EQ(sa.slice(start, end, step), build(photons_or_vacuum(sliced)))
                        << start << ":" << end << ":" << step;
                }

        for (int start = 0; start <= m; ++start) {
            // Only replacement ranges exactly as wide as b and lying inside a are tried.
            const int end = start + static_cast<int>(b.size());
            if (end > m) break;
            Model replaced(a.begin(), a.begin() + start);
            replaced.insert(replaced.end(), b.begin(), b.end());
            replaced.insert(replaced.end(), a.begin() + end, a.end());
            EXPECT_EQ(sa.set_slice(sb, start, end), build(photons_or_vacuum(replaced))) << start;
        }

        for (unsigned char removed = 0; removed < m; ++removed) {
            // The list repeats one mode and adds the last mode, so the model removes each listed
            // mode once; when removed is itself the last mode, only one mode goes.
            const std::vector<unsigned char> modes{removed, static_cast<unsigned char>(m - 1),
                                                   removed};
            Model kept;
            for (int k = 0; k < m; ++k)
                if (k != removed && k != m - 1) kept.push_back(a[static_cast<std::size_t>(k)]);
            EXPECT_EQ(sa.remove_modes(modes), build(kept)) << int(removed);
        }

        Model product = a;
        // Product concatenates the modes; the in-place form must agree with it.
        product.insert(product.end(), b.begin(), b.end());
        EXPECT_EQ(sa * sb, build(product));
        AnnotatedFockState in_place = sa;
        in_place *= sb;
        EXPECT_EQ(in_place, build(product));

        for (unsigned k : {0u, 1u, 3u}) {
            Model power;
            // pow(k) repeats the modes k times, and pow(0) gives the empty state.
            for (unsigned i = 0; i < k; ++i) power.insert(power.end(), a.begin(), a.end());
            EXPECT_EQ(sa.pow(k), build(power)) << k;
        }

        if (a.size() == b.size()) {
            Model merged = a;
            // Merge adds plain counts mode by mode and appends b's texts, creating an entry where
            // only b had one.
            for (std::size_t k = 0; k < a.size(); ++k) {
                merged[k].plain += b[k].plain;
                if (!b[k].texts) continue;
                if (!merged[k].texts) merged[k].texts.emplace();
                merged[k].texts->insert(merged[k].texts->end(), b[k].texts->begin(),
                                        b[k].texts->end());
            }
            EXPECT_EQ(sa.merge(sb), build(merged));
        }
    }
}

struct AnnotatedOperationCase {
    std::string name;
    // Built lazily so each case constructs its state when it runs; name becomes the test's suffix
    // through the last argument below.
    std::function<AnnotatedFockState()> result;
    std::string expected;
};

class AnnotatedFockStateOperationCase : public testing::TestWithParam<AnnotatedOperationCase> {};

TEST_P(AnnotatedFockStateOperationCase, Prints) {
    EXPECT_EQ(GetParam().result().to_str(), GetParam().expected);
}

// Mode 2 is empty, so slices and replacements can land on a photon-free mode.
const AnnotatedFockState four = afs("|{a:0},{b:1},0,{c:2}>");
const AnnotatedFockState three_modes = afs("|{a:0},{b:1},{c:2}>");

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnotatedFockStateOperationCase,
    testing::Values(
        AnnotatedOperationCase{"SliceMiddle", [] { return four.slice(1, 3, 1); }, "|{b:1},0>"},
        AnnotatedOperationCase{"SliceFromEnd", [] { return four.slice(-2, 4, 1); }, "|0,{c:2}>"},
        AnnotatedOperationCase{"SliceStep", [] { return four.slice(0, 4, 2); }, "|{a:0},0>"},
        AnnotatedOperationCase{"SliceStepFromOne", [] { return four.slice(1, 4, 2); },
                               "|{b:1},{c:2}>"},
        AnnotatedOperationCase{"SliceWithoutPhotons", [] { return four.slice(2, 3, 1); }, "|0>"},
        AnnotatedOperationCase{"SliceEmptyRange", [] { return four.slice(3, 1, 1); }, "|>"},
        AnnotatedOperationCase{
            "SetSlice", [] { return afs("|{a:0},{b:1},0>").set_slice(afs("|{c:2}>"), 1, 2); },
            "|{a:0},{c:2},0>"},
        AnnotatedOperationCase{
            "SetSliceToVacuum",
            [] { return afs("|{a:0},0>").set_slice(AnnotatedFockState(1), 0, 1); }, "|0,0>"},
        AnnotatedOperationCase{"SetSliceNegativeBounds",
                               [] { return four.set_slice(afs("|2{d:0}>"), -1, 4); },
                               "|{a:0},{b:1},0,2{d:0}>"},
        AnnotatedOperationCase{"SetSliceReversedRange",
                               [] { return four.set_slice(AnnotatedFockState(), 3, 1); },
                               "|{a:0},{b:1},0,{c:2}>"},
        AnnotatedOperationCase{"RemoveOne", [] { return three_modes.remove_modes({1}); },
                               "|{a:0},{c:2}>"},
        AnnotatedOperationCase{"RemoveRepeated",
                               [] {
                                   // Modes 2 and 0 go, the repeated 2 only once.
                                   return three_modes.remove_modes({2, 0, 2});
                               },
                               "|{b:1}>"},
        AnnotatedOperationCase{"RemoveNone", [] { return three_modes.remove_modes({}); },
                               "|{a:0},{b:1},{c:2}>"},
        AnnotatedOperationCase{"Product", [] { return afs("|{a:0},1>") * afs("|{b:1}>"); },
                               "|{a:0},1,{b:1}>"},
        AnnotatedOperationCase{"ProductWithItself",
                               [] {
                                   AnnotatedFockState s = afs("|{a:0},1>");
                                   // Multiplying a state by itself must read the operand before
                                   // changing it.
                                   s *= s;
                                   return s;
                               },
                               "|{a:0},1,{a:0},1>"},
        AnnotatedOperationCase{"Power", [] { return afs("|{a:0},1>").pow(2); },
                               "|{a:0},1,{a:0},1>"},
        AnnotatedOperationCase{"PowerZero", [] { return afs("|{a:0},1>").pow(0); }, "|>"},
        AnnotatedOperationCase{"MergeWithItself",
                               [] { return afs("|{a:0}>").merge(afs("|{a:0}>")); }, "|2{a:0}>"},
        AnnotatedOperationCase{"MergeInTextOrder",
                               [] { return afs("|{b:0}>").merge(afs("|{a:0}>")); }, "|{a:0}{b:0}>"},
        AnnotatedOperationCase{"MergeBetweenRuns",
                               [] { return afs("|{a:0}{c:0}>").merge(afs("|2{b:0}>")); },
                               "|{a:0}2{b:0}{c:0}>"},
        AnnotatedOperationCase{"MergePlainPhoton",
                               [] { return afs("|{a:0}>").merge(AnnotatedFockState(Counts{1})); },
                               "|{a:0}1>"},
        // Runs merge on equal values: -0 and 0 are the same value.
        AnnotatedOperationCase{"MergeEqualValues",
                               [] { return afs("|{a:0}>").merge(afs("|{a:-0}>")); }, "|2{a:0}>"}),
    [](const testing::TestParamInfo<AnnotatedOperationCase>& info) { return info.param.name; });

TEST(AnnotatedFockStateOperations, EmptySelectionsDropEntries) {
    // The entries on modes 1 and 2 are empty lists on photon-free modes; once a result has no
    // photons they vanish, and equality with a plain state checks that.
    const AnnotatedFockState s({1, 0, 0}, {{1, {}}, {2, {}}});
    EXPECT_EQ(s.slice(1, 3, 1), AnnotatedFockState(2));
    EXPECT_EQ(AnnotatedFockState({1, 0}, {{1, {}}}).set_slice(AnnotatedFockState(1), 0, 1),
              AnnotatedFockState(2));
    // An empty range replaces nothing.
    EXPECT_EQ(s.set_slice(AnnotatedFockState(), 2, 1), s);
    // The full slice returns the state itself, entries included.
    EXPECT_EQ(s.slice(0, 3, 1), s);
}

TEST(AnnotatedFockStateOperations, Errors) {
    // A two-mode replacement for a one-mode range, and a one-mode replacement for a reversed
    // (empty) range, are both refused.
    expect_throw_message<std::invalid_argument>(
        [] { afs("|{a:0},{b:1},0>").set_slice(afs("|0,0>"), 1, 2); },
        "invalid FockState to replace in slice");
    expect_throw_message<std::invalid_argument>(
        [] { three_modes.set_slice(AnnotatedFockState(1), 2, 1); },
        "invalid FockState to replace in slice");
    expect_throw_message<std::runtime_error>([] { three_modes.remove_modes({3}); },
                                             "Mode index to remove out of bound");
    expect_throw_message<std::runtime_error>([] { three_modes.merge(afs("|{a:0},0>")); },
                                             "Cannot merge fock states of different length");
    for (int step : {0, -1}) {
        // Steps of 0 and -1 are refused both by slice and by _check_slice itself.
        expect_throw_message<std::invalid_argument>([&] { four.slice(0, 2, step); },
                                                    "slice step must be positive");
        int start = 0, end = 2, size, count;
        EXPECT_THROW(four._check_slice(start, end, step, size, count), std::invalid_argument);
    }
    // Empty ranges too: a reversed Python slice (here [::-1] of 4 modes) is no empty slice.
    for (const auto& [start, end, step] : {std::array{3, -1, -1}, {2, 1, 0}, {2, 2, -1}})
        expect_throw_message<std::invalid_argument>([&] { four.slice(start, end, step); },
                                                    "slice step must be positive");
}

TEST(AnnotatedFockStateOperations, CheckSliceNormalisesAndCounts) {
    int start = -2, end = 10, size, count;
    // Trace on 4 modes: -2 becomes 2 and 10 is clamped to 4, giving 2 modes; here the count is 1,
    // matching the one photon in that range.
    four._check_slice(start, end, 1, size, count);
    EXPECT_EQ(std::vector<int>({start, end, size, count}), std::vector<int>({2, 4, 2, 1}));
    start = -9, end = -1;
    // -9 is floored to 0 and -1 becomes 3; step 2 picks modes 0 and 2, a size of 2 holding one
    // photon.
    four._check_slice(start, end, 2, size, count);
    EXPECT_EQ(std::vector<int>({start, end, size, count}), std::vector<int>({0, 3, 2, 1}));
    start = 7, end = 2;
    // A start past the end is left unclamped (7 even though there are 4 modes), and size and count
    // come out 0.
    four._check_slice(start, end, 1, size, count);
    EXPECT_EQ(std::vector<int>({start, end, size, count}), std::vector<int>({7, 2, 0, 0}));
}

TEST(AnnotatedFockStateOperations, FailedProductChangesNothing) {
    // 200 photons on one mode with one annotation; the product with 256 vacuum modes must throw
    // and leave s unchanged.
    AnnotatedFockState s({200}, {{0, {"a:0"}}});
    const AnnotatedFockState before = s;
    EXPECT_THROW(s *= AnnotatedFockState(256), std::runtime_error);
    EXPECT_EQ(s, before);
    // 40 copies give 40 modes and 8000 photons; one more product, or merging the state with itself
    // into 16000 photons, must throw, and big keeps its value.
    AnnotatedFockState big = afs("|200{a:0}>").pow(40);
    EXPECT_EQ(big.n(), 8000);
    EXPECT_THROW(big *= afs("|200{a:0}>"), std::runtime_error);
    EXPECT_EQ(big, afs("|200{a:0}>").pow(40));
    EXPECT_THROW(big.merge(big), std::runtime_error);
}

}  // namespace
