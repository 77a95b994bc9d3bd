/*
 * Checks that the polled vector edits and reads give the same results as the standard vector
 * operations and algorithms, and that an interruption never leaves a half-done edit. Each Edit
 * pairs a polled operation with its standard reference; the parameterised test applies the
 * reference to a copy. It then hands the polled operation to test_support::interrupt_at_each_poll,
 * whose callback sees the vector after each interrupted check and must find it unchanged. The edit
 * that runs to the end must match the reference copy. The second test compares polled_equal,
 * polled_find, polled_count and polled_map_equal with the standard answers, then expects a large
 * count to throw once interrupted.
 */
#include "runtime/calls/polled_edits.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/calls/keyboard_interrupt_exception.h"
#include "runtime/calls/polled_reads.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

using Calls::polled_append;
using Calls::polled_assign_slice;
using Calls::polled_count;
using Calls::polled_equal;
using Calls::polled_erase;
using Calls::polled_erase_slice;
using Calls::polled_find;
using Calls::polled_from;
using Calls::polled_insert;
using Calls::polled_map_equal;
using Calls::polled_push_back;
using test_support::InterruptAtCheck;

// Items are distinct and ordered, so any misplaced item shows in the comparison: numbered(3,
// "item-") gives item-0, item-1, item-2.
Strings numbered(std::size_t count, char const* prefix) {
    Strings v;
    for (std::size_t i = 0; i < count; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

// A named pair of the same edit written two ways; the test runs both on equal copies of one
// vector.
struct Edit {
    std::string name;
    std::function<void(Strings&)> polled;
    std::function<void(Strings&)> reference;  // with the standard vector's own operations
};

// Keeps iterator arithmetic and negative slice steps in signed values, so size minus a start or a
// step of -2 never wraps around.
std::ptrdiff_t signed_size(Strings const& v) {
    return static_cast<std::ptrdiff_t>(v.size());
}

// The reference of a slice deletion: the items at none of its positions.
void erase_every(Strings& v, std::ptrdiff_t start, std::ptrdiff_t step, std::size_t count) {
    // Marks start + i * step for i below count, then keeps the unmarked items. For size 7, start
    // 6, step -2 and count 4, it marks 6, 4, 2 and 0 and keeps 1, 3 and 5. Every marked position
    // must lie inside the vector.
    std::vector<bool> erased(v.size());
    for (std::size_t i = 0; i < count; ++i)
        erased[static_cast<std::size_t>(start + static_cast<std::ptrdiff_t>(i) * step)] = true;
    Strings kept;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!erased[i]) kept.push_back(v[i]);
    v = kept;
}

// Built on first use: each of the thousands of test processes runs every file's static
// initialisers.
const Strings& others() {
    // A function-local static is built only when first called; its 150000 items cover every slice
    // and append taken from it on vectors of up to 140000.
    static const Strings strings = numbered(150000, "other-");
    return strings;
}

// Positions whose shift, up or down, moves more than polled_from items in a vector of 140000:
// the front, the middle, and near the tail.
const std::size_t positions[] = {0, 70000, 140000 - polled_from - 100};

std::vector<Edit> edits() {
    std::vector<Edit> all;
    for (std::size_t at : positions) {
        // Clamps each position to the last index, so on a 20-item vector 70000 becomes 19; the
        // vector must not be empty.
        const auto where = [at](std::size_t size) { return std::min(at, size - 1); };
        const auto it = [](Strings& v, std::size_t i) {
            return v.begin() + static_cast<std::ptrdiff_t>(i);
        };
        const std::string place = " at " + std::to_string(at);
        all.push_back({"insert, in the room" + place,
                       [=](Strings& v) {
                           // Reserving one more slot lets the insert fit in the current capacity,
                           // unlike the shrink_to_fit case below.
                           v.reserve(v.size() + 1);
                           polled_insert(v, where(v.size()), std::string("new"));
                       },
                       [=](Strings& v) { v.insert(it(v, where(v.size())), "new"); }});
        all.push_back({"insert, out of room" + place,
                       [=](Strings& v) {
                           // Requests capacity equal to the size, so the insert usually needs a
                           // new buffer.
                           v.shrink_to_fit();
                           polled_insert(v, where(v.size()), std::string("new"));
                       },
                       [=](Strings& v) { v.insert(it(v, where(v.size())), "new"); }});
        all.push_back({"erase" + place, [=](Strings& v) { polled_erase(v, where(v.size())); },
                       [=](Strings& v) { v.erase(it(v, where(v.size()))); }});
    }
    std::vector<Edit> rest = {
        {"insert last, out of room",
         [](Strings& v) {
             v.shrink_to_fit();
             // Inserting at size() adds after the last item, so its reference is push_back.
             polled_insert(v, v.size(), std::string("new"));
         },
         [](Strings& v) { v.push_back("new"); }},
        {"push back, out of room",
         [](Strings& v) {
             v.shrink_to_fit();
             polled_push_back(v, std::string("new"));
         },
         [](Strings& v) { v.push_back("new"); }},
        {"erase a slice", [](Strings& v) { polled_erase_slice(v, 3, 1, v.size() / 2); },
         [](Strings& v) { v.erase(v.begin() + 3, v.begin() + 3 + signed_size(v) / 2); }},
        {"erase every third",
         [](Strings& v) { polled_erase_slice(v, 2, 3, (v.size() - 2 + 2) / 3); },
         [](Strings& v) { erase_every(v, 2, 3, (v.size() - 2 + 2) / 3); }},
        {"erase every other backwards",
         [](Strings& v) { polled_erase_slice(v, signed_size(v) - 1, -2, (v.size() + 1) / 2); },
         [](Strings& v) { erase_every(v, signed_size(v) - 1, -2, (v.size() + 1) / 2); }},
        {"assign a slice",
         [](Strings& v) {
             // Replaces everything from index 7 to the end with the first size - 7 items of
             // others().
             polled_assign_slice(v, 7, 1,
                                 Strings(others().begin(), others().begin() + signed_size(v) - 7));
         },
         [](Strings& v) {
             std::copy(others().begin(), others().begin() + signed_size(v) - 7, v.begin() + 7);
         }},
        {"assign every other backwards",
         [](Strings& v) {
             // For 20 items it writes 9 items to 18, 16, ... 2; the reference loop below walks the
             // same positions.
             polled_assign_slice(
                 v, signed_size(v) - 2, -2,
                 Strings(others().begin(), others().begin() + signed_size(v) / 2 - 1));
         },
         [](Strings& v) {
             for (std::ptrdiff_t i = 0, at = signed_size(v) - 2; i < signed_size(v) / 2 - 1;
                  ++i, at -= 2)
                 v[static_cast<std::size_t>(at)] = others()[static_cast<std::size_t>(i)];
         }},
        {"assign itself reversed",
         [](Strings& v) { polled_assign_slice(v, signed_size(v) - 1, -1, v); },
         [](Strings& v) { std::reverse(v.begin(), v.end()); }},
        {"append another", [](Strings& v) { polled_append(v, others()); },
         [](Strings& v) { v.insert(v.end(), others().begin(), others().end()); }},
        {"append itself",
         [](Strings& v) {
             // A capacity of three times the size holds the doubled vector, so the append never
             // reallocates while reading from itself.
             v.reserve(3 * v.size());
             polled_append(v, v);
         },
         [](Strings& v) {
             // The standard insert must not be given iterators into the vector it inserts into, so
             // the reference appends a copy.
             const Strings copy = v;
             v.insert(v.end(), copy.begin(), copy.end());
         }},
    };
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The parameter is the vector size.
class PolledEdits : public ::testing::TestWithParam<std::size_t> {};

// On a vector large enough to be edited polled (every edit moves or copies over polled_from
// items), a Ctrl-C at any of the edit's polls leaves the vector as it was; past the last poll, the
// edit is whole and the standard vector's. A small vector is edited at once, alike.
TEST_P(PolledEdits, AnInterruptedEditLeavesTheVectorAsItWas) {
    const std::size_t size = GetParam();
    const Strings original = numbered(size, "item-");
    for (const auto& edit : edits()) {
        // The expected result of the whole edit.
        Strings whole = original;
        edit.reference(whole);
        const auto [edited, interrupted] = test_support::interrupt_at_each_poll(
            original, edit.polled, [&](Strings const& v, int k) {
                ASSERT_TRUE(v == original) << edit.name << ", interrupted at check " << k;
            });
        ASSERT_TRUE(edited == whole) << edit.name << ", past check " << interrupted;
        // A large vector must be edited in steps, so its edit has to get past more than one check.
        if (size > polled_from) {
            EXPECT_GT(interrupted, 1) << edit.name;
        }
    }
}

// 20 is the small case; 140000 is the size the positions table is laid out for.
INSTANTIATE_TEST_SUITE_P(Sizes, PolledEdits,
                         ::testing::Values(std::size_t{20}, std::size_t{140000}));

// The reads answer as the standard algorithms do, and a large one polls.
TEST(PolledReads, AnswerAsTheStandardAlgorithmsAndPoll) {
    const Strings v = numbered(100000, "item-");
    Strings last_differs = v;
    // Only the last item differs, so equality has to compare all the way to the end.
    last_differs.back() = "changed";
    Strings repeated = v;
    repeated[70000] = repeated[3];
    for (Strings const* other : {&v, static_cast<Strings const*>(&last_differs)})
        EXPECT_EQ(polled_equal(v, *other), v == *other);
    // A shorter vector must compare unequal, although all the items it holds match.
    EXPECT_FALSE(polled_equal(v, Strings(v.begin(), v.end() - 1)));
    for (std::string const& x : {v[0], v[99999], std::string("absent")}) {
        // For "absent", std::find gives end, so polled_find must return the size, 100000.
        EXPECT_EQ(polled_find(v, x),
                  static_cast<std::size_t>(std::find(v.begin(), v.end(), x) - v.begin()));
        EXPECT_EQ(polled_count(repeated, x),
                  static_cast<std::size_t>(std::count(repeated.begin(), repeated.end(), x)));
    }

    std::unordered_map<std::string, int> a, b;
    for (std::size_t i = 0; i < v.size(); ++i)
        a[v[i]] = b[v[v.size() - 1 - i]] = static_cast<int>(i % 7);
    auto c = a;
    c[v[5]] += 1;
    auto d = a;
    // d has as many entries and the same values as a, but one key is replaced by "absent".
    d.erase(v[5]);
    d["absent"] = a[v[5]];
    for (auto const* other : std::vector<decltype(a) const*>{&a, &b, &c, &d})
        EXPECT_EQ(polled_map_equal(a, *other), a == *other);

    Calls::CallScope call;
    const InterruptAtCheck at(2);
    // A count over 100000 items is expected to reach check 2 and throw there.
    EXPECT_THROW(polled_count(v, v[0]), KeyboardInterruptException);
}

}  // namespace
