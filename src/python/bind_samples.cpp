/*
 * Binds BSCount (a map from FockState to unsigned long counts) and BSSamples (a list of FockState)
 * through pybind11's bind_map and bind_vector, then deletes many of the standard members and
 * registers replacements. The replacements poll for interrupts during walks over the container
 * (Calls::Poll and the polled_* helpers), hand out copies or snapshots rather than references into
 * storage, and make list edits all or none. The map views iterate through snapshot functions that
 * bind_bs_count stores in file-level globals, so it must run before any view is iterated.
 */
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include "fockspace/sample_containers.h"
#include "python/bindings.h"
#include "python/calls/bound_call.h"
#include "python/calls/handed_out.h"
#include "python/dict_items.h"
#include "python/opaque_types.h"
#include "python/snapshot_iterator.h"
#include "python/uninitialised.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/polled_edits.h"
#include "runtime/calls/polled_reads.h"
#include "runtime/calls/release_worker.h"
#include "states/fock_state.h"

namespace Python {

namespace {

using Calls::grown_capacity;
using Calls::polled_append;
using Calls::polled_assign_slice;
using Calls::polled_copy;
using Calls::polled_count;
using Calls::polled_equal;
using Calls::polled_erase;
using Calls::polled_erase_slice;
using Calls::polled_find;
using Calls::polled_insert;
using Calls::polled_map_equal;
using Calls::polled_push_back;
using Calls::polled_reserve;

// Class docstring for BSCount, assigned to __doc__ after its members are registered.
constexpr const char* bs_count_doc =
    "Measured sample count data structure. For given states, holds a positive number of "
    "occurrence.\n"
    "\n"
    ":param bscount: (optional) can be initialised from another ``BSCount`` or a dictionary in "
    "which all keys are of type ``FockState`` and all values are positive integers\n";
// Docstring for add; the rule on zeroes is kept by the value != 0 test in its lambda.
constexpr const char* add_doc =
    "Increment the count of a given state. Zeroes are discarded.\n"
    "\n"
    ":param fs: Fock state\n"
    ":param value: Count to add\n";
// Docstring for total, whose sum is an unsigned long.
constexpr const char* total_doc =
    "Compute the total number of samples.\n"
    "\n"
    ":return: the sum of occurrence of all contained states\n";
// Class docstring for BSSamples, assigned at the end of bind_bs_samples.
constexpr const char* bs_samples_doc =
    "Measured samples ordered container, suited to save a sample stream data acquisition.\n"
    "\n"
    "It basically acts like a list.";

// The binding layer's class conversion, but refusing None with its cast error: None would
// otherwise load as a null state and fail in a way the overload dispatch swallows.
FockState to_state(py::handle h) {
    // Tested before the cast so None raises a cast_error with the same wording pybind11 gives
    // other wrong types, which append_all_or_none treats as a bad item.
    if (h.is_none())
        throw py::cast_error("Unable to cast Python instance of type " +
                             static_cast<std::string>(py::str(py::type::handle_of(h))) +
                             " to C++ type 'FockState'");
    // Any other wrong type raises pybind11's own cast_error here.
    return h.cast<FockState>();
}

// Sentinel end of a ListCursor walk; only its type matters.
struct End {};

// Walks a list by index and hands out copies: the list may grow, shrink or reallocate between
// two steps without the iterator reading freed storage.
class ListCursor {
  public:
    // Holds a plain pointer; the __iter__ that makes it keeps the list alive with keep_alive<0,
    // 1>.
    explicit ListCursor(BSSamples const* samples) : samples_(samples) {}
    // Reads by index on each dereference, so storage reallocated since the last step is read from
    // its current place.
    FockState operator*() const { return (*samples_)[index_]; }
    // Polls before each step, so a long walk can stop on Ctrl-C.
    ListCursor& operator++() {
        poll_();
        ++index_;
        return *this;
    }
    // Uses >= so a list that shrank below the cursor ends the walk instead of reading past its
    // end.
    bool operator==(End) const { return index_ >= samples_->size(); }

  private:
    BSSamples const* samples_;
    std::size_t index_ = 0;
    // As a snapshot's steps (snapshot_iterator.h), polled.
    Calls::Poll poll_;
};

// A view's snapshot of the count, made as a long call of its own (on the map, which it records as
// in use): the view's __iter__ is the binding layer's.
using Snapshot = std::function<py::iterator(BSCount const&)>;
// Empty until bind_bs_count fills them; a view's iter calls one of them.
Snapshot keys_snapshot, values_snapshot, items_snapshot;

// The standard views iterate the live map; these keep its views but iterate snapshots.
struct KeysView : py::detail::keys_view {
    explicit KeysView(BSCount& counts) : counts(counts) {}
    size_t len() override { return counts.size(); }
    py::iterator iter() override { return keys_snapshot(counts); }
    bool contains(const py::handle& k) override {
        // A key that is not a FockState answers False, as a dict's view would, instead of raising.
        if (!py::isinstance<FockState>(k)) return false;
        return counts.find(k.cast<FockState const&>()) != counts.end();
    }
    BSCount& counts;
};

struct ValuesView : py::detail::values_view {
    explicit ValuesView(BSCount& counts) : counts(counts) {}
    size_t len() override { return counts.size(); }
    py::iterator iter() override { return values_snapshot(counts); }
    BSCount& counts;
};

struct ItemsView : py::detail::items_view {
    explicit ItemsView(BSCount& counts) : counts(counts) {}
    size_t len() override { return counts.size(); }
    py::iterator iter() override { return items_snapshot(counts); }
    BSCount& counts;
};

// A position of the list as the standard binding wraps it: from the end when negative, IndexError
// outside it (`size` itself allowed for an insertion).
std::size_t wrapped(BSSamples const& v, BSSamples::difference_type i, bool end_allowed = false) {
    // Example: size 3, i = -1 gives 2; i = 3 passes only with end_allowed (an insertion at the
    // end); i = -4 becomes -1 and raises IndexError.
    const auto size = static_cast<BSSamples::difference_type>(v.size());
    if (i < 0) i += size;
    if (i < 0 || i > size || (i == size && !end_allowed)) throw py::index_error();
    return static_cast<std::size_t>(i);
}

// Appends the items of a Python iterable, converted by `convert`, polled.
template <typename Convert>
void append_items(BSSamples& v, py::handle items, Convert convert) {
    // One Poll for the whole loop, called once per item.
    Calls::Poll poll;
    for (py::handle h : items) {
        poll();
        // Each item is converted before it is pushed, so a failed conversion adds nothing for that
        // item.
        polled_push_back(v, convert(h));
    }
}

// Appends the items of a Python iterable as states. A Ctrl-C, or an exception of the iterable's,
// leaves the list as it was; so does an item of another type, unless `keeps_before_a_bad_item`
// (as `+=` keeps the items before it).
void append_all_or_none(BSSamples& v, py::handle items, bool keeps_before_a_bad_item) {
    // Size before the append, the point that truncation restores.
    const std::size_t old_size = v.size();
    try {
        append_items(v, items, to_state);
    } catch (py::cast_error const&) {
        // The min guards a list that shrank during the walk, which would otherwise be truncated to
        // a larger size.
        if (!keeps_before_a_bad_item) Calls::truncate(v, std::min(old_size, v.size()));
        throw;
    } catch (...) {
        // Any other exception, an interrupt or one raised by the iterable, always rolls back.
        Calls::truncate(v, std::min(old_size, v.size()));
        throw;
    }
}

// The binding layer's text of a bound list or map ("BSSamples[|1,0>, |0,1>]"), polled.
template <typename Container, typename Entry>
py::str polled_repr(char const* name, char open, Container const& container, Entry const& entry,
                    char close) {
    // Text is built in one buffer and turned into a Python str once at the end.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{}{}", name, open);
    Calls::Poll poll;
    bool first = true;
    for (auto const& item : container) {
        poll();
        if (!first) fmt::format_to(std::back_inserter(text), ", ");
        first = false;
        entry(text, item);
    }
    // Closing bracket is added even for an empty container, giving "BSCount{}" or "BSSamples[]".
    text.push_back(close);
    return {text.data(), text.size()};
}

}  // namespace

// Registers BSCount; this must run before any KeysView, ValuesView or ItemsView is iterated, since
// their iter calls the globals filled here.
void bind_bs_count(bound_module& m) {
    // bind_map also registers the shared view classes, which the loop below marks as brief.
    bound_class cl(py::bind_map<BSCount>(m, "BSCount"));
    // The views pybind11 registers with the first map it binds: its own, brief members.
    for (char const* view : {"KeysView", "ValuesView", "ItemsView"})
        declare_brief_members(m.attr(view), view);

    // Each snapshot function runs as a long call of its own, as the note on Snapshot describes.
    keys_snapshot = registered("KeysView.__iter__", Runs::long_,
                               [](BSCount const& c) { return iterate_keys(c); });
    values_snapshot = registered("ValuesView.__iter__", Runs::long_,
                                 [](BSCount const& c) { return iterate_values(c); });
    items_snapshot = registered("ItemsView.__iter__", Runs::long_,
                                [](BSCount const& c) { return iterate_items(c); });

    // Replaced so that iterating the map directly also goes through iterate_keys as a long call;
    // keep_alive<0, 1> keeps the map alive while the iterator lives.
    py::delattr(cl, "__iter__");
    cl.def(
        "__iter__", Runs::long_, [](BSCount const& c) { return iterate_keys(c); },
        py::keep_alive<0, 1>());
    // keys, values and items are replaced so they hand out the views defined above, whose iter
    // uses snapshots.
    py::delattr(cl, "keys");
    py::delattr(cl, "values");
    py::delattr(cl, "items");
    cl.def(
        "keys", Runs::briefly,
        [](BSCount& c) { return std::unique_ptr<py::detail::keys_view>(new KeysView(c)); },
        py::keep_alive<0, 1>());
    cl.def(
        "values", Runs::briefly,
        [](BSCount& c) { return std::unique_ptr<py::detail::values_view>(new ValuesView(c)); },
        py::keep_alive<0, 1>());
    cl.def(
        "items", Runs::briefly,
        [](BSCount& c) { return std::unique_ptr<py::detail::items_view>(new ItemsView(c)); },
        py::keep_alive<0, 1>());

    // Copy constructor from another BSCount, copied with polling.
    cl.def_init(
        Runs::long_, [](BSCount const& c) { return polled_copy(c); }, py::arg("bscount"));
    // Both copy hooks make a full polled copy; the map holds plain values, so deep and shallow
    // copies match.
    cl.def("__copy__", Runs::long_, [](BSCount const& c) { return polled_copy(c); });
    cl.def("__deepcopy__", Runs::long_, [](BSCount const& c, py::dict) { return polled_copy(c); });
    // Builds a map from a dict; ReleaseOnInterrupt covers the map being filled, the polls let
    // Ctrl-C stop a large dict, a negative or non-integer value makes py::cast fail, and a key
    // equal to an earlier one overwrites its count.
    cl.def(Runs::long_, py::init([](py::dict const& d) {
               BSCount counts;
               counts.reserve(d.size());
               const Calls::ReleaseOnInterrupt release(counts);
               Calls::Poll poll;
               for_each_item(d, [&](py::handle key, py::handle value) {
                   poll();
                   const auto count = py::cast<unsigned long>(value);
                   counts[to_state(key)] = count;
                   return true;
               });
               return counts;
           }),
           py::arg("bscount"));
    cl.def(
        "add", Runs::briefly,
        [](BSCount& c, FockState const& fs, unsigned long value) {
            // add(s, 3) twice leaves 6; a zero is skipped so add never creates an entry holding 0,
            // and the sum wraps on unsigned overflow.
            if (value != 0) c[fs] += value;
        },
        py::arg("fs"), py::arg("value"), add_doc);
    cl.def(
        "total", Runs::long_,
        [](BSCount const& c) {
            // Unsigned long, so a sum beyond its range wraps around.
            unsigned long total = 0;
            Calls::Poll poll;
            for (auto const& entry : c) {
                poll();
                total += entry.second;
            }
            return total;
        },
        total_doc);
    // Formatted by fmt's formatter for BSCount in one call, with no polling.
    cl.def("__str__", Runs::long_, [](BSCount const& c) { return fmt::format("{}", c); });
    py::delattr(cl, "__repr__");
    cl.def(
        "__repr__", Runs::long_,
        [](BSCount const& c) {
            // Example output: BSCount{|1,0>: 2, |0,1>: 1}, in the map's iteration order.
            return polled_repr(
                "BSCount", '{', c,
                [](fmt::memory_buffer& text, auto const& entry) {
                    fmt::format_to(std::back_inserter(text), "{}: {}", entry.first, entry.second);
                },
                '}');
        },
        "Return the canonical string representation of this map.");
    // Compares the whole maps with polling, so a long comparison can be stopped.
    cl.def(
        "__eq__", Runs::long_,
        [](BSCount const& a, BSCount const& b) { return polled_map_equal(a, b); },
        py::is_operator());
    cl.def(
        "__ne__", Runs::long_,
        [](BSCount const& a, BSCount const& b) { return !polled_map_equal(a, b); },
        py::is_operator());
    cl.attr("__doc__") = bs_count_doc;

    py::delattr(cl, "__getitem__");
    // Goes through the map's operator[], so for a standard map type a missing state is inserted
    // with count 0 rather than raising KeyError.
    cl.def("__getitem__", Runs::briefly, [](BSCount& c, FockState const& fs) { return c[fs]; });
    // The standard binding's, registered with the others: a signal handler run by a poll of a walk
    // over the map must not insert or erase under it.
    py::delattr(cl, "__setitem__");
    py::delattr(cl, "__delitem__");
    // Unlike add, assigning 0 stores an entry holding 0.
    cl.def("__setitem__", Runs::briefly,
           [](BSCount& c, FockState const& fs, unsigned long value) { c[fs] = value; });
    cl.def("__delitem__", Runs::briefly, [](BSCount& c, FockState const& fs) {
        // Looked up first so a missing state raises KeyError with pybind11's usual key message
        // instead of erasing nothing.
        const auto entry = c.find(fs);
        if (entry == c.end()) {
            py::set_error(PyExc_KeyError, py::detail::format_message_key_error(fs));
            throw py::error_already_set();
        }
        c.erase(entry);
    });
}

// Registers BSSamples and replaces most of the standard list members.
void bind_bs_samples(bound_module& m) {
    bound_class cl(py::bind_vector<BSSamples>(m, "BSSamples"));

    // The standard binding hands out references into the list's storage, which dangle once the
    // list reallocates; these hand out copies, in the standard binding's overload order.
    py::delattr(cl, "__getitem__");
    cl.def(
        "__getitem__", Runs::long_,
        [](BSSamples const& v, py::slice const& slice) {
            // compute fills the bounds and returns false with a Python error already set on a bad
            // slice.
            size_t start = 0, stop = 0, step = 0, length = 0;
            if (!slice.compute(v.size(), &start, &stop, &step, &length))
                throw py::error_already_set();
            // Returned as a unique_ptr so Python takes ownership of the new list.
            auto selected = std::make_unique<BSSamples>();
            selected->reserve(length);
            // Releases the partly filled selection if the walk is interrupted.
            const Calls::ReleaseOnInterrupt release(*selected);
            Calls::Poll poll;
            // start and step are size_t, so a negative step wraps modulo 2^64 and still walks
            // back: [::-1] on 3 items gives start 2, length 3, indexes 2, 1, 0.
            for (size_t i = 0; i < length; ++i, start += step) {
                poll();
                selected->push_back(v[start]);
            }
            return selected;
        },
        py::arg("s"), "Retrieve list elements using a slice object");
    // Bounds are checked as in wrapped but with the end excluded; a copy is returned, never a
    // reference into storage.
    cl.def("__getitem__", Runs::briefly, [](BSSamples const& v, BSSamples::difference_type i) {
        const auto size = static_cast<BSSamples::difference_type>(v.size());
        if (i < 0) i += size;
        if (i < 0 || i >= size) throw py::index_error();
        return v[static_cast<std::size_t>(i)];
    });
    py::delattr(cl, "__iter__");
    cl.def(
        "__iter__", Runs::briefly,
        [](BSSamples const& v) {
            // The iterator holds the ListCursor and the End, and keep_alive below ties the list's
            // life to it.
            return refusing_uninitialised(make_holding_iterator(ListCursor(&v), End{}));
        },
        py::keep_alive<0, 1>());
    py::delattr(cl, "extend");
    // Registered before the iterable overload, so a BSSamples argument takes this overload first.
    cl.def(
        "extend", Runs::long_, [](BSSamples& v, BSSamples const& src) { polled_append(v, src); },
        py::arg("L"), "Extend the list by appending all the items in the given list");
    cl.def(
        "extend", Runs::long_,
        [](BSSamples& v, py::iterable const& it) {
            const size_t old_size = v.size();
            // Space is reserved before the append from len_hint, and the reservation stays even
            // when the append rolls back.
            polled_reserve(v, grown_capacity(v, old_size + py::len_hint(it)));
            append_all_or_none(v, it, false);
        },
        py::arg("L"), "Extend the list by appending all the items in the given list");

    cl.def("__copy__", Runs::long_, [](BSSamples const& v) { return polled_copy(v); });
    cl.def("__deepcopy__", Runs::long_,
           [](BSSamples const& v, py::dict) { return polled_copy(v); });
    cl.def(
        "__iadd__", Runs::long_,
        [](BSSamples& v, BSSamples const& other) -> BSSamples& {
            // Appends another BSSamples with polling and returns the same list, so += keeps its
            // identity.
            polled_append(v, other);
            return v;
        },
        py::is_operator(), py::return_value_policy::reference);
    cl.def(
        "__iadd__", Runs::long_,
        [](BSSamples& v, py::list const& items) -> BSSamples& {
            // len() of a list is exact, so the reservation is the final size unless a bad item
            // stops the append.
            polled_reserve(v, grown_capacity(v, v.size() + items.size()));
            append_all_or_none(v, items, true);
            return v;
        },
        py::is_operator(), py::return_value_policy::reference);

    // The standard binding's other calls over the whole list or its tail, polled; those that
    // change the list do it all or none.
    py::delattr(cl, "__init__");
    // The empty list constructor, a brief call.
    cl.def(Runs::briefly, py::init<>());
    cl.def_init(
        Runs::long_, [](BSSamples const& v) { return polled_copy(v); }, "Copy constructor");
    // Converts each item straight through cast rather than to_state; ReleaseOnInterrupt frees the
    // partial list on Ctrl-C.
    cl.def_init(Runs::long_, [](py::iterable const& it) {
        BSSamples v;
        v.reserve(py::len_hint(it));
        const Calls::ReleaseOnInterrupt release(v);
        append_items(v, it, [](py::handle h) { return h.cast<FockState>(); });
        return v;
    });
    // Removed so that the long, polled versions below are the only ones.
    for (char const* name : {"__eq__", "__ne__", "count", "remove", "__contains__", "append",
                             "clear", "insert", "pop", "__setitem__", "__delitem__"})
        py::delattr(cl, name);
    cl.def(
        "__eq__", Runs::long_,
        [](BSSamples const& a, BSSamples const& b) { return polled_equal(a, b); },
        py::is_operator());
    cl.def(
        "__ne__", Runs::long_,
        [](BSSamples const& a, BSSamples const& b) { return !polled_equal(a, b); },
        py::is_operator());
    cl.def(
        "count", Runs::long_,
        [](BSSamples const& v, FockState const& x) {
            // Returned as the list's signed difference type.
            return static_cast<BSSamples::difference_type>(polled_count(v, x));
        },
        py::arg("x"), "Return the number of times ``x`` appears in the list");
    cl.def(
        "remove", Runs::long_,
        [](BSSamples& v, FockState const& x) {
            // polled_find gives v.size() when x is absent, which raises ValueError as list.remove
            // does.
            const std::size_t at = polled_find(v, x);
            if (at == v.size()) throw py::value_error();
            polled_erase(v, at);
        },
        py::arg("x"),
        "Remove the first item from the list whose value is x. It is an error if there is no "
        "such item.");
    cl.def(
        "__contains__", Runs::long_,
        [](BSSamples const& v, FockState const& x) { return polled_find(v, x) != v.size(); },
        py::arg("x"), "Return true the container contains ``x``");
    cl.def(
        "append", Runs::long_, [](BSSamples& v, FockState const& x) { polled_push_back(v, x); },
        py::arg("x"), "Add an item to the end of the list");
    cl.def(
        "clear", Runs::briefly,
        [](BSSamples& v) {
            // Called before clear for every size; what counts as large is up to release_if_large.
            Calls::release_if_large(v);
            v.clear();
        },
        "Clear the contents");
    cl.def(
        "insert", Runs::long_,
        [](BSSamples& v, BSSamples::difference_type i, FockState const& x) {
            polled_insert(v, wrapped(v, i, true), x);
        },
        py::arg("i"), py::arg("x"), "Insert an item at a given position.");
    cl.def(
        "pop", Runs::briefly,
        [](BSSamples& v) {
            // Empty list raises IndexError, as list.pop does; the item is moved out before
            // pop_back destroys it.
            if (v.empty()) throw py::index_error();
            FockState last = std::move(v.back());
            v.pop_back();
            return last;
        },
        "Remove and return the last item");
    cl.def(
        "pop", Runs::long_,
        [](BSSamples& v, BSSamples::difference_type i) {
            // The end is not allowed here, so pop(len(v)) raises IndexError.
            const std::size_t at = wrapped(v, i);
            // Copied before the erase, which shifts later items into this place.
            FockState item = v[at];
            polled_erase(v, at);
            return item;
        },
        py::arg("i"), "Remove and return the item at index ``i``");
    cl.def("__setitem__", Runs::briefly,
           [](BSSamples& v, BSSamples::difference_type i, FockState const& x) {
               // A single assignment, so it runs briefly; the position wraps as for pop.
               v[wrapped(v, i)] = x;
           });
    cl.def(
        "__setitem__", Runs::long_,
        [](BSSamples& v, py::slice const& slice, BSSamples const& value) {
            size_t start = 0, stop = 0, step = 0, length = 0;
            if (!slice.compute(v.size(), &start, &stop, &step, &length))
                throw py::error_already_set();
            // Checked before any write, so a size mismatch leaves the list unchanged; pybind11
            // raises the runtime_error as RuntimeError.
            if (length != value.size())
                throw std::runtime_error(
                    "Left and right hand size of slice assignment have different sizes!");
            polled_assign_slice(v, static_cast<std::ptrdiff_t>(start),
                                static_cast<std::ptrdiff_t>(step), value);
        },
        "Assign list elements using a slice object");
    cl.def(
        "__delitem__", Runs::long_,
        [](BSSamples& v, BSSamples::difference_type i) { polled_erase(v, wrapped(v, i)); },
        "Delete the list elements at index ``i``");
    cl.def(
        "__delitem__", Runs::long_,
        [](BSSamples& v, py::slice const& slice) {
            // Signed outputs here, so start and step pass to polled_erase_slice with their sign.
            py::ssize_t start = 0, stop = 0, step = 0, length = 0;
            if (!slice.compute(static_cast<py::ssize_t>(v.size()), &start, &stop, &step, &length))
                throw py::error_already_set();
            polled_erase_slice(v, start, step, static_cast<std::size_t>(length));
        },
        "Delete list elements using a slice object");
    cl.def("__str__", Runs::briefly, [](BSSamples const& v) { return fmt::format("{:10}", v); });
    py::delattr(cl, "__repr__");
    cl.def(
        "__repr__", Runs::long_,
        [](BSSamples const& v) {
            return polled_repr(
                "BSSamples", '[', v,
                [](fmt::memory_buffer& text, FockState const& s) {
                    fmt::format_to(std::back_inserter(text), "{}", s);
                },
                ']');
        },
        "Return the canonical string representation of this list.");
    // Set last so the class keeps this docstring after all the member changes.
    cl.attr("__doc__") = bs_samples_doc;
}

}  // namespace Python
