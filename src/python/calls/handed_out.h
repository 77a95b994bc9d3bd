#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace Python {

namespace py = pybind11;

// The items an iteration handed out, held beside whoever took them. A consumer that builds
// something from an iterator (list(it), dict.fromkeys(it), sorted(it)) frees what it built when a
// Ctrl-C ends the iteration, after the poll raised and before the caller sees it: millions of
// module objects, most of a second. Held here too, there they only lose a reference, and they go
// with this list to the releasing thread (InSlices). An item that only this list still holds is
// dropped as the iteration goes on (the newest batch at each batch, and as many of the older ones
// in turn), so that a loop that keeps nothing keeps nothing here either, and one that keeps a
// window of items keeps about twice it here at most.
class HandedOut {
  public:
    HandedOut() = default;
    HandedOut(HandedOut&& other) noexcept = default;
    HandedOut& operator=(HandedOut&&) = delete;
    // What is still held goes to the releasing thread, or is let go here when it is little.
    ~HandedOut();

    // `item`, held as said above.
    py::object keep(py::object item);
    // At the iteration's end: what is held is let go here, in polled slices, its consumer holding
    // it.
    void finish();

  private:
    void check();

    py::object held_;  // a list, untracked, from the first item
    Py_ssize_t unchecked_ = 0;
    Py_ssize_t next_older_ = 0;
};

// A Python iterator over `Cursor`'s items (copies it returns from operator*, its steps polled),
// from `cursor` to `end`, holding the objects it hands out as HandedOut says.
template <typename Cursor, typename Sentinel>
class HoldingCursor {
  public:
    struct End {};

    HoldingCursor(Cursor cursor, Sentinel end) : cursor_(std::move(cursor)), end_(std::move(end)) {}

    py::object operator*() { return handed_.keep(py::cast(*cursor_)); }
    HoldingCursor& operator++() {
        ++cursor_;
        if (cursor_ == end_) handed_.finish();
        return *this;
    }
    bool operator==(End) const { return cursor_ == end_; }

  private:
    Cursor cursor_;
    Sentinel end_;
    HandedOut handed_;
};

template <typename Cursor, typename Sentinel>
py::iterator make_holding_iterator(Cursor cursor, Sentinel end) {
    using Holding = HoldingCursor<Cursor, Sentinel>;
    return py::make_iterator(Holding(std::move(cursor), std::move(end)), typename Holding::End{});
}

}  // namespace Python
