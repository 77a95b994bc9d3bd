#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/calls/handed_out.h"
#include "python/uninitialised.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"

namespace Python {

namespace py = pybind11;

// Python iterators over a copy of the items taken when the iteration starts, so the source may
// change while Python walks it: reading an absent key inserts it and may rehash a map, and a
// state vector normalises in place. The iterator neither reads freed storage nor sees the change.
// The items come out as copies, through the binding layer's standard iterator class (one class per
// item type and Tag), held while their consumer holds them (HandedOut).
template <typename T, typename Tag = void>
class SnapshotCursor {
  public:
    struct End {};

    // A large copy is freed on the release worker with the iterator: a Ctrl-C that ends the
    // iteration would otherwise wait for millions of items to be destroyed.
    explicit SnapshotCursor(std::vector<T> items)
        : items_(new std::vector<T>(std::move(items)), [](std::vector<T>* copy) {
              Calls::release_if_large(*copy);
              delete copy;
          }) {}
    T operator*() const { return (*items_)[index_]; }
    SnapshotCursor& operator++() {
        poll_();
        ++index_;
        return *this;
    }
    bool operator==(End) const { return index_ >= items_->size(); }

  private:
    std::shared_ptr<const std::vector<T>> items_;
    std::size_t index_ = 0;
    // Python's own loops over an iterator (list(it), dict.fromkeys(it)) run no bytecode between
    // items, where the interpreter would look at signals: the steps poll instead.
    Calls::Poll poll_;
};

template <typename Tag = void, typename T>
py::iterator iterate_snapshot(std::vector<T> items) {
    using Cursor = SnapshotCursor<T, Tag>;
    return refusing_uninitialised(
        make_holding_iterator(Cursor(std::move(items)), typename Cursor::End{}));
}

namespace detail {

// `pick` of each entry of `range`, polled: a few million entries take most of a second, and an
// interrupted copy goes to the release worker.
template <typename Range, typename Pick>
auto polled_snapshot(Range const& range, Pick pick) {
    std::vector<std::remove_cvref_t<decltype(pick(*std::ranges::begin(range)))>> items;
    // A range that knows its size only by walking it is walked once, by the copy.
    if constexpr (std::ranges::sized_range<Range const>)
        items.reserve(static_cast<std::size_t>(std::ranges::size(range)));
    const Calls::ReleaseOnInterrupt release(items);
    Calls::Poll poll;
    for (auto const& entry : range) {
        poll();
        items.push_back(pick(entry));
    }
    return items;
}

}  // namespace detail

// The keys, the values and the (key, value) pairs of a range of pairs, such as a map.
template <typename Tag = void, typename Range>
py::iterator iterate_keys(Range const& range) {
    return iterate_snapshot<Tag>(
        detail::polled_snapshot(range, [](auto const& entry) { return entry.first; }));
}

template <typename Tag = void, typename Range>
py::iterator iterate_values(Range const& range) {
    return iterate_snapshot<Tag>(
        detail::polled_snapshot(range, [](auto const& entry) { return entry.second; }));
}

template <typename Tag = void, typename Range>
py::iterator iterate_items(Range const& range) {
    using Key = std::remove_cvref_t<decltype(std::ranges::begin(range)->first)>;
    using Value = std::remove_cvref_t<decltype(std::ranges::begin(range)->second)>;
    return iterate_snapshot<Tag>(detail::polled_snapshot(
        range, [](auto const& entry) { return std::pair<Key, Value>(entry.first, entry.second); }));
}

}  // namespace Python
